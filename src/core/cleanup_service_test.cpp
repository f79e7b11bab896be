/*
 * Checks both ways of cleaning in a temporary install: the start-up emptying with its keep list,
 * and the periodic pass by age. Tests lay out files, run one function, and look at what is left on
 * disk and, for the start-up run, at the log. Most pass an empty keep list and need no database;
 * the last two let the function read the jobs table itself, once with it and once without.
 */
#include "core/cleanup_service.h"

#include <fstream>

#include "core/job_manager.h"
#include "database/db.h"
#include "database/models.h"
#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using Cleanup = test_support::TempInstall;

// Creates the missing parent folders too, so a test can name a nested file directly.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST_F(Cleanup, StartupEmptiesTheFourFoldersOnly) {
  const fs::path data = paths().data_dir;
  touch(data / "uploads" / "a.pdf");
  touch(data / "previews" / "sub" / "p.png");
  touch(data / "output" / "j_final.pdf");
  touch(data / "tintora.db");
  fs::create_directories(data / "other");
  touch(data / "other" / "keep.txt");
  // "merged" is missing: passed over without a line.
  test_support::LogCapture log;
  cleanup_data_folder({});  // no unfinished job

  EXPECT_TRUE(fs::exists(data / "tintora.db"));
  EXPECT_TRUE(fs::exists(data / "other" / "keep.txt"));
  for (const char* folder : {"uploads", "previews", "output"}) {
    EXPECT_TRUE(fs::is_directory(data / folder)) << folder;
    EXPECT_TRUE(fs::is_empty(data / folder)) << folder;
  }
  // The order follows the folder list in the code. The subfolder of previews goes as a whole, with
  // one line for the folder and none for the p.png inside it.
  const std::vector<std::string> want = {
      "Deleted: " + (data / "uploads" / "a.pdf").string(),
      "Cleaned up uploads/ directory",
      "Deleted directory: " + (data / "previews" / "sub").string(),
      "Cleaned up previews/ directory",
      "Deleted: " + (data / "output" / "j_final.pdf").string(),
      "Cleaned up output/ directory",
      "Data folder cleanup completed successfully",
  };
  EXPECT_EQ(want, log.messages(LogLevel::INFO));
  EXPECT_TRUE(log.messages(LogLevel::ERROR).empty());
}

TEST_F(Cleanup, StartupRemovesSymlinksWithoutFollowingThem) {
  // Lies outside the data folder, so deleting through the link would take a file the clean-up has
  // no business with.
  const fs::path outside = base() / "outside.txt";
  touch(outside);
  fs::create_directories(paths().data_dir / "uploads");
  fs::create_symlink(outside, paths().data_dir / "uploads" / "link");
  cleanup_data_folder({});  // no unfinished job
  // symlink_status looks at the link itself; a plain exists would ask about its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths().data_dir / "uploads" / "link")));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(Cleanup, PeriodicPassRemovesOnlyOldFilesOfThreeFolders) {
  const fs::path data = paths().data_dir;
  // One fixed time serves for setting the ages and for the pass, so the one-second difference
  // between 3600 and 3601 does not depend on how fast the test runs.
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    fs::path file;
    int age_seconds;
    bool removed;
  };
  const Case cases[] = {
      {data / "output" / "exactly.pdf", 3600, false},  // strictly older than the limit goes
      {data / "output" / "older.pdf", 3601, true},
      {data / "previews" / "old.png", 7200, true},
      {data / "merged" / "old.pdf", 7200, true},
      {data / "previews" / "new.png", 10, false},
      {data / "uploads" / "week.pdf", 7 * 86400, false},      // uploads wait for the next start
      {data / "previews" / "sub" / "deep.png", 7200, false},  // subfolders are left alone
      {data / "tintora.db", 7200, false},
  };
  for (const Case& c : cases) {
    touch(c.file);
    fs::last_write_time(c.file, now - std::chrono::seconds(c.age_seconds));
  }
  cleanup_pass(now);
  // All files are checked after the single pass, so a deletion meant for one case that hits
  // another is noticed as well.
  for (const Case& c : cases) EXPECT_EQ(!c.removed, fs::exists(c.file)) << c.file;
  EXPECT_TRUE(fs::is_directory(data / "previews" / "sub"));
}

TEST_F(Cleanup, PeriodicPassSurvivesMissingFolders) {
  // Takes away the data folder itself, so listing fails for all three periodic folders.
  fs::remove_all(paths().data_dir);
  EXPECT_NO_THROW(cleanup_pass(fs::file_time_type::clock::now()));
}

TEST_F(Cleanup, UnlistableFolderEndsStartupEmptyingWithOneError) {
  const fs::path data = paths().data_dir;
  touch(data / "previews" / "p.png");
  // A file where a folder should be cannot be listed.
  touch(data / "uploads");
  test_support::LogCapture log;
  cleanup_data_folder({});  // no unfinished job
  const auto errors = log.messages(LogLevel::ERROR);
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(0u, errors[0].rfind("Error during data folder cleanup: ", 0)) << errors[0];
  EXPECT_TRUE(fs::exists(data / "previews" / "p.png"));  // folders after it wait for the next start
}

// A restart must not take the files of orders that still wait: pending, queued or printing jobs keep theirs.
TEST_F(Cleanup, StartupKeepsTheFilesOfUnfinishedJobs) {
  create_tables();
  const fs::path uploads = paths().data_dir / "uploads";
  struct Case {
    const char* status;
    bool kept;
  };
  // The four statuses of waiting or running jobs keep their files, the three final ones lose them.
  const Case cases[] = {{"PENDING_APPROVAL", true}, {"PENDING", true}, {"QUEUED", true},   {"PRINTING", true},
                        {"COMPLETED", false},       {"FAILED", false}, {"REJECTED", false}};
  for (const Case& c : cases) {
    const fs::path file = uploads / (std::string(c.status) + ".pdf");
    // Named in the other path column and placed in a subfolder, so the test also covers emptying a
    // folder around the files it has to keep.
    const fs::path original = uploads / "sub" / (std::string(c.status) + ".png");
    touch(file);
    touch(original);
    execute_query(
        "INSERT INTO jobs (job_id, status, file_paths, original_file_paths) VALUES (?, ?, ?, ?)",
        {std::string(c.status), std::string(c.status), nlohmann::json::array({file.string()}).dump(),
         nlohmann::json::array({original.string()}).dump()},
        true);
  }
  // Belongs to no job, so nothing protects it.
  touch(uploads / "stray.pdf");
  touch(paths().data_dir / "output" / "QUEUED_final.pdf");  // rendered again when it prints
  test_support::LogCapture log;
  // The form without arguments, which reads the keep list from the jobs table.
  cleanup_data_folder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(c.kept, fs::exists(uploads / (std::string(c.status) + ".pdf")));
    EXPECT_EQ(c.kept, fs::exists(uploads / "sub" / (std::string(c.status) + ".png")));
  }
  EXPECT_FALSE(fs::exists(uploads / "stray.pdf"));
  EXPECT_FALSE(fs::exists(paths().data_dir / "output" / "QUEUED_final.pdf"));
  const auto info = log.messages(LogLevel::INFO);
  // Four kept statuses with two files each: four directly in uploads count 1 apiece, and the
  // subfolder returns 4, which makes 8.
  EXPECT_NE(std::find(info.begin(), info.end(), "Kept 8 file(s) of unfinished jobs in uploads/"), info.end());
  EXPECT_TRUE(log.messages(LogLevel::ERROR).empty());
}

TEST_F(Cleanup, StartupRemovesNothingWhenTheJobsCannotBeRead) {
  touch(paths().data_dir / "uploads" / "a.pdf");  // no jobs table: which files wait is unknown
  test_support::LogCapture log;
  cleanup_data_folder();
  EXPECT_TRUE(fs::exists(paths().data_dir / "uploads" / "a.pdf"));
  // The one error is the failed reading of the jobs; the function returns before it touches a
  // folder.
  ASSERT_EQ(1u, log.messages(LogLevel::ERROR).size());
}

}  // namespace
}  // namespace tintora
