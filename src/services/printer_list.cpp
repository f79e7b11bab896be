/*
 * Keeps a recent list of printer names by asking the print system on a background thread, so that
 * readers need not wait for a slow answer each time. run() repeats refresh_once(), which stores
 * new names or a problem in latest_; latest() hands out a copy, and printer_list_note() words its
 * state for people. mutex_ guards the state the threads share. changed_ wakes both readers waiting
 * for the first result and the sleeping loop, so notifications go to all waiters.
 */
#include "services/printer_list.h"

#include <exception>

#include "base/logging.h"
#include "platform/threads.h"
#include "services/printer_service.h"

namespace tintora {
namespace {

constexpr auto REFRESH_EVERY = std::chrono::seconds(5);
// Fresh enough to show without a note: the refresher lists every 5 s.
constexpr auto FRESH_FOR = std::chrono::seconds(15);

// The wall clock can be set back, which makes the age negative; that shows as 0.
std::string seconds_ago(std::chrono::system_clock::duration age) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  return std::to_string(s < 0 ? 0 : s) + " s ago";
}

}  // namespace

// An empty note means the list needs no remark. Without a problem, a list 14 s old gives "" and
// one 16 s old gives "Printer list from 16 s ago."; with a problem the age is shown however fresh
// the list is.
std::string printer_list_note(const PrinterList& list, std::chrono::system_clock::time_point now) {
  if (!list.listed_at) {
    return list.problem ? "No printer list yet: " + *list.problem
                        : "Still asking the print system for printers.";
  }
  const std::string age = "Printer list from " + seconds_ago(now - *list.listed_at);
  if (list.problem) return age + ": " + *list.problem;
  if (now - *list.listed_at > FRESH_FOR) return age + ".";
  return "";
}

PrinterRefresher::PrinterRefresher(Lister list, std::chrono::milliseconds every,
                                   std::chrono::milliseconds stuck_after)
    : list_(std::move(list)), every_(every), stuck_after_(stuck_after) {}

PrinterRefresher::~PrinterRefresher() {
  std::thread thread;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    // Moved out so that the join happens without the lock, which run() needs to see stopping_ and
    // finish.
    thread = std::move(thread_);
  }
  changed_.notify_all();
  if (thread.joinable()) thread.join();
}

void PrinterRefresher::start() {
  MutexLock lock(mutex_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

PrinterList PrinterRefresher::latest(std::chrono::milliseconds first_wait) {
  const auto deadline = std::chrono::steady_clock::now() + first_wait;
  MutexLock lock(mutex_);
  // A failed first listing ends the wait too. Other wakeups only repeat the test, and the fixed
  // deadline keeps them from lengthening the wait.
  while (!listed_once_ && changed_.wait_until(mutex_, deadline)) {
  }
  PrinterList out = latest_;
  // Only the copy gets this problem, so it vanishes once the stuck call returns.
  if (listing_since_ && std::chrono::steady_clock::now() - *listing_since_ > stuck_after_)
    out.problem = "the print system is not answering";
  return out;
}

void PrinterRefresher::refresh_soon() {
  {
    MutexLock lock(mutex_);
    wanted_ = true;
  }
  changed_.notify_all();
}

void PrinterRefresher::refresh_once() {
  {
    MutexLock lock(mutex_);
    listing_since_ = std::chrono::steady_clock::now();
  }
  std::optional<std::vector<std::string>> names;
  std::string problem;
  try {
    // Runs without the lock, so latest() and refresh_soon() still work while the print system is
    // slow.
    names = list_();
  } catch (const std::exception& e) {
    problem = std::string("the print system did not answer (") + e.what() + ")";
  }
  {
    MutexLock lock(mutex_);
    listing_since_.reset();
    listed_once_ = true;
    if (names) {
      latest_ = {std::move(*names), std::chrono::system_clock::now(), std::nullopt};
    } else {
      // The old names and their time stay, so readers keep the last good list and see its age
      // grow.
      latest_.problem = problem;
    }
  }
  changed_.notify_all();
}

void PrinterRefresher::run() {
  set_thread_name("printer-list");
  try {
    MutexLock lock(mutex_);
    while (!stopping_) {
      // Cleared before the listing, not after: a refresh_soon() during the listing then stays set
      // and starts another round at once.
      wanted_ = false;
      lock.unlock();
      refresh_once();
      lock.lock();
      // The pause counts from the end of a listing: with 5 s, a listing that takes 2 s starts
      // every 7 s.
      const auto deadline = std::chrono::steady_clock::now() + every_;
      while (!stopping_ && !wanted_ && changed_.wait_until(mutex_, deadline)) {
      }
    }
  } catch (const std::exception& e) {
    log_error("The printer list refresher stopped: " + std::string(e.what()));
  }
}

PrinterRefresher& printer_refresher() {
  // Never destroyed: the thread runs until the process ends, like the other background threads.
  static PrinterRefresher* instance = new PrinterRefresher(
      [] { return list_printers(); }, std::chrono::duration_cast<std::chrono::milliseconds>(REFRESH_EVERY));
  return *instance;
}

}  // namespace tintora
