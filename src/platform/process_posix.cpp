#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/threads.h"

extern char** environ;

namespace tintora {

namespace {

class SpawnActions {
 public:
  SpawnActions() {
    posix_spawn_file_actions_init(&actions_);
    // Keeps the server's sockets and the database file out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    // Ignored signals and the calling thread's mask would otherwise survive exec.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Blocks a thread of its own in waitpid until the child ends, then drops the status. The thread
// outlives the caller, so it takes pid by value, and nothing else may wait for that pid
// afterwards.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    set_thread_name("child-reaper");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// access() alone says yes to root for any file; exec still wants an execute bit.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) && ::access(path.c_str(), X_OK) == 0;
}

// Owns one descriptor, with -1 for none, so that a throw closes it; release() hands it on and
// leaves nothing to close.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// "NAME=value" texts: this process's environment with the extra variables put over it.
std::vector<std::string> extended_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    // An entry without '=' is taken whole as a name. With A=1 and B=2 here and B=3 in extra, the
    // result is A=1, B=3.
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced =
        std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

// The pointers borrow from texts, which must stay alive and unchanged while they are used. The
// null at the end tells posix_spawn where the list stops.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads errno, so it must come straight after the failing call. The posix_spawn functions return
// their error instead, hence the strerror(rc) elsewhere.
std::string os_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// What a supervised child does between fork and exec, all prepared before the fork: in the child of a
// threaded process only async-signal-safe calls are allowed.
struct LaunchPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // nullptr: this process's own
  int output_fd;
};

// What the child reports through its close-on-exec pipe when it cannot reach exec.
enum class LaunchStep : int { none, setup, working_dir, exec };
struct LaunchFailure {
  LaunchStep step = LaunchStep::none;
  int error = 0;
};

[[noreturn]] void fail_in_child(int report_fd, LaunchStep step) {
  const LaunchFailure failure{step, errno};
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Marks every descriptor from 3 on close-on-exec (the report pipe must stay open until exec).
bool close_others_on_exec(int report_fd) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t top = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : limit.rlim_cur;
  for (rlim_t fd = 3; fd < top; ++fd)
    if (static_cast<int>(fd) != report_fd) ::close(static_cast<int>(fd));
  return true;
}

[[noreturn]] void run_child(const LaunchPlan& plan, pid_t parent, int report_fd) {
  // The child ends with this process, also when it is killed: the kernel sends SIGKILL when the thread
  // that forked ends, and that is the launcher thread, which lives as long as the process.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(report_fd, LaunchStep::setup);
  if (::getppid() != parent) ::_exit(127);  // the process ended before the line above took effect
  // A group of its own, so a terminal's Ctrl+C reaches only this program, which stops the child itself.
  if (::setpgid(0, 0) != 0) fail_in_child(report_fd, LaunchStep::setup);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);  // KILL, STOP: refused
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null_input = ::open("/dev/null", O_RDONLY);
  if (null_input < 0 || ::dup2(null_input, 0) < 0 || ::dup2(plan.output_fd, 1) < 0 ||
      ::dup2(plan.output_fd, 2) < 0)
    fail_in_child(report_fd, LaunchStep::setup);
  if (plan.working_dir && ::chdir(plan.working_dir) != 0) fail_in_child(report_fd, LaunchStep::working_dir);
  if (!close_others_on_exec(report_fd)) fail_in_child(report_fd, LaunchStep::setup);
  ::execve(plan.program, plan.argv, plan.envp);
  fail_in_child(report_fd, LaunchStep::exec);
}

struct LaunchResult {
  pid_t pid = -1;
  LaunchFailure failure;
};

// Forks on the caller's thread; only the launcher thread calls it.
LaunchResult fork_and_exec(const LaunchPlan& plan) {
  LaunchResult result;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    result.failure = {LaunchStep::setup, errno};
    return result;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    run_child(plan, parent, report[1]);
  }
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    result.failure = {LaunchStep::setup, fork_error};
    return result;
  }
  LaunchFailure failure;
  ssize_t n;
  while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.failure = failure;
    return result;
  }
  result.pid = pid;
  return result;
}

// The one thread that forks supervised children. Linux ties a child's death signal to the thread that
// forked it, not to the process, so a child forked by a short-lived request thread would be killed when
// that thread ends; this thread never ends.
class Launcher {
 public:
  LaunchResult launch(const LaunchPlan& plan) EXCLUDES(mutex_) {
    std::call_once(started_, [this] { std::thread([this] { run(); }).detach(); });
    Request request{&plan, false, {}};
    MutexLock lock(mutex_);
    queue_.push_back(&request);
    changed_.notify_all();
    while (!request.done) changed_.wait(mutex_);
    return request.result;
  }

 private:
  struct Request {
    const LaunchPlan* plan;
    bool done = false;
    LaunchResult result;
  };

  [[noreturn]] void run() EXCLUDES(mutex_) {
    set_thread_name("process-launcher");
    // No handler may run in a child before it has reset them; the child sets its own mask.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      MutexLock lock(mutex_);
      while (queue_.empty()) changed_.wait(mutex_);
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      const LaunchResult result = fork_and_exec(*request->plan);
      lock.lock();
      request->result = result;
      request->done = true;
      changed_.notify_all();
    }
  }

  std::once_flag started_;
  Mutex mutex_;
  CondVar changed_;
  std::deque<Request*> queue_ GUARDED_BY(mutex_);
};

Launcher& launcher() {
  static Launcher* l = new Launcher;  // never destroyed: its thread runs until the process ends
  return *l;
}

}  // namespace

void spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("spawn_detached: empty argument vector");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnActions actions;
  SpawnAttributes attributes;
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
  if (rc != 0) throw std::runtime_error("Cannot start '" + argv[0] + "': " + std::strerror(rc));
  reap_in_background(pid);
}

std::string find_on_path(const std::string& program) {
  if (program.empty()) return "";
  if (program.find('/') != std::string::npos) return is_executable_file(program) ? program : "";
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0;;) {
    // Without a further colon find gives npos, which min turns into the end of the text. "/a::/b"
    // yields "/a", an empty entry and "/b"; the last one ends at 6, the size, so a miss there ends
    // the search.
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir(dirs.substr(start, end - start));
    // An empty entry means the current directory, as execvp reads it.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (end == dirs.size()) return "";
    start = end + 1;
  }
}

StartedProcess start_supervised(const SupervisedCommand& command) {
  if (command.argv.empty()) throw std::invalid_argument("start_supervised: empty argument vector");
  const std::string& name = command.argv[0];
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(os_error("Cannot start '" + name + "': pipe"));
  FileDescriptor read_end(fds[0]);
  FileDescriptor write_end(fds[1]);  // closed here once the child holds its copy

  // The child changes folder before exec, so a relative program path must be made absolute first.
  const std::string program = std::filesystem::absolute(name).string();
  const std::vector<std::string> environment = extended_environment(command.extra_env);
  std::vector<char*> args = c_strings(command.argv);
  std::vector<char*> env = c_strings(environment);
  const std::string folder = command.working_dir.string();
  const LaunchPlan plan{program.c_str(), args.data(), env.data(), folder.empty() ? nullptr : folder.c_str(),
                        write_end.get()};
  const LaunchResult launched = launcher().launch(plan);
  if (launched.pid < 0) {
    const std::string where = folder.empty() ? "" : " in '" + folder + "'";
    throw std::runtime_error("Cannot start '" + name + "'" + where + ": " +
                             std::strerror(launched.failure.error));
  }
  StartedProcess started;
  started.process.reset(new SupervisedProcess(launched.pid, 0));
  started.output.reset(new ProcessOutput(read_end.release()));
  return started;
}

ProcessOutput::~ProcessOutput() {
  ::close(static_cast<int>(handle_));
}

std::string ProcessOutput::read_some() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, sizeof buffer);
    // Zero bytes means the end of the pipe and gives the empty string that tells the caller so.
    if (n >= 0) return std::string(buffer, static_cast<size_t>(n));
    if (errno != EINTR) throw std::runtime_error(os_error("Cannot read a child's output"));
  }
}

SupervisedProcess::~SupervisedProcess() {
  if (!has_exited()) reap_in_background(pid_);
}

bool SupervisedProcess::has_exited() {
  while (!exited_) {
    int status = 0;
    const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    // Zero means still running. On an error other than EINTR the child counts as ended and
    // exit_code_ keeps -1, so exit_code() has no value.
    if (rc == 0) return false;
    // A child ended by SIGTERM, signal 15, gives 128 + 15 = 143.
    if (rc > 0) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // ECHILD: collected already; the pid may belong to another process by now, so it is never signalled
    // again.
    if (rc > 0 || errno != EINTR) exited_ = true;
  }
  return true;
}

void SupervisedProcess::terminate() {
  if (has_exited()) return;
  if (::kill(pid_, SIGTERM) != 0)
    throw std::runtime_error(os_error("Cannot terminate process " + std::to_string(pid_)));
}

bool SupervisedProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!has_exited()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // The sleep is cut to the time left: a 50 ms timeout gives about 20, 20 and 10 ms, then a last
    // check. A zero timeout checks once.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
  return true;
}

void SupervisedProcess::kill() {
  if (has_exited()) return;
  // The whole group, so helpers it started go too; the child itself may have left the group.
  ::kill(-pid_, SIGKILL);
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH)
    throw std::runtime_error(os_error("Cannot kill process " + std::to_string(pid_)));
  // Collects the child so that no zombie stays. The status is dropped and exit_code_ stays -1.
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
}

}  // namespace tintora

namespace tintora {

namespace {

// The argument vector of the running process pid from /proc; empty when it is gone or a zombie.
std::vector<std::string> process_arguments(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  const std::string state((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end_of_name = state.rfind(')');
  if (end_of_name == std::string::npos || state.compare(end_of_name, 3, ") Z") == 0) return {};
  std::ifstream in(dir + "/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\0', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

bool kill_leftover(int pid, const std::function<bool(const std::vector<std::string>&)>& is_ours,
                   std::chrono::milliseconds timeout) {
  try {
    if (pid <= 1 || pid == ::getpid()) return false;
    FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (process.get() < 0) return false;  // no such process
    // Checked after the pidfd is held: a pid taken over from here on no longer matches the descriptor.
    const std::vector<std::string> arguments = process_arguments(pid);
    if (arguments.empty() || !is_ours(arguments)) return false;
    if (::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) != 0) return false;
    pollfd ended{process.get(), POLLIN, 0};
    while (::poll(&ended, 1, static_cast<int>(timeout.count())) < 0 && errno == EINTR) {
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tintora
