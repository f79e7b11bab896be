// The request error handler: the net for errors that a request's hooks or handler let escape.
#pragma once

#include <exception>
#include <string>

#include "web/request.h"
#include "web/response.h"

namespace tintora {

/// Logs the error at ERROR through the root logger as ten records (a rule of 60 "=", "UNHANDLED EXCEPTION
/// CAUGHT", the rule, "Exception type: {kind}", "Exception message: {message}", "Request URL: {url}",
/// "Request method: {method}", "Full traceback:", the trace, the rule) and answers 500: JSON
/// {"error", "message", "type"} when the request's content type says JSON, else the error page, else
/// the plain text "Application Error: {kind} - {message}". A request for a customer's page or API (the
/// upload, preview, print, queue and tracking paths) gets the same status with plain words instead: JSON
/// {"error": "Internal server error", "message": <plain words>, "type": "ServerError"}, or
/// customer_error_page(). error must not be null. Never throws; safe
/// from any thread (its records can interleave with other threads' lines).
Response handle_request_error(const Request& req, std::exception_ptr error);

/// The error page's HTML for an error of that kind.
std::string error_page(const std::string& kind);

/// The customer's error page: what happened in plain words and a link back to the upload page.
std::string customer_error_page();

}  // namespace tintora
