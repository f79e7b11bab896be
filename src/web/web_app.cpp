/*
 * Takes one request through the application and turns whatever happens on the way into a single
 * Response. handle refuses ambiguous framing, reads the session from the cookie and calls
 * dispatch, which runs the hooks, looks up the route, loads the body for a buffered route and
 * calls the handler. What they throw comes back to handle, which makes an error answer of it and
 * then adds the session cookie and "Connection: close" where needed. The setup methods change the
 * router, hooks and handlers without a lock, so setup must be finished before requests are
 * handled.
 */
#include "web/web_app.h"

#include <algorithm>
#include <stdexcept>

#include "base/logging.h"
#include "web/session.h"

namespace tintora {
namespace {

std::string join_methods(const std::vector<std::string>& methods) {
  std::string out;
  for (const std::string& m : methods) out += (out.empty() ? "" : ", ") + m;
  return out;
}

// Cookie fields sent separately are joined into the one form session_from_cookie_header reads:
// "a=1" and "b=2" become "a=1; b=2". With no such field the result is empty, and so is the
// session.
std::string cookie_header(const Request& req) {
  std::string out;
  for (const auto& [name, value] : req.headers)
    if (same_header_name(name, "Cookie")) out += (out.empty() ? "" : "; ") + value;
  return out;
}

Response method_not_allowed(std::vector<std::string> allowed) {
  if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end()) allowed.push_back("HEAD");
  Response r = text_response("Method Not Allowed", 405);
  r.set_header("Allow", join_methods(allowed));
  return r;
}

// Content-Length is known before the body is read: refuse an oversized body without reading it.
void check_declared_length(const Request& req, std::uint64_t max_bytes) {
  if (max_bytes == 0) return;
  const auto length = req.header("Content-Length");
  // A missing or unparsable length counts as 0 and passes here. A body longer than it declares is
  // caught later, by the limit set on the request.
  if (length && parse_content_length(*length).value_or(0) > max_bytes)
    throw BodyError(413, "The request body exceeds " + std::to_string(max_bytes) + " bytes");
}

// Checked before anything else: "-5" must not wrap round into a huge length, and where a body's end is
// ambiguous the bytes after it could be taken for another request.
std::optional<Response> framing_refusal(const Request& req) {
  const auto fault = framing_fault(req.headers);
  if (!fault) return std::nullopt;
  log_warning("Refused a request from " + req.remote_addr + ": " + *fault);
  Response res = text_response(*fault, 400);
  res.set_header("Connection", "close");
  return res;
}

}  // namespace

void WebApp::add_routes(const std::vector<Route>& table, const std::string& prefix) {
  for (const Route& route : table) router_.add(route, prefix);
}

void WebApp::before_request(Hook hook) {
  hooks_.push_back(std::move(hook));
}

void WebApp::set_error_handler(ErrorHandler handler) {
  error_handler_ = std::move(handler);
}

void WebApp::set_not_found_handler(Handler handler) {
  not_found_handler_ = std::move(handler);
}

std::string WebApp::render(const std::string& template_name, const nlohmann::json& data) const {
  return templates_.render(template_name, data);
}

Response WebApp::render_page(const std::string& template_name, const nlohmann::json& data, int status) const {
  return html_response(render(template_name, data), status);
}

Response WebApp::serve_static(const Request& req) const {
  const auto file = safe_join(resources_dir_ / "static", req.param("path"));
  if (!file) return text_response("Not Found", 404);
  return file_response(*file, content_type_for(*file));
}

Response WebApp::dispatch(Request& req) const {
  // The first hook that answers ends the dispatch: later hooks, the route lookup and the body are
  // skipped.
  for (const Hook& hook : hooks_)
    if (auto answer = hook(req)) return std::move(*answer);
  RouteMatch match = router_.find(req.method, req.path);
  if (match.kind == RouteMatch::Kind::not_found)
    return not_found_handler_ ? not_found_handler_(req) : text_response("Not Found", 404);
  if (match.kind == RouteMatch::Kind::wrong_method) return method_not_allowed(std::move(match.allowed));
  req.path_params = std::move(match.params);
  req.set_body_limit(max_body_bytes_);
  if (match.route->body == BodyMode::buffered) {
    // 0 means no general limit, so std::min would wrongly pick it. A general limit of 8 bytes
    // gives 8 here, one of 512 MiB gives the default 1 MiB.
    const std::uint64_t limit =
        max_body_bytes_ == 0 ? max_buffered_body_bytes_ : std::min(max_body_bytes_, max_buffered_body_bytes_);
    req.set_body_limit(limit);
    check_declared_length(req, limit);
    load_body(req);
  }
  return match.route->handler(req);
}

Response WebApp::handle(Request& req) const {
  if (auto refusal = framing_refusal(req)) return std::move(*refusal);
  Response res;
  try {
    req.session = session_from_cookie_header(cookie_header(req), session_secret_);
    res = dispatch(req);
  } catch (const BodyError& e) {
    res = text_response(e.what(), e.status());
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    try {
      // An error handler that throws itself ends in the inner catch, so nothing escapes from it.
      res = error_handler_ ? error_handler_(req, error) : text_response("Internal Server Error", 500);
    } catch (...) {
      res = text_response("Internal Server Error", 500);
    }
  }
  // This comes after the error handling, so session changes made before a throw are still stored.
  // Appending keeps a Set-Cookie the handler added.
  if (req.session.modified())
    res.headers.emplace_back("Set-Cookie", session_set_cookie(req.session, session_secret_));
  // An unread body would be taken for the next request on a kept-alive connection.
  if (req.body_pending()) res.set_header("Connection", "close");
  return res;
}

}  // namespace tintora
