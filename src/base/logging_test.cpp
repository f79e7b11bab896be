// What one record can put into the log: one line, whatever the values in it hold.
#include "base/logging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support.h"

namespace tintora {
namespace {

// Gives each test its own log file in a temporary folder. The base class is set up first because
// base() supplies the path, and is torn down last.
class LogFile : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    path_ = base() / "app.log";
    configure_logging(path_);
  }
  void TearDown() override {
    configure_logging(base() / "after.log");  // let go of the file before it is removed
    TempInstall::TearDown();
  }
  std::vector<std::string> lines() const {
    std::ifstream in(path_, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The separator is 10 characters long. The first match is the record's own, so a copy of it
  // inside the value stays part of the message.
  static std::string message_of(const std::string& line) { return line.substr(line.find(" - INFO - ") + 10); }

  std::filesystem::path path_;
};

TEST_F(LogFile, ControlCharactersInValuesCannotForgeRecords) {
  struct Case {
    std::string value;
    std::string written;
  };
  // The NUL case passes its length, since the plain constructor would stop at the NUL and lose the
  // rest.
  const Case cases[] = {
      {"Ann\n2026-12-21 03:00:00,000 - root - INFO - Job approved",
       "Ann\\n2026-12-21 03:00:00,000 - root - INFO - Job approved"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2Jesc\x7f", "\\x1b[2Jesc\\x7f"},
      {"Zoë 📄 back\\slash", "Zoë 📄 back\\slash"},  // printable text, UTF-8 included, stays as it is
  };
  for (const Case& c : cases) log_info("Creating job for customer: " + c.value);
  const auto written = lines();
  // An unescaped line break in a value would add a line here, so the count must match before lines
  // are compared by index.
  ASSERT_EQ(std::size(cases), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("Creating job for customer: " + cases[i].written, message_of(written[i]));
  }
}

TEST_F(LogFile, ARecordIsBounded) {
  // 19 bytes of prefix and 3072000 of filler make 3072019; with 66560 kept, the note must say
  // 3005459.
  const std::string huge = "Request form data: " + std::string(3000 * 1024, 'v');
  log_info(huge);
  log_info(std::string(MAX_LOG_MESSAGE_BYTES - 1, 'a') + "é");  // cut inside a character
  // Each line break takes two bytes when escaped, so half of them, 33280, fit.
  log_info(std::string(MAX_LOG_MESSAGE_BYTES, '\n'));           // escapes count too
  const auto written = lines();
  ASSERT_EQ(3u, written.size());
  // The margin of 100 covers the 40 bytes of head and the note, 24 bytes for the longest one here.
  for (const std::string& line : written) EXPECT_LT(line.size(), MAX_LOG_MESSAGE_BYTES + 100);
  EXPECT_NE(std::string::npos,
            written[0].find("... [" + std::to_string(huge.size() - MAX_LOG_MESSAGE_BYTES) + " more bytes]"));
  EXPECT_EQ(std::string(MAX_LOG_MESSAGE_BYTES - 1, 'a') + "... [2 more bytes]", message_of(written[1]));
}

TEST_F(LogFile, TraceLinesContinueWithoutFields) {
  log_with_trace(LogLevel::CRITICAL, "Uncaught exception", "frame one\nframe\rtwo\nstd::runtime_error: x");
  const auto written = lines();
  // One record line and three trace lines: the carriage return is escaped and does not split its
  // line.
  ASSERT_EQ(4u, written.size());
  EXPECT_NE(std::string::npos, written[0].find(" - root - CRITICAL - Uncaught exception"));
  EXPECT_EQ("frame one", written[1]);
  EXPECT_EQ("frame\\rtwo", written[2]);
  EXPECT_EQ("std::runtime_error: x", written[3]);
}

}  // namespace
}  // namespace tintora
