// The HTTP application: route tables, before-request hooks, static files, page templates, the signed
// session and the error net, served by the HTTP library with a thread per connection.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "web/request.h"
#include "web/response.h"
#include "web/router.h"
#include "web/templates.h"

namespace tintora {

/// Forms and JSON bodies: a shop's largest honest one is a few kilobytes.
constexpr std::uint64_t MAX_BUFFERED_BODY_BYTES = 1024 * 1024;

/// A hook answers the request itself (a Response) or lets it through (no value).
using Hook = std::function<std::optional<Response>(Request& req)>;
/// Answers an error that escaped a hook or a handler.
using ErrorHandler = std::function<Response(const Request& req, std::exception_ptr error)>;

/// Set up (add_routes, before_request, set_error_handler, set_max_body_bytes) on one thread before
/// serving; afterwards handle, render and stop are safe from any thread.
class WebApp {
 public:
  /// Serves resources_dir/static under "/static/<path>" and renders resources_dir/templates.
  /// Throws std::invalid_argument when session_secret is empty (anyone could forge the cookie).
  WebApp(std::filesystem::path resources_dir, std::string session_secret);
  ~WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  /// Registers a route group's table, each pattern under prefix. Throws what Router::add throws.
  void add_routes(const std::vector<Route>& table, const std::string& prefix = "");
  /// Hooks run before every request, whatever its path and whether a route matches, in the order added.
  void before_request(Hook hook);
  /// Without one, an escaping error is answered with a plain 500.
  void set_error_handler(ErrorHandler handler);
  /// Answers a request whose path no route has (by default a plain 404 "Not Found").
  void set_not_found_handler(Handler handler);
  /// Bodies above n bytes are refused with 413 on every route (0: no limit, the default).
  void set_max_body_bytes(std::uint64_t n) { max_body_bytes_ = n; }
  std::uint64_t max_body_bytes() const { return max_body_bytes_; }
  /// Buffered routes are held in memory whole, so they get a tighter limit of their own (default
  /// MAX_BUFFERED_BODY_BYTES); only streamed routes take bodies up to max_body_bytes.
  void set_max_buffered_body_bytes(std::uint64_t n) { max_buffered_body_bytes_ = n; }

  /// A page from the templates folder; throws as Templates::render does.
  std::string render(const std::string& template_name, const nlohmann::json& data) const;
  /// html_response(render(...)).
  Response render_page(const std::string& template_name, const nlohmann::json& data, int status = 200) const;

  /// The whole dispatch of one request: a request whose body's end is ambiguous (framing_fault) answered
  /// 400 with "Connection: close" and one WARNING line, and nothing else done; session from the
  /// cookie, hooks, route (404 and 405 as plain text), the body for buffered routes (400 or 413 when
  /// unreadable or over the limit, before reading further), the handler, the error handler for
  /// what escapes, and the session cookie when the session changed. When the request declares a body
  /// that was not read to its end, the answer carries "Connection: close". Never throws.
  Response handle(Request& req) const;

  /// At most n connections at once, each on a thread of its own, a thread that is still ending counted
  /// (0, the default: a quarter of the open-file limit, at most 512, and where the address space is
  /// capped at most as many 8 MiB stacks as fit in a quarter of it). At the ceiling a new connection
  /// shuts down the one idle longest (waiting for or trickling in a request), so a new customer is served
  /// at once; only when every connection is inside a handler is it answered 503. When the system starts
  /// no thread for a connection, the idlest gives its thread up likewise, or the new one is answered 503;
  /// no request ever runs on the accepting thread. Takes effect at bind.
  void set_max_connections(std::size_t n) { max_connections_ = n; }

  /// Binds host:port (0: any free port) and returns the port; once per WebApp. Throws
  /// std::runtime_error with the system's message when the bind fails (a port already taken fails: no
  /// SO_REUSEPORT).
  int bind(const std::string& host, int port);
  /// Serves the bound socket until stop; returns once every connection has ended.
  void serve();
  /// bind then serve.
  void listen(const std::string& host, int port);
  /// Ends serve (also when called before serve has started). Safe from any thread.
  void stop();

 private:
  struct Server;
  Response dispatch(Request& req) const;
  Response serve_static(const Request& req) const;

  std::filesystem::path resources_dir_;
  std::string session_secret_;
  Templates templates_;
  Router router_;
  std::vector<Hook> hooks_;
  ErrorHandler error_handler_;
  Handler not_found_handler_;
  std::uint64_t max_body_bytes_ = 0;
  std::uint64_t max_buffered_body_bytes_ = MAX_BUFFERED_BODY_BYTES;
  std::size_t max_connections_ = 0;
  std::unique_ptr<Server> server_;

  Mutex state_mutex_;
  bool serving_ GUARDED_BY(state_mutex_) = false;
  bool served_ GUARDED_BY(state_mutex_) = false;
  bool stop_requested_ GUARDED_BY(state_mutex_) = false;
};

}  // namespace tintora
