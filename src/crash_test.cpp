/*
 * Checks what is left behind when startup fails, and two helpers used around the end of the
 * process. The crash tests pass an exception_ptr to report_startup_failure, then compare the
 * captured CRITICAL records and the block written to startup_crash.log. The remaining tests drive
 * wait_for_enter from string streams and the exit hooks through a vector that records their order.
 */
#include "crash.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using CrashReports = test_support::TempInstall;

using test_support::read_file;

std::exception_ptr runtime_error(const std::string& message) {
  return std::make_exception_ptr(std::runtime_error(message));
}

// "=== X at 2026-12-20 19:30:22 ===": the time is local and has no fraction.
void expect_block_header(const std::string& line, const std::string& title) {
  const std::string prefix = "=== " + title + " at ";
  // rfind with position 0 matches only at the start of the line. A failed ASSERT leaves this
  // helper but not the calling test; it also keeps a short line away from the substr below.
  ASSERT_EQ(0u, line.rfind(prefix, 0)) << line;
  // 19 is the length of the date and time, 4 that of " ===". For "STARTUP CRASH" the prefix has 21
  // characters, so the line must have 44.
  EXPECT_EQ(prefix.size() + 19 + 4, line.size()) << line;
  EXPECT_EQ(" ===", line.substr(line.size() - 4));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the line ends, and a final newline adds no empty entry, so the count of 9 below
  // is exact.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(CrashReports, StartupFailureLogsFiveRecordsAndItsBlock) {
  test_support::LogCapture log;
  report_startup_failure(std::make_exception_ptr(std::logic_error("unable to open database file")));
  const std::vector<std::string> want = {
      "Fatal error during application startup: unable to open database file",
      "Exception type: std::logic_error",
      "Exception details: unable to open database file",
      "Full traceback:",
      "std::logic_error: unable to open database file",
  };
  EXPECT_EQ(want, log.messages(LogLevel::CRITICAL));
  const auto lines = lines_of(read_file(paths().log_dir / "startup_crash.log"));
  ASSERT_EQ(9u, lines.size());
  EXPECT_EQ("", lines[0]);
  expect_block_header(lines[1], "STARTUP CRASH");
  EXPECT_EQ(runtime_version_line(), lines[2]);
  EXPECT_EQ("Platform: linux", lines[3]);
  EXPECT_EQ("Working directory: " + fs::current_path().string(), lines[4]);
  EXPECT_EQ("Exception: std::logic_error: unable to open database file", lines[5]);
  EXPECT_EQ("Full traceback:", lines[6]);
  EXPECT_EQ(std::string(50, '='), lines[8]);
}

TEST_F(CrashReports, UnwritableLogFolderStillReports) {
  // A regular file in the folder's place makes every open below it fail, whatever rights the
  // test's user has.
  fs::remove_all(paths().log_dir);
  std::ofstream(paths().log_dir) << "a file where the folder should be";
  test_support::LogCapture log;
  report_startup_failure(runtime_error("boom"));
  EXPECT_EQ(5u, log.messages(LogLevel::CRITICAL).size());
}

TEST(StartupPrompt, EndsOnEnterOrClosedInput) {
  // The inputs are a bare Enter, a closed input, and text with more lines after it; each must end
  // the wait after one prompt.
  for (const char* input : {"\n", "", "typed text\nmore\n"}) {
    std::istringstream in(input);
    ::testing::internal::CaptureStdout();
    wait_for_enter(in);
    EXPECT_EQ("Press Enter to exit...\n", ::testing::internal::GetCapturedStdout());
  }
}

TEST(ExitHooks, RunOnceInReverseOrder) {
  std::vector<int> ran;
  add_exit_hook([&] { ran.push_back(1); });
  add_exit_hook([&] { ran.push_back(2); });
  run_exit_hooks();
  run_exit_hooks();
  // Hooks that stayed registered after the first run would give {2, 1, 2, 1}.
  EXPECT_EQ((std::vector<int>{2, 1}), ran);
}

}  // namespace
}  // namespace tintora
