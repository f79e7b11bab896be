// Posting job statuses to the cloud service.
#pragma once

#include <string>

namespace tintora {

/// Time-out of one status post.
constexpr long CLOUD_STATUS_TIMEOUT_MS = 5000;

/// POSTs {"job_id", "status"} to CLOUD_URL/api/update_job_status and ignores the answer; without a cloud
/// address (an empty cloud_url) does nothing. On a failure of
/// the HTTP client prints "Cloud status sync failed: <detail>" on the console. Never throws, never
/// retries; waits for the answer or the time-out on the caller's thread. Safe from any thread.
void update_cloud_status(const std::string& job_id, const std::string& status);

}  // namespace tintora
