/*
 * Starts child programs with posix_spawn and follows them to their end with waitpid. SpawnActions
 * and SpawnAttributes set what the child begins with: its descriptors, folder, signals and process
 * group. A detached child goes at once to a reaper thread, while a supervised one is split into a
 * ProcessOutput that owns the pipe's read end and a SupervisedProcess that polls, signals and
 * collects the pid. The pid is signalled only while the child is uncollected, so terminate() and
 * kill() check has_exited() first.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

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
  // The supervised form: standard input from /dev/null, output and error into write_fd, then the folder.
  SpawnActions(int write_fd, const std::string& working_dir) {
    // The child carries these out in the order added. Both copies of write_fd must be made before
    // the last action, which closes descriptors from 3 up and so normally write_fd itself.
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, write_fd, 1);
    posix_spawn_file_actions_adddup2(&actions_, write_fd, 2);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions_, working_dir.c_str());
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
  explicit SpawnAttributes(bool own_process_group = false) {
    posix_spawnattr_init(&attr_);
    // Ignored signals and the calling thread's mask would otherwise survive exec.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_process_group) {
      // Group 0 means a new group whose id is the child's own pid, which lets kill() address the
      // group as -pid_. It takes effect only with the flag below.
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr_, flags);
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
  // O_CLOEXEC keeps both ends out of programs that other threads start meanwhile; a stray copy of
  // the write end would hold back the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(os_error("Cannot start '" + name + "': pipe"));
  FileDescriptor read_end(fds[0]);
  FileDescriptor write_end(fds[1]);  // closed here once the child holds its copy

  // The child changes folder before exec, so a relative program path must be made absolute first.
  const std::string program = std::filesystem::absolute(name).string();
  const std::vector<std::string> environment = extended_environment(command.extra_env);
  std::vector<char*> args = c_strings(command.argv);
  std::vector<char*> env = c_strings(environment);
  SpawnActions actions(write_end.get(), command.working_dir.string());
  SpawnAttributes attributes(/*own_process_group=*/true);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), args.data(), env.data());
  if (rc != 0) {
    // The error can come from the change of folder as well as from the program, so the message
    // names both.
    const std::string where = command.working_dir.empty() ? "" : " in '" + command.working_dir.string() + "'";
    throw std::runtime_error("Cannot start '" + name + "'" + where + ": " + std::strerror(rc));
  }
  StartedProcess started;
  started.process.reset(new SupervisedProcess(pid, 0));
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
