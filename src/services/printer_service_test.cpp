/*
 * Checks how a print job becomes the argument list of the program that prints it: lp for CUPS,
 * SumatraPDF for the Windows spooler. The first tests feed tables of copies and duplex values to
 * builders that need no installation. The tests on the TempInstall fixture depend on paths(),
 * which SetUp points at a temporary folder and which some of them compute again after adding
 * _internal. Commands are compared as whole vectors, so an extra, missing or reordered argument
 * fails the test.
 */
#include "services/printer_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/config.h"
#include "test_support.h"

namespace tintora {
namespace {

TEST(PrinterService, PrintSettingsText) {
  struct Case {
    int copies;
    std::string duplex;
    std::string want;
  };
  const Case cases[] = {
      {1, "SINGLE", "1x"},   {2, "DOUBLE", "2x,duplex"}, {3, "DOUBLE", "3x,duplex"},
      {12, "SINGLE", "12x"}, {1, "double", "1x"},  // only exactly "DOUBLE" is duplex
      {1, "DOUBLE ", "1x"},                        // not trimmed either
      {1, "", "1x"},         {0, "SINGLE", "0x"},  // copies are passed on unchecked
  };
  for (const Case& c : cases) {
    // The quotes in the trace make a trailing blank visible, which is the only difference between
    // the "DOUBLE " row and a duplex one.
    SCOPED_TRACE(std::to_string(c.copies) + " '" + c.duplex + "'");
    EXPECT_EQ(c.want, print_settings_text(c.copies, c.duplex));
  }
}

TEST(PrinterService, LpCommand) {
  struct Case {
    int copies;
    std::string duplex;
    std::vector<std::string> want;
    // Only the row that gives a title expects the "-t" pair, which sits between the copies and the
    // duplex option.
    std::string title = "";
  };
  const Case cases[] = {
      {1, "SINGLE", {"lp", "-d", "Front Desk", "-n", "1", "--", "a b.pdf"}},
      {2,
       "DOUBLE",
       {"lp", "-d", "Front Desk", "-n", "2", "-t", "tintora-ab12cd34", "-o", "sides=two-sided-long-edge",
        "--", "a b.pdf"},
       "tintora-ab12cd34"},
      {2,
       "DOUBLE",
       {"lp", "-d", "Front Desk", "-n", "2", "-o", "sides=two-sided-long-edge", "--", "a b.pdf"}},
      {1, "double", {"lp", "-d", "Front Desk", "-n", "1", "--", "a b.pdf"}},  // only "DOUBLE" is duplex
      {1, "", {"lp", "-d", "Front Desk", "-n", "1", "--", "a b.pdf"}},
      {0, "SINGLE", {"lp", "-d", "Front Desk", "-n", "0", "--", "a b.pdf"}},  // lp itself refuses 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.copies) + " '" + c.duplex + "'");
    EXPECT_EQ(c.want, lp_command("a b.pdf", "Front Desk", c.copies, c.duplex, c.title));
  }
}

// After "--" lp takes what follows as file names, so a path starting with "-" cannot turn into an
// option. The printer "-x" needs no such guard because it directly follows "-d" and is read as its
// value.
TEST(PrinterService, LpCommandKeepsAPathThatLooksLikeAnOptionAFileName) {
  const auto argv = lp_command("-o evil.pdf", "-x", 1, "SINGLE");
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // several macro arguments.
  EXPECT_EQ((std::vector<std::string>{"lp", "-d", "-x", "-n", "1", "--", "-o evil.pdf"}), argv);
}

class PrinterServiceSumatra : public test_support::TempInstall {};

TEST_F(PrinterServiceSumatra, CommandRunsSumatraFromTheResourcesFolder) {
  // SetUp computed the paths while the base folder was still empty, so this folder has to exist
  // before they are computed again.
  std::filesystem::create_directories(base() / "_internal");
  set_paths(paths_for_base(base()));  // the resources folder is _internal once it exists
  const std::string sumatra = (base() / "_internal" / "SumatraPDF.exe").string();
  EXPECT_EQ(base() / "_internal" / "SumatraPDF.exe", sumatra_path());

  struct Case {
    int copies;
    std::string duplex;
    std::string settings;
  };
  const Case cases[] = {{1, "SINGLE", "1x"}, {3, "DOUBLE", "3x,duplex"}, {2, "double", "2x"}, {1, "", "1x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duplex);
    // Names with blanks stay one element each; the platform layer quotes them for CreateProcess.
    EXPECT_EQ(
        (std::vector<std::string>{sumatra, "-print-to", "Front Desk HP", "-print-settings", c.settings,
                                  "C:\\Shop Data\\output\\ab12cd34_final.pdf"}),
        sumatra_command("C:\\Shop Data\\output\\ab12cd34_final.pdf", "Front Desk HP", c.copies, c.duplex));
  }
}

// Relies on the paths SetUp left behind: no _internal folder existed then, so the base folder
// itself is searched.
TEST_F(PrinterServiceSumatra, SumatraSitsBesideTheExecutableWithoutAnInternalFolder) {
  EXPECT_EQ(base() / "SumatraPDF.exe", sumatra_path());
}

// Each table row drops the first candidate of the row before it, so the expected result moves one
// place down the search order, and the empty row returns to the bundled path.
TEST_F(PrinterServiceSumatra, FoundInTheInstallationThenBesideTheProgramThenAmongInstalledPrograms) {
  namespace fs = std::filesystem;
  fs::create_directories(base() / "_internal");
  set_paths(paths_for_base(base()));
  const fs::path bundled = base() / "_internal" / "SumatraPDF.exe";
  const fs::path beside = base() / "SumatraPDF.exe";
  // Passed in as an argument so that programs installed on the machine running the test cannot
  // affect the result. Their order matters: the first folder wins over the second.
  const std::vector<fs::path> program_folders = {base() / "Program Files", base() / "Local"};
  const fs::path system_wide = program_folders[0] / "SumatraPDF" / "SumatraPDF.exe";
  const fs::path per_user = program_folders[1] / "SumatraPDF" / "SumatraPDF.exe";
  struct Case {
    std::vector<fs::path> present;
    fs::path want;
  };
  const Case cases[] = {
      {{bundled, beside, system_wide, per_user}, bundled},
      {{beside, system_wide, per_user}, beside},
      {{system_wide, per_user}, system_wide},
      {{per_user}, per_user},
      {{}, bundled},  // none: the bundled one, whose absence the hand-off reports
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.string());
    // Clears what the previous row wrote, as a leftover of higher rank would win. Removing a file
    // that does not exist is no error for fs::remove.
    for (const fs::path& p : {bundled, beside, system_wide, per_user}) fs::remove(p);
    for (const fs::path& p : c.present) {
      // write_file opens a stream, which does not create missing folders.
      fs::create_directories(p.parent_path());
      test_support::write_file(p, "MZ");
    }
    EXPECT_EQ(c.want, find_sumatra(program_folders));
  }
  // A folder of that name is no program.
  for (const fs::path& p : {bundled, beside, system_wide, per_user}) fs::remove(p);
  // No candidate is a regular file now, so the answer falls back to the bundled path. A bare
  // existence check would return this folder instead.
  fs::create_directories(beside);
  EXPECT_EQ(bundled, find_sumatra(program_folders));
}

// The print system is an argument, so both branches are tested on one platform. Comparing with the
// two builders is enough here, since the tests above pin down their exact output.
TEST_F(PrinterServiceSumatra, HandOffCommandFollowsThePrintSystem) {
  EXPECT_EQ(lp_command("a b.pdf", "Main", 2, "DOUBLE"),
            hand_off_command(PrintSystem::cups, "a b.pdf", "Main", 2, "DOUBLE"));
  EXPECT_EQ(sumatra_command("a b.pdf", "Main", 2, "DOUBLE"),
            hand_off_command(PrintSystem::windows_spooler, "a b.pdf", "Main", 2, "DOUBLE"));
}

}  // namespace
}  // namespace tintora
