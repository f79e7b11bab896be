/*
 * Feeds request_origin one set of headers at a time and checks the verdict, then tests the URL
 * cutting it relies on for Referer. Nearly all cases share one Host, so the header under test is
 * what makes the difference.
 */
#include "web/same_origin.h"

#include <gtest/gtest.h>

namespace tintora {
namespace {

TEST(SameOrigin, WhatTheBrowserSays) {
  struct Case {
    Fields headers;
    RequestOrigin want;
  };
  const Fields host = {{"Host", "127.0.0.1:5001"}};
  // Works on a copy of host, so the cases do not affect one another.
  auto with = [&](Fields more) {
    Fields h = host;
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  // The port must match as text: an Origin without one is cross here, because no default port is
  // filled in.
  const Case cases[] = {
      {with({{"Sec-Fetch-Site", "same-origin"}}), RequestOrigin::same},
      {with({{"Sec-Fetch-Site", "none"}}), RequestOrigin::same},        // typed in or bookmarked by the owner
      {with({{"Sec-Fetch-Site", "same-site"}}), RequestOrigin::cross},  // another port of the same host
      {with({{"Sec-Fetch-Site", "cross-site"}}), RequestOrigin::cross},
      // Sec-Fetch-Site outranks an Origin that a page cannot forge anyway.
      {with({{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:5001"}}), RequestOrigin::cross},
      {with({{"Origin", "http://127.0.0.1:5001"}}), RequestOrigin::same},
      {with({{"Origin", "HTTP://127.0.0.1:5001"}}), RequestOrigin::same},
      {with({{"Origin", "http://127.0.0.1:5999"}}), RequestOrigin::cross},
      {with({{"Origin", "http://127.0.0.1"}}), RequestOrigin::cross},
      {with({{"Origin", "null"}}), RequestOrigin::cross},  // a sandboxed frame or a file
      {with({{"Referer", "http://127.0.0.1:5001/admin/dashboard"}}), RequestOrigin::same},
      {with({{"Referer", "http://127.0.0.1:5001"}}), RequestOrigin::same},
      {with({{"Referer", "http://127.0.0.1:5999/admin/dashboard"}}), RequestOrigin::cross},
      {with({{"Referer", "http://127.0.0.1:50011/x"}}), RequestOrigin::cross},
      {with({{"Referer", "/admin/dashboard"}}), RequestOrigin::cross},
      {host, RequestOrigin::unknown},
      {{{"Origin", "http://127.0.0.1:5001"}}, RequestOrigin::cross},  // no Host: the address came in on
  };
  for (const Case& c : cases) {
    Request req = make_request("POST", "/admin/toggle_auto", c.headers);
    // Differs from the Host header on purpose. The same-origin cases would fail if this address
    // were preferred to Host, and the case without Host is cross because this address is used.
    req.local_address = "10.0.0.2:5001";
    std::string trace;
    for (const auto& [name, value] : c.headers) trace += name + ": " + value + "; ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(c.want, request_origin(req));
  }
}

TEST(SameOrigin, OriginOfUrl) {
  // The host is lowercased, the port is kept, and everything from the first "/", "?" or "#" is cut
  // off.
  EXPECT_EQ("http://a:1", origin_of_url("http://A:1/x?y#z"));
  EXPECT_EQ("http://a:1", origin_of_url("http://a:1?q"));
  // Here the host is empty; in the last case below it is the scheme that is missing.
  EXPECT_EQ("", origin_of_url("http:///x"));
  EXPECT_EQ("", origin_of_url("/x"));
  EXPECT_EQ("", origin_of_url("://a"));
}

}  // namespace
}  // namespace tintora
