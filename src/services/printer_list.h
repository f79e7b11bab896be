// The printers as a background thread last listed them, so that no page waits on the print system.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace tintora {

/// One answer for a page: the last names listed and how old they are.
struct PrinterList {
  std::vector<std::string> names;  ///< the last successful listing; empty before the first
  /// When the names were listed; no value before the first successful listing.
  std::optional<std::chrono::system_clock::time_point> listed_at;
  /// Set when the print system failed or has not answered the latest listing for a while: the reason.
  std::optional<std::string> problem;
};

/// The owner's note on a list for the page: "" when it is fresh and the print system answers, else how old
/// the names are and why ("Printer list from 12 s ago: the print system is not answering (...)").
std::string printer_list_note(const PrinterList& list, std::chrono::system_clock::time_point now);

/// Lists the printers every `every`, and at once when asked, on a thread of its own.
/// All members are safe from any thread. The lock guards only the latest answer; the lister is called
/// without it, so a print system that hangs delays only the next listing.
class PrinterRefresher {
 public:
  using Lister = std::function<std::vector<std::string>()>;
  /// A listing still running after `stuck_after` counts as the print system not answering.
  PrinterRefresher(Lister list, std::chrono::milliseconds every,
                   std::chrono::milliseconds stuck_after = std::chrono::seconds(10));
  /// Stops the thread and waits for it (at most one listing).
  ~PrinterRefresher();
  PrinterRefresher(const PrinterRefresher&) = delete;
  PrinterRefresher& operator=(const PrinterRefresher&) = delete;

  /// Starts the thread (once; later calls do nothing).
  void start();
  /// The latest answer. Before the first listing has ended, waits for it up to first_wait (once per
  /// process in practice: the thread starts with the server).
  PrinterList latest(std::chrono::milliseconds first_wait = std::chrono::milliseconds(0)) EXCLUDES(mutex_);
  /// Asks the thread to list again now (after the owner changed a printer).
  void refresh_soon() EXCLUDES(mutex_);
  /// One listing on the caller's thread: the thread's step, and the tests' way in.
  void refresh_once() EXCLUDES(mutex_);

 private:
  void run() EXCLUDES(mutex_);

  const Lister list_;
  const std::chrono::milliseconds every_;
  const std::chrono::milliseconds stuck_after_;
  Mutex mutex_;  // a leaf: guards the members below
  CondVar changed_;
  PrinterList latest_ GUARDED_BY(mutex_);
  bool listed_once_ GUARDED_BY(mutex_) = false;  ///< a listing has ended, successfully or not
  std::optional<std::chrono::steady_clock::time_point> listing_since_ GUARDED_BY(mutex_);
  bool wanted_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_ GUARDED_BY(mutex_);
};

/// The process-wide refresher over list_printers (services/printer_service), every 5 s.
PrinterRefresher& printer_refresher();

}  // namespace tintora
