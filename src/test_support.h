// Helpers shared by the unit tests: a temporary installation and a record of what was logged.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "logging.h"
#include "util/sample_pdf.h"

namespace tintora::testing {

/// Records every log line as "LEVEL logger message" while it lives.
class LogCapture {
 public:
  LogCapture() {
    set_log_sink([this](LogLevel level, const std::string& logger, const std::string& message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(level_name(level)) + " " + logger + " " + message);
    });
  }
  ~LogCapture() { set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  /// The recorded messages of one level, in order.
  std::vector<std::string> messages(LogLevel level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    const std::string prefix = std::string(level_name(level)) + " ";
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(l.find(' ', prefix.size()) + 1));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

/// A fresh installation folder per test: paths() points into it, data and logs folders exist.
class TempInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = std::filesystem::temp_directory_path() / ("tintora-test-" + std::string(info->test_suite_name()) +
                                                      "-" + info->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_);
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

}  // namespace tintora::testing
