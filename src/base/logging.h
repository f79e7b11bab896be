// The log ("{time} - {logger} - {level} - {message}" to logs/app.log and standard error) and plain console
// lines (standard output). Every function here is safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tintora {

enum class LogLevel { INFO, WARNING, ERROR, CRITICAL };

/// Opens log_file for appending (created if missing, never truncated) in addition to standard error.
/// Called once at start-up; records logged before it go to standard error only.
/// Throws std::runtime_error when the file cannot be opened.
void configure_logging(const std::filesystem::path& log_file);

/// A record's message is cut to this many bytes, so that no request can flood the log (the bridge's
/// output lines, logged in pieces of 64 KiB, still fit whole).
constexpr std::size_t MAX_LOG_MESSAGE_BYTES = 65 * 1024;
/// The lines of one trace together.
constexpr std::size_t MAX_LOG_TRACE_BYTES = 256 * 1024;

/// Writes one record of one line: control characters in the message (line breaks included) are written
/// as escapes ("\n", "\x1b"), so a value from a request can never forge a record, and a message over
/// MAX_LOG_MESSAGE_BYTES is cut there with a note of how much was left out.
void log(LogLevel level, const std::string& message, const std::string& logger = "root");
/// A record followed by a trace of our own (a stack), whose lines continue without fields. Each trace
/// line is escaped and cut as a message is; lines past MAX_LOG_TRACE_BYTES are left out.
void log_with_trace(LogLevel level, const std::string& message, const std::string& trace,
                    const std::string& logger = "root");

/// text with every control character written as an escape: "\n", "\r", "\t", else "\xNN".
std::string escape_control_characters(std::string_view text);

inline void log_info(const std::string& m) {
  log(LogLevel::INFO, m);
}
inline void log_warning(const std::string& m) {
  log(LogLevel::WARNING, m);
}
inline void log_error(const std::string& m) {
  log(LogLevel::ERROR, m);
}
inline void log_critical(const std::string& m) {
  log(LogLevel::CRITICAL, m);
}

/// A named channel ("app.routes_admin", "core.file_utils") for the components that do not log as root.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  void info(const std::string& m) const { log(LogLevel::INFO, m, name_); }
  void warning(const std::string& m) const { log(LogLevel::WARNING, m, name_); }
  void error(const std::string& m) const { log(LogLevel::ERROR, m, name_); }
  void critical(const std::string& m) const { log(LogLevel::CRITICAL, m, name_); }

 private:
  std::string name_;
};

/// A plain console line (no time, no level) on standard output, flushed at once.
void console(const std::string& line);

/// Tests read what was logged: every record is also handed to the sink while one is set (an empty
/// function removes it). The sink runs under the logger's lock: it must not log.
using LogSink = std::function<void(LogLevel level, const std::string& logger, const std::string& message)>;
void set_log_sink(LogSink sink);

/// "INFO", "WARNING", "ERROR" or "CRITICAL".
const char* level_name(LogLevel level);

}  // namespace tintora
