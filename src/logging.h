// The log ("{time} - {logger} - {level} - {message}" to logs/app.log and standard error) and plain console
// lines (standard output). Every function here is safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tintora {

enum class LogLevel { INFO, WARNING, ERROR, CRITICAL };

/// Opens log_file for appending (created if missing, never truncated) in addition to standard error.
/// Called once at start-up; records logged before it go to standard error only.
/// Throws std::runtime_error when the file cannot be opened.
void configure_logging(const std::filesystem::path& log_file);

/// Writes one record. A message with line breaks continues over the following lines without fields.
void log(LogLevel level, const std::string& message, const std::string& logger = "root");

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
