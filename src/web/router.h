// Route tables: path patterns with parameters, matched against a request's decoded path.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "web/request.h"
#include "web/response.h"

namespace tintora {

using Handler = std::function<Response(Request& req)>;

/// How a route takes its body.
enum class BodyMode {
  buffered,  ///< the dispatch reads the whole body (form, files, body) before calling the handler
  streamed,  ///< the handler reads it as it arrives, with Request::read_multipart or read_body
};

/// One row of a route group's table. A pattern's segment "<name>" matches one non-empty path segment (any
/// text without "/"); a last segment "<path:name>" matches the non-empty rest, slashes included. Both
/// reach the handler in req.path_params. A route with "GET" answers "HEAD" too.
struct Route {
  std::string pattern;
  std::vector<std::string> methods;
  Handler handler;
  BodyMode body = BodyMode::buffered;
};

struct RouteMatch {
  enum class Kind { found, wrong_method, not_found };
  Kind kind = Kind::not_found;
  const Route* route = nullptr;               ///< when found
  std::map<std::string, std::string> params;  ///< when found
  std::vector<std::string> allowed;           ///< when wrong_method: the methods the path accepts
};

/// Routes are added before serving starts; find is then safe from any thread.
class Router {
 public:
  /// Adds a route under prefix ("/app" + "/upload"). Throws std::invalid_argument on a malformed pattern
  /// (a parameter that is not a whole segment, an unknown converter, "<path:...>" before the last
  /// segment, an empty name) or a route without methods.
  void add(Route route, const std::string& prefix = "");
  /// The first route, in the order added, whose pattern matches the path and that accepts the method.
  RouteMatch find(const std::string& method, const std::string& path) const;

 private:
  struct Segment {
    enum class Kind { literal, one, rest } kind;
    std::string text;  ///< the literal, or the parameter's name
  };
  struct Compiled {
    Route route;
    std::vector<Segment> segments;
  };
  static bool match(const std::vector<Segment>& segments, const std::string& path,
                    std::map<std::string, std::string>& params);
  std::vector<Compiled> routes_;
};

}  // namespace tintora
