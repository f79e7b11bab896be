#include "app/admin_session.h"

#include <ctime>

#include "base/crypto.h"
#include "database/db.h"
#include "web/same_origin.h"
#include "web/session.h"

namespace tintora {

std::int64_t unix_now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// The table keeps digests only: a copy of the database names no usable session.
std::string create_admin_session(std::int64_t now) {
  execute_query("DELETE FROM admin_sessions WHERE created_at <= ? OR last_seen <= ?",
                {now - ADMIN_SESSION_MAX_SECONDS, now - ADMIN_SESSION_IDLE_SECONDS}, true);
  const std::string token = sha256_hex(random_bytes(32));
  execute_query("INSERT INTO admin_sessions (token_hash, created_at, last_seen) VALUES (?, ?, ?)",
                {sha256_hex(token), now, now}, true);
  return token;
}

bool admin_session_alive(const std::string& token, std::int64_t now) {
  if (token.size() != 64) return false;
  const std::string digest = sha256_hex(token);
  const auto rows =
      execute_query("SELECT created_at, last_seen FROM admin_sessions WHERE token_hash = ?", {digest});
  if (rows.empty()) return false;
  const std::int64_t created = rows[0].integer("created_at").value_or(0);
  const std::int64_t last_seen = rows[0].integer("last_seen").value_or(0);
  if (now - created >= ADMIN_SESSION_MAX_SECONDS || now - last_seen >= ADMIN_SESSION_IDLE_SECONDS) {
    execute_query("DELETE FROM admin_sessions WHERE token_hash = ?", {digest}, true);
    return false;
  }
  if (now - last_seen >= ADMIN_SESSION_TOUCH_SECONDS)
    execute_query("UPDATE admin_sessions SET last_seen = ? WHERE token_hash = ?", {now, digest}, true);
  return true;
}

void end_admin_sessions() {
  execute_query("DELETE FROM admin_sessions", {}, true);
}

bool holds_admin_session(const Request& req) {
  const auto token = req.session.get(ADMIN_SESSION_KEY);
  return token && token->is_string() && admin_session_alive(token->get<std::string>(), unix_now());
}

void start_admin_session(Request& req) {
  req.session.erase("admin_logged_in");  // the flag of older cookies means nothing now
  req.session.set(ADMIN_SESSION_KEY, create_admin_session(unix_now()));
}

std::string admin_cookie_header(const std::string& session_secret) {
  return session_cookie_header({{ADMIN_SESSION_KEY, create_admin_session(unix_now())}}, session_secret);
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

bool is_read_method(const std::string& method) {
  return method == "GET" || method == "HEAD";
}

std::optional<Response> cross_site_refusal(const Request& req, bool json) {
  if (request_origin(req) == RequestOrigin::same) return std::nullopt;
  const char* message = "This action must come from the shop console's own pages";
  return json ? json_response({{"error", message}}, 403) : text_response(message, 403);
}

}  // namespace tintora
