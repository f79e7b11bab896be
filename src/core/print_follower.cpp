/*
 * Polls the print system for each handed-off job and for the printers in use, and carries the
 * answers into the database, the lifecycle and the dashboard's problem list. follow() puts a job
 * on the guarded list and wakes the loop in run(), which calls poll_once() again and again. A look
 * takes a copy of the list, then either resolves a job by title, refreshes its sheet count or
 * settles it, and finally checks the printers. Other threads meet the worker only through the
 * members under lock_; sheets_written_ has no lock because the worker alone uses it.
 */
#include "core/print_follower.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "base/logging.h"
#include "core/job_manager.h"
#include "platform/mutex.h"
#include "platform/threads.h"
#include "services/printer_service.h"

namespace tintora {
namespace {

// The count-off's pace: what printed_sheets shows when the print system reports no sheets.
constexpr std::chrono::milliseconds COUNT_OFF_STEP{500};

// Short wording for the log and the console, while failure_reason words the same cases for the
// owner. The unknown state is tested first, so a message that came with it is ignored.
std::string failure_text(const FollowedJob& job, const SpoolerJob& state) {
  if (state.state == SpoolerJobState::unknown)
    return "The print system no longer knows job " + job.printer + "-" + std::to_string(job.spooler_job_id);
  if (!state.message.empty()) return state.message;
  return "The print system stopped job " + job.printer + "-" + std::to_string(job.spooler_job_id);
}

// The owner's words for the spooler's failure of the job.
std::string failure_reason(const FollowedJob& job, const SpoolerJob& state) {
  if (state.state == SpoolerJobState::unknown)
    return "The print system no longer knows the job on " + job.printer +
           " (the printer may have been removed): check the printer on the dashboard, then approve the job "
           "again";
  if (state.message.empty())
    return "The print system stopped the job on " + job.printer +
           " without saying why (it may have been cancelled there): check the printer, then approve the job "
           "to print it again";
  return "The printer " + job.printer + " stopped the job (" + state.message +
         "): check the printer, then approve the job to print it again";
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  // The separator goes in only once text has content: "a" and "b" give "a, b", and an empty list
  // gives an empty string.
  for (const std::string& w : words) text += (text.empty() ? "" : ", ") + w;
  return text;
}

}  // namespace

PrintFollowerDeps real_print_follower_deps() {
  PrintFollowerDeps deps;
  deps.job_status = spooler_job_status;
  deps.printer_condition = printer_condition;
  // Must be the same clock that stamps FollowedJob::handed_off, since update_sheets subtracts one
  // from the other. A steady clock keeps that difference right when the system time is changed.
  deps.now = [] { return std::chrono::steady_clock::now(); };
  deps.find_job = find_spooler_job;
  deps.cancel_job = cancel_spooler_job;
  return deps;
}

PrintFollower::PrintFollower(Lifecycle& lifecycle, PrintFollowerDeps deps, RoomPrinters printers)
    : lifecycle_(lifecycle), deps_(std::move(deps)), printers_(std::move(printers)) {}

void PrintFollower::follow(FollowedJob job) {
  MutexLock guard(lock_);
  // The old entry is erased before the push because the lambda reads job.job_id, which the move
  // below empties or leaves unspecified.
  jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                             [&](const FollowedJob& j) { return j.job_id == job.job_id; }),
              jobs_.end());
  jobs_.push_back(std::move(job));
  // The counter tells run() that a job really arrived, so a spurious wake-up does not end its
  // wait.
  ++handed_;
  wake_.notify_all();
}

void PrintFollower::start() {
  {
    MutexLock guard(lock_);
    if (running_) return;
    running_ = true;
  }
  // The detached thread keeps using this and run() does not return, so the follower, and the
  // Lifecycle it refers to, must outlive the thread.
  std::thread([this] { run(); }).detach();
}

void PrintFollower::run() {
  set_thread_name("print-follower");
  for (;;) {
    try {
      poll_once();
    } catch (...) {
      // An exception that escaped the thread would end the whole process. Jobs not yet settled are
      // still in jobs_, so the next look takes them up again.
      log_error("Print follower could not look at the printers: " +
                describe_error(std::current_exception()).message);
    }
    MutexLock guard(lock_);
    // Read after the look, so only a later follow() cuts the wait short. A job added during the
    // look is already in jobs_ and gets the short interval through the deadline below.
    const std::uint64_t handed = handed_;
    const auto deadline =
        std::chrono::steady_clock::now() + (jobs_.empty() ? PRINTER_WATCH_INTERVAL : FOLLOW_INTERVAL);
    while (handed_ == handed && wake_.wait_until(lock_, deadline)) {
    }
  }
}

std::vector<std::string> PrintFollower::followed_jobs() {
  MutexLock guard(lock_);
  std::vector<std::string> ids;
  for (const FollowedJob& j : jobs_) ids.push_back(j.job_id);
  return ids;
}

void PrintFollower::set_waiting(const std::string& job_id, bool waiting) {
  MutexLock guard(lock_);
  if (waiting)
    waiting_.insert(job_id);
  else
    waiting_.erase(job_id);
}

std::set<std::string> PrintFollower::waiting_jobs() {
  MutexLock guard(lock_);
  return waiting_;
}

std::map<std::string, std::vector<std::string>> PrintFollower::printer_problems() {
  MutexLock guard(lock_);
  // Returns a copy, so the caller can read it without the lock while the worker replaces the map.
  return problems_;
}

void PrintFollower::poll_once() {
  std::vector<FollowedJob> jobs;
  {
    MutexLock guard(lock_);
    // Working on a copy lets the loop below call the print system without the lock, and lets
    // follow() and stop_following() change jobs_ without invalidating the iteration.
    jobs = jobs_;
  }
  // A set, so a printer shared by several jobs or also named by the room is asked once per look.
  std::set<std::string> printers;
  for (const FollowedJob& job : jobs) {
    printers.insert(job.printer);
    if (job.by_title) {
      find_by_title(job);
      // A job found here is asked for its state at the next look, because this copy still holds
      // the entry without its id.
      continue;
    }
    SpoolerJob state;
    try {
      state = deps_.job_status(job.printer, job.spooler_job_id);
    } catch (const std::exception&) {
      continue;  // the print system does not answer: the job stays followed and is asked again
    }
    if (state.state == SpoolerJobState::waiting || state.state == SpoolerJobState::printing) {
      update_sheets(job, state);
      continue;
    }
    // The job is dropped only after settle() returns. If that throws, the entry stays and the next
    // look tries again.
    if (settle(job, state)) stop_following(job);
  }
  for (const std::string& name : printers_.named()) printers.insert(name);
  watch_printers({printers.begin(), printers.end()});
}

void PrintFollower::stop_following(const FollowedJob& job) {
  MutexLock guard(lock_);
  jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                             [&](const FollowedJob& j) {
                               // All three fields must match, so a newer hand-off of the same job
                               // that replaced this entry during the look is kept.
                               return j.job_id == job.job_id && j.spooler_job_id == job.spooler_job_id &&
                                      j.by_title == job.by_title;
                             }),
              jobs_.end());
}

// The spooler's answer settles a hand-off whose own answer was lost: it has the job (follow it by its id)
// or it never had it (interrupted). A spooler job still waiting for its document never gets it: its sender
// ended with the last run. Without an answer the job waits for the print system.
void PrintFollower::find_by_title(const FollowedJob& job) {
  std::optional<int> id;
  bool incoming = false;
  try {
    id = deps_.find_job(job.printer, job.job_id);
    if (id) incoming = deps_.job_status(job.printer, *id).incoming;
  } catch (const std::exception& e) {
    // Warns only on the first failed look; while the job is already marked as waiting, further
    // failures stay silent.
    if (!waiting_jobs().count(job.job_id))
      log_warning("Job " + job.job_id + " is waiting for the print system: " + e.what());
    set_waiting(job.job_id, true);
    return;
  }
  set_waiting(job.job_id, false);
  stop_following(job);
  // With no id, or with an id whose document never came, the job fails as interrupted. Otherwise
  // the spooler has all of it and it goes on by id.
  if (!id || incoming) {
    if (incoming) {
      log_info("Job " + job.job_id + " reached " + job.printer + " as " + job.printer + "-" +
               std::to_string(*id) + " without its document");
      cancel_half_sent(job, *id);
    }
    lifecycle_.fail_interrupted(job.job_id);
    return;
  }
  open_hand_off(job.job_id, *id, job.printer);
  log_info("Job " + job.job_id + " is with the printer as " + job.printer + "-" + std::to_string(*id));
  FollowedJob found = job;
  // With the id set and by_title cleared, the next look asks job_status directly instead of
  // searching again.
  found.spooler_job_id = *id;
  found.by_title = false;
  follow(std::move(found));
}

// Left to itself the scheduler would hold the spooler job for its document until it gives up (CUPS: 15
// minutes); it fails the job all the same when the cancel does not go through.
void PrintFollower::cancel_half_sent(const FollowedJob& job, int spooler_job_id) {
  try {
    deps_.cancel_job(job.printer, spooler_job_id);
    log_info("Cancelled " + job.printer + "-" + std::to_string(spooler_job_id) + " of job " + job.job_id);
  } catch (const std::exception& e) {
    log_warning("Job " + job.job_id + ": " + job.printer + "-" + std::to_string(spooler_job_id) +
                " stays in the print system until it gives up on it: " + e.what());
  }
}

// True when the job leaves the followed list (settled now, or by someone else before).
bool PrintFollower::settle(const FollowedJob& job, const SpoolerJob& state) {
  // Drops the remembered count, so a later hand-off of the same job id starts afresh in
  // update_sheets.
  sheets_written_.erase(job.job_id);
  if (state.state == SpoolerJobState::completed) {
    // Without a reported count the full run is assumed: 3 copies of 5 sheets give 15.
    const int sheets = state.sheets_completed > 0 ? state.sheets_completed : job.copies * job.sheets_per_copy;
    set_followed_sheets(job.job_id, job.spooler_job_id, sheets);
    lifecycle_.settle_hand_off(job.job_id, job.spooler_job_id, JobStatus::completed, {}, [&] {
      log_info("Job " + job.job_id + " printed (" + job.printer + "-" + std::to_string(job.spooler_job_id) +
               ")");
    });
    return true;
  }
  const std::string why = failure_text(job, state);
  // The console line appears only when settle_hand_off returns true, but the job leaves the list
  // either way.
  if (lifecycle_.settle_hand_off(
          job.job_id, job.spooler_job_id, JobStatus::failed, failure_reason(job, state),
          [&] { log_error("Job " + job.job_id + " failed at the printer " + job.printer + ": " + why); }))
    console("Print error: " + why);
  return true;
}

// Real sheets where the print system counts them, else the count-off's pace (a copy's sheets at a time),
// never past the copies.
void PrintFollower::update_sheets(const FollowedJob& job, const SpoolerJob& state) {
  int sheets = state.sheets_completed;
  if (sheets <= 0) {
    const auto elapsed = deps_.now() - job.handed_off;
    // The division drops the fraction: 1200 ms at 500 ms a step is 2 copies, so 10 sheets at 5 a
    // copy. After 9000 ms the quotient is 18, and min holds it at the 3 copies ordered.
    sheets = std::min<int>(job.copies, static_cast<int>(elapsed / COUNT_OFF_STEP)) * job.sheets_per_copy;
  }
  auto [it, added] = sheets_written_.try_emplace(job.job_id, 0);
  // Skips the database write when the count has not changed, which is the usual case with several
  // looks a second.
  if (!added && it->second == sheets) return;
  if (added && sheets == 0) return;  // the engine wrote 0 at the start
  it->second = sheets;
  set_followed_sheets(job.job_id, job.spooler_job_id, sheets);
}

void PrintFollower::watch_printers(const std::vector<std::string>& printers) {
  std::map<std::string, std::vector<std::string>> seen;
  for (const std::string& printer : printers) {
    std::vector<std::string> words;
    try {
      words = printer_problem_words(deps_.printer_condition(printer));
    } catch (const std::exception& e) {
      // A failed query becomes a problem word itself, so an unreachable printer shows up like one
      // out of paper and the others are still checked.
      words = {std::string("Not reachable: ") + e.what()};
    }
    if (!words.empty()) seen[printer] = std::move(words);
  }
  std::map<std::string, std::vector<std::string>> before;
  {
    MutexLock guard(lock_);
    // Swaps in the new state and keeps the old one, so the comparison and logging below run
    // without the lock.
    before = std::exchange(problems_, seen);
  }
  // Logs only changes: a printer that stays out of paper is reported once, and again when its
  // words differ.
  for (const auto& [printer, words] : seen)
    if (before[printer] != words) log_warning("Printer " + printer + ": " + joined(words));
  // A printer that is no longer watched also vanishes from seen, but nobody asked it, so it is not
  // announced as ready.
  for (const auto& [printer, words] : before)
    if (!words.empty() && !seen.count(printer) &&
        std::find(printers.begin(), printers.end(), printer) != printers.end())
      log_info("Printer " + printer + ": ready again");
}

}  // namespace tintora
