#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

namespace tintora {
namespace {

namespace fs = std::filesystem;

// Polls cond for up to 10 s; children start in milliseconds, the bound only stops a hung test.
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// True once this process has no child at all, neither running nor a zombie. WNOWAIT leaves any zombie for
// its reaper to collect.
bool no_children_left() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

class PlatformProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tintora-process-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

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

}  // namespace
}  // namespace tintora
