/*
 * Turns a fatal error into log records and a text block appended to a report file, then ends the
 * process. An uncaught error reaches the terminate handler, which takes the stack first, writes
 * the report and runs the exit hooks; a start-up error is reported, held on the console until
 * Enter, and ended through end_process. Both paths share append_block and the hook list, which is
 * guarded by a mutex and a flag. A hook takes part only if it is added before the first run.
 */
#include "crash.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/errors.h"
#include "base/logging.h"
#include "base/paths.h"
#include "platform/mutex.h"
#include "platform/system.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace tintora {
namespace {

Mutex exit_hooks_mutex;
std::vector<std::function<void()>> exit_hooks GUARDED_BY(exit_hooks_mutex);
bool exit_hooks_ran GUARDED_BY(exit_hooks_mutex) = false;

std::string local_time_text() {
  const std::time_t t = std::time(nullptr);
  const std::tm local = local_time(t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string current_directory() {
  std::error_code ec;
  // With the error code, a working directory that cannot be read gives an empty text instead of an
  // exception in the middle of a report.
  return utf8_text(std::filesystem::current_path(ec));
}

void append_block(const std::string& file_name, const std::string& block) {
  // Append mode keeps earlier reports and creates a missing file; binary mode writes the line
  // breaks as they are.
  std::ofstream out(paths().log_dir / file_name, std::ios::app | std::ios::binary);
  if (out) out << block << std::flush;
}

// The trace ends with the error's kind and message; a stack trace, where there is one, comes first.
// In the log the error's own line is escaped, for its message may hold a request's line breaks.
std::string full_trace(const std::string& stack, const std::string& error_line) {
  return stack.empty() ? error_line : "Stack (innermost first):\n" + stack + error_line;
}

void write_crash_report(const ErrorInfo& info, const std::string& stack) {
  // The file gets the raw trace, while the log gets the escaped one, so a message with line breaks
  // cannot pass for further log records.
  const std::string trace = full_trace(stack, info.trace);
  log_with_trace(LogLevel::CRITICAL, "Uncaught exception",
                 full_trace(stack, escape_control_characters(info.trace)));
  append_block("crash.log", "\n=== CRASH at " + local_time_text() + " ===\nException: " + info.kind + ": " +
                                info.message + "\nTraceback:\n" + trace + "\n" + std::string(50, '=') + "\n");
}

void on_terminate() {
  // The stack is still that of the throw: nothing has unwound it when no handler was found.
  const std::string stack = current_stack_trace();
  // The pointer is null when std::terminate was called with no exception in flight, for example by
  // destroying a joinable std::thread; then the stack is the only evidence.
  if (auto e = std::current_exception()) {
    const ErrorInfo info = describe_error(e);
    write_crash_report(info, stack);
  } else {
    log_with_trace(LogLevel::CRITICAL, "Terminated without an exception", stack);
  }
  run_exit_hooks();
  std::_Exit(1);
}

}  // namespace

void install_crash_hook() {
  std::set_terminate(on_terminate);
}

void report_startup_failure(std::exception_ptr e) {
  try {
    const ErrorInfo info = describe_error(e);
    log_critical("Fatal error during application startup: " + info.message);
    log_critical("Exception type: " + info.kind);
    log_critical("Exception details: " + info.message);
    log_critical("Full traceback:");
    log_critical(info.trace);
    append_block("startup_crash.log",
                 "\n=== STARTUP CRASH at " + local_time_text() + " ===\n" + runtime_version_line() +
                     "\nPlatform: " + platform_name() + "\nWorking directory: " + current_directory() +
                     "\nException: " + info.kind + ": " + info.message + "\nFull traceback:\n" + info.trace +
                     "\n" + std::string(50, '=') + "\n");
  } catch (...) {
  }
}

void wait_for_enter(std::istream& in) {
  console("Press Enter to exit...");
  std::string line;
  std::getline(in, line);
}

void fail_startup(std::exception_ptr e) {
  report_startup_failure(e);
  wait_for_enter(std::cin);
  end_process(1);
}

void add_exit_hook(std::function<void()> hook) {
  MutexLock lock(exit_hooks_mutex);
  exit_hooks.push_back(std::move(hook));
}

void run_exit_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    // The lock covers only the flag and the swap. The hooks run after it is released, so a hook
    // may call add_exit_hook or run_exit_hooks without blocking on this mutex.
    MutexLock lock(exit_hooks_mutex);
    if (exit_hooks_ran) return;
    exit_hooks_ran = true;
    hooks.swap(exit_hooks);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

void end_process(int status) {
  run_exit_hooks();
  // std::_Exit flushes no streams, so buffered output would be lost without these two calls.
  std::cout.flush();
  std::cerr.flush();
#ifdef __SANITIZE_ADDRESS__
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace tintora
