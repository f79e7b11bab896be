// The readiness gate: until a shop and a main printer are stored, visitors are sent to setup.
#pragma once

#include <optional>

#include "web/request.h"
#include "web/response.h"

namespace tintora {

/// Before every request: paths beginning with "/admin/" or "/static" pass; otherwise, while shop_profile
/// has no row or the "selected_printer" setting is missing or empty, the answer is a 302 to "/admin/setup".
/// No value lets the request through. Throws DatabaseError (the request error handler answers it).
std::optional<Response> check_system_ready(Request& req);

}  // namespace tintora
