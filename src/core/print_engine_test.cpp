/*
 * Drives the print engine against a temporary install and a scripted outside world, then checks
 * the job's row, the queue, the booked revenue and the recorded calls. A test puts a job in the
 * database and the queue, builds an engine from the world's lifecycle and callbacks, and calls
 * process_job directly, or run() for the worker loop. The callbacks append to one shared log, so
 * the order of notices, rendering, hand-off and pauses can be compared as a list. The pause
 * callback doubles as the clock: it brings the spooler back, runs changes in mid-print and samples
 * the sheet count.
 */
#include "core/print_engine.h"

#include "core/job_manager.h"
#include "core/lifecycle.h"
#include "core/pdf_test_fixtures.h"
#include "database/db.h"
#include "database/migrate.h"
#include "database/models.h"
#include "test_support.h"

namespace tintora {
namespace {

using nlohmann::json;

// Records every call the engine makes outside itself, and can make one of them fail.
struct FakeWorld {
  // One log for all callbacks, in the order they happen; the status notices from the lifecycle go
  // in here too, which is what lets a test prove that "PRINTING" was posted before the rendering.
  std::vector<std::string> calls;
  std::vector<std::int64_t> sheets_seen;  // printed_sheets after each pause
  // Empty lets the rendering succeed; otherwise this is the message it throws.
  std::string fail_render;
  bool fail_print = false;
  std::optional<int> spooler_id;  // what the hand-off answers
  std::vector<FollowedJob> followed;
  std::function<void()> during_count;  // runs at the first pause of the count
  // The job whose row the pauses sample and whose id at_hand_off receives. Left empty, no sheets
  // are sampled.
  std::string job_id;
  // The spooler: its jobs by title, whether its scheduler answers (again after so many retry pauses),
  // and an accepted hand-off whose answer is lost on the way back.
  std::map<std::string, int> spooled;
  // While set, both the hand-off and the look-up throw, which the engine takes as a print system
  // that does not answer, not as a refusal.
  bool down = false;
  // Counts down with every pause, those of the count-off included; reaching 0 clears down.
  // Starting at 0 it never does anything.
  int up_after_pauses = 0;
  bool lose_answer = false;
  int sides = 1;  // of the rendered document
  std::vector<std::string> titles;
  std::vector<std::string> waiting;                            // "+id" / "-id", each set_waiting
  std::function<void(const std::string& job_id)> at_hand_off;  // runs as the hand-off starts

  // The engine's transitions on queue, their cloud notices recorded among the calls.
  Lifecycle& lifecycle(QueueManager& queue) {
    // A second call destroys the Lifecycle of the first, and an engine holds only a reference to
    // it: an engine built earlier on this world must not process jobs after that.
    lifecycle_ = std::make_unique<Lifecycle>(
        queue_lifecycle_deps(queue, [this](const std::string& id, const std::string& status) {
          calls.push_back("post " + id + " " + status);
        }));
    return *lifecycle_;
  }
  std::unique_ptr<Lifecycle> lifecycle_;

  // The callbacks capture this world by pointer, so it must outlive the engine. In return, a field
  // changed after the engine was built counts from the next call on; some tests change spooler_id
  // between two jobs that way.
  PrintEngineDeps deps() {
    PrintEngineDeps d;
    d.render = [this](const std::string& id, const std::vector<std::string>& files, const json& map,
                      const std::string& duplex, int per_sheet) {
      // Recorded before the failure below, so a failed rendering still shows in the log. One page
      // per sheet leaves no suffix: 4 gives "... DOUBLE 4-up", 1 gives just "... DOUBLE".
      calls.push_back("render " + id + " " + std::to_string(files.size()) + " " + map.dump() + " " + duplex +
                      (per_sheet == 1 ? "" : " " + std::to_string(per_sheet) + "-up"));
      if (!fail_render.empty()) throw std::runtime_error(fail_render);
      return PrintedDocument{"/out/" + id + "_final.pdf", sides};
    };
    d.print = [this](const std::string& pdf, const std::string& printer, int copies,
                     const std::string& duplex, const std::string& mode, const std::string& title) {
      calls.push_back("print " + pdf + " " + printer + " " + std::to_string(copies) + " " + duplex + " " +
                      mode);
      titles.push_back(title);
      // The order of these steps is what tells the cases apart. The hook sees the row before any
      // outcome; down and fail_print throw before the spooler has stored anything; lose_answer
      // throws after it has, so a later look-up finds the job.
      if (at_hand_off) at_hand_off(job_id);
      if (down) throw std::runtime_error("lp: Unable to connect to the scheduler");
      if (fail_print) throw std::runtime_error("Cannot start 'lp': No such file or directory");
      if (spooler_id) spooled[title] = *spooler_id;
      if (lose_answer) throw std::runtime_error("'lp' did not answer within 30 s");
      return spooler_id;
    };
    // Throwing means "could not be asked", an empty result means "asked, and it does not have the
    // job". The engine goes on waiting after the first and gives up the job after the second. The
    // key must match the title the engine gave the hand-off.
    d.find_job = [this](const std::string&, const std::string& id) -> std::optional<int> {
      if (down) throw std::runtime_error("Cannot connect to CUPS server");
      const auto it = spooled.find("tintora-" + id);
      return it == spooled.end() ? std::nullopt : std::optional<int>(it->second);
    };
    d.set_waiting = [this](const std::string& id, bool on) { waiting.push_back((on ? "+" : "-") + id); };
    d.follow = [this](FollowedJob job) {
      calls.push_back("follow " + job.job_id + " " + job.printer + "-" + std::to_string(job.spooler_job_id));
      followed.push_back(job);
    };
    d.next_job = [](QueueManager& q) {
      const auto queue = q.get_queue_snapshot();
      // run() asks for the next job outside its try block, so this exception leaves the endless
      // loop instead of being logged as a failed job.
      if (queue.empty()) throw std::runtime_error("the queue ran empty");  // ends the test's worker
      return queue.front();
    };
    d.sleep = [this](std::chrono::milliseconds ms) {
      // The engine's two kinds of pause can be told apart here: "sleep 500" for a copy counted
      // off, "sleep 2000" for a retry of the hand-off.
      calls.push_back("sleep " + std::to_string(ms.count()));
      if (up_after_pauses > 0 && --up_after_pauses == 0) down = false;
      if (during_count) {
        // Taken out and cleared before it runs, so it happens at the first pause only; a
        // moved-from std::function is not sure to be empty, hence the explicit nullptr.
        auto once = std::move(during_count);
        during_count = nullptr;
        once();
      }
      // Sampled after the hook, so a row deleted there adds nothing. The engine stores a copy's
      // sheets after its pause, so each sample shows the count up to the copy before.
      if (!job_id.empty()) {
        if (auto job = test_support::job_row(job_id)) sheets_seen.push_back(*job->integer("printed_sheets"));
      }
    };
    return d;
  }
};

// A test starts with the tables made, the migrations run and a main printer chosen, so a job
// prints unless the test takes something away.
class Engine : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    create_tables();
    run_pending_migrations(test_support::SHIPPED_MIGRATIONS);
    set_setting("selected_printer", "Main_Printer");
  }
  void TearDown() override {
    // Clears an injected database failure even when a test stopped early at a failed ASSERT, so
    // that it cannot reach the next test.
    set_query_fault("");
    TempInstall::TearDown();
  }
  // The job has two files, a page selection for the first key only and "DOUBLE" duplex; with the
  // world's default of one side, a copy is therefore one sheet.
  std::string queued_job(int copies = 1, const std::string& mode = "BW", double cost = 12.5) {
    NewJob job;
    job.customer_name = "Ann";
    job.source = JobSource::local;
    job.file_paths = {"/u/a.pdf", "/u/b.pdf"};
    job.copies = copies;
    job.color_mode = mode;
    job.duplex = "DOUBLE";
    job.cost = cost;
    job.selected_pages_map = json{{"0", {1}}};
    const std::string id = create_job(job);
    queue_up(id);
    return id;
  }
  // What an approval leaves: "QUEUED" and in the queue.
  void queue_up(const std::string& id) {
    // Written straight to the row, past the lifecycle, so that no notice lands in the world's log
    // and the first entry a test sees comes from the engine.
    execute_query("UPDATE jobs SET status = 'QUEUED' WHERE job_id = ?", {id}, true);
    queue.add_to_queue(id);
  }
  // Needs the row to exist: both the row and its status are dereferenced unchecked, so it is no
  // use for a job the test has deleted.
  static std::string status_of(const std::string& id) { return *test_support::job_row(id)->text("status"); }
  static std::vector<Row> transactions() {
    return execute_query("SELECT job_id, amount, payment_mode FROM transactions");
  }

  // Declared before world because members are destroyed in reverse: the world's Lifecycle was
  // built on this queue and has to go first.
  QueueManager queue;
  FakeWorld world;
};

// Needs no database, as the choice is made from the mode and the two settings passed in.
TEST(PrinterChoice, ColourGoesToTheColourPrinterOnlyWhenSet) {
  struct Case {
    std::string mode;
    std::optional<std::string> main, color, want;
  };
  // An empty setting counts like one that is absent: "COLOR" with an empty colour printer falls
  // back to the main one, and an empty main printer gives no printer. A "BW" job does not borrow
  // the colour printer even when it is the only one.
  const Case cases[] = {
      {"COLOR", "Main", "Color", "Color"},
      {"COLOR", "Main", std::nullopt, "Main"},
      {"COLOR", "Main", "", "Main"},
      {"BW", "Main", "Color", "Main"},
      {"COLOR", std::nullopt, "Color", "Color"},
      {"BW", std::nullopt, "Color", std::nullopt},
      {"BW", "", "", std::nullopt},
      {"color", "Main", "Color", "Main"},  // only exactly "COLOR"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, choose_printer(c.mode, c.main, c.color))
        << c.mode << " " << c.main.value_or("-") << " " << c.color.value_or("-");
  }
}

TEST_F(Engine, PrintsCountsCopiesAndBooksTheRevenue) {
  const std::string id = queued_job(3, "COLOR");
  set_setting("color_printer", "Color_Printer");
  world.job_id = id;
  PrintEngine engine(queue, world.lifecycle(queue), world.deps());
  ::testing::internal::CaptureStdout();
  engine.process_job(id);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ("Generated output: /out/" + id + "_final.pdf\nSending to printer: Color_Printer\n", out);
  // The world gives no spooler id by default, so the engine counts the copies off itself: one
  // pause for each of the three, and "COMPLETED" only after the last.
  const std::vector<std::string> want = {
      "post " + id + " PRINTING",
      "render " + id + " 2 {\"0\":[1]} DOUBLE",
      "print /out/" + id + "_final.pdf Color_Printer 3 DOUBLE COLOR",
      "sleep 500",
      "sleep 500",
      "sleep 500",
      "post " + id + " COMPLETED",
  };
  EXPECT_EQ(want, world.calls);
  EXPECT_EQ((std::vector<std::int64_t>{0, 1, 2}), world.sheets_seen);  // 0 at the start, then one per copy
  // One side printed double-sided is one sheet, times three copies. The samples above stop at 2
  // because the last copy is stored after the last pause.
  EXPECT_EQ(3, test_support::job_row(id)->integer("printed_sheets"));
  EXPECT_EQ("COMPLETED", status_of(id));
  const auto booked = transactions();
  ASSERT_EQ(1u, booked.size());
  EXPECT_EQ(id, booked[0].text("job_id"));
  EXPECT_EQ(12.5, booked[0].real("amount"));
  EXPECT_EQ("CASH", booked[0].text("payment_mode"));
  EXPECT_TRUE(queue.get_queue_snapshot().empty());
}

TEST_F(Engine, FailuresEndFailedOutOfTheQueueWithoutRevenue) {
  struct Case {
    const char* name;
    // Runs once the job is queued, so it can change the job's row by id as well as the world or
    // the settings.
    std::function<void(FakeWorld&, const std::string& id)> arrange;
    // "ID" stands for the job's id, which is not known until the job is created.
    std::string console;
    std::string reason;  // what the owner reads
  };
  // The expected console text also shows how far each job got: "Generated output" needs a finished
  // rendering, "Sending to printer" a chosen printer. In the hand-off case the spooler can be
  // asked and does not have the job, so the refusal is final and is not retried.
  const Case cases[] = {
      {"no printer", [](FakeWorld&, auto&) { set_setting("selected_printer", ""); },
       "Generated output: /out/ID_final.pdf\nNo printer configured.\nPrint error: Printer not configured\n",
       "No printer is chosen: choose the main printer on the dashboard, then approve the job again"},
      {"render fails", [](FakeWorld& w, auto&) { w.fail_render = "cannot open /u/a.pdf"; },
       "Print error: cannot open /u/a.pdf\n",
       "The documents could not be made ready for printing (cannot open /u/a.pdf): look at them in the job's "
       "view; the customer may need to send them again"},
      {"files gone", [](FakeWorld& w, auto&) { w.fail_render = MISSING_FILES_MESSAGE; },
       std::string("Print error: ") + MISSING_FILES_MESSAGE + "\n", MISSING_FILES_MESSAGE},
      {"hand-off fails", [](FakeWorld& w, auto&) { w.fail_print = true; },
       "Generated output: /out/ID_final.pdf\nSending to printer: Main_Printer\nPrint error: Cannot start "
       "'lp': No "
       "such file or directory\n",
       "The printer Main_Printer refused the job (Cannot start 'lp': No such file or directory): check the "
       "printer, or choose another on the dashboard, then approve the job again"},
      {"copies no whole number",
       [](FakeWorld&, auto& id) {
         // Set by SQL because queued_job takes an int. 2.5 cut to an int is 2, which differs from
         // 2.5, so copies_of throws before anything is rendered.
         execute_query("UPDATE jobs SET copies = 2.5 WHERE job_id = ?", {id}, true);
       },
       "Print error: Invalid copies value: 2.5\n",
       "The job's settings cannot be printed (Invalid copies value: 2.5): correct them in the job's view, "
       "then approve it again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and the first one empties this setting, so it is put back for
    // those after it.
    set_setting("selected_printer", "Main_Printer");
    FakeWorld w;
    const std::string id = queued_job();
    c.arrange(w, id);
    PrintEngine engine(queue, w.lifecycle(queue), w.deps());
    ::testing::internal::CaptureStdout();
    engine.process_job(id);
    std::string want = c.console;
    // Searches from the front again after every replacement, so it relies on job ids that do not
    // contain "ID" themselves.
    for (auto pos = want.find("ID"); pos != std::string::npos; pos = want.find("ID"))
      want.replace(pos, 2, id);
    EXPECT_EQ(want, ::testing::internal::GetCapturedStdout());
    EXPECT_EQ("FAILED", status_of(id));
    // The row keeps the words for the owner, while the console got the bare message: the two are
    // made separately and must not be mixed up.
    EXPECT_EQ(c.reason, get_job(id)->failure_reason);
    EXPECT_EQ("post " + id + " FAILED", w.calls.back());
    EXPECT_TRUE(queue.get_queue_snapshot().empty());
    EXPECT_TRUE(transactions().empty());
  }
}

// The real renderer: a damaged file that opens without a page tree once printed as an empty document,
// "COMPLETED" with its revenue booked.
TEST_F(Engine, ADocumentWithoutPagesFailsTheJobAndBooksNothing) {
  const std::string bare = (base() / "bare.pdf").string();
  // A catalog alone, with no /Pages entry: the file exists, so the check for missing files lets it
  // through and the renderer itself has to refuse it.
  test_support::write_file(bare, test_support::pdf_of_objects({{1, "<< /Type /Catalog >>"}}));
  NewJob job;
  job.customer_name = "Ann";
  job.source = JobSource::local;
  job.file_paths = {bare};
  job.cost = 12.5;
  const std::string id = create_job(job);
  queue_up(id);
  PrintEngineDeps deps = world.deps();
  // Only the rendering is real; the other callbacks stay the world's. That is why the log expected
  // below has no "render" entry.
  deps.render = real_print_engine_deps().render;
  PrintEngine engine(queue, world.lifecycle(queue), deps);
  ::testing::internal::CaptureStdout();
  engine.process_job(id);
  EXPECT_EQ("Print error: the document would have no pages: no page was found or selected in " + bare + "\n",
            ::testing::internal::GetCapturedStdout());
  EXPECT_EQ("FAILED", status_of(id));
  EXPECT_EQ((std::vector<std::string>{"post " + id + " PRINTING", "post " + id + " FAILED"}), world.calls);
  EXPECT_TRUE(transactions().empty());
  EXPECT_TRUE(queue.get_queue_snapshot().empty());
}

TEST_F(Engine, SkipsDeletedAndNotQueuedJobs) {
  const std::string deleted = queued_job(), rejected = queued_job();
  // Leaves the id in the queue without a row, as a job deleted while it waits would.
  execute_query("DELETE FROM jobs WHERE job_id = ?", {deleted}, true);
  execute_query("UPDATE jobs SET status = 'REJECTED' WHERE job_id = ?", {rejected}, true);
  PrintEngine engine(queue, world.lifecycle(queue), world.deps());
  ::testing::internal::CaptureStdout();
  engine.process_job(deleted);
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
  ::testing::internal::CaptureStdout();
  engine.process_job(rejected);
  EXPECT_EQ("Skipping job - invalid state\n", ::testing::internal::GetCapturedStdout());
  EXPECT_TRUE(world.calls.empty());  // nothing rendered, nothing posted
  EXPECT_EQ("REJECTED", status_of(rejected));
  // Both ids must be gone although neither was printed: the worker takes whatever is at the head,
  // so an entry left there would be met again and block the jobs behind it.
  EXPECT_TRUE(queue.get_queue_snapshot().empty());
}

TEST_F(Engine, ZeroCopiesCompletesAndInvalidCopiesFail) {
  // Zero is a whole number and passes copies_of; the count-off loop then runs no round, and the
  // job is still settled and booked once.
  const std::string zero = queued_job(0);
  PrintEngine engine(queue, world.lifecycle(queue), world.deps());
  ::testing::internal::CaptureStdout();
  engine.process_job(zero);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ("COMPLETED", status_of(zero));
  EXPECT_EQ(1u, transactions().size());
  EXPECT_EQ(0, std::count_if(world.calls.begin(), world.calls.end(),
                             [](auto& c) { return c.rfind("sleep", 0) == 0; }));

  const std::string odd = queued_job();
  // Text in place of a number: the setting then has no value, only its text, which is what the
  // error message quotes.
  update_job_settings(
      odd,
      {{"copies", "two"}, {"duplex", "SINGLE"}, {"pages_per_sheet", 1}, {"color_mode", "BW"}, {"cost", 1}});
  // process_job decides by the status in the row, so this makes sure the job is not skipped,
  // whatever the settings change left there.
  execute_query("UPDATE jobs SET status = 'QUEUED' WHERE job_id = ?", {odd}, true);
  ::testing::internal::CaptureStdout();
  engine.process_job(odd);
  EXPECT_EQ("Print error: Invalid copies value: two\n", ::testing::internal::GetCapturedStdout());
  EXPECT_EQ("FAILED", status_of(odd));
}

// Issue 26: printed_sheets counts the sheets that come out, copy by copy: the document's sides, halved
// double-sided (an odd count's last sheet printed on one side).
TEST_F(Engine, TheCountOffCountsSheets) {
  struct Case {
    std::string duplex;
    int sides;
    // The samples taken at the three pauses, each before that copy's sheets are added; last is the
    // count once the third copy is in.
    std::vector<std::int64_t> seen;
    std::int64_t last;
  };
  // Five sides double-sided need three sheets, the last with one side blank: the pauses see 0, 3
  // and 6, and the job ends at 9. Single-sided the same document takes five sheets a copy and ends
  // at 15.
  const Case cases[] = {
      {"DOUBLE", 6, {0, 3, 6}, 9},
      {"DOUBLE", 5, {0, 3, 6}, 9},
      {"SINGLE", 5, {0, 5, 10}, 15},
      {"SINGLE", 1, {0, 1, 2}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duplex + " " + std::to_string(c.sides));
    const std::string id = queued_job(3);
    // queued_job stores "DOUBLE" for every job, so the case's own value goes in afterwards, before
    // the engine reads the row.
    execute_query("UPDATE jobs SET duplex = ? WHERE job_id = ?", {c.duplex, id}, true);
    world.job_id = id;
    world.sides = c.sides;
    world.sheets_seen.clear();
    PrintEngine engine(queue, world.lifecycle(queue), world.deps());
    ::testing::internal::CaptureStdout();
    engine.process_job(id);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.seen, world.sheets_seen);
    EXPECT_EQ(c.last, test_support::job_row(id)->integer("printed_sheets"));
    // The sides on paper, for the day's report: every copy's sides, double-sided or not.
    EXPECT_EQ(3 * c.sides, test_support::job_row(id)->integer("printed_sides"));
  }
  // Handed off: the follower learns a copy's sheets.
  world.spooler_id = 7;
  world.sides = 5;
  const std::string id = queued_job(2);
  PrintEngine engine(queue, world.lifecycle(queue), world.deps());
  ::testing::internal::CaptureStdout();
  engine.process_job(id);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(1u, world.followed.size());
  // Five sides double-sided again make three sheets. The follower gets the number ready-made with
  // the job, for one copy and not for both.
  EXPECT_EQ(3, world.followed[0].sheets_per_copy);
}

// The stored pages per sheet reaches the renderer; one the shop does not offer fails the job unrendered.
TEST_F(Engine, PagesPerSheetReachTheRendererAndOthersFail) {
  // One engine serves all the jobs here, since process_job reads what it needs from the job's row
  // each time.
  PrintEngine engine(queue, world.lifecycle(queue), world.deps());
  // A null in the column, a job with no stored choice, is printed one page per sheet, just like a
  // stored 1.
  for (const auto& [stored, want] : std::vector<std::pair<json, std::string>>{
           {4, "DOUBLE 4-up"}, {16, "DOUBLE 16-up"}, {1, "DOUBLE"}, {nullptr, "DOUBLE"}}) {
    SCOPED_TRACE(stored.dump());
    const std::string id = queued_job();
    execute_query("UPDATE jobs SET pages_per_sheet = ? WHERE job_id = ?",
                  {stored.is_null() ? DbValue(nullptr) : DbValue(stored.get<std::int64_t>()), id}, true);
    world.calls.clear();
    ::testing::internal::CaptureStdout();
    engine.process_job(id);
    ::testing::internal::GetCapturedStdout();
    // Entry 0 is the "PRINTING" notice, so the rendering is entry 1; this holds only because the
    // log is cleared before each job.
    EXPECT_EQ("render " + id + " 2 {\"0\":[1]} " + want, world.calls.at(1));
  }
  // 3 is a number but not a layout on offer, "two" is no number at all; both end with the same
  // message around the stored text.
  for (const auto& [stored, text] :
       std::vector<std::pair<DbValue, std::string>>{{std::int64_t{3}, "3"}, {std::string("two"), "two"}}) {
    const std::string id = queued_job();
    execute_query("UPDATE jobs SET pages_per_sheet = ? WHERE job_id = ?", {stored, id}, true);
    world.calls.clear();
    ::testing::internal::CaptureStdout();
    engine.process_job(id);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ("Print error: Invalid pages per sheet value: " + text + "\n", out);
    EXPECT_EQ("FAILED", status_of(id));
    EXPECT_EQ(0, std::count_if(world.calls.begin(), world.calls.end(),
                               [](auto& c) { return c.rfind("render", 0) == 0; }));
  }
}

TEST_F(Engine, RevenueIsTheCostWhenTheJobCompletes) {
  const std::string id = queued_job(2, "BW", 10);
  // Runs in the first pause of the count-off, when the print has long read its copies but the
  // revenue is not booked yet.
  world.during_count = [id] {
    execute_query("UPDATE jobs SET cost = 99, copies = 7 WHERE job_id = ?", {id}, true);
  };
  PrintEngine engine(queue, world.lifecycle(queue), world.deps());
  ::testing::internal::CaptureStdout();
  engine.process_job(id);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(2,
            test_support::job_row(id)->integer("printed_sheets"));  // the row was read once, before the print
  // The new cost of 99 is booked, not the 10 the job was queued with, because settling reads the
  // row at that moment.
  EXPECT_EQ(99.0, transactions()[0].real("amount"));
}

TEST_F(Engine, DeletedDuringThePrintBooksNothing) {
  const std::string id = queued_job(2);
  // The row goes during the first of two pauses, so the counting of both copies and the settling
  // all have to cope with a missing job.
  world.during_count = [id] { execute_query("DELETE FROM jobs WHERE job_id = ?", {id}, true); };
  PrintEngine engine(queue, world.lifecycle(queue), world.deps());
  ::testing::internal::CaptureStdout();
  engine.process_job(id);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(transactions().empty());
  EXPECT_TRUE(queue.get_queue_snapshot().empty());
}

TEST_F(Engine, WorkerTakesJobsInOrderAndSurvivesDatabaseFailures) {
  const std::string a = queued_job(), b = queued_job();
  std::vector<std::string> rendered;
  PrintEngineDeps deps = world.deps();
  deps.render = [&](const std::string& id, const std::vector<std::string>&, const json&, const std::string&,
                    int) {
    // A is still at the head while it prints: B is not taken before A leaves the queue.
    EXPECT_EQ((std::vector<std::string>{a, b}), queue.get_queue_snapshot());
    rendered.push_back(id);
    // From now on marking a job "PRINTING" fails: B meets a database failure outside its print.
    set_query_fault("UPDATE jobs SET status = ?, printed_sheets = 0");
    return PrintedDocument{"/out/" + id + ".pdf", 1};
  };
  deps.sleep = [](std::chrono::milliseconds) {};
  PrintEngine engine(queue, world.lifecycle(queue), deps);
  test_support::LogCapture log;
  ::testing::internal::CaptureStdout();
  // Three rounds: the first job prints, the second fails while being marked "PRINTING" and is
  // caught and dequeued, and the third finds the queue empty, where the world's next_job throws
  // out of the loop.
  EXPECT_THROW(engine.run(), std::runtime_error);
  ::testing::internal::GetCapturedStdout();
  set_query_fault("");
  EXPECT_EQ(std::vector<std::string>{a}, rendered);
  EXPECT_EQ("COMPLETED", status_of(a));
  EXPECT_EQ("QUEUED", status_of(b));  // the last status the database took; the owner can approve it again
  EXPECT_TRUE(queue.get_queue_snapshot().empty());
  const auto errors = log.messages(LogLevel::ERROR);
  // Just one: the failure of the second job. The exception that ends the loop is not logged by it.
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("Print engine could not process job " + b + ": injected failure", errors[0]);
}

// A job the spooler accepted stays PRINTING, unbooked, until the spooler settles it; the queue moves on.
TEST_F(Engine, AcceptedJobGoesToTheFollowerAndTheNextJobFollows) {
  const std::string a = queued_job(3), b = queued_job();
  world.spooler_id = 41;
  PrintEngine engine(queue, world.lifecycle(queue), world.deps());
  ::testing::internal::CaptureStdout();
  engine.process_job(a);
  EXPECT_EQ("Generated output: /out/" + a + "_final.pdf\nSending to printer: Main_Printer\n",
            ::testing::internal::GetCapturedStdout());
  EXPECT_EQ("PRINTING", status_of(a));
  // Nothing is counted at the hand-off; with a spooler id the sheets are left to the follower.
  EXPECT_EQ(0, test_support::job_row(a)->integer("printed_sheets"));
  EXPECT_EQ(41, test_support::job_row(a)->integer("spooler_job_id"));
  EXPECT_EQ("Main_Printer", test_support::job_row(a)->text("spooler_printer"));
  // Marks the hand-off as unsettled; it stays set until the spooler's outcome is recorded through
  // settle_hand_off.
  EXPECT_EQ(1, test_support::job_row(a)->integer("spooler_open"));
  EXPECT_EQ("follow " + a + " Main_Printer-41", world.calls.back());
  ASSERT_EQ(1u, world.followed.size());
  EXPECT_EQ(3, world.followed[0].copies);
  EXPECT_EQ(0, std::count_if(world.calls.begin(), world.calls.end(),
                             [](auto& c) { return c.rfind("sleep", 0) == 0; }));  // no count-off here
  EXPECT_TRUE(transactions().empty());
  EXPECT_EQ(std::vector<std::string>{b}, queue.get_queue_snapshot());
}

// The shared one-statement settling: booked exactly once, whoever settles first (follower or restart).
TEST_F(Engine, SettlingBooksOnceAndOnlyTheRunItBelongsTo) {
  const std::string id = queued_job(1, "BW", 7.5);
  world.spooler_id = 5;
  PrintEngine engine(queue, world.lifecycle(queue), world.deps());
  ::testing::internal::CaptureStdout();
  engine.process_job(id);
  ::testing::internal::GetCapturedStdout();
  // The hand-off was recorded with id 5, so a word about 6 changes nothing and leaves it open for
  // the right one.
  EXPECT_FALSE(settle_hand_off(id, 6, JobStatus::completed));  // another run's id
  EXPECT_TRUE(settle_hand_off(id, 5, JobStatus::completed));
  EXPECT_FALSE(settle_hand_off(id, 5, JobStatus::completed));
  // A late failure cannot undo a completed job either: the first settling closed the hand-off.
  EXPECT_FALSE(settle_hand_off(id, 5, JobStatus::failed));
  EXPECT_EQ("COMPLETED", status_of(id));
  ASSERT_EQ(1u, transactions().size());
  EXPECT_EQ(7.5, transactions()[0].real("amount"));

  const std::string failed = queued_job();
  world.spooler_id = 8;
  ::testing::internal::CaptureStdout();
  engine.process_job(failed);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(settle_hand_off(failed, 8, JobStatus::failed));
  EXPECT_EQ("FAILED", status_of(failed));
  // Still the one booking from the first job: settling as failed adds no revenue.
  EXPECT_EQ(1u, transactions().size());
}

// Issue 22: a server killed during the hand-off left the job "PRINTING" without a record that the spooler
// was called, so a restart failed it though the spooler had it. The record comes first, and the spooler's
// job is named after the job.
TEST_F(Engine, TheHandOffIsRecordedBeforeTheSpoolerIsCalledAndNamesTheJob) {
  const std::string id = queued_job();
  world.job_id = id;
  world.spooler_id = 12;
  std::optional<Row> at_call;
  // Copies the row at the very moment the spooler is called, before the engine can store its
  // answer.
  world.at_hand_off = [&](const std::string& job) { at_call = test_support::job_row(job); };
  PrintEngine engine(queue, world.lifecycle(queue), world.deps());
  ::testing::internal::CaptureStdout();
  engine.process_job(id);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(at_call);
  EXPECT_EQ(1, at_call->integer("spooler_open"));
  // Open but without an id: the state a restart finds when the server stopped during the call. The
  // printer and the title are then enough to ask the spooler.
  EXPECT_FALSE(at_call->integer("spooler_job_id"));
  EXPECT_EQ("Main_Printer", at_call->text("spooler_printer"));
  EXPECT_EQ(std::vector<std::string>{"tintora-" + id}, world.titles);
  EXPECT_EQ(12, test_support::job_row(id)->integer("spooler_job_id"));
}

// Issue 22: a hand-off while the scheduler is down failed the job for good; it waits and goes out when the
// scheduler answers. A spooler that answers but refuses still fails it, and one that took the job though
// the answer was lost keeps it (no second copy).
TEST_F(Engine, TheHandOffWaitsForThePrintSystemAndNeverSendsTwice) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> arrange;
    std::string status;
    // How often the hand-off was attempted. The pauses spent waiting do not count, because the
    // engine asks the spooler again before it sends again.
    int prints;
    std::optional<int> spooler_job;
    bool waited;
  };
  // First case: attempt one fails, the look-ups after pauses one and two fail too, pause three
  // brings the spooler up, it does not have the job, and attempt two returns 9. With the answer
  // lost, the look-up right after the only attempt finds job 4, so there is no wait. Without an id
  // the second attempt succeeds and the copies are counted off.
  const Case cases[] = {
      {"down, then up", [](FakeWorld& w) { w.down = true, w.up_after_pauses = 3, w.spooler_id = 9; },
       "PRINTING", 2, 9, true},
      {"up and refusing", [](FakeWorld& w) { w.fail_print = true; }, "FAILED", 1, std::nullopt, false},
      {"answer lost", [](FakeWorld& w) { w.lose_answer = true, w.spooler_id = 4; }, "PRINTING", 1, 4, false},
      {"down, no id (Windows)", [](FakeWorld& w) { w.down = true, w.up_after_pauses = 1; }, "COMPLETED", 2,
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    c.arrange(w);
    const std::string id = queued_job();
    PrintEngine engine(queue, w.lifecycle(queue), w.deps());
    test_support::LogCapture log;
    ::testing::internal::CaptureStdout();
    engine.process_job(id);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.status, status_of(id));
    EXPECT_EQ(c.prints, std::count_if(w.calls.begin(), w.calls.end(),
                                      [](auto& call) { return call.rfind("print ", 0) == 0; }));
    const auto job = test_support::job_row(id);
    EXPECT_EQ(c.spooler_job, job->integer("spooler_job_id"));
    // Without a spooler id nothing is left to follow, so the record made before the call must be
    // closed again, whether the job failed or completed.
    EXPECT_EQ(c.spooler_job ? 1 : 0, job->integer("spooler_open"));
    // One mark on and one off, even for the case that waits through three pauses: the engine
    // remembers that it is already waiting.
    EXPECT_EQ(c.waited ? (std::vector<std::string>{"+" + id, "-" + id}) : std::vector<std::string>{},
              w.waiting);
    const auto warnings = log.messages(LogLevel::WARNING);
    EXPECT_EQ(c.waited ? 1u : 0u, warnings.size());
    if (c.waited) {
      // Quotes the failed hand-off and not the look-up, whose own error reads differently in this
      // world.
      EXPECT_EQ("Job " + id + " is waiting for the print system: lp: Unable to connect to the scheduler",
                warnings[0]);
    }
    EXPECT_TRUE(queue.get_queue_snapshot().empty());
  }
}

// The scheduler comes back having taken the first attempt after all: the job is its, not sent again.
TEST_F(Engine, AfterTheWaitTheSpoolersOwnCopyIsTaken) {
  const std::string id = queued_job();
  world.down = true;
  world.up_after_pauses = 2;
  // Put in by hand, since a world that is down throws before it stores the hand-off. The engine
  // sees it only after the second pause, when the look-up works again.
  world.spooled["tintora-" + id] = 30;
  PrintEngine engine(queue, world.lifecycle(queue), world.deps());
  ::testing::internal::CaptureStdout();
  engine.process_job(id);
  ::testing::internal::GetCapturedStdout();
  // Every attempt adds a title before it can fail, so one title means one attempt.
  EXPECT_EQ(1u, world.titles.size());
  EXPECT_EQ(30, test_support::job_row(id)->integer("spooler_job_id"));
  EXPECT_EQ("follow " + id + " Main_Printer-30", world.calls.back());
}

}  // namespace
}  // namespace tintora
