/*
 * Compiles each route pattern into segments when it is added, then compares them piece by piece
 * with a request's path. Pattern and path are cut by the same split, so the leading slash gives an
 * empty first piece on both sides and a trailing slash makes a different path. Lookup walks the
 * routes in the order they were added and remembers a path match with the wrong method while it
 * looks further.
 */
#include "web/router.h"

#include <algorithm>
#include <stdexcept>

#include "base/text.h"

namespace tintora {
namespace {

// Method names are compared exactly, so they must be uppercase on both sides.
bool accepts(const Route& route, const std::string& method) {
  for (const std::string& m : route.methods)
    if (m == method || (m == "GET" && method == "HEAD")) return true;
  return false;
}

}  // namespace

void Router::add(Route route, const std::string& prefix) {
  route.pattern = prefix + route.pattern;
  // Refers into route, so it must not be used once route has been moved into the table below.
  const std::string& pattern = route.pattern;
  if (route.methods.empty()) throw std::invalid_argument("Route " + pattern + " has no methods");
  std::vector<Segment> segments;
  for (const std::string& piece : split(pattern, '/')) {
    // Checked when another piece follows, so even a slash after "<path:p>" is refused.
    if (!segments.empty() && segments.back().kind == Segment::Kind::rest)
      throw std::invalid_argument("<path:...> must be the last segment in route pattern " + pattern);
    const bool param = starts_with(piece, "<") && ends_with(piece, ">");
    if (!param) {
      if (piece.find_first_of("<>") != std::string::npos)
        throw std::invalid_argument("A parameter must be a whole segment in route pattern " + pattern);
      segments.push_back({Segment::Kind::literal, piece});
      continue;
    }
    // "<path:p>" becomes "path:p", giving converter "path" and name "p"; "<id>" has no colon, so
    // its converter is empty.
    const std::string segment_pattern = piece.substr(1, piece.size() - 2);
    const size_t colon = segment_pattern.find(':');
    const std::string converter = colon == std::string::npos ? "" : segment_pattern.substr(0, colon);
    const std::string name = segment_pattern.substr(colon == std::string::npos ? 0 : colon + 1);
    if (converter != "" && converter != "path")
      throw std::invalid_argument("Unknown converter '" + converter + "' in route pattern " + pattern);
    if (name.empty()) throw std::invalid_argument("Empty parameter name in route pattern " + pattern);
    segments.push_back({converter == "path" ? Segment::Kind::rest : Segment::Kind::one, name});
  }
  // Reached only when the whole pattern is valid, so a throw leaves the table unchanged.
  routes_.push_back(Compiled{std::move(route), std::move(segments)});
}

bool Router::match(const std::vector<Segment>& segments, const std::string& path,
                   std::map<std::string, std::string>& params) {
  const std::vector<std::string> pieces = split(path, '/');
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    if (i >= pieces.size()) return false;
    if (s.kind == Segment::Kind::rest) {
      if (pieces[i].empty()) return false;  // the rest never starts with a slash
      std::string rest = pieces[i];
      // Puts the slashes back: "/data/a/b/" yields the pieces "a", "b" and "", which join to
      // "a/b/".
      for (size_t j = i + 1; j < pieces.size(); ++j) rest += "/" + pieces[j];
      params[s.text] = rest;
      return true;
    }
    if (s.kind == Segment::Kind::one) {
      if (pieces[i].empty()) return false;
      params[s.text] = pieces[i];
    } else if (pieces[i] != s.text) {
      return false;
    }
  }
  // Pieces left over mean the path is longer than the pattern.
  return pieces.size() == segments.size();
}

RouteMatch Router::find(const std::string& method, const std::string& path) const {
  RouteMatch result;
  for (const Compiled& c : routes_) {
    // Fresh for each route, because a match that fails late has already stored some parameters.
    std::map<std::string, std::string> params;
    if (!match(c.segments, path, params)) continue;
    if (!accepts(c.route, method)) {
      // Not final: a later route with the same path may accept the method. Until then the methods
      // are merged without duplicates.
      result.kind = RouteMatch::Kind::wrong_method;
      for (const std::string& m : c.route.methods)
        if (std::find(result.allowed.begin(), result.allowed.end(), m) == result.allowed.end())
          result.allowed.push_back(m);
      continue;
    }
    result.kind = RouteMatch::Kind::found;
    // Points into routes_, so a later add may leave it dangling.
    result.route = &c.route;
    result.params = std::move(params);
    // An earlier route with the wrong method may have filled this.
    result.allowed.clear();
    return result;
  }
  return result;
}

}  // namespace tintora
