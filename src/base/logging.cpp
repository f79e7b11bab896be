/*
 * Writes log records to standard error, to the log file once one is open, and to the sink while
 * one is set. log and log_with_trace first build the whole record, passing outside text through
 * bounded_text to be escaped and cut, and then hand it to write_record. One mutex guards the file
 * and the sink and also covers console, so lines of different threads do not mix.
 */
#include "base/logging.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>

#include "base/paths.h"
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
  // strftime knows no milliseconds, so they are taken from the time since the epoch: a count
  // ending in 5042 leaves 42, printed as ",042".
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm local = local_time(t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  char with_ms[40];
  std::snprintf(with_ms, sizeof with_ms, "%s,%03d", text, static_cast<int>(ms));
  return with_ms;
}

void append_escaped(std::string& out, char c) {
  static const char* digits = "0123456789abcdef";
  // Where char is signed, bytes of UTF-8 characters are negative; as unsigned they pass the test
  // below and stay unescaped.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u != 0x7f) {
    out += c;
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else {
    out += "\\x";
    // High half first: 0x1b gives digits[1] and digits[11], so "\x1b".
    out += digits[u >> 4];
    out += digits[u & 15];
  }
}

// Escaped and cut to max_bytes at a character boundary (the log stays valid UTF-8), with a note of how
// many bytes of text were left out; the escapes of a huge value are never even built.
std::string bounded_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  std::size_t used = 0;
  for (std::string piece; used < text.size(); ++used) {
    piece.clear();
    append_escaped(piece, text[used]);
    // An escape goes in whole or not at all. With a limit of 4, "abc\n" stops at "abc", since the
    // two characters of the escape would make 5.
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
  }
  if (used == text.size()) return out;
  // Bytes of a multi-byte character are written as they are, one each.
  while (used > 0 && (static_cast<unsigned char>(text[used]) & 0xC0) == 0x80) {
    --used;
    out.pop_back();
  }
  return out + "... [" + std::to_string(text.size() - used) + " more bytes]";
}

void write_record(LogLevel level, const std::string& logger, const std::string& line,
                  const std::string& sink_message) {
  MutexLock lock(log_mutex);
  if (log_file.is_open()) {
    log_file << line;
    // Flushed for each record, so that a crash of the program does not lose the last ones.
    log_file.flush();
  }
  std::cerr << line << std::flush;
  if (log_sink) log_sink(level, logger, sink_message);
}

std::string record_head(LogLevel level, const std::string& logger) {
  return timestamp() + " - " + logger + " - " + level_name(level) + " - ";
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) append_escaped(out, c);
  return out;
}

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
  return "INFO";
}

void configure_logging(const std::filesystem::path& path) {
  MutexLock lock(log_mutex);
  log_file.close();
  // Closing a stream that has no open file sets its fail bit, as on the first call; this resets
  // it.
  log_file.clear();
  // Binary mode keeps "\n" from becoming CR LF on Windows.
  log_file.open(path, std::ios::app | std::ios::binary);
  if (!log_file) throw std::runtime_error("cannot open log file " + utf8_text(path));
}

void log(LogLevel level, const std::string& message, const std::string& logger) {
  const std::string text = bounded_text(message, MAX_LOG_MESSAGE_BYTES);
  write_record(level, logger, record_head(level, logger) + text + "\n", text);
}

void log_with_trace(LogLevel level, const std::string& message, const std::string& trace,
                    const std::string& logger) {
  const std::string text = bounded_text(message, MAX_LOG_MESSAGE_BYTES);
  std::string lines;
  const std::string_view all(trace);
  // The size is tested before each line, so the line that crosses the limit is still written
  // whole. A line break at the end of the trace adds no empty line.
  for (std::size_t start = 0; start < all.size() && lines.size() < MAX_LOG_TRACE_BYTES;) {
    const std::size_t end = std::min(all.find('\n', start), all.size());
    lines += bounded_text(all.substr(start, end - start), MAX_LOG_MESSAGE_BYTES) + "\n";
    start = end + 1;
  }
  // The sink gets the same text without the record's head and without the last line break.
  write_record(level, logger, record_head(level, logger) + text + "\n" + lines,
               lines.empty() ? text : text + "\n" + lines.substr(0, lines.size() - 1));
}

void console(const std::string& line) {
  MutexLock lock(log_mutex);
  std::cout << line << '\n' << std::flush;
}

void set_log_sink(LogSink sink) {
  // Waits for a record in progress, so the old sink is no longer called once this returns.
  MutexLock lock(log_mutex);
  log_sink = std::move(sink);
}

}  // namespace tintora
