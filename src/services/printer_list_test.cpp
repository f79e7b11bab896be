/*
 * Checks how a background printer list behaves when the print system answers, fails or hangs, and
 * how its note words the age and the reason. FakeSpooler plays the print system: a test sets its
 * flags or names under its mutex, and the refresher's lister reads them on whichever thread does
 * the listing. The refresher tests declare the spooler before the refresher, so the refresher is
 * destroyed, and its thread joined, while the spooler it calls still exists.
 */
#include "services/printer_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/mutex.h"
#include "test_support.h"

namespace tintora {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// A print system that answers with names, fails, or hangs until let go.
struct FakeSpooler {
  Mutex mutex;
  CondVar released;
  std::vector<std::string> names GUARDED_BY(mutex) = {"Front_Desk"};
  bool fails GUARDED_BY(mutex) = false;
  bool hangs GUARDED_BY(mutex) = false;
  std::atomic<int> calls{0};

  std::vector<std::string> list() {
    // Counted before the lock and the wait, so a test can see that a listing has begun while it
    // still hangs.
    ++calls;
    MutexLock lock(mutex);
    while (hangs) released.wait(mutex);
    if (fails) throw std::runtime_error("cups: connection refused");
    return names;
  }
  // Can be called while list() hangs, because the wait gives up the mutex.
  void set(bool fail, bool hang) {
    {
      MutexLock lock(mutex);
      fails = fail;
      hangs = hang;
    }
    released.notify_all();
  }
};

TEST(PrinterRefresher, KeepsTheLastNamesWhenTheSpoolerFails) {
  FakeSpooler spooler;
  // The thread is not started here, so refresh_once() makes the only listings and their order is
  // fixed.
  PrinterRefresher refresher([&] { return spooler.list(); }, 1h);
  EXPECT_FALSE(refresher.latest().listed_at);
  refresher.refresh_once();
  PrinterList first = refresher.latest();
  EXPECT_EQ(std::vector<std::string>{"Front_Desk"}, first.names);
  ASSERT_TRUE(first.listed_at);
  EXPECT_FALSE(first.problem);

  spooler.set(true, false);
  refresher.refresh_once();
  const PrinterList failed = refresher.latest();
  EXPECT_EQ(first.names, failed.names);
  // A failure leaves the old time, so the age still counts from the last success.
  EXPECT_EQ(first.listed_at, failed.listed_at);
  ASSERT_TRUE(failed.problem);
  EXPECT_NE(std::string::npos, failed.problem->find("connection refused"));
}

TEST(PrinterRefresher, AHangingSpoolerNeverHoldsUpAnAnswer) {
  FakeSpooler spooler;
  spooler.set(false, true);
  PrinterRefresher refresher([&] { return spooler.list(); }, 1h, 50ms);
  refresher.start();
  ASSERT_TRUE(eventually([&] { return spooler.calls.load() == 1; }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(refresher.latest(100ms).listed_at);  // waits at most the first wait
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_TRUE(eventually([&] { return refresher.latest().problem.has_value(); }));
  EXPECT_EQ("the print system is not answering", *refresher.latest().problem);
  // The destructor needs this too, as it waits for the running listing to end.
  spooler.set(false, false);
  EXPECT_TRUE(eventually([&] { return refresher.latest().listed_at.has_value(); }));
  EXPECT_FALSE(refresher.latest().problem);
}

TEST(PrinterRefresher, ListsAgainAtOnceWhenAsked) {
  FakeSpooler spooler;
  PrinterRefresher refresher([&] { return spooler.list(); }, 1h);
  refresher.start();
  EXPECT_EQ(std::vector<std::string>{"Front_Desk"}, refresher.latest(10s).names);  // the first listing
  {
    MutexLock lock(spooler.mutex);
    spooler.names = {"Front_Desk", "Colour_Laser"};
  }
  refresher.refresh_soon();
  // With an hour between timed listings, the second name can only come from the requested one.
  EXPECT_TRUE(eventually([&] { return refresher.latest().names.size() == 2; }, 5s));
}

TEST(PrinterListNote, SaysHowOldAndWhy) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    PrinterList list;
    std::string want;
  };
  // A problem brings out the age even at 7 s, while 3 s without one gives no note.
  const Case cases[] = {
      {{{}, std::nullopt, std::nullopt}, "Still asking the print system for printers."},
      {{{}, std::nullopt, "the print system is not answering"},
       "No printer list yet: the print system is not answering"},
      {{{"A"}, now - 3s, std::nullopt}, ""},  // fresh
      {{{"A"}, now - 40s, std::nullopt}, "Printer list from 40 s ago."},
      {{{"A"}, now - 7s, "the print system is not answering"},
       "Printer list from 7 s ago: the print system is not answering"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, printer_list_note(c.list, now));
}

}  // namespace
}  // namespace tintora
