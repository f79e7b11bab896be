// The print follower: the one worker that watches jobs the print system has accepted until it reports
// them printed (then "COMPLETED" and booked) or aborted or canceled ("FAILED"), keeps printed_sheets
// current, and keeps what each printer reports of its problems for the dashboard. The print engine hands
// it each job once the spooler gave an id, and goes on with the next job meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/lifecycle.h"
#include "core/room_printers.h"
#include "platform/mutex.h"
#include "platform/printers.h"

namespace tintora {

/// What the owner and the customer see of a job whose hand-off waits for the print system.
constexpr const char* WAITING_FOR_PRINT_SYSTEM = "waiting for the print system";

/// One handed-off job.
struct FollowedJob {
  std::string job_id;
  std::string printer;
  int spooler_job_id = 0;
  int copies = 1;
  std::chrono::steady_clock::time_point handed_off{};  ///< paces the count-off when no sheets are reported
  /// The hand-off's answer was lost (the server stopped while handing it over): spooler_job_id is not
  /// known yet, and the job is first looked for by its title.
  bool by_title = false;
  /// The sheets one copy comes out on (render_engine's sheets_per_copy): where the print system reports
  /// no sheets, printed_sheets counts copies times this. 1 for a job followed again after a restart.
  int sheets_per_copy = 1;
};

/// What the follower calls outside itself; tests put fakes in.
struct PrintFollowerDeps {
  std::function<SpoolerJob(const std::string& printer, int spooler_job_id)> job_status;
  std::function<PrinterCondition(const std::string& printer)> printer_condition;
  std::function<std::chrono::steady_clock::time_point()> now;
  /// The spooler's id of the job's titled spooler job; throws when the print system cannot be asked.
  std::function<std::optional<int>(const std::string& printer, const std::string& job_id)> find_job;
  /// Cancels a spooler job that will never print; throws when the print system cannot do it.
  std::function<void(const std::string& printer, int spooler_job_id)> cancel_job;
};

/// The print system and the steady clock.
PrintFollowerDeps real_print_follower_deps();

/// How often the follower looks while it follows jobs, and while it only watches the printers.
constexpr std::chrono::milliseconds FOLLOW_INTERVAL{250};
constexpr std::chrono::milliseconds PRINTER_WATCH_INTERVAL{3000};

/// Lock order: the engine's print lock, then `lock_`; `lock_` is held only to touch the lists below,
/// never while calling the database or the print system, so db_lock is never taken inside it.
class PrintFollower {
 public:
  /// Settles jobs through lifecycle; watches the printers its jobs use and those printers names.
  explicit PrintFollower(Lifecycle& lifecycle, PrintFollowerDeps deps = real_print_follower_deps(),
                         RoomPrinters printers = {});

  /// Adds job to the followed jobs (once per job id: a later hand-off of the same job replaces the
  /// earlier one) and wakes the follower. Safe from any thread; never touches the database.
  void follow(FollowedJob job);

  /// Starts run() on a background thread the first time; later calls do nothing.
  void start();

  /// The worker loop: poll_once, then waits FOLLOW_INTERVAL while jobs are followed, else
  /// PRINTER_WATCH_INTERVAL or until follow() wakes it. Survives every failure of one look. Never returns.
  [[noreturn]] void run();

  /// One look: every followed job's state (settling the finished ones, updating printed_sheets), then the
  /// condition of every printer they use and of the room's printers. A job the print system
  /// cannot be asked about stays followed. A job followed by_title is looked for first: found, its
  /// spooler job id is recorded and it is followed by it; not there, or there without its document (its
  /// sender ended with the last run), the hand-off never reached the spooler and the job is "FAILED" as
  /// interrupted; while the print system does not answer, the job is waiting for it. Throws only what
  /// the database throws.
  void poll_once();

  /// Marks job_id as waiting for the print system (its hand-off cannot reach the scheduler), or no longer.
  /// Safe from any thread; never touches the database.
  void set_waiting(const std::string& job_id, bool waiting);

  /// The jobs waiting for the print system, for the dashboard and the customer's page. Safe from any
  /// thread.
  std::set<std::string> waiting_jobs();

  /// The problem words of each printer that has any, as last seen (printer_problem_words). Safe from any
  /// thread.
  std::map<std::string, std::vector<std::string>> printer_problems();

  /// The ids of the jobs being followed. Safe from any thread.
  std::vector<std::string> followed_jobs();

 private:
  bool settle(const FollowedJob& job, const SpoolerJob& state);
  void find_by_title(const FollowedJob& job);
  void cancel_half_sent(const FollowedJob& job, int spooler_job_id);
  void stop_following(const FollowedJob& job);
  void update_sheets(const FollowedJob& job, const SpoolerJob& state);
  void watch_printers(const std::vector<std::string>& printers);

  Lifecycle& lifecycle_;
  PrintFollowerDeps deps_;
  const RoomPrinters printers_;
  Mutex lock_;
  CondVar wake_;
  std::vector<FollowedJob> jobs_ GUARDED_BY(lock_);
  std::map<std::string, std::vector<std::string>> problems_ GUARDED_BY(lock_);
  std::set<std::string> waiting_ GUARDED_BY(lock_);
  std::map<std::string, int> sheets_written_;   ///< follower thread only
  std::uint64_t handed_ GUARDED_BY(lock_) = 0;  ///< follow() calls
  bool running_ GUARDED_BY(lock_) = false;
};

}  // namespace tintora
