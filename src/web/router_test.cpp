/*
 * Runs one small route table against many method and path pairs, then checks the methods reported
 * for a wrong one and the patterns that add refuses. Each handler answers with its own name, so
 * the body shows which route was chosen, even where two routes share a pattern.
 */
#include "web/router.h"

#include <gtest/gtest.h>

namespace tintora {
namespace {

Response named(const std::string& name) {
  return text_response(name);
}

Router admin_like_router() {
  Router router;
  // The POST route for "/x/<a>/<b>" stands before the GET one on purpose: a GET has to pass over a
  // path match with the wrong method to reach its own route.
  const std::vector<Route> table = {
      {"/admin/login", {"GET", "POST"}, [](Request&) { return named("login"); }},
      {"/admin/approve/<job_id>", {"GET"}, [](Request&) { return named("approve"); }},
      {"/admin/delete/<job_id>", {"GET", "POST", "DELETE"}, [](Request&) { return named("delete"); }},
      {"/data/<path:path>", {"GET"}, [](Request&) { return named("data"); }},
      {"/x/<a>/<b>", {"POST"}, [](Request&) { return named("two"); }},
      {"/x/<a>/<b>", {"GET"}, [](Request&) { return named("two-get"); }},  // same path, other method
  };
  for (const Route& r : table) router.add(r);
  // With the prefix the route exists only as "/app/upload"; a plain "/upload" must stay unknown.
  router.add({"/upload", {"POST"}, [](Request&) { return named("app-upload"); }}, "/app");
  return router;
}

TEST(WebRouter, Matches) {
  using K = RouteMatch::Kind;
  struct Case {
    std::string method, path;
    K kind;
    std::string handler;
    std::map<std::string, std::string> params;
  };
  // A trailing slash adds an empty piece, so "/admin/login/" is not the login route, and
  // "/admin/approve/" offers an empty piece that a parameter does not take. Under "<path:path>"
  // the same trailing slash is kept as part of the value.
  const Case cases[] = {
      {"GET", "/admin/login", K::found, "login", {}},
      {"HEAD", "/admin/login", K::found, "login", {}},
      {"POST", "/admin/login", K::found, "login", {}},
      {"PUT", "/admin/login", K::wrong_method, "", {}},
      {"GET", "/admin/login/", K::not_found, "", {}},
      {"GET", "/admin/approve/ab12cd34", K::found, "approve", {{"job_id", "ab12cd34"}}},
      {"GET", "/admin/approve/a b.c", K::found, "approve", {{"job_id", "a b.c"}}},
      {"GET", "/admin/approve/a/b", K::not_found, "", {}},  // one segment only
      {"GET", "/admin/approve/", K::not_found, "", {}},
      {"DELETE", "/admin/delete/j1", K::found, "delete", {{"job_id", "j1"}}},
      {"GET", "/data/previews/p_1.png", K::found, "data", {{"path", "previews/p_1.png"}}},
      {"GET", "/data/a/b/c/", K::found, "data", {{"path", "a/b/c/"}}},
      {"GET", "/data/tintora.db", K::found, "data", {{"path", "tintora.db"}}},
      {"GET", "/data//etc/passwd", K::not_found, "", {}},  // the rest never starts with a slash
      {"GET", "/data/", K::not_found, "", {}},
      {"POST", "/data/x", K::wrong_method, "", {}},
      {"GET", "/x/1/2", K::found, "two-get", {{"a", "1"}, {"b", "2"}}},
      {"POST", "/x/1/2", K::found, "two", {{"a", "1"}, {"b", "2"}}},
      {"POST", "/app/upload", K::found, "app-upload", {}},
      {"POST", "/upload", K::not_found, "", {}},
  };
  // Must outlive the matches below, whose route pointers lead into it.
  const Router router = admin_like_router();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RouteMatch m = router.find(c.method, c.path);
    ASSERT_EQ(c.kind, m.kind);
    // Without a match there is no route to call; the pointer is null.
    if (c.kind != K::found) continue;
    Request req = make_request(c.method, c.path);
    // find leaves the request alone, so path_params is empty here; these handlers do not read it.
    EXPECT_EQ(c.handler, m.route->handler(req).body);
    EXPECT_EQ(c.params, m.params);
  }
}

TEST(WebRouter, WrongMethodListsAllowed) {
  // The router is gone after this statement, but allowed holds copies of the names. HEAD is not
  // listed, although the GET route answers it.
  RouteMatch m = admin_like_router().find("PATCH", "/admin/delete/j1");
  EXPECT_EQ((std::vector<std::string>{"GET", "POST", "DELETE"}), m.allowed);
}

TEST(WebRouter, RefusesMalformedPatterns) {
  // In order: an unknown converter, an empty name, a parameter that is only part of a segment, a
  // rest that is not last, and a missing ">".
  const char* patterns[] = {"/a/<int:id>", "/a/<>", "/a/x<id>", "/a/<path:p>/edit", "/a/<id"};
  for (const char* p : patterns) {
    SCOPED_TRACE(p);
    Router router;
    EXPECT_THROW(router.add({p, {"GET"}, [](Request&) { return named(""); }}), std::invalid_argument);
  }
  Router router;
  // The pattern is valid here, so the empty method list alone causes the throw.
  EXPECT_THROW(router.add({"/a", {}, [](Request&) { return named(""); }}), std::invalid_argument);
}

}  // namespace
}  // namespace tintora
