#include "core/print_follower.h"

#include "core/job_manager.h"
#include "core/lifecycle.h"
#include "core/print_recovery.h"
#include "core/queue_manager.h"
#include "database/db.h"
#include "database/migrate.h"
#include "database/models.h"
#include "test_support.h"

namespace tintora {
namespace {

using Clock = std::chrono::steady_clock;

// A spooler whose answers the test sets, a clock it moves, and a record of the cloud posts.
struct FakeSpooler {
  std::map<int, SpoolerJob> jobs;  // by spooler id; absent: the ask fails
  std::map<std::string, PrinterCondition> printers;
  std::map<std::string, int> titled;  // the spooler's jobs by the job id their title carries
  bool down = false;                  // the scheduler does not answer a lookup
  std::vector<int> cancelled;         // the spooler jobs cancelled, in order
  bool cancel_refused = false;        // a cancel fails
  std::vector<std::string> posts;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);

  // The cloud notices, recorded in posts.
  PostStatus post() {
    return [this](const std::string& id, const std::string& status) { posts.push_back(id + " " + status); };
  }
  QueueManager queue;  // where a restart puts the jobs left queued
  Lifecycle lifecycle{queue_lifecycle_deps(queue, post())};

  PrintFollowerDeps deps() {
    PrintFollowerDeps d;
    d.job_status = [this](const std::string&, int id) {
      auto it = jobs.find(id);
      if (it == jobs.end()) throw std::runtime_error("Cannot connect to CUPS server");
      return it->second;
    };
    d.printer_condition = [this](const std::string& printer) {
      auto it = printers.find(printer);
      if (it == printers.end()) throw std::runtime_error("The printer '" + printer + "' does not exist");
      return it->second;
    };
    d.now = [this] { return now; };
    d.find_job = [this](const std::string&, const std::string& id) -> std::optional<int> {
      if (down) throw std::runtime_error("Cannot connect to CUPS server");
      const auto it = titled.find(id);
      return it == titled.end() ? std::nullopt : std::optional<int>(it->second);
    };
    d.cancel_job = [this](const std::string&, int id) {
      if (cancel_refused) throw std::runtime_error("Cannot cancel: not allowed");
      cancelled.push_back(id);
    };
    return d;
  }
};

class Follower : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    create_tables();
    run_pending_migrations(test_support::SHIPPED_MIGRATIONS);
    set_setting("selected_printer", "Main_Printer");
    spooler.printers["Main_Printer"] = {};
  }
  // A job as the engine leaves it after a hand-off that the spooler took as spooler_id.
  std::string handed_off(int spooler_id, int copies = 1, double cost = 4.0) {
    NewJob job;
    job.customer_name = "Ann";
    job.source = JobSource::local;
    job.copies = copies;
    job.cost = cost;
    const std::string id = create_job(job);
    execute_query(
        "UPDATE jobs SET status = 'PRINTING', printed_sheets = 0, spooler_job_id = ?, "
        "spooler_printer = 'Main_Printer', spooler_open = 1 WHERE job_id = ?",
        {std::int64_t{spooler_id}, id}, true);
    return id;
  }
  FollowedJob followed(const std::string& id, int spooler_id, int copies = 1) {
    return {id, "Main_Printer", spooler_id, copies, spooler.now};
  }
  static std::string status_of(const std::string& id) { return *test_support::job_row(id)->text("status"); }
  static std::int64_t sheets_of(const std::string& id) {
    return *test_support::job_row(id)->integer("printed_sheets");
  }
  static std::vector<std::string> booked() {
    std::vector<std::string> ids;
    for (const Row& r : execute_query("SELECT job_id FROM transactions ORDER BY id"))
      ids.push_back(*r.text("job_id"));
    return ids;
  }

  FakeSpooler spooler;
};

TEST_F(Follower, SettlesEachJobAsTheSpoolerReportsIt) {
  struct Case {
    const char* name;
    // What the spooler reports, no sheets counted. Not a nested SpoolerJob: GCC 12 at -O3 then wrongly
    // finds its string uninitialised.
    SpoolerJobState state;
    const char* message;
    std::string status;
    bool booked;
    std::string console;
    std::optional<std::string> reason;  // what the owner reads
  };
  const Case cases[] = {
      {"completed", SpoolerJobState::completed, "", "COMPLETED", true, "", std::nullopt},
      {"aborted by the printer", SpoolerJobState::failed, "Paper jam in tray 1", "FAILED", false,
       "Print error: Paper jam in tray 1\n",
       "The printer Main_Printer stopped the job (Paper jam in tray 1): check the printer, then approve the "
       "job "
       "to print it again"},
      {"canceled without words", SpoolerJobState::failed, "", "FAILED", false,
       "Print error: The print system stopped job Main_Printer-NN\n",
       "The print system stopped the job on Main_Printer without saying why (it may have been cancelled "
       "there): check the printer, then approve the job to print it again"},
      {"forgotten by the spooler", SpoolerJobState::unknown, "", "FAILED", false,
       "Print error: The print system no longer knows job Main_Printer-NN\n",
       "The print system no longer knows the job on Main_Printer (the printer may have been removed): check "
       "the printer on the dashboard, then approve the job again"},
  };
  int spooler_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = handed_off(++spooler_id, 2);
    PrintFollower follower(spooler.lifecycle, spooler.deps());
    follower.follow(followed(id, spooler_id, 2));
    SpoolerJob report;
    report.state = c.state;
    report.message = c.message;
    spooler.jobs[spooler_id] = report;
    spooler.posts.clear();
    ::testing::internal::CaptureStdout();
    follower.poll_once();
    std::string want = c.console;
    if (auto pos = want.find("NN"); pos != std::string::npos)
      want.replace(pos, 2, std::to_string(spooler_id));
    EXPECT_EQ(want, ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.status, status_of(id));
    EXPECT_EQ(c.reason, get_job(id)->failure_reason);
    EXPECT_EQ(std::vector<std::string>{id + " " + c.status}, spooler.posts);
    const auto ids = booked();
    EXPECT_EQ(c.booked, std::find(ids.begin(), ids.end(), id) != ids.end());
    EXPECT_TRUE(follower.followed_jobs().empty());
    if (c.booked) {
      EXPECT_EQ(2, sheets_of(id));  // no sheets reported: all copies counted at the end
    }
  }
  EXPECT_EQ(1u, booked().size());
}

TEST_F(Follower, PrintingJobsShowRealSheetsElseTheCountOff) {
  const std::string reported = handed_off(1, 5), counted = handed_off(2, 3);
  PrintFollower follower(spooler.lifecycle, spooler.deps());
  follower.follow(followed(reported, 1, 5));
  follower.follow(followed(counted, 2, 3));
  spooler.jobs[1] = {SpoolerJobState::printing, 2, ""};
  spooler.jobs[2] = {SpoolerJobState::printing, 0, ""};
  struct Step {
    std::chrono::milliseconds elapsed;
    std::int64_t counted_sheets;
  };
  const Step steps[] = {{std::chrono::milliseconds(0), 0},
                        {std::chrono::milliseconds(1200), 2},   // half a second per copy
                        {std::chrono::milliseconds(9000), 3}};  // never past the copies
  const Clock::time_point start = spooler.now;
  for (const Step& s : steps) {
    spooler.now = start + s.elapsed;
    follower.poll_once();
    EXPECT_EQ(2, sheets_of(reported));
    EXPECT_EQ(s.counted_sheets, sheets_of(counted)) << s.elapsed.count();
  }
  EXPECT_EQ("PRINTING", status_of(counted));
  EXPECT_EQ(2u, follower.followed_jobs().size());
  EXPECT_TRUE(booked().empty());
}

// Issue 26: printed_sheets counts sheets; without the print system's count, a copy is its sheets.
TEST_F(Follower, TheCountOffCountsEachCopysSheets) {
  const std::string id = handed_off(4, 3);
  FollowedJob job = followed(id, 4, 3);
  job.sheets_per_copy = 5;
  PrintFollower follower(spooler.lifecycle, spooler.deps());
  follower.follow(job);
  spooler.jobs[4] = {SpoolerJobState::printing, 0, ""};
  const Clock::time_point start = spooler.now;
  spooler.now = start + std::chrono::milliseconds(1200);
  follower.poll_once();
  EXPECT_EQ(10, sheets_of(id));  // two copies of 5 sheets
  spooler.jobs[4] = {SpoolerJobState::completed, 0, ""};
  follower.poll_once();
  EXPECT_EQ("COMPLETED", status_of(id));
  EXPECT_EQ(15, sheets_of(id));
}

TEST_F(Follower, AnUnansweredAskKeepsTheJobFollowed) {
  const std::string id = handed_off(3);
  PrintFollower follower(spooler.lifecycle, spooler.deps());
  follower.follow(followed(id, 3));
  follower.poll_once();  // the spooler knows nothing of 3 yet: the ask fails
  EXPECT_EQ("PRINTING", status_of(id));
  EXPECT_EQ(std::vector<std::string>{id}, follower.followed_jobs());
  spooler.jobs[3] = {SpoolerJobState::completed, 1, ""};
  follower.poll_once();
  EXPECT_EQ("COMPLETED", status_of(id));
}

TEST_F(Follower, ADeletedJobLeavesTheFollowerWithoutBooking) {
  const std::string id = handed_off(4);
  PrintFollower follower(spooler.lifecycle, spooler.deps());
  follower.follow(followed(id, 4));
  execute_query("DELETE FROM jobs WHERE job_id = ?", {id}, true);
  spooler.jobs[4] = {SpoolerJobState::completed, 1, ""};
  follower.poll_once();
  EXPECT_TRUE(follower.followed_jobs().empty());
  EXPECT_TRUE(booked().empty());
  EXPECT_TRUE(spooler.posts.empty());
}

TEST_F(Follower, PrinterProblemsAreShownAndCleared) {
  set_setting("color_printer", "Color_Printer");
  spooler.printers["Color_Printer"] = {};
  PrintFollower follower(spooler.lifecycle, spooler.deps());
  test_support::LogCapture log;
  spooler.printers["Main_Printer"] = {{"media-empty", "toner-low"}, false, true, ""};
  follower.poll_once();
  using Problems = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ((Problems{{"Main_Printer", {"Out of paper"}}}), follower.printer_problems());
  spooler.printers["Main_Printer"] = {};
  spooler.printers.erase("Color_Printer");  // deleted in CUPS meanwhile
  follower.poll_once();
  const Problems problems = follower.printer_problems();
  EXPECT_EQ(0u, problems.count("Main_Printer"));
  ASSERT_EQ(1u, problems.count("Color_Printer"));
  EXPECT_EQ(0u, problems.at("Color_Printer")[0].rfind("Not reachable: ", 0));
  EXPECT_EQ(
      (std::vector<std::string>{"Printer Main_Printer: Out of paper",
                                "Printer Color_Printer: Not reachable: The printer 'Color_Printer' does "
                                "not exist"}),
      log.messages(LogLevel::WARNING));
  EXPECT_EQ(std::vector<std::string>{"Printer Main_Printer: ready again"}, log.messages(LogLevel::INFO));
}

// What a restart finds: each unfinished job ends up printed once, settled once, or failed plainly.
TEST_F(Follower, RecoverySettlesRequeuesAndFailsWhatTheLastRunLeft) {
  auto job_in = [](const std::string& status, const std::string& created) {
    NewJob job;
    job.customer_name = "Bo";
    job.source = JobSource::local;
    const std::string id = create_job(job);
    execute_query("UPDATE jobs SET status = ?, created_at = ? WHERE job_id = ?", {status, created, id}, true);
    return id;
  };
  const std::string newer = job_in("QUEUED", "2026-01-02 10:00:00");
  const std::string older = job_in("QUEUED", "2026-01-01 10:00:00");
  const std::string interrupted = job_in("PRINTING", "2026-01-01 09:00:00");
  const std::string pending = job_in("PENDING_APPROVAL", "2026-01-01 08:00:00");
  const std::string with_printer = handed_off(7);
  spooler.jobs[7] = {SpoolerJobState::completed, 1, ""};

  PrintFollower follower(spooler.lifecycle, spooler.deps());
  test_support::LogCapture log;
  recover_print_jobs(spooler.lifecycle, follower);
  EXPECT_EQ((std::vector<std::string>{older, newer}), spooler.queue.get_queue_snapshot());
  EXPECT_EQ("QUEUED", status_of(older));
  EXPECT_EQ("FAILED", status_of(interrupted));
  EXPECT_EQ(INTERRUPTED_REASON, get_job(interrupted)->failure_reason);
  EXPECT_EQ(std::vector<std::string>{interrupted + " FAILED"}, spooler.posts);
  const auto warnings = log.messages(LogLevel::WARNING);
  ASSERT_EQ(1u, warnings.size());
  EXPECT_NE(warnings[0].find("interrupted"), std::string::npos);
  EXPECT_EQ("PENDING_APPROVAL", status_of(pending));
  EXPECT_EQ(std::vector<std::string>{with_printer}, follower.followed_jobs());
  follower.poll_once();
  EXPECT_EQ("COMPLETED", status_of(with_printer));

  // A second restart finds nothing left to settle: nothing is booked or failed twice.
  QueueManager again;
  Lifecycle lifecycle2(queue_lifecycle_deps(again, spooler.post()));
  PrintFollower follower2(lifecycle2, spooler.deps());
  spooler.posts.clear();
  recover_print_jobs(lifecycle2, follower2);
  EXPECT_TRUE(follower2.followed_jobs().empty());
  EXPECT_EQ((std::vector<std::string>{older, newer}), again.get_queue_snapshot());
  EXPECT_TRUE(spooler.posts.empty());
  EXPECT_EQ(std::vector<std::string>{with_printer}, booked());
}

// Issue 22: killed between the call to the spooler and its answer, the job was failed as interrupted
// though the spooler printed it. A restart asks the spooler by the job's title and waits while it cannot.
TEST_F(Follower, RecoveryFindsAnUnansweredHandOffByItsTitle) {
  auto begun = [](double cost) {
    NewJob job;
    job.customer_name = "Cy";
    job.source = JobSource::local;
    job.cost = cost;
    const std::string id = create_job(job);
    start_printing(id);
    begin_hand_off(id, "Main_Printer");
    return id;
  };
  const std::string printed = begun(3.0), never_sent = begun(5.0), half_sent = begun(7.0);
  spooler.titled[printed] = 21;
  spooler.jobs[21] = {SpoolerJobState::completed, 1, ""};
  // Created in the spooler, killed before its document went: it waits there for a sender that is gone.
  spooler.titled[half_sent] = 22;
  spooler.jobs[22] = {SpoolerJobState::waiting, 0, "", true};
  spooler.down = true;

  PrintFollower follower(spooler.lifecycle, spooler.deps());
  test_support::LogCapture log;
  recover_print_jobs(spooler.lifecycle, follower);
  EXPECT_EQ("PRINTING", status_of(printed));  // not failed at start-up: only the spooler knows
  EXPECT_EQ("PRINTING", status_of(never_sent));
  follower.poll_once();  // the scheduler is down: both wait for it
  EXPECT_EQ((std::set<std::string>{printed, never_sent, half_sent}), follower.waiting_jobs());
  EXPECT_EQ("PRINTING", status_of(printed));
  EXPECT_TRUE(spooler.posts.empty());

  spooler.down = false;
  follower.poll_once();  // found by title (now followed by its id), or never there
  EXPECT_TRUE(follower.waiting_jobs().empty());
  EXPECT_EQ(std::vector<int>{22}, spooler.cancelled);  // the half-sent job goes from the spooler too
  EXPECT_EQ(21, test_support::job_row(printed)->integer("spooler_job_id"));
  EXPECT_EQ("FAILED", status_of(never_sent));
  EXPECT_EQ(0, test_support::job_row(never_sent)->integer("spooler_open"));
  EXPECT_EQ("FAILED", status_of(half_sent));
  EXPECT_EQ(0, test_support::job_row(half_sent)->integer("spooler_open"));
  follower.poll_once();
  EXPECT_EQ("COMPLETED", status_of(printed));
  EXPECT_EQ(std::vector<std::string>{printed}, booked());
  EXPECT_EQ((std::vector<std::string>{never_sent + " FAILED", half_sent + " FAILED", printed + " COMPLETED"}),
            spooler.posts);
  EXPECT_TRUE(follower.followed_jobs().empty());

  // A later restart has nothing of them to settle again.
  PrintFollower again(spooler.lifecycle, spooler.deps());
  spooler.posts.clear();
  recover_print_jobs(spooler.lifecycle, again);
  EXPECT_TRUE(again.followed_jobs().empty());
  EXPECT_TRUE(spooler.posts.empty());
}

// The spooler job a half-sent hand-off left is cancelled, so it does not wait there for its document
// until the scheduler gives up on it; a cancel that fails is logged and the job fails all the same.
TEST_F(Follower, AHalfSentHandOffIsCancelledInTheSpooler) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "cancel refused" : "cancelled");
    NewJob job;
    job.customer_name = "Di";
    job.source = JobSource::local;
    const std::string id = create_job(job);
    start_printing(id);
    begin_hand_off(id, "Main_Printer");
    spooler.titled[id] = 30;
    spooler.jobs[30] = {SpoolerJobState::waiting, 0, "", true};
    spooler.cancelled.clear();
    spooler.cancel_refused = refused;
    PrintFollower follower(spooler.lifecycle, spooler.deps());
    test_support::LogCapture log;
    recover_print_jobs(spooler.lifecycle, follower);
    follower.poll_once();
    EXPECT_EQ("FAILED", status_of(id));
    EXPECT_EQ(refused ? std::vector<int>{} : std::vector<int>{30}, spooler.cancelled);
    const auto warnings = log.messages(LogLevel::WARNING);
    EXPECT_EQ(refused, std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
                return w.find("not allowed") != std::string::npos;
              }));
  }
}

}  // namespace
}  // namespace tintora
