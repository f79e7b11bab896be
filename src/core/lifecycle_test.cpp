#include "core/lifecycle.h"

#include <future>
#include <mutex>

#include "core/job_manager.h"
#include "core/print_engine.h"
#include "core/queue_manager.h"
#include "database/db.h"
#include "database/migrate.h"
#include "database/models.h"
#include "test_support.h"

namespace tintora {
namespace {

class Transitions : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    create_tables();
    run_pending_migrations(test_support::SHIPPED_MIGRATIONS);
  }
  static std::string make_job(const std::string& status = "PENDING_APPROVAL") {
    NewJob job;
    job.customer_name = "Ann";
    job.cost = 7.5;
    const std::string id = create_job(job);
    execute_query("UPDATE jobs SET status = ? WHERE job_id = ?", {status, id}, true);
    return id;
  }
  static std::string status_of(const std::string& id) {
    const auto row = test_support::job_row(id);
    return row ? row->text("status").value_or("") : "<deleted>";
  }
  static std::int64_t bookings() {
    return *execute_query("SELECT COUNT(*) AS n FROM transactions")[0].integer("n");
  }
  // Posts are recorded from any thread; on_post runs first (inside the poster's transition).
  PostStatus recorder() {
    return [this](const std::string& id, const std::string& status) {
      if (on_post) on_post(id, status);
      std::lock_guard<std::mutex> guard(posts_lock);
      posts.push_back(id + " " + status);
    };
  }
  std::vector<std::string> posted() {
    std::lock_guard<std::mutex> guard(posts_lock);
    return posts;
  }
  // Customer notices, with the status the job has when its customer is told.
  TellCustomer teller() {
    return [this](const std::string& id, JobStatus status) {
      told.push_back(std::string(status_text(status)) + " (stored " + status_of(id) + ")");
    };
  }

  QueueManager queue;
  std::function<void(const std::string&, const std::string&)> on_post;
  std::mutex posts_lock;
  std::vector<std::string> posts;
  std::vector<std::string> told;
  Lifecycle lifecycle{queue_lifecycle_deps(queue, recorder(), teller())};
};

// Each transition's status, queue step, notices, booking and customer notice, from the status a job has
// before it. Only the transitions that end a job tell its customer, after its status is written.
TEST_F(Transitions, EachTransitionWritesItsStatusQueueStepAndNotice) {
  struct Case {
    const char* name;
    std::string before;
    std::string auto_approve;
    std::function<void(Lifecycle&, const std::string&)> act;
    std::string after;
    bool queued;
    std::vector<std::string> notices;
    std::int64_t booked = 0;
    std::vector<std::string> told = {};
  };
  const Case cases[] = {
      {"submit, owner approves",
       "REJECTED",
       "false",
       [](Lifecycle& l, auto& id) { l.submit(id); },
       "PENDING_APPROVAL",
       false,
       {}},
      {"submit, approved at once",
       "PENDING_APPROVAL",
       "true",
       [](Lifecycle& l, auto& id) { l.submit(id); },
       "QUEUED",
       true,
       {}},
      {"receive, owner approves",
       "PENDING_APPROVAL",
       "false",
       [](Lifecycle& l, auto& id) { l.receive(id); },
       "PENDING_APPROVAL",
       false,
       {"RECEIVED_BY_SHOP"}},
      {"receive, approved at once",
       "PENDING_APPROVAL",
       "true",
       [](Lifecycle& l, auto& id) { l.receive(id); },
       "QUEUED",
       true,
       {"RECEIVED_BY_SHOP", "QUEUED"}},
      {"approve",
       "COMPLETED",
       "false",
       [](Lifecycle& l, auto& id) { l.approve(id); },
       "QUEUED",
       true,
       {"QUEUED"}},
      {"approve a printing job",
       "PRINTING",
       "false",
       [](Lifecycle& l, auto& id) { EXPECT_TRUE(l.approve(id).printing); },
       "PRINTING",
       false,
       {}},
      {"withdraw", "QUEUED", "false", [](Lifecycle& l, auto& id) { l.withdraw(id); }, "PENDING", false, {}},
      {"reject",
       "PENDING_APPROVAL",
       "false",
       [](Lifecycle& l, auto& id) { l.reject(id); },
       "REJECTED",
       false,
       {"REJECTED"},
       0,
       {"REJECTED (stored REJECTED)"}},
      {"start printing",
       "QUEUED",
       "false",
       [](Lifecycle& l, auto& id) { l.start_printing(id); },
       "PRINTING",
       false,
       {"PRINTING"}},
      {"settle",
       "PRINTING",
       "false",
       [](Lifecycle& l, auto& id) { l.settle(id); },
       "COMPLETED",
       false,
       {"COMPLETED"},
       1,
       {"COMPLETED (stored COMPLETED)"}},
      {"fail",
       "PRINTING",
       "false",
       [](Lifecycle& l, auto& id) { l.fail(id, "Paper jam"); },
       "FAILED",
       false,
       {"FAILED"},
       0,
       {"FAILED (stored FAILED)"}},
      {"fail interrupted",
       "PRINTING",
       "false",
       [](Lifecycle& l, auto& id) { l.fail_interrupted(id); },
       "FAILED",
       false,
       {"FAILED"},
       0,
       {"FAILED (stored FAILED)"}},
      // The notice sees the job as it is: the customer's side tells nobody of a job that did not fail.
      {"fail interrupted, no longer printing",
       "QUEUED",
       "false",
       [](Lifecycle& l, auto& id) { l.fail_interrupted(id); },
       "QUEUED",
       false,
       {"FAILED"},
       0,
       {"FAILED (stored QUEUED)"}},
      {"requeue after a restart",
       "QUEUED",
       "false",
       [](Lifecycle& l, auto& id) { l.requeue(id); },
       "QUEUED",
       true,
       {}},
      {"delete", "QUEUED", "false", [](Lifecycle& l, auto& id) { l.delete_job(id); }, "<deleted>", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_setting("auto_approve", c.auto_approve);
    const std::string id = make_job(c.before);
    const std::int64_t booked_before = bookings();
    posts.clear();
    told.clear();
    c.act(lifecycle, id);
    EXPECT_EQ(c.after, status_of(id));
    EXPECT_EQ(c.queued, queue.get_position(id).has_value());
    std::vector<std::string> want;
    for (const std::string& n : c.notices) want.push_back(id + " " + n);
    EXPECT_EQ(want, posted());
    EXPECT_EQ(c.booked, bookings() - booked_before);
    EXPECT_EQ(c.told, told);
    queue.remove(id);
  }
}

// Every way into "FAILED" stores why, as one bounded line; every way out of it clears the reason, so a
// reprinted job never shows the last run's failure.
TEST_F(Transitions, AFailedJobCarriesItsReasonUntilItLeavesFailed) {
  const std::string long_text = "lp: <b>" + std::string(1000, 'x') + "</b>";
  struct Case {
    const char* name;
    std::string before;
    std::function<void(Lifecycle&, const std::string&)> act;
    std::string after;
    std::optional<std::string> reason;  // what the row holds afterwards
  };
  const Case cases[] = {
      {"fail", "PRINTING", [](Lifecycle& l, auto& id) { l.fail(id, "The printer refused\nthe job"); },
       "FAILED", "The printer refused the job"},
      {"fail with a long message", "PRINTING", [&](Lifecycle& l, auto& id) { l.fail(id, long_text); },
       "FAILED", long_text.substr(0, MAX_FAILURE_REASON - 3) + "\xE2\x80\xA6"},
      {"the printer aborts the hand-off", "PRINTING",
       [](Lifecycle& l, auto& id) { l.settle_hand_off(id, 12, JobStatus::failed, "Paper jam in tray 1"); },
       "FAILED", "Paper jam in tray 1"},
      {"the printer prints the hand-off", "PRINTING",
       [](Lifecycle& l, auto& id) { l.settle_hand_off(id, 12, JobStatus::completed, "Paper jam"); },
       "COMPLETED", std::nullopt},
      {"aborted after an approval started a new run", "QUEUED",
       [](Lifecycle& l, auto& id) { l.settle_hand_off(id, 12, JobStatus::failed, "Paper jam"); }, "QUEUED",
       std::nullopt},
      {"interrupted by a restart", "PRINTING", [](Lifecycle& l, auto& id) { l.fail_interrupted(id); },
       "FAILED", INTERRUPTED_REASON},
      {"interrupted, no longer printing", "QUEUED", [](Lifecycle& l, auto& id) { l.fail_interrupted(id); },
       "QUEUED", std::nullopt},
      {"failed again", "FAILED", [](Lifecycle& l, auto& id) { l.fail(id, "Out of paper"); }, "FAILED",
       "Out of paper"},
      {"reprinted", "FAILED", [](Lifecycle& l, auto& id) { l.approve(id); }, "QUEUED", std::nullopt},
      {"sent again by the customer", "FAILED", [](Lifecycle& l, auto& id) { l.submit(id); },
       "PENDING_APPROVAL", std::nullopt},
      {"rejected", "FAILED", [](Lifecycle& l, auto& id) { l.reject(id); }, "REJECTED", std::nullopt},
  };
  set_setting("auto_approve", "false");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = make_job(c.before);
    open_hand_off(id, 12, "Main_Printer");
    execute_query("UPDATE jobs SET failure_reason = 'Earlier failure' WHERE job_id = ? AND status = 'FAILED'",
                  {id}, true);
    c.act(lifecycle, id);
    EXPECT_EQ(c.after, status_of(id));
    EXPECT_EQ(c.reason, test_support::job_row(id)->text("failure_reason"));
    EXPECT_EQ(c.reason, get_job(id)->failure_reason);
    queue.remove(id);
  }
}

// A second submit (a double click) of a job sent already writes, stores and queues nothing: a printing
// job put back to QUEUED would never be settled and would print a second time.
TEST_F(Transitions, ASecondSubmitLeavesASentJobAsItIs) {
  set_setting("auto_approve", "true");
  int stored = 0;
  const Stored store = [&stored] { ++stored; };
  const std::string clicked = make_job();
  EXPECT_TRUE(lifecycle.submit(clicked, store));
  lifecycle.start_printing(clicked);  // the engine takes it before the second click arrives
  EXPECT_FALSE(lifecycle.submit(clicked, store));
  EXPECT_EQ("PRINTING", status_of(clicked));
  EXPECT_EQ(1, stored);
  EXPECT_EQ(std::vector<std::string>{clicked}, queue.get_queue_snapshot());
  queue.remove(clicked);
  for (const char* auto_approve : {"true", "false"})
    for (const char* sent : {"QUEUED", "PRINTING", "COMPLETED"}) {
      SCOPED_TRACE(std::string(sent) + " auto_approve " + auto_approve);
      set_setting("auto_approve", auto_approve);
      const std::string id = make_job(sent);
      stored = 0;
      EXPECT_FALSE(lifecycle.submit(id, store));
      EXPECT_EQ(sent, status_of(id));
      EXPECT_EQ(0, stored);
      EXPECT_TRUE(queue.get_queue_snapshot().empty());
    }
  // Two clicks at once: one submission takes.
  set_setting("auto_approve", "true");
  const std::string twice = make_job();
  stored = 0;
  std::mutex stored_lock;
  const Stored counted = [&] {
    std::lock_guard<std::mutex> guard(stored_lock);
    ++stored;
  };
  auto first = std::async(std::launch::async, [&] { return lifecycle.submit(twice, counted); });
  const bool second = lifecycle.submit(twice, counted);
  EXPECT_NE(first.get(), second);
  EXPECT_EQ(1, stored);
  EXPECT_EQ(std::vector<std::string>{twice}, queue.get_queue_snapshot());
}

// The hand-off's settlement books and tells once; a second word of the spooler changes nothing.
TEST_F(Transitions, AHandOffIsSettledAndToldOnce) {
  const std::string id = make_job("QUEUED");
  lifecycle.start_printing(id);
  open_hand_off(id, 12, "Main_Printer");
  int stored = 0;
  EXPECT_TRUE(lifecycle.settle_hand_off(id, 12, JobStatus::completed, {}, [&] { ++stored; }));
  EXPECT_FALSE(lifecycle.settle_hand_off(id, 12, JobStatus::failed, "Paper jam", [&] { ++stored; }));
  EXPECT_EQ(1, stored);
  EXPECT_EQ("COMPLETED", status_of(id));
  EXPECT_EQ(1, bookings());
  EXPECT_EQ((std::vector<std::string>{id + " PRINTING", id + " COMPLETED"}), posted());
  EXPECT_EQ(std::vector<std::string>{"COMPLETED (stored COMPLETED)"}, told);
  // The printer aborted another job's hand-off: its customer hears it failed.
  const std::string aborted = make_job("QUEUED");
  lifecycle.start_printing(aborted);
  open_hand_off(aborted, 13, "Main_Printer");
  EXPECT_TRUE(lifecycle.settle_hand_off(aborted, 13, JobStatus::failed, "Job aborted by the printer"));
  EXPECT_EQ((std::vector<std::string>{"COMPLETED (stored COMPLETED)", "FAILED (stored FAILED)"}), told);
}

// A status write that fails leaves the queue and the cloud untouched; the database's error goes up.
TEST_F(Transitions, AFailedWriteQueuesAndTellsNothing) {
  const std::string id = make_job();
  set_query_fault("UPDATE jobs SET status", "database is locked");
  int stored = 0;
  EXPECT_THROW(lifecycle.approve(id, {[&] { ++stored; }, {}}), DatabaseError);
  EXPECT_THROW(lifecycle.reject(id), DatabaseError);
  set_query_fault("");
  EXPECT_EQ(0, stored);
  EXPECT_TRUE(queue.get_queue_snapshot().empty());
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ("PENDING_APPROVAL", status_of(id));
}

// The cloud being unreachable never fails a transition: the owner's actions say why the notice failed.
TEST_F(Transitions, ARaisingNoticeIsReportedNotThrown) {
  on_post = [](const std::string&, const std::string&) { throw std::runtime_error("cloud unreachable"); };
  const std::string id = make_job();
  EXPECT_EQ("cloud unreachable", lifecycle.approve(id).notice_failure);
  EXPECT_EQ("cloud unreachable", lifecycle.reject(id));
  EXPECT_EQ("cloud unreachable", lifecycle.fail(id, "Paper jam"));
  lifecycle.start_printing(id);
  lifecycle.settle(id);
  EXPECT_EQ("COMPLETED", status_of(id));
  EXPECT_EQ(1, bookings());
}

// Nor does a customer notice that raises: the job's status and booking stand, and the log says why.
TEST_F(Transitions, ARaisingCustomerNoticeIsLoggedNotThrown) {
  Lifecycle raising{queue_lifecycle_deps(
      queue, recorder(), [](const std::string&, JobStatus) { throw std::runtime_error("bridge exploded"); })};
  test_support::LogCapture logs;
  const std::string id = make_job("PRINTING");
  raising.settle(id);
  const std::string rejected = make_job();
  EXPECT_EQ(std::nullopt, raising.reject(rejected));
  EXPECT_EQ("COMPLETED", status_of(id));
  EXPECT_EQ("REJECTED", status_of(rejected));
  EXPECT_EQ(1, bookings());
  EXPECT_EQ((std::vector<std::string>{"The customer of job " + id + " was not told: bridge exploded",
                                      "The customer of job " + rejected + " was not told: bridge exploded"}),
            logs.messages(LogLevel::ERROR));
}

// The console's approval tells "QUEUED" after the push; the engine, woken by the push, takes the job at
// once. Its "PRINTING" waits for the approval's notice, so the cloud never hears the job printing before
// it hears it queued (a slow cloud shows it: the engine runs while "QUEUED" is still on its way).
TEST_F(Transitions, TheCloudHearsAJobsStatusesInTheOrderTheyHappened) {
  PrintEngineDeps deps;
  deps.render = [](const std::string&, const std::vector<std::string>&, const nlohmann::json&,
                   const std::string&, int) {
    return PrintedDocument{"/out/final.pdf", 1};
  };
  deps.print = [](const std::string&, const std::string&, int, const std::string&, const std::string&,
                  const std::string&) { return std::optional<int>(); };
  deps.find_job = [](const std::string&, const std::string&) { return std::optional<int>(); };
  deps.set_waiting = [](const std::string&, bool) {};
  deps.sleep = [](std::chrono::milliseconds) {};
  deps.follow = [](FollowedJob) {};
  PrintEngine engine(queue, lifecycle, deps);
  set_setting("selected_printer", "Main_Printer");
  const std::string id = make_job();
  std::future<void> printed;
  on_post = [&](const std::string& job, const std::string& status) {
    if (status != "QUEUED") return;
    printed = std::async(std::launch::async, [&engine, job] { engine.process_job(job); });
    printed.wait_for(std::chrono::milliseconds(300));  // the cloud is slow to answer
  };
  ::testing::internal::CaptureStdout();
  lifecycle.approve(id);
  printed.get();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ((std::vector<std::string>{id + " QUEUED", id + " PRINTING", id + " COMPLETED"}), posted());
  EXPECT_EQ("COMPLETED", status_of(id));
}

// One job's slow notice holds back only that job's transitions.
TEST_F(Transitions, AnotherJobsTransitionsDoNotWait) {
  const std::string slow = make_job(), other = make_job();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  on_post = [&](const std::string& job, const std::string&) {
    if (job == slow) released.wait();
  };
  std::future<void> approving = std::async(std::launch::async, [&] { lifecycle.approve(slow); });
  ASSERT_TRUE(test_support::eventually([&] { return queue.get_position(slow).has_value(); }));
  lifecycle.approve(other);
  lifecycle.reject(other);
  EXPECT_EQ("REJECTED", status_of(other));
  EXPECT_EQ((std::vector<std::string>{other + " QUEUED", other + " REJECTED"}), posted());
  release.set_value();
  approving.get();
  EXPECT_EQ(other + " QUEUED", posted().at(0));
  EXPECT_EQ(slow + " QUEUED", posted().at(2));
}

}  // namespace
}  // namespace tintora
