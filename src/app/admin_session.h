// The admin session: each sign-in starts its own random session, kept server-side in admin_sessions and
// named by a token in the signed session cookie; the check every protected admin route makes first, the
// two forms in which that check refuses, and the check that an action comes from the console's own pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/admin_accounts.h"
#include "web/request.h"
#include "web/response.h"

namespace tintora {

/// The session key that carries the session's token.
inline constexpr const char* ADMIN_SESSION_KEY = "sid";
/// A session unused this long ends (the dashboard's refresh keeps an open console alive).
inline constexpr std::int64_t ADMIN_SESSION_IDLE_SECONDS = 12 * 3600;
/// A session ends this long after its sign-in, however busy.
inline constexpr std::int64_t ADMIN_SESSION_MAX_SECONDS = 7 * 24 * 3600;
/// The last use is written at most this often, so a refreshing dashboard does not write on every call.
inline constexpr std::int64_t ADMIN_SESSION_TOUCH_SECONDS = 60;

/// How a route answers a request without the admin session.
enum class AdminAccess {
  open,            ///< the handler decides (login, setup)
  login_redirect,  ///< 302 to "/admin/login": routes that answer with pages or redirects
  unauthorized,    ///< 401 {"error": "unauthorized"}: routes that answer with JSON
  by_request,      ///< unauthorized for a script request, the login redirect for anything else
};

/// Seconds since the epoch, the clock of the session table.
std::int64_t unix_now();

/// Starts a session of that account (a new random token) at now and returns its token; sessions past their
/// lifetimes are removed first. Safe from any thread; throws what the session table's statements throw
/// (DatabaseError).
std::string create_admin_session(std::int64_t now, const std::string& username = OWNER_USERNAME);
/// The account of the session the token names, when that session is neither idle past
/// ADMIN_SESSION_IDLE_SECONDS nor older than ADMIN_SESSION_MAX_SECONDS at now and its account still exists;
/// records the use. An expired session is removed. Safe from any thread.
std::optional<AdminAccount> admin_session_account(const std::string& token, std::int64_t now);
/// admin_session_account names an account.
bool admin_session_alive(const std::string& token, std::int64_t now);
/// Ends every session (the owner's changed password).
void end_admin_sessions();

/// The account signed in on the request's session, or no value.
std::optional<AdminAccount> admin_account(const Request& req);
/// The request's signed cookie names a live session.
bool holds_admin_session(const Request& req);
/// Starts a new session of that account for the request; the answer then carries its cookie.
void start_admin_session(Request& req, const std::string& username = OWNER_USERNAME);
/// "tintora_session=..." of a freshly started session, for requests built by tests and tools.
std::string admin_cookie_header(const std::string& session_secret,
                                const std::string& username = OWNER_USERNAME);

/// 403 with the reason for a signed-in account that is not the owner's; no value for the owner (or without
/// a session: the session check answers that). json picks the answer's form.
std::optional<Response> owner_only_refusal(const Request& req, bool json);

/// The request carries "X-Requested-With: XMLHttpRequest" (the value compared exactly).
bool is_script_request(const Request& req);

Response login_redirect();
Response unauthorized_answer();

/// The refusal for a request without the admin session, or no value when it may go on (it holds the
/// session, or the access is open). Throws what the session table's query throws.
std::optional<Response> admin_refusal(const Request& req, AdminAccess access);

/// GET and HEAD: methods that change nothing unless a route says otherwise.
bool is_read_method(const std::string& method);

/// 403 for an action whose request the browser does not vouch for as coming from this server's own pages
/// (web/same_origin.h); no value when it does. json picks the answer's form ({"error": ...} or text).
std::optional<Response> cross_site_refusal(const Request& req, bool json);

}  // namespace tintora
