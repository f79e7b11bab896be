/*
 * Lets the dashboard import online orders on demand: the request must pass the session and
 * cross-site checks before any setting is read, and exceptions from the import become JSON errors.
 */
#include "app/routes_cloud.h"

#include <iostream>

#include "app/admin_session.h"
#include "base/config.h"
#include "base/errors.h"
#include "cloud/cloud_poller.h"
#include "core/shop_settings.h"

namespace tintora {
namespace {

Response fetch_cloud_jobs(Request& req, PrintRooms& rooms) {
  if (!holds_admin_session(req)) return unauthorized_answer();
  if (auto refusal = cross_site_refusal(req, true)) return *refusal;
  try {
    // Read inside the try, so a failure to load the setting is answered as JSON too.
    const auto shop_id = get_shop_id();
    if (!shop_id) return json_response({{"error", "No shop ID configured: complete the setup first"}}, 400);
    if (config().cloud_url.empty())
      return json_response({{"error", "No cloud address configured: set cloud_url in tintora.conf"}}, 400);
    // Runs within the request, so the answer waits for the import; a count of 0 is still a
    // success.
    const std::size_t count = import_cloud_jobs(*shop_id, CLOUD_LIST_TIMEOUT_ADMIN_MS, rooms);
    return json_response({{"success", true}, {"count", count}});
  } catch (const CloudListError& e) {
    return json_response({{"error", e.what()}}, 500);
  } catch (...) {
    // The trace goes to stderr only; the browser gets just the message.
    const ErrorInfo info = describe_error(std::current_exception());
    std::cerr << info.trace << std::endl;
    return json_response({{"error", info.message}}, 500);
  }
}

}  // namespace

std::vector<Route> cloud_routes(PrintRooms& rooms) {
  return {{"/admin/api/fetch_cloud_jobs", {"POST"}, [&rooms](Request& req) {
             return fetch_cloud_jobs(req, rooms);
           }}};
}

}  // namespace tintora
