// The dashboard's cloud fetch: imports the jobs placed online at once.
#pragma once

#include <vector>

#include "web/router.h"

namespace tintora {

class PrintRooms;

/// POST "/admin/api/fetch_cloud_jobs" (admin session required: 401 {"error": "unauthorized"}).
/// The jobs go to their rooms of rooms, which outlives the routes.
std::vector<Route> cloud_routes(PrintRooms& rooms);

}  // namespace tintora
