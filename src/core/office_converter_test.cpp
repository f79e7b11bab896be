/*
 * Exercises office conversion from end to end with the installed LibreOffice, plus the cases where
 * conversion must refuse to start. The conversion tests share a fixture that points the
 * process-wide settings at a fresh work folder, prepares the sandbox and restores the old settings
 * afterwards. A test writes a document, converts it, then looks at the result, the PDF, the work
 * folder and sometimes the process list. Linked images are checked from two sides: a loopback
 * server records what was requested, and the PDF is searched for embedded images. The tests at the
 * end work without the fixture, so those that change the process-wide settings save and restore
 * them by hand.
 */
#include "core/office_converter.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <utility>

#include "core/image_test_fixtures.h"
#include "core/office_test_fixtures.h"
#include "core/pdf_document.h"
#include "platform/mutex.h"
#include "platform/office.h"
#include "test_support.h"
#include "web/loopback_test_server.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::TempDir;

// Conversions with the real LibreOffice, each in a folder of its own.
class OfficeConversionTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // The work folder sits below dir_, apart from the sources and PDFs the tests put in dir_
    // itself, so leftovers() sees only what conversions put there.
    fs::create_directories(work_ = dir_ / "work");
    program_ = find_office_program("/nonexistent");
    if (program_.empty()) GTEST_SKIP() << "LibreOffice is not installed";
    saved_ = office_settings();
    set(OFFICE_TIMEOUT, MAX_OFFICE_PAGES);
    // Fills in the sandbox fields of sandboxed_, which set() has just stored without them. The
    // settings must then be published again, because the process-wide copy still lacks the sandbox
    // and Linux would refuse every conversion.
    ASSERT_EQ("", prepare_office_sandbox(sandboxed_));
    set_office_settings(sandboxed_);
  }
  void TearDown() override {
    // After a skip saved_ was never filled, and restoring it would overwrite the real settings
    // with defaults.
    if (!program_.empty()) set_office_settings(saved_);
    TempDir::TearDown();
  }
  // Publishes new limits but carries over the sandbox already found, so a test can change the
  // time-out in the middle without preparing the sandbox again. The sandbox fields are copied out
  // of sandboxed_ before it is overwritten.
  void set(std::chrono::milliseconds timeout, int max_pages) {
    OfficeSettings s;
    s.program = program_;
    s.timeout = timeout;
    s.max_pages = max_pages;
    s.work_dir = work_;
    s.sandbox = sandboxed_.sandbox;
    s.sandbox_view = sandboxed_.sandbox_view;
    sandboxed_ = s;
    set_office_settings(s);
  }
  // Nothing of a conversion may stay in the work folder but the shared profile.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(work_)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("tintora-office-profile-")) out.push_back(name);
    }
    return out;
  }
  // Processes whose command line names a conversion folder of this test (not the template's).
  std::vector<std::string> running_conversions() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      // Only the all-digit entries of /proc are processes; others, such as "meminfo", are passed
      // over.
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = test_support::read_file(e.path() / "cmdline");
      // The kernel separates the arguments with NUL bytes; spaces make the line readable when an
      // expectation prints it.
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      const std::string stat = test_support::read_file(e.path() / "stat");
      // In stat the state letter follows the command name in parentheses, as in "123 (soffice.bin)
      // Z 1". A zombie has already ended and only waits to be reaped, so it does not count as
      // running.
      const bool zombie = stat.find(") Z ") != std::string::npos;
      if (!zombie && cmdline.find(work_.string() + "/tintora-office-") != std::string::npos &&
          cmdline.find("tintora-office-profile-") == std::string::npos)
        out.push_back(cmdline);
    }
    return out;
  }

  fs::path work_;
  fs::path program_;
  // The process-wide settings from before the test, valid only when LibreOffice was found.
  OfficeSettings saved_;
  // The settings last published by the fixture, and the place set() takes the sandbox from.
  OfficeSettings sandboxed_;
};

// Answers every GET with a small PNG and records its path: a document's link that reaches it shows here.
class LinkTarget {
 public:
  /// The paths asked for since the last call, each once (LibreOffice may ask twice).
  std::set<std::string> requests() {
    MutexLock lock(mutex_);
    // Hands over the set and leaves an empty one, so each call reports only what came in since the
    // one before.
    return std::exchange(requests_, {});
  }
  std::string url(const std::string& name) const { return server_.url("/" + name); }

 private:
  std::vector<Route> routes() {
    // The handler captures this, so the object must stay where it is while the server runs.
    return {{"/<name>", {"GET"}, [this](Request& req) {
               MutexLock lock(mutex_);
               requests_.insert("/" + req.param("name"));
               // A real image, 8 x 8 = 64 pixels, so that a link which is followed can end up
               // embedded and be seen by has_image().
               return text_response(
                   test_support::png_file(8, 8, 2, test_support::repeat_pixel(64, "\x10\xa0\x30")));
             }}};
  }
  Mutex mutex_;
  std::set<std::string> requests_ GUARDED_BY(mutex_);
  // Declared last on purpose: members are built in order and destroyed in reverse, so the mutex
  // and the set exist before the server can call the handler and outlive it.
  test_support::LoopbackServer server_{routes()};
};

// LibreOffice writes every image of a PDF as an XObject of this subtype, in an uncompressed dictionary.
bool has_image(const fs::path& pdf) {
  return test_support::read_file(pdf).find("/Subtype/Image") != std::string::npos;
}

// (name, document) pairs linking to target's "<format>.png" and to the secret image's file URL.
std::vector<std::pair<std::string, std::string>> linked_documents(const LinkTarget& target,
                                                                  const fs::path& secret) {
  const std::string secret_url = file_url(secret);
  return {
      {"linked.docx",
       test_support::docx_with_linked_images("Visible text", {target.url("docx.png"), secret_url})},
      {"linked.odt",
       test_support::odt_with_linked_images("Visible text", {target.url("odt.png"), secret_url})},
  };
}

TEST_F(OfficeConversionTest, AWordDocumentBecomesAPdfOfItsPages) {
  const std::string source =
      file("report.docx", test_support::docx_of({"First page", "Second page", "Third page"}));
  const OfficeConversion r = convert_office_to_pdf(source, ".docx", dir_ / "out.pdf");
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(3, r.pages);
  EXPECT_EQ(3, count_pages((dir_ / "out.pdf").string()));
  // Building the document a second time gives the expected bytes, which shows that the conversion
  // left its source unchanged.
  EXPECT_EQ(test_support::docx_of({"First page", "Second page", "Third page"}),
            test_support::read_file(source));
  EXPECT_EQ(std::vector<std::string>{}, leftovers());
}

TEST_F(OfficeConversionTest, MacrosNeverRun) {
  const fs::path marker = dir_ / "macro-ran.txt";
  const std::string source = file("macro.odt", test_support::odt_with_macro(marker.string()));
  const OfficeConversion r = convert_office_to_pdf(source, ".odt", dir_ / "out.pdf");
  // Success is required first: a document that was refused would leave no marker either, and the
  // test would pass without showing anything about macros.
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(1, r.pages);
  EXPECT_FALSE(fs::exists(marker));
}

// Issue 22: a linked image made LibreOffice fetch http://127.0.0.1:PORT/... and embed file:///... files.
TEST_F(OfficeConversionTest, LinkedImagesAreNeitherFetchedNorEmbedded) {
  // Goes through convert_office_to_pdf, so the sandbox and the profile's switches act together
  // here; the next test takes the switches alone.
  LinkTarget target;
  const fs::path secret =
      file("secret.png", test_support::png_file(8, 8, 2, test_support::repeat_pixel(64, "\xff\x01\x01")));
  for (const auto& [name, document] : linked_documents(target, secret)) {
    SCOPED_TRACE(name);
    const OfficeConversion r =
        convert_office_to_pdf(file(name, document), fs::path(name).extension().string(), dir_ / "out.pdf");
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(1, r.pages);
    EXPECT_FALSE(has_image(dir_ / "out.pdf"));
  }
  EXPECT_EQ(std::set<std::string>{}, target.requests());
}

// Windows has no sandbox: there the profile's switches alone must keep the links out. Shown with soffice
// run here without one, beside a profile without the switches, which fetches and embeds both images.
TEST_F(OfficeConversionTest, TheProfileSwitchesAloneKeepLinkedImagesOut) {
  LinkTarget target;
  const fs::path secret =
      file("secret.png", test_support::png_file(8, 8, 2, test_support::repeat_pixel(64, "\xff\x01\x01")));
  for (const bool with_switches : {false, true}) {
    const fs::path profile = dir_ / (with_switches ? "switched" : "plain");
    fs::create_directories(profile / "user");
    // The switches must be in the profile before soffice starts, since it reads them at start-up.
    if (with_switches)
      test_support::write_file(profile / "user" / "registrymodifications.xcu",
                               std::string(office_profile_settings()));
    for (const auto& [name, document] : linked_documents(target, secret)) {
      SCOPED_TRACE(name + (with_switches ? " with the switches" : " without them"));
      // This is the profile folder itself, "plain" or "switched", so the two rounds never share an
      // output folder.
      const fs::path out = dir_ / profile.filename();
      test_support::run_tool({program_.string(), "-env:UserInstallation=" + file_url(profile), "--headless",
                              "--norestore", "--convert-to", "pdf", "--outdir", out.string(),
                              file(name, document)});
      const fs::path pdf = out / fs::path(name).replace_extension(".pdf");
      ASSERT_TRUE(fs::exists(pdf));
      // One embedded image is enough to make has_image() true, so false with the switches means
      // that neither the web link nor the file link got in.
      EXPECT_EQ(!with_switches, has_image(pdf));
    }
    // Without the switches both links are followed: the fixtures do link.
    const std::set<std::string> want =
        with_switches ? std::set<std::string>{} : std::set<std::string>{"/docx.png", "/odt.png"};
    // Asked once per round, after both documents; the call also empties the record, so the
    // requests of the first round cannot show up in the second.
    ASSERT_EQ(want, target.requests());
  }
}

TEST_F(OfficeConversionTest, TooManyPagesAreRefusedAndNothingIsLeft) {
  // 2,000 pages of text: 62 one-number lines fill a default page.
  std::string text;
  for (int i = 1; i <= 2000 * 62; ++i) text += std::to_string(i) + "\n";
  const std::string source = file("long.txt", text);
  LogCapture log;
  const OfficeConversion r = convert_office_to_pdf(source, ".txt", dir_ / "out.pdf");
  EXPECT_FALSE(r.success);
  EXPECT_EQ("The document has more than 500 pages; at most 500 pages can be printed from one file.", r.error);
  EXPECT_FALSE(fs::exists(dir_ / "out.pdf"));
  EXPECT_EQ(std::vector<std::string>{}, leftovers());
  // Exactly one error is expected for one refusal, and the index below relies on it.
  ASSERT_EQ(1u, log.messages(LogLevel::ERROR).size());
  EXPECT_TRUE(log.messages(LogLevel::ERROR)[0].starts_with("Office conversion failed for " + source + ": "));
}

TEST_F(OfficeConversionTest, AConversionPastItsTimeOutIsKilledWithItsHelpers) {
  // The profile is made first, so that the short time-out falls on the conversion itself.
  ASSERT_TRUE(convert_office_to_pdf(file("warm.txt", "warm up\n"), ".txt", dir_ / "warm.pdf").success);
  set(std::chrono::milliseconds(300), MAX_OFFICE_PAGES);
  const auto started = std::chrono::steady_clock::now();
  const OfficeConversion r =
      convert_office_to_pdf(file("notes.txt", "some notes\n"), ".txt", dir_ / "out.pdf");
  // Ten seconds leaves room for killing and cleaning up on a slow machine, yet stays well under
  // the default of 60 seconds, so a conversion that ignored the 300 ms would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(
      "Converting the document took longer than 300 ms, so it was stopped. Try a smaller document, or save "
      "it as PDF and upload that.",
      r.error);
  EXPECT_FALSE(fs::exists(dir_ / "out.pdf"));
  EXPECT_EQ(std::vector<std::string>{}, leftovers());
  // Looked at straight after the call returns, so the whole process group must be gone by then,
  // not some time later.
  EXPECT_EQ(std::vector<std::string>{}, running_conversions());
}

TEST_F(OfficeConversionTest, AFileLibreOfficeCannotOpenIsRefused) {
  // Passes the content check (a package with its content types) but holds no document.
  const std::string source = file("empty.docx", test_support::zip_of({{"[Content_Types].xml", "<Types/>"}}));
  const OfficeConversion r = convert_office_to_pdf(source, ".docx", dir_ / "out.pdf");
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(fs::exists(dir_ / "out.pdf"));
}

TEST(OfficeSandbox, ASandboxThatCannotStartSwitchesConversionOffWithItsReason) {
  const fs::path program = find_office_program("/nonexistent");
  if (program.empty()) GTEST_SKIP() << "LibreOffice is not installed";
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path bin = fs::temp_directory_path() / ("tintora-fake-bwrap-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  struct Case {
    const char* name;
    const char* script;  // empty: no bwrap on PATH
    std::string want;
  };
  const Case cases[] = {
      {"no bwrap", "", "bubblewrap (bwrap) is not installed, and LibreOffice is never run without it"},
      {"no namespaces",
       "echo 'bwrap: No permissions to create new namespace, likely because the kernel does not allow "
       "non-privileged user namespaces.' >&2; exit 1",
       "LibreOffice cannot be started inside its sandbox (bwrap: No permissions to create new namespace, "
       "likely "
       "because the kernel does not allow non-privileged user namespaces.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the script of an earlier case; removing a file that is not there is no error.
    fs::remove(bin / "bwrap");
    if (*c.script) {
      test_support::write_file(bin / "bwrap", std::string("#!/bin/sh\n") + c.script + "\n");
      // A script without execute permission could not be started as bwrap.
      fs::permissions(bin / "bwrap", fs::perms::owner_all);
    }
    // PATH holds only this folder, so an installed bwrap is not found. The fake still runs, as it
    // names /bin/sh in full and uses only the shell's built-in echo and exit.
    test_support::ScopedEnv path("PATH", bin.string());
    OfficeSettings s;
    s.program = program;
    s.work_dir = bin;
    // In the second case the script's line on standard error must come back inside the parentheses
    // of the reason.
    EXPECT_EQ(c.want, prepare_office_sandbox(s));
  }
  fs::remove_all(bin);
}

TEST(OfficeSandbox, LinuxNeverRunsLibreOfficeUnconfined) {
  const OfficeSettings saved = office_settings();
  OfficeSettings s;
  s.program = "/usr/bin/soffice";  // no sandbox set
  set_office_settings(s);
  // Neither path exists, but the expected message is the general refusal, the same one as when no
  // program is set.
  const OfficeConversion r = convert_office_to_pdf("/nonexistent.docx", ".docx", "/nonexistent.pdf");
  EXPECT_FALSE(r.success);
  EXPECT_EQ("Office documents cannot be converted here.", r.error);
  set_office_settings(saved);
}

TEST(OfficeConverterOff, WithoutAProgramNothingIsConverted) {
  const OfficeSettings saved = office_settings();
  // Default settings have an empty program, which is what turns conversion off.
  set_office_settings({});
  EXPECT_FALSE(office_conversion_available());
  const OfficeConversion r = convert_office_to_pdf("/nonexistent.docx", ".docx", "/nonexistent.pdf");
  EXPECT_FALSE(r.success);
  EXPECT_EQ("Office documents cannot be converted here.", r.error);
  set_office_settings(saved);
}

}  // namespace
}  // namespace tintora
