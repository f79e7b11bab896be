// Naming an error for logs and crash reports.
#pragma once

#include <exception>
#include <string>

namespace tintora {

/// What the three error nets report of an error.
struct ErrorInfo {
  std::string kind;     ///< readable type name ("std::runtime_error", "tintora::DatabaseError")
  std::string message;  ///< what() text, or a note for a value that is no std::exception
  std::string trace;    ///< several lines: where the error arose when known, ending "{kind}: {message}"
};

/// Describes the error held by e (which must not be null). Never throws.
ErrorInfo describe_error(std::exception_ptr e);

/// Test and crash-hook seam: the stack trace of the calling thread, one frame a line, or empty where the
/// platform gives none.
std::string current_stack_trace();

}  // namespace tintora
