// The admin session: one flag in the signed session cookie, the check every protected admin route makes
// first, and the two forms in which that check refuses.
#pragma once

#include <optional>

#include "web/request.h"
#include "web/response.h"

namespace tintora {

/// The session key set by a successful login or setup; nothing ever clears it.
inline constexpr const char* ADMIN_SESSION_FLAG = "admin_logged_in";

/// How a route answers a request without the admin session.
enum class AdminAccess {
  open,            ///< the handler decides (login, setup)
  login_redirect,  ///< 302 to "/admin/login": routes that answer with pages or redirects
  unauthorized,    ///< 401 {"error": "unauthorized"}: routes that answer with JSON
  by_request,      ///< unauthorized for a script request, the login redirect for anything else
};

/// The request's cookie verified and carries the flag as the boolean true.
bool holds_admin_session(const Request& req);
/// Sets the flag; the answer then carries the new cookie.
void start_admin_session(Request& req);

/// The request carries "X-Requested-With: XMLHttpRequest" (the value compared exactly).
bool is_script_request(const Request& req);

Response login_redirect();
Response unauthorized_answer();

/// The refusal for a request without the admin session, or no value when it may go on (it holds the
/// session, or the access is open). Never throws.
std::optional<Response> admin_refusal(const Request& req, AdminAccess access);

}  // namespace tintora
