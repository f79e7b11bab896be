/*
 * Checks office conversion at two levels. The URL and argument text are compared exactly without
 * starting a process, while the fixture's tests run an installed LibreOffice on documents made on
 * the spot. The fixture points the process-wide settings at a work folder of its own and puts the
 * earlier ones back at the end. Its tests then compare the result with what is really there: the
 * PDF at the output path and, where it matters, the source, the work folder, the log or the
 * process list.
 */
#include "core/office_converter.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "core/office_test_fixtures.h"
#include "core/pdf_document.h"
#include "platform/office.h"
#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::TempDir;

TEST(OfficeConverter, FileUrls) {
  struct Case {
    fs::path path;
    const char* want;
  };
  // Encoding goes byte by byte, not by character: ü is the two UTF-8 bytes C3 BC and so becomes
  // %C3%BC. A literal % must turn into %25, or LibreOffice would read it as the start of an
  // escape. The drive-letter case passes on every platform because file_url looks only at the
  // second character.
  const Case cases[] = {
      {"/tmp/profile", "file:///tmp/profile"},
      {"/tmp/a b/c#d%e", "file:///tmp/a%20b/c%23d%25e"},
      {"/tmp/Grüße", "file:///tmp/Gr%C3%BC%C3%9Fe"},
      {"C:/Users/x", "file:///C:/Users/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, file_url(c.path)) << c.path;
}

// Compares the whole vector, so the order of the arguments is fixed too. A limit of 500 gives the
// page range 1-501: page 501 is what lets the converter see that a document is too long.
TEST(OfficeConverter, CommandExportsOnePagePastTheLimit) {
  EXPECT_EQ(
      (std::vector<std::string>{"/usr/bin/soffice", "-env:UserInstallation=file:///p", "--headless",
                                "--invisible", "--nologo", "--norestore", "--nodefault", "--nolockcheck",
                                "--convert-to",
                                R"(pdf:calc_pdf_Export:{"PageRange":{"type":"string","value":"1-501"}})",
                                "--outdir", "/w/out", "/w/document.xlsx"}),
      office_command("/usr/bin/soffice", "file:///p", "calc_pdf_Export", "/w/document.xlsx", "/w/out", 500));
}

// Conversions with the real LibreOffice, each in a folder of its own.
class OfficeConversionTest : public TempDir {
 protected:
  // The program is looked up before the settings are saved, so after a skip program_ is empty and
  // saved_ was never filled.
  void SetUp() override {
    TempDir::SetUp();
    fs::create_directories(work_ = dir_ / "work");
    program_ = find_office_program("/nonexistent");
    if (program_.empty()) GTEST_SKIP() << "LibreOffice is not installed";
    saved_ = office_settings();
    set(OFFICE_TIMEOUT, MAX_OFFICE_PAGES);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp; without this test it would overwrite the
    // process-wide settings with an empty saved_.
    if (!program_.empty()) set_office_settings(saved_);
    TempDir::TearDown();
  }
  void set(std::chrono::milliseconds timeout, int max_pages) {
    OfficeSettings s;
    s.program = program_;
    s.timeout = timeout;
    s.max_pages = max_pages;
    // The profile template is kept as long as program and work_dir stay the same. Calling set
    // again with only other limits therefore reuses it, while a test with a new work folder makes
    // a new one.
    s.work_dir = work_;
    set_office_settings(s);
  }
  // Nothing of a conversion may stay in the work folder but the shared profile.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(work_)) {
      const std::string name = e.path().filename().string();
      // Conversion folders are named tintora-office- and a UUID, so the longer prefix lets only
      // the shared profile through.
      if (!name.starts_with("tintora-office-profile-")) out.push_back(name);
    }
    return out;
  }
  // Processes whose command line names a conversion folder of this test (not the template's).
  std::vector<std::string> running_conversions() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      // Entries of /proc that are not all digits are no processes.
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = test_support::read_file(e.path() / "cmdline");
      // The arguments in cmdline are separated by NUL bytes; spaces make them readable when the
      // assertion prints them.
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      const std::string stat = test_support::read_file(e.path() / "stat");
      // The state letter follows the command name in parentheses, as in "42 (soffice.bin) Z 1". A
      // zombie has already ended and only waits to be reaped, so it does not count as running.
      const bool zombie = stat.find(") Z ") != std::string::npos;
      if (!zombie && cmdline.find(work_.string() + "/tintora-office-") != std::string::npos &&
          cmdline.find("tintora-office-profile-") == std::string::npos)
        out.push_back(cmdline);
    }
    return out;
  }

  fs::path work_;
  fs::path program_;
  OfficeSettings saved_;
};

TEST_F(OfficeConversionTest, AWordDocumentBecomesAPdfOfItsPages) {
  const std::string source =
      file("report.docx", test_support::docx_of({"First page", "Second page", "Third page"}));
  const OfficeConversion r = convert_office_to_pdf(source, ".docx", dir_ / "out.pdf");
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(3, r.pages);
  // r.pages was counted before the PDF was moved into place; this counts again at the final path.
  EXPECT_EQ(3, count_pages((dir_ / "out.pdf").string()));
  // The converter may hand LibreOffice a hard link to the source rather than a copy, so a write to
  // its input in place would show up here.
  EXPECT_EQ(test_support::docx_of({"First page", "Second page", "Third page"}),
            test_support::read_file(source));
  EXPECT_EQ(std::vector<std::string>{}, leftovers());
}

TEST_F(OfficeConversionTest, MacrosNeverRun) {
  const fs::path marker = dir_ / "macro-ran.txt";
  const std::string source = file("macro.odt", test_support::odt_with_macro(marker.string()));
  const OfficeConversion r = convert_office_to_pdf(source, ".odt", dir_ / "out.pdf");
  // The conversion must succeed first: a document that never opened would leave no marker either,
  // and the test would prove nothing.
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(1, r.pages);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(OfficeConversionTest, TooManyPagesAreRefusedAndNothingIsLeft) {
  // 2,000 pages of text: 62 one-number lines fill a default page.
  std::string text;
  // Makes 124,000 lines. Only 501 pages of them are exported, and 501 > 500 is enough for the
  // refusal.
  for (int i = 1; i <= 2000 * 62; ++i) text += std::to_string(i) + "\n";
  const std::string source = file("long.txt", text);
  LogCapture log;
  const OfficeConversion r = convert_office_to_pdf(source, ".txt", dir_ / "out.pdf");
  EXPECT_FALSE(r.success);
  EXPECT_EQ("The document has more than 500 pages; at most 500 pages can be printed from one file.", r.error);
  EXPECT_FALSE(fs::exists(dir_ / "out.pdf"));
  EXPECT_EQ(std::vector<std::string>{}, leftovers());
  // Exactly one ERROR entry: a refusal is logged once, with the source path in front of the
  // reason.
  ASSERT_EQ(1u, log.messages(LogLevel::ERROR).size());
  EXPECT_TRUE(log.messages(LogLevel::ERROR)[0].starts_with("Office conversion failed for " + source + ": "));
}

TEST_F(OfficeConversionTest, AConversionPastItsTimeOutIsKilledWithItsHelpers) {
  // The profile is made first, so that the short time-out falls on the conversion itself.
  ASSERT_TRUE(convert_office_to_pdf(file("warm.txt", "warm up\n"), ".txt", dir_ / "warm.pdf").success);
  set(std::chrono::milliseconds(300), MAX_OFFICE_PAGES);
  // Started after the warm-up, so that making the profile does not count towards the limit below.
  const auto started = std::chrono::steady_clock::now();
  const OfficeConversion r =
      convert_office_to_pdf(file("notes.txt", "some notes\n"), ".txt", dir_ / "out.pdf");
  // Leaves room beyond the 300 ms for copying the profile, for the kill and for the wait of up to
  // 2 seconds for the rest of the output.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(
      "Converting the document took longer than 300 ms, so it was stopped. Try a smaller document, or save "
      "it as PDF and upload that.",
      r.error);
  EXPECT_FALSE(fs::exists(dir_ / "out.pdf"));
  EXPECT_EQ(std::vector<std::string>{}, leftovers());
  // Helper processes count as well if their command line names the conversion folder, so killing
  // only the first process could fail here.
  EXPECT_EQ(std::vector<std::string>{}, running_conversions());
}

TEST_F(OfficeConversionTest, AFileLibreOfficeCannotOpenIsRefused) {
  // Passes the content check (a package with its content types) but holds no document.
  const std::string source = file("empty.docx", test_support::zip_of({{"[Content_Types].xml", "<Types/>"}}));
  // convert_office_to_pdf does not check the content itself, so this file does reach LibreOffice.
  const OfficeConversion r = convert_office_to_pdf(source, ".docx", dir_ / "out.pdf");
  EXPECT_FALSE(r.success);
  // The wording is left open, since the refusal may come from a missing PDF or from an unreadable
  // one.
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(fs::exists(dir_ / "out.pdf"));
}

TEST(OfficeConverterOff, WithoutAProgramNothingIsConverted) {
  const OfficeSettings saved = office_settings();
  // Default settings have an empty program, which switches conversion off. The refusal comes
  // before the source is touched, so the paths need not exist.
  set_office_settings({});
  EXPECT_FALSE(office_conversion_available());
  const OfficeConversion r = convert_office_to_pdf("/nonexistent.docx", ".docx", "/nonexistent.pdf");
  EXPECT_FALSE(r.success);
  EXPECT_EQ("Office documents cannot be converted here.", r.error);
  // The settings belong to the whole process, so later tests would see them. The checks above are
  // EXPECTs, which do not return early, so this line is reached even when one fails.
  set_office_settings(saved);
}

}  // namespace
}  // namespace tintora
