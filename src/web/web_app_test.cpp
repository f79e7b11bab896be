// The dispatch of WebApp, run in-process through handle().
#include "web/web_app.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"
#include "web/session.h"

namespace tintora {
namespace {

// The secret app_ is built with. Tests that need a valid cookie sign with it; a cookie signed with
// another string must not verify.
const std::string SECRET = "dispatch-secret";

// Gives each test a new app_ over a small resources folder: two static files, one template, and
// secret.txt lying beside the static folder rather than in it. Tests add their routes and hooks to
// app_ and pass requests straight to handle, with no bind or serve, so no socket is involved and
// the request can be examined afterwards.
class WebAppDispatch : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    res_ = base() / "res";
    std::filesystem::create_directories(res_ / "static" / "img");
    std::filesystem::create_directories(res_ / "templates");
    write(res_ / "static" / "app.css", "body{}");
    write(res_ / "static" / "img" / "logo.png", "PNG");
    write(res_ / "secret.txt", "outside the static folder");
    write(res_ / "templates" / "hello.html", "<p>Hello {{name}}</p>");
    app_ = std::make_unique<WebApp>(res_, SECRET);
  }
  // The temporary stream is closed at the end of the statement, so the file is complete on return.
  // The parent folder must exist already, which is why SetUp creates the folders first.
  static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

  // The request is gone when this returns. Tests that send another method or a body, or that look
  // at the request after the call, build their own.
  Response get(const std::string& target, Fields headers = {}) {
    Request req = make_request("GET", target, std::move(headers));
    return app_->handle(req);
  }

  std::filesystem::path res_;
  std::unique_ptr<WebApp> app_;
};

// Three requests leave eight entries in ran: three for the unknown path, three for the static
// file, and two for "/blocked", where the second hook answers and the third is not reached.
TEST_F(WebAppDispatch, HooksRunForEveryPathInOrderAndMayAnswer) {
  std::vector<std::string> ran;
  bool handler_ran = false;
  app_->add_routes({{"/blocked", {"GET"}, [&](Request&) {
                       handler_ran = true;
                       return text_response("handler");
                     }}});
  app_->before_request([&](Request& req) -> std::optional<Response> {
    ran.push_back("first " + req.path);
    return std::nullopt;
  });
  app_->before_request([&](Request& req) -> std::optional<Response> {
    ran.push_back("second " + req.path);
    // The route for "/blocked" exists and allows GET, so handler_ran staying false shows that this
    // answer replaced the handler.
    if (req.path == "/blocked") return redirect_response("/admin/setup");
    return std::nullopt;
  });
  app_->before_request([&](Request& req) -> std::optional<Response> {
    ran.push_back("third " + req.path);
    return std::nullopt;
  });

  EXPECT_EQ(404, get("/nowhere").status);
  EXPECT_EQ(200, get("/static/app.css").status);
  Response blocked = get("/blocked");
  EXPECT_EQ(302, blocked.status);
  EXPECT_EQ("/admin/setup", blocked.header("Location"));
  EXPECT_FALSE(handler_ran);
  EXPECT_EQ((std::vector<std::string>{"first /nowhere", "second /nowhere", "third /nowhere",
                                      "first /static/app.css", "second /static/app.css",
                                      "third /static/app.css", "first /blocked", "second /blocked"}),
            ran);
}

// Both answers are returned by dispatch, not thrown, so the error handler must stay out of it
// although one is set.
TEST_F(WebAppDispatch, UnknownPathAndWrongMethodArePlainAnswers) {
  bool error_handler_ran = false;
  app_->set_error_handler([&](const Request&, std::exception_ptr) {
    error_handler_ran = true;
    return text_response("error", 500);
  });
  app_->add_routes({{"/admin/login", {"GET", "POST"}, [](Request&) { return text_response("login"); }}});
  Response missing = get("/admin/nope");
  EXPECT_EQ(404, missing.status);
  EXPECT_EQ("Not Found", missing.body);
  Request put = make_request("PUT", "/admin/login");
  Response wrong = app_->handle(put);
  EXPECT_EQ(405, wrong.status);
  // The route lists GET and POST; HEAD stands last because it is appended when GET is among the
  // allowed methods.
  EXPECT_EQ("GET, POST, HEAD", wrong.header("Allow"));
  EXPECT_FALSE(error_handler_ran);
}

// Unknown paths get the application's own page; a known path with another method still gets 405.
TEST_F(WebAppDispatch, UnknownPathsGoToTheNotFoundHandler) {
  // dispatch passes this answer on unchanged, so the handler has to set the 404 itself.
  app_->set_not_found_handler([](Request& req) { return text_response("no page at " + req.path, 404); });
  app_->add_routes({{"/admin/login", {"GET"}, [](Request&) { return text_response("login"); }}});
  Response missing = get("/admin/nope");
  EXPECT_EQ(404, missing.status);
  EXPECT_EQ("no page at /admin/nope", missing.body);
  Request put = make_request("PUT", "/admin/login");
  // The path is known, so the router reports a wrong method and the not-found handler is not
  // asked.
  EXPECT_EQ(405, app_->handle(put).status);
}

TEST_F(WebAppDispatch, PrefixAndPathParameters) {
  app_->add_routes(
      {{"/track/<job_id>", {"GET"}, [](Request& req) { return text_response(req.param("job_id")); }}},
      "/app");
  // "%25" decodes to "%", so "ab%2520c" becomes "ab%20c". Decoding a second time would give "ab
  // c".
  EXPECT_EQ("ab%20c", get("/app/track/ab%2520c").body);  // decoded once
  // The pattern is registered under "/app" alone, so the same path without the prefix matches
  // nothing.
  EXPECT_EQ(404, get("/track/x").status);
}

// Errors from three places take the same way out through handle: a handler that throws, a hook
// that throws before routing, and a template that is missing when the page is rendered.
TEST_F(WebAppDispatch, EscapingErrorsReachTheErrorHandler) {
  std::vector<std::string> seen;
  app_->add_routes(
      {{"/fail", {"GET"}, [](Request&) -> Response { throw std::runtime_error("handler broke"); }},
       {"/page", {"GET"}, [this](Request&) { return app_->render_page("missing.html", {}); }}});
  app_->before_request([](Request& req) -> std::optional<Response> {
    if (req.path == "/hook-fails") throw std::logic_error("hook broke");
    return std::nullopt;
  });
  app_->set_error_handler([&](const Request& req, std::exception_ptr e) {
    try {
      // An exception_ptr does not give access to the exception it holds; rethrowing it inside a
      // try block is how the handler gets at the message.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      seen.push_back(req.path + ": " + ex.what());
    }
    return text_response("handled", 500);
  });
  EXPECT_EQ("handled", get("/fail").body);
  EXPECT_EQ("handled", get("/hook-fails").body);
  EXPECT_EQ("handled", get("/page").body);
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ("/fail: handler broke", seen[0]);
  EXPECT_EQ("/hook-fails: hook broke", seen[1]);
  // Just the template's name is looked for, because the full message also contains the path of the
  // test's own folder.
  EXPECT_NE(std::string::npos, seen[2].find("missing.html"));
}

// Covers both fallbacks in handle: with no error handler set the answer is the plain 500, and with
// one that throws the inner catch gives a 500 as well.
TEST_F(WebAppDispatch, ErrorHandlerFailureStillAnswers500) {
  app_->add_routes({{"/fail", {"GET"}, [](Request&) -> Response { throw std::runtime_error("x"); }}});
  Response no_handler = get("/fail");
  EXPECT_EQ(500, no_handler.status);
  EXPECT_EQ("Internal Server Error", no_handler.body);
  app_->set_error_handler(
      [](const Request&, std::exception_ptr) -> Response { throw std::runtime_error("y"); });
  EXPECT_EQ(500, get("/fail").status);
}

// Follows a session from login to a later request: the handler sets a value, the answer carries it
// as a signed cookie, and sending that cookie back restores it. The second half sends altered,
// malformed and wrongly signed cookies, which must all leave the session empty.
TEST_F(WebAppDispatch, SessionRoundTrip) {
  app_->add_routes({{"/login",
                     {"POST"},
                     [](Request& req) {
                       req.session.set("admin_logged_in", true);
                       return redirect_response("/admin/dashboard");
                     }},
                    {"/who", {"GET"}, [](Request& req) {
                       return text_response(req.session.flag("admin_logged_in") ? "admin" : "nobody");
                     }}});
  Request login = make_request("POST", "/login");
  Response answer = app_->handle(login);
  const auto set_cookie = answer.header("Set-Cookie");
  ASSERT_TRUE(set_cookie);
  EXPECT_NE(std::string::npos, set_cookie->find("; HttpOnly; SameSite=Strict; Path=/"));
  // Without an expiry the browser drops the cookie when its session ends.
  EXPECT_EQ(std::string::npos, set_cookie->find("Expires"));
  // Cuts the attributes off at the first ";", leaving "name=value" as a browser would send it
  // back.
  const std::string cookie = set_cookie->substr(0, set_cookie->find(';'));

  // The unrelated "a=b" in front checks that the session cookie is found among others.
  Response who = get("/who", {{"Cookie", "a=b; " + cookie}});
  EXPECT_EQ("admin", who.body);
  EXPECT_EQ(std::nullopt, who.header("Set-Cookie"));  // unchanged: no new cookie

  std::string tampered = cookie;
  // Flips the lowest bit of the second character of the value. JSON that starts with an opening
  // brace and a quote encodes to "ey...", so "y" becomes "x" and the signature, made over the
  // original text, no longer fits.
  tampered[tampered.find('=') + 2] ^= 1;
  EXPECT_EQ("nobody", get("/who", {{"Cookie", tampered}}).body);
  EXPECT_EQ("nobody", get("/who", {{"Cookie", "tintora_session=garbage"}}).body);
  EXPECT_EQ("admin",
            get("/who", {{"Cookie", session_cookie_header({{"admin_logged_in", true}}, SECRET)}}).body);
  // The cookie is well formed and says admin, but the signature was made with another secret, so
  // the values are dropped and flag returns false.
  EXPECT_EQ("nobody",
            get("/who", {{"Cookie", session_cookie_header({{"admin_logged_in", true}}, "other")}}).body);
}

// The connection must close exactly when a request that has a body is answered before that body
// was read to its end. The rows pair a hook's answer, a normal route and an unknown path with that
// rule.
TEST_F(WebAppDispatch, UnreadBodyClosesTheConnection) {
  app_->add_routes(
      {{"/gated", {"POST"}, [](Request&) { return text_response("in"); }},
       {"/echo", {"POST"}, [](Request& req) { return text_response(req.form_value("a").value_or("")); }}});
  app_->before_request([](Request& req) -> std::optional<Response> {
    if (req.path == "/gated") return redirect_response("/admin/setup");
    return std::nullopt;
  });
  struct Case {
    std::string target;
    bool with_body;
    bool closes;
  };
  const Case cases[] = {
      {"/gated", true, true},    // the hook answered before the body was read
      {"/gated", false, false},  // nothing to read
      {"/echo", true, false},    // the route read it
      {"/missing", true, true},  // 404 without reading
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.with_body ? " with body" : ""));
    Request req = c.with_body ? form_request("POST", c.target, {{"a", "1"}}) : make_request("POST", c.target);
    Response res = app_->handle(req);
    // header gives no value when the field is absent, so a row that should stay open fails on any
    // Connection header, whatever it says.
    EXPECT_EQ(c.closes ? std::optional<std::string>("close") : std::nullopt, res.header("Connection"));
  }
}

TEST_F(WebAppDispatch, BodyLimit) {
  // Below the limit for buffered routes, so 8 is the smaller of the two and applies to "/echo".
  // The limit is inclusive: eight bytes pass and nine are refused.
  app_->set_max_body_bytes(8);
  app_->add_routes({{"/echo", {"POST"}, [](Request& req) { return text_response(req.body); }}});
  Request small = make_request("POST", "/echo", {}, "12345678");
  EXPECT_EQ("12345678", app_->handle(small).body);
  Request large = make_request("POST", "/echo", {}, "123456789");
  Response refused = app_->handle(large);
  EXPECT_EQ(413, refused.status);
  EXPECT_EQ("close", refused.header("Connection"));
  // The declared 4 is under the limit, so the check of Content-Length lets the request through.
  // The 413 comes from reading, when the nine real bytes go past 8.
  Request lying = make_request("POST", "/echo", {{"Content-Length", "4"}}, "123456789");  // counted as read
  EXPECT_EQ(413, app_->handle(lying).status);
}

// Only streamed (upload) routes take large bodies: a form or JSON route is held in memory whole.
TEST_F(WebAppDispatch, BufferedRoutesHaveASmallLimitOfTheirOwn) {
  // Far above MAX_BUFFERED_BODY_BYTES, so "/form" still gets the 1 MiB limit while "/upload" may
  // go up to 512 MiB.
  app_->set_max_body_bytes(512ull * 1024 * 1024);
  size_t streamed_bytes = 0;
  app_->add_routes(
      {{"/form", {"POST"}, [](Request& req) { return text_response(std::to_string(req.body.size())); }},
       {"/upload",
        {"POST"},
        [&](Request& req) {
          req.read_body([&](std::string_view d) {
            // Adds up the pieces as they are handed over, so the total shows that the whole body
            // reached the route.
            streamed_bytes += d.size();
            return true;
          });
          return text_response("stored");
        },
        BodyMode::streamed}});
  // Exactly 1048576 bytes, the largest body "/form" takes; one more byte gives 413.
  const std::string at_limit(MAX_BUFFERED_BODY_BYTES, 'x');
  Request fits = make_request("POST", "/form", {}, at_limit);
  EXPECT_EQ(std::to_string(at_limit.size()), app_->handle(fits).body);
  Request over = make_request("POST", "/form", {}, at_limit + "x");
  Response refused = app_->handle(over);
  EXPECT_EQ(413, refused.status);
  EXPECT_EQ("close", refused.header("Connection"));
  // A declared 200 MB body is refused before a byte of it is read.
  Request declared = make_request("POST", "/form", {{"Content-Length", "200000000"}}, "tiny");
  EXPECT_EQ(413, app_->handle(declared).status);
  // The declared length is refused before load_body is called, so not even the few bytes that are
  // there end up in body.
  EXPECT_TRUE(declared.body.empty());
  // Three times the buffered limit, 3145728 bytes, which a buffered route would refuse.
  Request upload = make_request("POST", "/upload", {}, std::string(3 * MAX_BUFFERED_BODY_BYTES, 'u'));
  EXPECT_EQ("stored", app_->handle(upload).body);
  EXPECT_EQ(3 * MAX_BUFFERED_BODY_BYTES, streamed_bytes);
}

// Malformed lengths must give 400 on buffered and streamed routes alike, before a handler runs.
// The streamed handler here never reads its body, so its 400 can come from the framing check
// alone.
TEST_F(WebAppDispatch, MalformedContentLengthIs400) {
  // Makes "2000" well formed but too large, to tell 413 apart from the 400 of a malformed value.
  app_->set_max_body_bytes(1000);
  bool ran = false;
  app_->add_routes({{"/form",
                     {"POST"},
                     [&](Request&) {
                       ran = true;
                       return text_response("in");
                     }},
                    {"/upload",
                     {"POST"},
                     [&](Request&) {
                       ran = true;
                       return text_response("in");
                     },
                     BodyMode::streamed}});
  struct Case {
    std::string length;
    int status;
  };
  const Case cases[] = {
      {"-5", 400},  // stoull would wrap it round to 2^64 - 5
      {"+5", 400},   {"5e3", 400}, {"0x10", 400},
      {"1 2", 400},  {"", 400},    {"99999999999999999999", 400},  // past 64 bits
      {"3", 200},    {" 3 ", 200}, {"0", 200},
      {"2000", 413},
  };
  for (const char* target : {"/form", "/upload"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(target) + " Content-Length: '" + c.length + "'");
      // Both handlers and all the cases share this flag, so it is cleared before each request.
      ran = false;
      // The body is "abc" in every case, so the header value is what decides the outcome.
      Request req = make_request("POST", target, {{"Content-Length", c.length}}, "abc");
      const int status = app_->handle(req).status;
      // The streamed route decides on its own declared length; its handler stands in for that here.
      EXPECT_EQ(c.status == 413 && std::string(target) == "/upload" ? 200 : c.status, status);
      // The handler must have run exactly when the answer is 200; a refusal that came after it
      // would show here.
      EXPECT_EQ(status == 200, ran);
    }
  }
}

// A body whose end the headers do not say plainly lets the bytes after it pass for another request.
TEST_F(WebAppDispatch, AmbiguousFramingIs400WithOneWarningAndACloseBeforeAnythingRuns) {
  bool ran = false;
  // GET is allowed too, so that a GET refused for its framing cannot be confused with a 405.
  app_->add_routes({{"/form", {"POST", "GET"}, [&](Request&) {
                       ran = true;
                       return text_response("in");
                     }}});
  // fault is the reason as handle uses it twice: as the body of the answer and as the end of the
  // log line.
  struct Case {
    Fields headers;
    std::string fault;
  };
  const Case cases[] = {
      {{{"Content-Length", "3"}, {"Content-Length", "30"}}, "Conflicting Content-Length headers"},
      {{{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
       "Transfer-Encoding together with Content-Length"},
      {{{"Transfer-Encoding ", "chunked"}}, "Malformed header name"},
      {{{"Transfer-Encoding", "gzip, chunked"}}, "Unsupported Transfer-Encoding"},
  };
  // GET is tried as well as POST, because a body with an unclear end is a problem whatever the
  // method is.
  for (const char* method : {"POST", "GET"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.fault);
      // Created anew for each case, so it holds the log lines of that one request.
      test_support::LogCapture log;
      Request req = make_request(method, "/form", c.headers, "abc");
      // No real connection stands behind the request, so the address that the warning names is set
      // by hand.
      req.remote_addr = "192.0.2.7";
      const Response res = app_->handle(req);
      EXPECT_EQ(400, res.status);
      EXPECT_EQ(c.fault, res.body);
      EXPECT_EQ(std::optional<std::string>("close"), res.header("Connection"));
      EXPECT_FALSE(ran);
      // Comparing the whole list, not searching it, proves that there was one warning and no more.
      EXPECT_EQ(std::vector<std::string>{"Refused a request from 192.0.2.7: " + c.fault},
                log.messages(LogLevel::WARNING));
      EXPECT_TRUE(log.messages(LogLevel::ERROR).empty());
    }
  }
}

// Eighteen digits are accepted and nineteen are not, although 1234567890123456789 would still fit
// in 64 bits. "-0" is refused for its sign even though its value would be zero.
TEST(WebRequest, ContentLengthForms) {
  EXPECT_EQ(std::optional<std::uint64_t>(0), parse_content_length("0"));
  EXPECT_EQ(std::optional<std::uint64_t>(123456789012345678), parse_content_length("123456789012345678"));
  EXPECT_EQ(std::nullopt, parse_content_length("1234567890123456789"));
  EXPECT_EQ(std::nullopt, parse_content_length("-0"));
}

// Files inside the static folder are served with their type; folders, names in the wrong case and
// paths that lead out of the folder get 404. The climbing paths are tried plain and
// percent-encoded, since path parameters are decoded before they are used.
TEST_F(WebAppDispatch, StaticFiles) {
  // The link itself lies inside the static folder and its target outside, so checking the text of
  // the path would not be enough to refuse it.
  std::filesystem::create_symlink(res_ / "secret.txt", res_ / "static" / "link.txt");
  struct Case {
    std::string target;
    int status;
    // Compared for 200 answers only, so the 404 rows leave it empty.
    std::string content_type;
  };
  const Case cases[] = {
      {"/static/app.css", 200, "text/css; charset=utf-8"},
      {"/static/img/logo.png", 200, "image/png"},
      {"/static/img/LOGO.png", 404, ""},
      {"/static/missing.js", 404, ""},
      {"/static/img", 404, ""},  // a folder
      {"/static/../secret.txt", 404, ""},
      {"/static/%2e%2e/secret.txt", 404, ""},
      {"/static/img/..%2f..%2fsecret.txt", 404, ""},
      {"/static/link.txt", 404, ""},  // a link out of the folder
      {"/static/img//logo.png", 404, ""},
      {"/static/", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = get(c.target);
    EXPECT_EQ(c.status, r.status);
    if (c.status == 200) {
      EXPECT_EQ(c.content_type, r.content_type);
    } else {
      // "outside" is a word from secret.txt, so finding it would mean that the file's content had
      // leaked into a refusal.
      EXPECT_EQ(std::string::npos, r.body_text().find("outside"));
    }
  }
  EXPECT_EQ("body{}", get("/static/app.css").body_text());
  Request post = make_request("POST", "/static/app.css");
  // The test adds no route itself: "/static/<path>" is already known to the app, hence 405 and not
  // 404.
  EXPECT_EQ(405, app_->handle(post).status);
}

TEST_F(WebAppDispatch, PagesAndFileAnswers) {
  write(base() / "report.pdf", "%PDF-1.4 body");
  app_->add_routes({{"/hello",
                     {"GET"},
                     [this](Request& req) {
                       return app_->render_page("hello.html", {{"name", req.query_value("n").value_or("")}});
                     }},
                    {"/download", {"GET"}, [this](Request&) {
                       return file_response(base() / "report.pdf", "application/pdf",
                                            "Bericht für Kunde.pdf");
                     }}});
  // "%3Cb%3E" is "<b>" once decoded. It must come out of the template as text, so the page shows
  // "&lt;b&gt;" and not a tag.
  Response page = get("/hello?n=%3Cb%3E");
  EXPECT_EQ(HTML_TYPE, page.content_type);
  EXPECT_EQ("<p>Hello &lt;b&gt;</p>", page.body);
  Response file = get("/download");
  EXPECT_EQ("application/pdf", file.content_type);
  EXPECT_EQ("%PDF-1.4 body", file.body_text());
  // The plain filename leaves out the "ü", and filename* carries the full name as percent-encoded
  // UTF-8, where "ü" is the two bytes C3 BC. A name in plain ASCII, as in the next check, gets no
  // filename*.
  EXPECT_EQ("attachment; filename=\"Bericht fr Kunde.pdf\"; filename*=UTF-8''Bericht%20f%C3%BCr%20Kunde.pdf",
            file.header("Content-Disposition"));
  EXPECT_EQ("attachment; filename=\"a b.pdf\"", attachment_disposition("a b.pdf"));
  // The missing file is reported when the answer is built, so inside a handler the exception
  // reaches the error handler like any other.
  EXPECT_THROW(file_response(base() / "none.pdf", "application/pdf"), std::runtime_error);
}

// Records the order of events to show that a streamed route gets its body untouched and takes it
// apart itself, part by part, in the order sent.
TEST_F(WebAppDispatch, StreamedRouteReadsItsOwnBody) {
  std::vector<std::string> events;
  app_->add_routes({{"/stream",
                     {"POST"},
                     [&](Request& req) {
                       // 0 here shows that dispatch did not load the form beforehand, as it would
                       // for a buffered route.
                       events.push_back("form fields before reading: " + std::to_string(req.form.size()));
                       req.read_multipart(
                           [&](const UploadedFile& part) {
                             events.push_back("part " + part.name);
                             return true;
                           },
                           [&](std::string_view data) {
                             events.push_back("data " + std::string(data));
                             return true;
                           });
                       return text_response("ok");
                     },
                     BodyMode::streamed}});
  // One ordinary field and one file; both go through the same pair of callbacks, first the part,
  // then its data.
  Request req = multipart_request("POST", "/stream",
                                  {{"note", "", "", "hi"}, {"file", "a.pdf", "application/pdf", "PDF"}});
  Response res = app_->handle(req);
  EXPECT_EQ("ok", res.body);
  // The handler read the body to its end, so the connection may stay open.
  EXPECT_EQ(std::nullopt, res.header("Connection"));
  EXPECT_EQ((std::vector<std::string>{"form fields before reading: 0", "part note", "data hi", "part file",
                                      "data PDF"}),
            events);
}

// The folder does not exist either, but the expected type is the one the constructor throws for an
// empty secret.
TEST(WebAppSetup, RefusesAnEmptySecret) {
  EXPECT_THROW(WebApp("/nonexistent", ""), std::invalid_argument);
}

}  // namespace
}  // namespace tintora
