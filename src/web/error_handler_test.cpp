/*
 * Drives handle_request_error directly with requests built in memory, then once through a WebApp
 * that has it installed. Each case turns a thrown error into an exception_ptr, passes it with a
 * request and checks two outputs: the answer, and the ERROR records held by a LogCapture made
 * before the call. The choice of request decides which answer is expected: JSON or a page, with
 * the error's type for admin and bridge paths and plain words for customer paths.
 */
#include "web/error_handler.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "test_support.h"
#include "web/web_app.h"

namespace tintora {
namespace {

std::exception_ptr failure(const std::string& message) {
  try {
    // The error is really thrown and caught, since std::current_exception gives a non-null pointer
    // only while an exception is being handled, and the handler must not be given null.
    throw std::runtime_error(message);
  } catch (...) {
    return std::current_exception();
  }
}

TEST(RequestErrorHandler, LogsTenRecordsInOrder) {
  test_support::LogCapture capture;
  Request req = make_request("POST", "/start_print?job=ab12", {{"Host", "shop:5001"}});
  // Kept in a variable because the expected trace below is computed from this same error.
  const std::exception_ptr e = failure("disk full");
  handle_request_error(req, e);
  const std::string rule(60, '=');
  const std::vector<std::string> want = {
      rule,
      "UNHANDLED EXCEPTION CAUGHT",
      rule,
      "Exception type: std::runtime_error",
      "Exception message: disk full",
      "Request URL: http://shop:5001/start_print?job=ab12",
      "Request method: POST",
      "Full traceback:",
      describe_error(e).trace,
      rule,
  };
  EXPECT_EQ(want, capture.messages(LogLevel::ERROR));
  // rfind with position 0 can match only at the start, so a result of 0 means the line begins with
  // the level and the root logger's name.
  for (const std::string& line : capture.lines()) EXPECT_EQ(0u, line.rfind("ERROR root ", 0)) << line;
}

TEST(RequestErrorHandler, JsonAnswerForJsonRequests) {
  test_support::LogCapture capture;
  Request req = json_request("POST", "/api/whatsapp/receive", {{"a", 1}});
  // The quotes in the message would break the JSON if they were not escaped. The body is parsed
  // before comparing, so key order and spacing do not matter.
  Response res = handle_request_error(req, failure("bad \"quote\""));
  EXPECT_EQ(500, res.status);
  EXPECT_EQ(JSON_TYPE, res.content_type);
  const nlohmann::json want = {
      {"error", "Internal server error"}, {"message", "bad \"quote\""}, {"type", "std::runtime_error"}};
  EXPECT_EQ(want, nlohmann::json::parse(res.body));
}

TEST(RequestErrorHandler, ErrorPageForOtherRequests) {
  test_support::LogCapture capture;
  const std::string want =
      "\n"
      "                <html>\n"
      "                <head><title>Application Error</title></head>\n"
      "                <body>\n"
      "                    <h1>Application Error</h1>\n"
      "                    <p>An unexpected error occurred: std::runtime_error</p>\n"
      "                    <p>The error has been logged for investigation.</p>\n"
      "                    <p><a href=\"/admin/dashboard\">Return to Dashboard</a></p>\n"
      "                </body>\n"
      "                </html>\n"
      "                ";
  // Neither request has a JSON content type and neither path is a customer's, which leaves the
  // error page as the answer: one request carries a form body, the other has none.
  const Request requests[] = {
      form_request("POST", "/admin/setup", {{"shop_id", "x"}}),
      make_request("GET", "/admin/dashboard"),
  };
  for (const Request& req : requests) {
    SCOPED_TRACE(req.path);
    Response res = handle_request_error(req, failure("secret detail"));
    EXPECT_EQ(500, res.status);
    EXPECT_EQ(HTML_TYPE, res.content_type);
    EXPECT_EQ(want, res.body);  // the message is never shown
  }
  // A kind can hold template brackets, which must reach the page as entities, or the browser would
  // take <int> for a tag.
  EXPECT_NE(std::string::npos, error_page("Cache<int>").find("occurred: Cache&lt;int&gt;</p>"));
}

TEST(RequestErrorHandler, CustomersReadPlainWords) {
  test_support::LogCapture capture;
  const std::string secret = "cannot open /srv/shop/data/uploads/x.pdf as a PDF document";
  // Both answer forms are covered: the first two requests are JSON and get JSON, the other five
  // carry no content type and get the page.
  const Request requests[] = {
      json_request("POST", "/generate_preview", {{"job_id", "x"}}),
      json_request("POST", "/start_print", {{"job_id", "x"}}),
      make_request("GET", "/preview/ab12cd34"),
      make_request("GET", "/track/ab12cd34"),
      make_request("GET", "/queue_status/ab12cd34"),
      make_request("POST", "/app/upload"),
      make_request("GET", "/"),
  };
  for (const Request& req : requests) {
    SCOPED_TRACE(req.path);
    Response res = handle_request_error(req, failure(secret));
    EXPECT_EQ(500, res.status);
    const std::string body = res.body_text();
    EXPECT_EQ(std::string::npos, body.find("/srv/shop")) << body;
    EXPECT_EQ(std::string::npos, body.find("runtime_error")) << body;
    EXPECT_NE(std::string::npos, body.find("Please try again, or ask at the counter.")) << body;
    if (req.is_json()) {
      const auto answer = nlohmann::json::parse(body);
      EXPECT_EQ("Internal server error", answer["error"]);
      // Together with the text searches above, the exact count of three keys shows that no extra
      // field carries the detail.
      EXPECT_EQ(3u, answer.size());
    } else {
      EXPECT_NE(std::string::npos, body.find("<html lang=\"en\">"));
      EXPECT_NE(std::string::npos, body.find("href=\"/\""));  // a way back
    }
  }
  // The detail still reaches the log.
  const auto errors = capture.messages(LogLevel::ERROR);
  EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(), "Exception message: " + secret));
}

TEST(RequestErrorHandler, InstalledInTheApp) {
  test_support::LogCapture capture;
  WebApp app("/nonexistent", "secret");
  app.set_error_handler(handle_request_error);
  // The return type is spelled out because the lambda only throws: it would otherwise be deduced
  // as void and not fit a route that returns a Response.
  app.add_routes({{"/admin/api/dashboard_data", {"POST"}, [](Request&) -> Response {
                     throw std::out_of_range("page 9");
                   }}});
  Request req = json_request("POST", "/admin/api/dashboard_data", {{"job_id", "x"}});
  Response res = app.handle(req);
  EXPECT_EQ(500, res.status);
  EXPECT_EQ("std::out_of_range", nlohmann::json::parse(res.body)["type"]);
  // Ten records are one full report, so the error was logged once and nothing else was logged at
  // ERROR on the way.
  EXPECT_EQ(10u, capture.messages(LogLevel::ERROR).size());
}

}  // namespace
}  // namespace tintora
