/*
 * Turns an exception from a request into a status 500 answer and logs it. handle_request_error
 * describes the error once, logs it, then decides by path how much to tell: customer paths get
 * fixed words, the others the error's kind, with the message too in JSON and plain text. The
 * richer answers are built inside a try, so that a failure while building one leads to a plainer
 * one.
 */
#include "web/error_handler.h"

#include "base/errors.h"
#include "base/logging.h"

namespace tintora {
namespace {

const std::string RULE(60, '=');

// Makes one pass over the input, so the ampersands it adds are not escaped again.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void log_block(const Request& req, const ErrorInfo& info) {
  for (const std::string& line :
       {RULE, std::string("UNHANDLED EXCEPTION CAUGHT"), RULE, "Exception type: " + info.kind,
        "Exception message: " + info.message, "Request URL: " + req.url(), "Request method: " + req.method,
        std::string("Full traceback:"), info.trace, RULE})
    log_error(line);
}

// Paths a customer's browser or the companion app asks for: they get plain words and a way back to the
// upload page, never the error's kind or message (which name the shop's files and libraries).
bool is_customer_path(const std::string& path) {
  // "/" has to be matched whole: as a prefix it would take in the admin pages too.
  for (const char* exact : {"/", "/local_upload", "/generate_preview", "/start_print"})
    if (path == exact) return true;
  // The closing slash counts: "/track/x" matches, "/track" does not.
  for (const char* prefix : {"/app/", "/preview/", "/queue_status/", "/track/"})
    if (path.rfind(prefix, 0) == 0) return true;
  return false;
}

// This goes into the HTML page unescaped, so its text must stay free of markup characters.
const char* const CUSTOMER_MESSAGE =
    "Something went wrong on our side. Please try again, or ask at the counter.";

}  // namespace

std::string customer_error_page() {
  // The std::string is needed because two plain character pointers cannot be joined with +.
  return std::string(
             "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
             "<title>Something went wrong</title>\n<link rel=\"stylesheet\" href=\"/static/tintora.css\">\n"
             "</head>\n<body>\n<main class=\"page\">\n<h1>Something went wrong</h1>\n<p>") +
         CUSTOMER_MESSAGE +
         "</p>\n<p><a class=\"button\" href=\"/\">Back to the upload page</a></p>\n</main>\n</body>\n"
         "</html>\n";
}

std::string error_page(const std::string& kind) {
  const std::string outer(16, ' ');
  const std::string inner(20, ' ');
  // Type names such as "Cache<int>" hold markup characters.
  return "\n" + outer + "<html>\n" + outer + "<head><title>Application Error</title></head>\n" + outer +
         "<body>\n" + inner + "<h1>Application Error</h1>\n" + inner +
         "<p>An unexpected error occurred: " + html_escape(kind) + "</p>\n" + inner +
         "<p>The error has been logged for investigation.</p>\n" + inner +
         "<p><a href=\"/admin/dashboard\">Return to Dashboard</a></p>\n" + outer + "</body>\n" + outer +
         "</html>\n" + outer;
}

Response handle_request_error(const Request& req, std::exception_ptr error) {
  const ErrorInfo info = describe_error(error);
  try {
    log_block(req, info);
  } catch (...) {
    // The answer matters more than the log line.
  }
  // This block returns even when building the page fails, so a customer request cannot fall
  // through to the detailed answers below.
  if (is_customer_path(req.path)) {
    try {
      if (req.is_json())
        return json_response(
            {{"error", "Internal server error"}, {"message", CUSTOMER_MESSAGE}, {"type", "ServerError"}},
            500);
      return html_response(customer_error_page(), 500);
    } catch (...) {
      return text_response(CUSTOMER_MESSAGE, 500);
    }
  }
  // A failure here is swallowed so that control goes on to the HTML page and, if that fails too,
  // to plain text.
  try {
    if (req.is_json())
      return json_response(
          {{"error", "Internal server error"}, {"message", info.message}, {"type", info.kind}}, 500);
  } catch (...) {
  }
  try {
    return html_response(error_page(info.kind), 500);
  } catch (...) {
  }
  return text_response("Application Error: " + info.kind + " - " + info.message, 500);
}

}  // namespace tintora
