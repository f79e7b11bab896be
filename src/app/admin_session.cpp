/*
 * Starts, checks and ends admin sessions, and builds the refusals that routes give. A sign-in puts
 * a random token in the request's session and its digest in the table. Later requests go from
 * admin_account, which takes the token out, to admin_session_account, which applies the time
 * limits and finds the account. The refusal functions share one convention: no value means the
 * request may go on as far as that check is concerned.
 */
#include "app/admin_session.h"

#include <ctime>

#include "base/crypto.h"
#include "core/shop_settings.h"
#include "web/same_origin.h"
#include "web/session.h"

namespace tintora {

std::int64_t unix_now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// The table keeps digests only: a copy of the database names no usable session.
std::string create_admin_session(std::int64_t now, const std::string& username) {
  prune_admin_sessions(now - ADMIN_SESSION_MAX_SECONDS, now - ADMIN_SESSION_IDLE_SECONDS);
  // The hash of 32 random bytes is 64 hex characters, the length admin_session_account demands.
  // The token is hashed once more for the table, so the row cannot be turned back into the
  // cookie's value.
  const std::string token = sha256_hex(random_bytes(32));
  insert_admin_session(sha256_hex(token), username, now);
  return token;
}

std::optional<AdminAccount> admin_session_account(const std::string& token, std::int64_t now) {
  if (token.size() != 64) return std::nullopt;
  const std::string digest = sha256_hex(token);
  const auto times = admin_session_times(digest);
  if (!times) return std::nullopt;
  // Either limit ends the session, and reaching it exactly is enough: 12 hours to the second after
  // last_seen is too late.
  if (now - times->created_at >= ADMIN_SESSION_MAX_SECONDS ||
      now - times->last_seen >= ADMIN_SESSION_IDLE_SECONDS) {
    delete_admin_session(digest);
    return std::nullopt;
  }
  // Removing an account ends its sessions too; this holds should a session outlive it anyway.
  auto account = find_account(times->username);
  if (!account) return std::nullopt;
  // last_seen may lag behind the real last use by just under a minute: a use 59 seconds after the
  // last write is not recorded, and the idle time runs from that write.
  if (now - times->last_seen >= ADMIN_SESSION_TOUCH_SECONDS) touch_admin_session(digest, now);
  return account;
}

bool admin_session_alive(const std::string& token, std::int64_t now) {
  return admin_session_account(token, now).has_value();
}

void end_admin_sessions() {
  delete_admin_sessions();
}

std::optional<AdminAccount> admin_account(const Request& req) {
  const auto token = req.session.get(ADMIN_SESSION_KEY);
  // get<std::string> throws on a value of another type, so that case counts as not signed in.
  if (!token || !token->is_string()) return std::nullopt;
  return admin_session_account(token->get<std::string>(), unix_now());
}

bool holds_admin_session(const Request& req) {
  return admin_account(req).has_value();
}

void start_admin_session(Request& req, const std::string& username) {
  req.session.erase("admin_logged_in");  // the flag of older cookies means nothing now
  req.session.set(ADMIN_SESSION_KEY, create_admin_session(unix_now(), username));
}

std::string admin_cookie_header(const std::string& session_secret, const std::string& username) {
  return session_cookie_header({{ADMIN_SESSION_KEY, create_admin_session(unix_now(), username)}},
                               session_secret);
}

std::optional<Response> owner_only_refusal(const Request& req, bool json) {
  const auto account = admin_account(req);
  // A request without a session passes here as well, so this check does not replace admin_refusal.
  if (!account || account->role == AdminRole::owner) return std::nullopt;
  const char* message = "Only the shop owner may do this: sign in with the owner's account";
  return json ? json_response({{"error", message}}, 403) : text_response(message, 403);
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
  // Open routes return before the session table is read. For the others this lookup also counts as
  // a use of the session.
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
