/*
 * Sends one job status to the cloud and turns every exception into a console line, so callers need
 * no error handling.
 */
#include "cloud/cloud_sync.h"

#include "base/config.h"
#include "base/logging.h"
#include "cloud/http_client.h"

namespace tintora {

void update_cloud_status(const std::string& job_id, const std::string& status) {
  if (config().cloud_url.empty()) return;
  try {
    // An error status is an ordinary answer here, so it prints nothing.
    http_post_json(config().cloud_url + "/api/update_job_status", {{"job_id", job_id}, {"status", status}},
                   CLOUD_STATUS_TIMEOUT_MS);
  } catch (const std::exception& e) {
    console(std::string("Cloud status sync failed: ") + e.what());
  } catch (...) {
    console("Cloud status sync failed: unknown error");
  }
}

}  // namespace tintora
