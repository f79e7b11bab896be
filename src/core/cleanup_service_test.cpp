#include "core/cleanup_service.h"

#include <fstream>

#include "core/job_manager.h"
#include "core/lifecycle.h"
#include "core/queue_manager.h"
#include "core/shop_settings.h"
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

class Retention : public test_support::MigratedInstall {
 protected:
  // The files a job leaves: its upload, the original it was converted from, a preview image, the final
  // document and the one printing it here renders per file.
  static std::vector<fs::path> seed_files_of(const std::string& id) {
    const fs::path data = paths().data_dir;
    return {data / "uploads" / (id + "_doc.pdf"),     data / "uploads" / "sub" / (id + ".png"),
            data / "previews" / (id + "_f0_p12.png"), data / "previews" / (id + "_f0_p12_thumb"),
            data / "output" / (id + "_final.pdf"),    data / "output" / (id + "_f1_final.pdf")};
  }
  std::vector<fs::path> seed_files(const std::string& id) {
    const std::vector<fs::path> files = seed_files_of(id);
    for (const fs::path& f : files) touch(f);
    return files;
  }

  // A job row as the store would hold it, `age` before now; finished_at only for a finished status.
  void seed_job(const std::string& id, const std::string& status, const std::string& source,
                std::chrono::hours age, bool updated_since = false, const std::vector<fs::path>& extra = {}) {
    const auto now = std::chrono::system_clock::now();
    const std::string made = utc_timestamp(now - age);
    const std::string updated = updated_since ? utc_timestamp(now - age + std::chrono::minutes(1)) : made;
    const bool finished = status == "COMPLETED" || status == "REJECTED" || status == "FAILED";
    const auto files = seed_files(id);
    nlohmann::json listed = nlohmann::json::array({files[0].string()});
    for (const fs::path& f : extra) listed.push_back(f.string());
    execute_query(
        "INSERT INTO jobs (job_id, status, source, file_paths, original_file_paths, created_at, updated_at, "
        "finished_at, cost) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 5)",
        {id, status, source, listed.dump(), nlohmann::json::array({files[1].string()}).dump(), made, updated,
         finished ? DbValue(updated) : DbValue(nullptr)},
        true);
  }

  QueueManager queue_;
  Lifecycle lifecycle_{queue_lifecycle_deps(queue_, [](const std::string&, const std::string&) {})};
  std::vector<std::string> deleted_;
  DeleteJob delete_job_ = [this](const std::string& id) {
    const bool deleted = lifecycle_.delete_unsent_order(id);
    if (deleted) deleted_.push_back(id);
    return deleted;
  };
};

// A restart empties the working folders of finished jobs' files at once: the jobs whose printed files
// went are marked as without documents (so printing them says so), and what else their rows name goes too;
// a finished job whose files all stay (kept for a job at work, or outside the emptied folders) keeps them.
TEST_F(Retention, StartupMarksTheFinishedJobsWhoseFilesItRemoved) {
  const fs::path uploads = paths().data_dir / "uploads";
  const fs::path media = paths().data_dir / "whatsapp_media";
  const fs::path shared = uploads / "shared.pdf";
  struct Case {
    std::string id, status;
    std::vector<fs::path> printed, originals;
    int file_deleted;
    bool originals_kept;
  };
  const Case cases[] = {
      {"done", "COMPLETED", {uploads / "done.pdf"}, {uploads / "sub" / "done.png"}, 1, false},
      {"rejected", "REJECTED", {uploads / "rejected.pdf"}, {}, 1, false},
      {"failed", "FAILED", {uploads / "failed.pdf"}, {}, 1, false},
      // converted from a photo the bridge keeps: that goes with the conversion
      {"photo", "COMPLETED", {uploads / "photo.pdf"}, {media / "1_photo.jpg"}, 1, false},
      {"bridge_pdf", "COMPLETED", {media / "2_doc.pdf"}, {}, 0, true},  // not in an emptied folder
      {"shares", "COMPLETED", {shared}, {}, 0, true},                   // the queued job needs it
      {"half", "COMPLETED", {shared, uploads / "half.pdf"}, {}, 1, true},
      {"queued", "QUEUED", {shared}, {uploads / "queued.png"}, 0, true},
      {"no_files", "COMPLETED", {}, {}, 0, true},
  };
  for (const Case& c : cases) {
    nlohmann::json printed = nlohmann::json::array(), originals = nlohmann::json::array();
    for (const fs::path& f : c.printed) touch(f), printed.push_back(f.string());
    for (const fs::path& f : c.originals) touch(f), originals.push_back(f.string());
    execute_query("INSERT INTO jobs (job_id, status, file_paths, original_file_paths) VALUES (?, ?, ?, ?)",
                  {c.id, c.status, printed.dump(), originals.dump()}, true);
  }
  test_support::LogCapture log;
  cleanup_data_folder();
  mark_jobs_without_documents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.file_deleted, test_support::job_row(c.id)->integer("file_deleted"));
    for (const fs::path& f : c.originals) EXPECT_EQ(c.originals_kept, fs::exists(f)) << f;
  }
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_TRUE(fs::exists(media / "2_doc.pdf"));
  const auto info = log.messages(LogLevel::INFO);
  EXPECT_NE(
      std::find(info.begin(), info.end(), "Marked 5 finished job(s) whose documents are gone as deleted"),
      info.end());
  EXPECT_TRUE(log.messages(LogLevel::ERROR).empty());
  // The next start finds nothing more to mark.
  test_support::LogCapture again;
  cleanup_data_folder();
  mark_jobs_without_documents();
  for (const std::string& line : again.messages(LogLevel::INFO))
    EXPECT_EQ(std::string::npos, line.find("Marked")) << line;
}

// The jobs are read a page at a time: a history longer than a page is marked to its end.
TEST_F(Retention, StartupMarksAHistoryLongerThanAPage) {
  execute_query(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1201) "
      "INSERT INTO jobs (job_id, status, file_paths) SELECT printf('j%05d', i), 'COMPLETED', ? FROM n",
      {nlohmann::json::array({(paths().data_dir / "uploads" / "gone.pdf").string()}).dump()}, true);
  test_support::LogCapture log;
  mark_jobs_without_documents();
  const auto info = log.messages(LogLevel::INFO);
  EXPECT_NE(
      std::find(info.begin(), info.end(), "Marked 1201 finished job(s) whose documents are gone as deleted"),
      info.end());
  EXPECT_EQ(0, execute_query("SELECT COUNT(*) AS n FROM jobs WHERE file_deleted = 0")[0].integer("n"));
}

// Documents of finished jobs go after keep_documents_hours (72), orders never sent after keep_unsent_days
// (7); rows, bookings and every job still at work stay.
TEST_F(Retention, PassDeletesTheDocumentsOfOldFinishedJobsAndOldUnsentOrders) {
  using std::chrono::hours;
  const fs::path shared = paths().data_dir / "uploads" / "shared.pdf";
  touch(shared);
  struct Case {
    std::string id, status, source;
    hours age;
    bool updated_since;  // the customer sent it (or it was changed) after it was made
    bool files_gone;
    bool row_kept;
    int file_deleted;
  };
  const Case cases[] = {
      {"done_old", "COMPLETED", "LOCAL", hours(73), false, true, true, 1},
      {"done_new", "COMPLETED", "LOCAL", hours(71), false, false, true, 0},
      {"rejected_old", "REJECTED", "APP", hours(100), true, true, true, 1},
      {"failed_old", "FAILED", "WHATSAPP", hours(80), true, true, true, 1},
      {"queued_old", "QUEUED", "LOCAL", hours(30 * 24), true, false, true, 0},
      {"printing_old", "PRINTING", "LOCAL", hours(30 * 24), true, false, true, 0},
      {"sent_waiting_old", "PENDING_APPROVAL", "LOCAL", hours(30 * 24), true, false, true, 0},
      {"whatsapp_waiting_old", "PENDING_APPROVAL", "WHATSAPP", hours(30 * 24), false, false, true, 0},
      {"unsent_old", "PENDING_APPROVAL", "LOCAL", hours(7 * 24 + 1), false, true, false, 0},
      {"unsent_app_old", "PENDING_APPROVAL", "APP", hours(9 * 24), false, true, false, 0},
      {"unsent_new", "PENDING_APPROVAL", "LOCAL", hours(7 * 24 - 1), false, false, true, 0},
  };
  for (const Case& c : cases) {
    // The shared file is named by a finished job and a queued one: the queued job still needs it.
    const bool shares = c.id == "done_old" || c.id == "queued_old";
    seed_job(c.id, c.status, c.source, c.age, c.updated_since,
             shares ? std::vector{shared} : std::vector<fs::path>{});
  }
  execute_query("INSERT INTO transactions (job_id, amount, payment_mode) VALUES ('done_old', 5, 'CASH')", {},
                true);
  test_support::LogCapture log;
  retention_pass(std::chrono::system_clock::now(), delete_job_);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path data = paths().data_dir;
    for (const fs::path& f :
         {data / "uploads" / (c.id + "_doc.pdf"), data / "uploads" / "sub" / (c.id + ".png"),
          data / "previews" / (c.id + "_f0_p12.png"), data / "previews" / (c.id + "_f0_p12_thumb"),
          data / "output" / (c.id + "_final.pdf"), data / "output" / (c.id + "_f1_final.pdf")})
      EXPECT_EQ(c.files_gone, !fs::exists(f)) << f;
    const auto row = test_support::job_row(c.id);
    ASSERT_EQ(c.row_kept, row.has_value());
    if (row) {
      EXPECT_EQ(c.status, row->text("status"));
      EXPECT_EQ(c.file_deleted, row->integer("file_deleted"));
    }
  }
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_EQ((std::vector<std::string>{"unsent_app_old", "unsent_old"}), [&] {
    auto d = deleted_;
    std::sort(d.begin(), d.end());
    return d;
  }());
  EXPECT_EQ(
      1, execute_query("SELECT COUNT(*) AS n FROM transactions WHERE job_id = 'done_old'")[0].integer("n"));
  EXPECT_EQ(5u, log.messages(LogLevel::INFO).size());
  EXPECT_TRUE(log.messages(LogLevel::ERROR).empty());

  // A later pass finds nothing more; a shorter setting takes the newer finished job too.
  retention_pass(std::chrono::system_clock::now(), delete_job_);
  EXPECT_EQ(5u, log.messages(LogLevel::INFO).size());
  store_document_retention("70", "7");
  retention_pass(std::chrono::system_clock::now(), delete_job_);
  EXPECT_EQ(1, test_support::job_row("done_new")->integer("file_deleted"));
  EXPECT_FALSE(fs::exists(paths().data_dir / "uploads" / "done_new_doc.pdf"));
}

// A job found by the pass but sent again before its turn (the customer sends an old order, the owner
// reprints) keeps its row and its files.
TEST_F(Retention, AJobSentMeanwhileKeepsItsFiles) {
  using std::chrono::hours;
  seed_job("unsent_old", "PENDING_APPROVAL", "LOCAL", hours(8 * 24));
  const DeleteJob sent_first = [this](const std::string& id) {
    execute_query("UPDATE jobs SET status = 'QUEUED', updated_at = datetime('now') WHERE job_id = ?", {id},
                  true);
    return lifecycle_.delete_unsent_order(id);
  };
  retention_pass(std::chrono::system_clock::now(), sent_first);
  ASSERT_TRUE(test_support::job_row("unsent_old").has_value());
  EXPECT_EQ("QUEUED", test_support::job_row("unsent_old")->text("status"));
  for (const fs::path& f : seed_files_of("unsent_old")) EXPECT_TRUE(fs::exists(f)) << f;

  seed_job("done_old", "COMPLETED", "LOCAL", hours(100));
  execute_query("UPDATE jobs SET status = 'QUEUED' WHERE job_id = 'done_old'", {}, true);  // a reprint
  EXPECT_FALSE(claim_finished_documents("done_old"));
  EXPECT_EQ(0, test_support::job_row("done_old")->integer("file_deleted"));
  execute_query("UPDATE jobs SET status = 'COMPLETED' WHERE job_id = 'done_old'", {}, true);
  EXPECT_TRUE(claim_finished_documents("done_old"));
  EXPECT_FALSE(claim_finished_documents("done_old"));  // claimed once
}

// Another job's files whose names begin alike are not the job's own.
TEST_F(Retention, PassLeavesFilesOfJobsWhoseNamesBeginAlike) {
  seed_job("ab", "COMPLETED", "LOCAL", std::chrono::hours(100));
  const fs::path data = paths().data_dir;
  const fs::path others[] = {data / "previews" / "abc_f0_p0.png", data / "previews" / "ab_f0_p0.png.tmp",
                             data / "previews" / "ab_fx_p0.png", data / "output" / "abc_final.pdf",
                             data / "output" / "ab_f_final.pdf"};
  for (const fs::path& f : others) touch(f);
  retention_pass(std::chrono::system_clock::now(), delete_job_);
  EXPECT_FALSE(fs::exists(data / "previews" / "ab_f0_p12.png"));
  for (const fs::path& f : others) EXPECT_TRUE(fs::exists(f)) << f;
}

// A job that finishes through the lifecycle is stamped then, so its documents go keep_documents_hours later
// and not before.
TEST_F(Retention, FinishingStampsTheTimeThePassCountsFrom) {
  const auto files = seed_files("j1");
  execute_query("INSERT INTO jobs (job_id, status, source, file_paths) VALUES ('j1', 'QUEUED', 'LOCAL', ?)",
                {nlohmann::json::array({files[0].string()}).dump()}, true);
  lifecycle_.reject("j1");
  ASSERT_FALSE(test_support::job_row("j1")->is_null("finished_at"));
  const auto now = std::chrono::system_clock::now();
  retention_pass(now + std::chrono::hours(71), delete_job_);
  EXPECT_TRUE(fs::exists(files[0]));
  retention_pass(now + std::chrono::hours(73), delete_job_);
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_EQ(1, test_support::job_row("j1")->integer("file_deleted"));
  EXPECT_EQ("REJECTED", test_support::job_row("j1")->text("status"));
}

TEST_F(Retention, PassWithoutAJobsTableLogsOneErrorAndRemovesNothing) {
  execute_query("DROP TABLE jobs", {}, true);
  touch(paths().data_dir / "uploads" / "a.pdf");
  test_support::LogCapture log;
  retention_pass(std::chrono::system_clock::now(), delete_job_);
  EXPECT_EQ(1u, log.messages(LogLevel::ERROR).size());
  EXPECT_TRUE(fs::exists(paths().data_dir / "uploads" / "a.pdf"));
}

}  // namespace
}  // namespace tintora
