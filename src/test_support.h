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

namespace tintora::testing {

/// A valid PDF of `pages` pages of width x height points, each showing its page number in Helvetica.
inline std::string text_pdf(int pages, double width = 595, double height = 842) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    const int page_obj = static_cast<int>(objects.size()) + 1;
    const std::string text = "BT /F1 36 Tf 72 " + std::to_string(static_cast<int>(height) - 108) +
                             " Td (Page " + std::to_string(i + 1) + ") Tj ET";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
                      std::to_string(height) + "] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                      std::to_string(page_obj + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
    kids += std::to_string(page_obj) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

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
