// The two process-level error nets: the crash hook and the start-up failure path. Both write report
// blocks to the crash files in paths().log_dir; only the main thread calls them, so the files need no lock.
#pragma once

#include <exception>
#include <functional>
#include <istream>

namespace tintora {

/// Installs the crash hook as the process's terminate handler: an error that escapes the main thread is
/// logged at CRITICAL ("Uncaught exception" with its trace), appended to crash.log, the exit hooks run and
/// the process ends with status 1.
void install_crash_hook();

/// The start-up failure path's report for e: the five CRITICAL records and the startup_crash.log block
/// (skipped silently when the file cannot be written). Never throws.
void report_startup_failure(std::exception_ptr e);

/// Prints "Press Enter to exit..." and waits for a line or the end of the input.
void wait_for_enter(std::istream& in);

/// report_startup_failure, wait_for_enter on standard input, then end_process(1).
[[noreturn]] void fail_startup(std::exception_ptr e);

/// Work that runs once at every exit of the process (normal end, a signal, a crash): hooks run in the
/// reverse order of adding. Safe from any thread; a hook must not throw.
void add_exit_hook(std::function<void()> hook);
void run_exit_hooks();

/// Runs the exit hooks and ends the process with status, without destroying objects of static storage:
/// detached threads (the cloud poller, the print engine) may still be reading them. Under the leak
/// checker the check that a normal exit would make runs first.
[[noreturn]] void end_process(int status);

}  // namespace tintora
