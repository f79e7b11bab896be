// Starting other programs: always from an argument vector, never through a shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tintora {

/// Starts argv[0] (looked up on PATH when it has no directory part) with argv[1..] as its arguments and
/// does not wait for it. The child shares this console (standard input, output and error) and the
/// environment, but no other open file or socket, and starts with default signal handling. A background
/// reaper collects its exit, so no zombie is left. Safe from any thread.
/// Throws std::invalid_argument for an empty argv, std::runtime_error naming the program and the OS's
/// reason when it cannot be started (not found, not executable).
void spawn_detached(const std::vector<std::string>& argv);

/// The path of program as the OS would find it to start it: program itself when it holds a directory part
/// and is an executable file, else the first executable file of that name in a PATH directory (on Windows
/// also trying ".exe"). Empty when there is none. Never throws.
std::string find_on_path(const std::string& program);

/// What start_supervised starts.
struct SupervisedCommand {
  std::vector<std::string> argv;      ///< argv[0] is the program's path (never looked up on PATH)
  std::filesystem::path working_dir;  ///< empty: this process's own
  /// Set on top of a copy of this process's environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> extra_env;
};

struct StartedProcess;
StartedProcess start_supervised(const SupervisedCommand& command);

/// The read end of a supervised child's output pipe (its standard output and error merged). Belongs to one
/// reading thread; destroying it closes the pipe.
class ProcessOutput {
 public:
  ~ProcessOutput();
  ProcessOutput(const ProcessOutput&) = delete;
  ProcessOutput& operator=(const ProcessOutput&) = delete;

  /// Blocks until the child (or a process it started) writes, and returns those bytes; empty once every
  /// writer has closed its end. Throws std::runtime_error with the OS's reason on a read error.
  std::string read_some();

 private:
  friend StartedProcess start_supervised(const SupervisedCommand& command);
  explicit ProcessOutput(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  ///< a file descriptor on POSIX, a HANDLE on Windows
};

/// A child started by start_supervised. Its functions are for one supervising thread at a time (not the
/// thread that reads the output, which needs no lock with it).
class SupervisedProcess {
 public:
  /// Leaves a running child running; on POSIX a background reaper then collects its exit.
  ~SupervisedProcess();
  SupervisedProcess(const SupervisedProcess&) = delete;
  SupervisedProcess& operator=(const SupervisedProcess&) = delete;

  int pid() const { return pid_; }
  /// True once the child has ended; an ended child is collected here, so no zombie stays. Never throws.
  bool has_exited();
  /// Asks the child to end: SIGTERM on POSIX; TerminateProcess on Windows, which has no such request for a
  /// program without a console window. Does nothing once the child has ended. Throws std::runtime_error
  /// with the OS's reason.
  void terminate();
  /// Waits up to timeout for the child to end; true when it has. Throws std::runtime_error when the OS
  /// cannot wait for it.
  bool wait_for_exit(std::chrono::milliseconds timeout);
  /// The ended child's exit code (on POSIX 128 + the signal for a child ended by one); no value while it
  /// runs, after kill(), or when its exit could not be collected. Never throws.
  std::optional<int> exit_code() const {
    return exited_ && exit_code_ >= 0 ? std::optional<int>(exit_code_) : std::nullopt;
  }
  /// Ends the child at once, and waits for it: SIGKILL to its whole process group on POSIX (so no helper
  /// it started keeps running or keeps the output pipe open), TerminateProcess on Windows. Does nothing
  /// once the child has ended. Throws std::runtime_error with the OS's reason.
  void kill();

 private:
  friend StartedProcess start_supervised(const SupervisedCommand& command);
  SupervisedProcess(int pid, std::intptr_t handle) : pid_(pid), handle_(handle) {}
  int pid_;
  std::intptr_t handle_;  ///< the process HANDLE on Windows; unused on POSIX
  bool exited_ = false;
  int exit_code_ = -1;
};

struct StartedProcess {
  std::unique_ptr<SupervisedProcess> process;
  std::unique_ptr<ProcessOutput> output;
};

/// Starts command.argv without a shell and without waiting for it, in command.working_dir with the extended
/// environment: standard input from the null device, standard output and standard error into one pipe
/// whose read end comes back in output, no other open file or socket of this process, default signal
/// handling. On POSIX the child leads a process group of its own, so a terminal's Ctrl+C reaches only this
/// program, which then stops the child itself (as a console-less child on Windows is never reached by it);
/// on Windows it is created with CREATE_NO_WINDOW. The child never outlives this process, also when it is
/// killed or crashes: on Linux it gets SIGKILL when this process ends (PR_SET_PDEATHSIG, set from one
/// launcher thread that lives as long as the process), on Windows it is in a job object that kills it when
/// the job's last handle, this process's, closes. Safe from any thread.
/// Throws std::invalid_argument for an empty argv, std::runtime_error naming the program and the OS's
/// reason when it cannot be started (no such program, not executable, no such working folder).
StartedProcess start_supervised(const SupervisedCommand& command);

/// Kills the process pid and waits up to timeout for it to end, if it runs and is_ours(its argument
/// vector) says it is the one meant (a process of an earlier run of this program); a process that has the
/// pid by now but fails the check is never touched, nor one that ends or changes between check and kill
/// (Linux: a pidfd held from before the check). True when it killed that process. On Windows a child
/// never outlives its server (the job object above), so there is nothing to look for: always false.
/// Never throws.
bool kill_leftover(int pid, const std::function<bool(const std::vector<std::string>&)>& is_ours,
                   std::chrono::milliseconds timeout);

}  // namespace tintora
