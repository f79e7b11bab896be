#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

using test_support::eventually;

// True once this process has no child at all, neither running nor a zombie. WNOWAIT leaves any zombie for
// its reaper to collect.
bool no_children_left() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

class PlatformProcess : public test_support::TempDir {};

TEST_F(PlatformProcess, StartsTheProgramWithEachArgumentWhole) {
  const fs::path file = dir_ / "a b; echo c";  // a shell would split this
  spawn_detached({"touch", file.string()});
  EXPECT_TRUE(eventually([&] { return fs::exists(file); }));
  EXPECT_EQ(1, std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}));
}

TEST_F(PlatformProcess, LeavesNoZombie) {
  const fs::path file = dir_ / "done";
  spawn_detached({"/usr/bin/touch", file.string()});
  EXPECT_TRUE(eventually([&] { return fs::exists(file); }));
  EXPECT_TRUE(eventually(no_children_left)) << "the child was never reaped";
}

TEST_F(PlatformProcess, ChildInheritsNoOpenFile) {
  const fs::path secret = dir_ / "secret";
  std::ofstream(secret) << "secret";
  const int fd = ::open(secret.c_str(), O_RDONLY);  // without O_CLOEXEC, as some libraries open files
  ASSERT_GE(fd, 3);
  spawn_detached({"cp", "/proc/self/fd/" + std::to_string(fd), (dir_ / "leaked").string()});
  spawn_detached({"cp", secret.string(), (dir_ / "copied").string()});  // shows cp ran at all
  EXPECT_TRUE(eventually(no_children_left));
  ::close(fd);
  EXPECT_TRUE(fs::exists(dir_ / "copied"));
  EXPECT_FALSE(fs::exists(dir_ / "leaked"));
}

TEST_F(PlatformProcess, ThrowsWithTheProgramNameWhenItCannotStart) {
  const fs::path plain = dir_ / "plain.txt";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string program;
    std::string reason;
  };
  const Case cases[] = {
      {"tintora-no-such-program", "No such file or directory"},
      {plain.string(), "Permission denied"},  // not executable
      {dir_.string(), "Permission denied"},   // a directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    try {
      spawn_detached({c.program, "x"});
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ("Cannot start '" + c.program + "': " + c.reason, e.what());
    }
  }
  EXPECT_THROW(spawn_detached({}), std::invalid_argument);
}

TEST_F(PlatformProcess, FindOnPath) {
  const std::string sh = find_on_path("sh");
  EXPECT_TRUE(fs::path(sh).is_absolute()) << sh;
  EXPECT_EQ("sh", fs::path(sh).filename());
  EXPECT_EQ(0, ::access(sh.c_str(), X_OK));

  const fs::path tool = dir_ / "tool";
  const fs::path plain = dir_ / "plain.txt";
  std::ofstream(tool) << "#!/bin/sh\n";
  std::ofstream(plain) << "text";
  fs::permissions(tool, fs::perms::owner_all);
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string program;
    std::string want;
  };
  const Case cases[] = {
      {tool.string(), tool.string()},  // a directory part: taken as it is
      {"tintora-no-such-program", ""},
      {plain.string(), ""},  // not executable, even for root
      {dir_.string(), ""},   // a directory
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(c.want, find_on_path(c.program));
  }
}

// Everything the child and its helpers wrote, up to the end of the output.
std::string read_all(ProcessOutput& output) {
  std::string all;
  for (std::string piece = output.read_some(); !piece.empty(); piece = output.read_some()) all += piece;
  return all;
}

// The lines of text up to and including the first line break.
std::string read_line(ProcessOutput& output) {
  std::string text;
  while (text.find('\n') == std::string::npos) {
    const std::string piece = output.read_some();
    if (piece.empty()) break;
    text += piece;
  }
  return text;
}

// True once pid names no live process: gone, or a zombie waiting for its new parent.
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  return text.empty() || text.find(") Z ") != std::string::npos;
}

TEST_F(PlatformProcess, SupervisedChildRunsInItsFolderWithTheExtendedEnvironmentAndOnePipe) {
  ::setenv("TINTORA_REPLACED", "old", 1);
  ::setenv("TINTORA_KEPT", "kept", 1);
  const std::string script =
      "echo out; echo err >&2; pwd; echo \"$TINTORA_REPLACED $TINTORA_KEPT $TINTORA_ADDED\";"
      "env | grep -c '^TINTORA_REPLACED='; cat; echo \"$1\"";
  StartedProcess started = start_supervised({{"/bin/sh", "-c", script, "sh", "a b; echo c"},
                                             dir_,
                                             {{"TINTORA_REPLACED", "new"}, {"TINTORA_ADDED", "x"}}});
  // cat ends at once: standard input is the null device, not this process's.
  EXPECT_EQ("out\nerr\n" + fs::canonical(dir_).string() + "\nnew kept x\n1\na b; echo c\n",
            read_all(*started.output));
  EXPECT_TRUE(started.process->wait_for_exit(std::chrono::seconds(10)));
  EXPECT_TRUE(started.process->has_exited());
  EXPECT_TRUE(no_children_left()) << "the child was not collected";
  // Nothing is sent to an ended child, whose pid may belong to someone else by now.
  EXPECT_NO_THROW(started.process->terminate());
  EXPECT_NO_THROW(started.process->kill());
}

TEST_F(PlatformProcess, SupervisedChildLeadsItsOwnGroupAndInheritsNoOpenFile) {
  const fs::path secret = dir_ / "secret";
  std::ofstream(secret) << "secret";
  const int fd = ::open(secret.c_str(), O_RDONLY);  // without O_CLOEXEC, as some libraries open files
  ASSERT_GE(fd, 3);
  const std::string script = "echo $$; cut -d' ' -f5 /proc/$$/stat; test -e /proc/self/fd/" +
                             std::to_string(fd) + " && echo leaked; echo done";
  StartedProcess started = start_supervised({{"/bin/sh", "-c", script}, {}, {}});
  const std::string out = read_all(*started.output);
  ::close(fd);
  const std::string pid = std::to_string(started.process->pid());
  EXPECT_EQ(pid + "\n" + pid + "\ndone\n", out);
  EXPECT_NE(started.process->pid(), ::getpgrp());
}

TEST_F(PlatformProcess, TerminateEndsAChildThatListens) {
  StartedProcess started = start_supervised({{"/bin/sleep", "30"}, {}, {}});
  EXPECT_FALSE(started.process->has_exited());
  started.process->terminate();
  EXPECT_TRUE(started.process->wait_for_exit(std::chrono::seconds(10)));
  EXPECT_EQ("", read_all(*started.output));
}

TEST_F(PlatformProcess, KillEndsAChildThatIgnoresTerminationAndTheHelpersItStarted) {
  // The helper keeps the output pipe open: only the group's kill lets the output end.
  StartedProcess started =
      start_supervised({{"/bin/sh", "-c", "trap '' TERM; sleep 1000 & echo $!; wait"}, {}, {}});
  const int helper = std::stoi(read_line(*started.output));
  started.process->terminate();
  EXPECT_FALSE(started.process->wait_for_exit(std::chrono::milliseconds(300)));
  started.process->kill();
  EXPECT_TRUE(started.process->has_exited());
  EXPECT_TRUE(eventually([&] { return process_gone(helper); })) << "helper " << helper << " still runs";
  if (!process_gone(helper)) ::kill(helper, SIGKILL);  // or the read below would wait for it
  EXPECT_EQ("", read_all(*started.output));
}

TEST_F(PlatformProcess, ASupervisedChildOutlivesTheThreadThatStartedIt) {
  // Linux sends a child's death signal when the thread that forked it ends; a request thread is short-lived.
  StartedProcess started;
  std::thread([&] { started = start_supervised({{"/bin/sleep", "30"}, {}, {}}); }).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(started.process->has_exited());
  started.process->kill();
}

TEST_F(PlatformProcess, KillLeftoverEndsOnlyTheProcessItIsMeant) {
  StartedProcess started = start_supervised({{"/bin/sleep", "29.5"}, {}, {}});
  const int pid = started.process->pid();
  // Until the child's exec is done, its arguments are this test's, or none.
  ASSERT_TRUE(eventually([&] { return test_support::runs_arguments(pid, {"/bin/sleep", "29.5"}); }));
  std::vector<std::string> seen;
  const auto not_ours = [&](const std::vector<std::string>& argv) {
    seen = argv;
    return false;
  };
  EXPECT_FALSE(kill_leftover(pid, not_ours, std::chrono::seconds(5)));
  EXPECT_EQ((std::vector<std::string>{"/bin/sleep", "29.5"}), seen);
  EXPECT_FALSE(started.process->wait_for_exit(std::chrono::milliseconds(200)));
  const auto ours = [](const std::vector<std::string>& argv) { return argv.back() == "29.5"; };
  EXPECT_TRUE(kill_leftover(pid, ours, std::chrono::seconds(5)));
  EXPECT_TRUE(started.process->wait_for_exit(std::chrono::seconds(5)));
  EXPECT_EQ(128 + SIGKILL, started.process->exit_code());
  // Ended and collected: the pid names no process any more (or another one, which must fail the check).
  EXPECT_FALSE(kill_leftover(pid, ours, std::chrono::seconds(1)));
  EXPECT_FALSE(kill_leftover(
      ::getpid(), [](const auto&) { return true; }, std::chrono::seconds(1)));
}

TEST_F(PlatformProcess, ADroppedHandleLeavesNoZombie) {
  start_supervised({{"/bin/true"}, {}, {}});
  EXPECT_TRUE(eventually(no_children_left)) << "the child was never reaped";
}

TEST_F(PlatformProcess, StartSupervisedThrowsWithTheProgramAndTheReason) {
  const fs::path plain = dir_ / "plain.txt";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    SupervisedCommand command;
    std::string want;
  };
  const std::string missing = (dir_ / "missing").string();
  const Case cases[] = {
      {{{missing}, {}, {}}, "Cannot start '" + missing + "': No such file or directory"},
      {{{"tintora-no-such-program"}, {}, {}},  // never looked up on PATH
       "Cannot start 'tintora-no-such-program': No such file or directory"},
      {{{plain.string()}, {}, {}}, "Cannot start '" + plain.string() + "': Permission denied"},
      {{{"/bin/true"}, missing, {}},
       "Cannot start '/bin/true' in '" + missing + "': No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    try {
      start_supervised(c.command);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.want, e.what());
    }
  }
  EXPECT_THROW(start_supervised({}), std::invalid_argument);
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace tintora
