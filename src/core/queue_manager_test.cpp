#include "core/queue_manager.h"

#include <future>
#include <thread>

#include "core/job_manager.h"
#include "database/db.h"
#include "database/models.h"
#include "test_support.h"

namespace tintora {
namespace {

class Queue : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    create_tables();
    execute_query("ALTER TABLE jobs ADD COLUMN customer_phone TEXT", {}, true);
  }
  void TearDown() override {
    set_query_fault("");
    TempInstall::TearDown();
  }
  static std::string make_job() {
    NewJob job;
    job.customer_name = "Ann";
    job.source = JobSource::local;
    job.file_paths = {"/tmp/a.pdf"};
    return create_job(job);
  }
  static std::string status_of(const std::string& id) { return *test_support::job_row(id)->text("status"); }

  // A separate instance for each test, not the process-wide queue_manager, so no entries carry
  // over.
  QueueManager queue;
};

// The status is the lifecycle's: the queue only keeps the list.
TEST_F(Queue, AddingLogsThreeLinesAndLeavesTheStatus) {
  const std::string a = make_job();
  test_support::LogCapture log;
  EXPECT_TRUE(queue.add_to_queue(a));
  EXPECT_EQ(std::vector<std::string>{a}, queue.get_queue_snapshot());
  EXPECT_EQ(1, queue.get_position(a));
  EXPECT_EQ("PENDING_APPROVAL", status_of(a));
  const std::vector<std::string> want = {
      "INFO root Adding job " + a + " to queue",
      "INFO root Current queue: []",
      "INFO root Job " + a + " added to queue. Queue length: 1",
  };
  EXPECT_EQ(want, log.lines());
}

TEST_F(Queue, DuplicateWarnsAndWritesNothing) {
  const std::string a = make_job();
  queue.add_to_queue(a);
  execute_query("UPDATE jobs SET status = 'PRINTING' WHERE job_id = ?", {a}, true);
  test_support::LogCapture log;
  EXPECT_FALSE(queue.add_to_queue(a));
  EXPECT_EQ(std::vector<std::string>{a}, queue.get_queue_snapshot());
  EXPECT_EQ("PRINTING", status_of(a));  // the second call wrote no status
  EXPECT_EQ((std::vector<std::string>{"Job " + a + " already in queue"}), log.messages(LogLevel::WARNING));
  EXPECT_EQ("Current queue: ['" + a + "']", log.messages(LogLevel::INFO)[1]);
}

// The queue never waits on the database: a database that fails every write leaves it working.
TEST_F(Queue, AFailingDatabaseLeavesTheQueueWorking) {
  const std::string a = make_job(), b = make_job();
  set_query_fault("UPDATE jobs", "database is locked");
  EXPECT_TRUE(queue.add_to_queue(a));
  EXPECT_TRUE(queue.add_to_queue(b));
  set_query_fault("");
  EXPECT_EQ((std::vector<std::string>{a, b}), queue.get_queue_snapshot());
}

TEST_F(Queue, PositionsSnapshotsAndUnknownIdentifiers) {
  const std::string a = make_job();
  EXPECT_EQ(std::nullopt, queue.get_position(a));
  // Taken before the additions and checked after them, which shows that a snapshot does not follow
  // the queue.
  const auto before = queue.get_queue_snapshot();
  queue.add_to_queue(a);
  queue.add_to_queue("no-such-job");  // appended all the same; the engine drops it later
  EXPECT_TRUE(before.empty());
  EXPECT_EQ((std::vector<std::string>{a, "no-such-job"}), queue.get_queue_snapshot());
  EXPECT_EQ(2, queue.get_position("no-such-job"));
}

TEST_F(Queue, RemovingTakesOneEntryOutAndMovesTheRestUp) {
  const std::string a = make_job(), b = make_job(), c = make_job();
  for (const std::string& id : {a, b, c}) queue.add_to_queue(id);
  EXPECT_TRUE(queue.remove(b));
  EXPECT_FALSE(queue.remove(b));  // once only
  EXPECT_FALSE(queue.remove("no-such-job"));
  EXPECT_EQ((std::vector<std::string>{a, c}), queue.get_queue_snapshot());
  EXPECT_EQ(2, queue.get_position(c));
  EXPECT_EQ("PENDING_APPROVAL", status_of(b));  // the queue forgets it; its row is not the queue's
  queue.add_to_queue(b);                        // a removed job can come back, at the end
  EXPECT_EQ(3, queue.get_position(b));
}

TEST_F(Queue, ConcurrentAdditionsKeepEveryJobOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(make_job());
  std::vector<std::thread> threads;
  // 8 threads times 40 jobs make 320 calls, of which 280 must be refused as duplicates. This holds
  // only because the search and the append happen under one lock.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (const auto& id : ids) queue.add_to_queue(id);  // every thread adds every job
    });
  for (auto& t : threads) t.join();
  auto snapshot = queue.get_queue_snapshot();
  EXPECT_EQ(ids.size(), snapshot.size());
  // Both lists are sorted, so the check covers which jobs are present and how often, not their
  // order.
  std::sort(snapshot.begin(), snapshot.end());
  auto sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, snapshot);
}

// The print engine sleeps on the queue instead of polling it: an addition wakes it at once.
TEST_F(Queue, WaitForHeadWakesWhenAJobIsAdded) {
  QueueManager queue;
  std::promise<std::string> woken;
  std::thread waiter([&] { woken.set_value(queue.wait_for_head()); });
  std::future<std::string> head = woken.get_future();
  // A timeout is the expected result here: the queue is empty, so the waiter must still be
  // blocked.
  EXPECT_EQ(std::future_status::timeout, head.wait_for(std::chrono::milliseconds(50)));
  queue.add_to_queue("a");
  queue.add_to_queue("b");
  // The five seconds are only an upper bound; the wait ends as soon as the promise is set.
  ASSERT_EQ(std::future_status::ready, head.wait_for(std::chrono::seconds(5)));
  // The waiter may get the lock before or after "b" is appended; the front is "a" either way.
  EXPECT_EQ("a", head.get());  // the head, left in place
  waiter.join();
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), queue.get_queue_snapshot());
}

}  // namespace
}  // namespace tintora
