// Helpers shared by the unit tests: temporary folders and installations, files, polling, and a record of
// what was logged.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "base/logging.h"
#include "base/sample_pdf.h"
#include "database/db.h"
#include "database/migrate.h"
#include "database/models.h"
#include "platform/mutex.h"

namespace tintora::test_support {

/// The source tree's resources folder (templates, static files, migrations), which the tests read.
inline const std::filesystem::path SOURCE_RESOURCES = std::filesystem::path(TINTORA_SOURCE_DIR) / "resources";
/// The migrations that ship with the program.
inline const std::filesystem::path SHIPPED_MIGRATIONS = SOURCE_RESOURCES / "database" / "migrations";

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Polls cond until it holds or the limit passes; the limit only stops a hung test.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

/// Whether process pid runs argv by now (Linux's /proc): a child just started has the test's arguments,
/// or none, until its exec is done.
inline bool runs_arguments(int pid, const std::vector<std::string>& argv) {
  std::string expected;
  for (const std::string& a : argv) expected += a + '\0';
  return read_file("/proc/" + std::to_string(pid) + "/cmdline") == expected;
}

/// Sets an environment variable for its lifetime and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(name, value.c_str());
  }
  ~ScopedEnv() { set(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");  // an empty value removes it
#else
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
#endif
  }

  const char* name_;
  std::optional<std::string> old_;
};

/// An empty folder named after the running test.
inline std::filesystem::path fresh_test_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto dir =
      std::filesystem::temp_directory_path() / ("tintora-test-" + std::string(info->test_suite_name()) + "-" +
                                                info->name() + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

/// A folder of each test's own, dir_, removed after it.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fresh_test_dir(); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  /// The path of name in the folder.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  /// Writes bytes to name in the folder; returns its path.
  std::string file(const std::string& name, const std::string& bytes) const {
    write_file(dir_ / name, bytes);
    return path(name);
  }

  std::filesystem::path dir_;
};

/// Records every log line as "LEVEL logger message" while it lives.
class LogCapture {
 public:
  LogCapture() {
    set_log_sink([this](LogLevel level, const std::string& logger, const std::string& message) {
      MutexLock lock(mutex_);
      lines_.push_back(std::string(level_name(level)) + " " + logger + " " + message);
    });
  }
  ~LogCapture() { set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return lines_;
  }
  /// The recorded messages of one level, in order.
  std::vector<std::string> messages(LogLevel level) const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::vector<std::string> out;
    const std::string prefix = std::string(level_name(level)) + " ";
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(l.find(' ', prefix.size()) + 1));
    return out;
  }

 private:
  mutable Mutex mutex_;
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
};

/// A fresh installation folder per test: paths() points into it, data and logs folders exist.
class TempInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fresh_test_dir();
    set_paths(paths_for_base(base_));
    std::filesystem::create_directories(paths().data_dir);
    std::filesystem::create_directories(paths().log_dir);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  const std::filesystem::path& base() const { return base_; }

 private:
  std::filesystem::path base_;
};

/// A fresh installation with the tables and every shipped migration, their console lines swallowed.
class MigratedInstall : public TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    create_tables();
    ::testing::internal::CaptureStdout();
    run_pending_migrations(SHIPPED_MIGRATIONS);
    ::testing::internal::GetCapturedStdout();
  }
};

/// The stored row of a job with every column, for tests that check what the job store wrote.
inline std::optional<Row> job_row(const std::string& job_id) {
  auto rows = execute_query("SELECT * FROM jobs WHERE job_id = ?", {job_id});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

}  // namespace tintora::test_support
