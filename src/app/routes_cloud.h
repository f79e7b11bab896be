// The dashboard's cloud fetch: imports the jobs placed online at once.
#pragma once

#include <vector>

#include "web/router.h"

namespace tintora {

/// POST "/admin/api/fetch_cloud_jobs" (admin session required: 401 {"error": "unauthorized"}).
std::vector<Route> cloud_routes();

}  // namespace tintora
