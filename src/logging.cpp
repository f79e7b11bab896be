/*
 * Builds each record as one line and hands it to the log file when open, to standard error, and to
 * the sink when set. One mutex guards file and sink and also covers the console output, so lines
 * from several threads do not mix.
 */
#include "logging.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>

#include "platform/mutex.h"
#include "platform/system.h"

namespace tintora {
namespace {

Mutex log_mutex;
std::ofstream log_file GUARDED_BY(log_mutex);
LogSink log_sink GUARDED_BY(log_mutex);

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The part below a second: 1700000000007 % 1000 is 7, printed as ",007".
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm local = local_time(t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  char with_ms[40];
  std::snprintf(with_ms, sizeof with_ms, "%s,%03d", text, static_cast<int>(ms));
  return with_ms;
}

}  // namespace

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARNING:
      return "WARNING";
    case LogLevel::ERROR:
      return "ERROR";
    case LogLevel::CRITICAL:
      return "CRITICAL";
  }
  // Reached only by a value outside the enum.
  return "INFO";
}

void configure_logging(const std::filesystem::path& path) {
  MutexLock lock(log_mutex);
  log_file.close();
  // Closing a file that was never open sets the fail bit; this drops it before the new open.
  log_file.clear();
  log_file.open(path, std::ios::app | std::ios::binary);
  if (!log_file) throw std::runtime_error("cannot open log file " + path.string());
}

void log(LogLevel level, const std::string& message, const std::string& logger) {
  // Built before the lock to keep it short, so two threads may write their records slightly out of
  // time order.
  const std::string line = timestamp() + " - " + logger + " - " + level_name(level) + " - " + message + "\n";
  MutexLock lock(log_mutex);
  if (log_file.is_open()) {
    log_file << line;
    log_file.flush();
  }
  std::cerr << line << std::flush;
  if (log_sink) log_sink(level, logger, message);
}

void console(const std::string& line) {
  MutexLock lock(log_mutex);
  std::cout << line << '\n' << std::flush;
}

void set_log_sink(LogSink sink) {
  MutexLock lock(log_mutex);
  log_sink = std::move(sink);
}

}  // namespace tintora
