#include "app/admin_session.h"

namespace tintora {

bool holds_admin_session(const Request& req) {
  return req.session.flag(ADMIN_SESSION_FLAG);
}

void start_admin_session(Request& req) {
  req.session.set(ADMIN_SESSION_FLAG, true);
}

bool is_script_request(const Request& req) {
  return req.header("X-Requested-With") == "XMLHttpRequest";
}

Response login_redirect() {
  return redirect_response("/admin/login");
}

Response unauthorized_answer() {
  return json_response({{"error", "unauthorized"}}, 401);
}

std::optional<Response> admin_refusal(const Request& req, AdminAccess access) {
  if (access == AdminAccess::open || holds_admin_session(req)) return std::nullopt;
  switch (access) {
    case AdminAccess::login_redirect:
      return login_redirect();
    case AdminAccess::unauthorized:
      return unauthorized_answer();
    case AdminAccess::by_request:
      return is_script_request(req) ? unauthorized_answer() : login_redirect();
    case AdminAccess::open:
      break;
  }
  return std::nullopt;
}

}  // namespace tintora
