// The companion app's route group (prefix "/app"): one file becomes a new job.
#pragma once

#include <cstdint>
#include <vector>

#include "web/router.h"

namespace tintora {

/// POST "/upload" (multipart: one file under "file", optional "customer_name"), streamed to the uploads
/// folder; register under the prefix "/app". Writes no log lines.
std::vector<Route> app_routes(std::uint64_t max_upload_bytes);

}  // namespace tintora
