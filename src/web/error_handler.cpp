#include "web/error_handler.h"

#include "errors.h"
#include "logging.h"

namespace tintora {
namespace {

const std::string RULE(60, '=');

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

}  // namespace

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
