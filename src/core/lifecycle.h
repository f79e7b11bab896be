// The job lifecycle: the one place a job's status changes. Each transition writes the status, takes its
// queue step and sends its cloud notice, always in that order, and the transitions of one job run one at
// a time, so the cloud hears a job's statuses in the order they happened (an approval's "QUEUED" is out
// before the print engine's "PRINTING" for the same job).
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/job_status.h"
#include "platform/mutex.h"

namespace tintora {

class QueueManager;

/// Tells the cloud service a job's status (cloud_sync's update_cloud_status).
using PostStatus = std::function<void(const std::string& job_id, const std::string& status)>;

/// Tells a job's customer that it ended: its status is now "COMPLETED", "FAILED" or "REJECTED". Whether
/// anyone is told (the channel, the shop's setting) is the callee's to decide.
using TellCustomer = std::function<void(const std::string& job_id, JobStatus status)>;

/// What the lifecycle calls outside itself.
struct LifecycleDeps {
  /// Adds a job to the print queue; false when it was there already.
  std::function<bool(const std::string& job_id)> push;
  PostStatus post_status;
  TellCustomer tell_customer;  ///< may be empty: nobody is told
};

/// The queue's add_to_queue and the given post and customer notice.
LifecycleDeps queue_lifecycle_deps(QueueManager& queue, PostStatus post_status,
                                   TellCustomer tell_customer = {});

/// The steps of an approval, told as they happen to a caller that reports each (the console's log). Any
/// member may be empty; they run inside the job's transition and must not start another.
struct ApprovalSteps {
  std::function<void()> stored;  ///< "QUEUED" is written; the push follows
  std::function<void()> queued;  ///< in the queue; the notice follows
};

/// What approve did: nothing for a printing job, else stored, queued and told.
struct Approval {
  bool printing = false;                      ///< refused: the job's hand-off is out
  std::optional<std::string> notice_failure;  ///< why the cloud notice failed, when it did
};

/// A notice's failure: the error's text when the post raised (the real post never does).
using NoticeFailure = std::optional<std::string>;

/// Called between a transition's status write and its notice (a caller's log line); may be empty.
using Stored = std::function<void()>;

/// Why a print the server stopped before the printer had it failed (a restart's verdict), for the owner.
inline constexpr const char* INTERRUPTED_REASON =
    "The server stopped while this job was printing, before the printer had it: approve it to print it "
    "again";

/// Every transition is safe from any thread; those of one job wait for each other (the job's own lock,
/// held through the notice), those of different jobs do not. The transitions that end a job (settle,
/// settle_hand_off, fail, reject, fail_interrupted) tell its customer after the cloud notice. Lock order: the
/// print engine's print lock, then a job's transition lock, then the queue's lock, then db_lock. Database
/// failures are thrown on; a failed notice never fails a transition.
class Lifecycle {
 public:
  explicit Lifecycle(LifecycleDeps deps);

  /// The customer sent the job for printing: approved at once without a notice when the shop approves
  /// automatically, else "PENDING_APPROVAL"; `stored` (the job's settings) runs before it is queued.
  /// False, with nothing written or run, for a job sent already ("QUEUED", "PRINTING", "COMPLETED").
  bool submit(const std::string& job_id, const Stored& stored = {});

  /// The cloud service handed the job over (stored already): told "RECEIVED_BY_SHOP", then approved at
  /// once, with its notice, when the shop approves automatically.
  void receive(const std::string& job_id);

  /// "QUEUED" unless the job is "PRINTING", then into the queue, then the notice "QUEUED". A push that
  /// fails throws its error and leaves the job "QUEUED" (the caller may withdraw it). An unknown job_id
  /// is queued all the same (the engine drops it).
  Approval approve(const std::string& job_id, const ApprovalSteps& steps = {});

  /// "PENDING": an approval whose push failed is withdrawn, so the job is not shown as waiting for the
  /// printer without a place in the queue.
  void withdraw(const std::string& job_id);

  /// "REJECTED" and its notice; the queue is left alone.
  NoticeFailure reject(const std::string& job_id, const Stored& stored = {});

  /// "PRINTING" with printed_sheets 0 and its notice: the print engine takes the job.
  void start_printing(const std::string& job_id);

  /// "COMPLETED", its notice, and the job's revenue booked from its row as it is now.
  void settle(const std::string& job_id);

  /// Settles the open hand-off spooler_job_id with outcome ("COMPLETED" books the revenue, "FAILED"
  /// stores failure_reason, ignored otherwise) and, when this call settled it, calls stored and sends the
  /// notice. False when it was settled already or belongs to another run.
  bool settle_hand_off(const std::string& job_id, int spooler_job_id, JobStatus outcome,
                       const std::string& failure_reason, const Stored& stored = {});

  /// "FAILED" with reason (words the owner can act on; see fail_job) and its notice.
  NoticeFailure fail(const std::string& job_id, const std::string& reason, const Stored& stored = {});

  /// Removes the job's row only: its files, transactions and any queue entry stay.
  void delete_job(const std::string& job_id);

  /// Removes the job's row as delete_job does, but only if it is still an order never sent; true when it did.
  bool delete_unsent_order(const std::string& job_id);

  /// A restart's verdict on a print the server stopped before the spooler had it: "FAILED" with
  /// INTERRUPTED_REASON if it is still "PRINTING", its hand-off closed, a log line saying so, and the
  /// notice (printing it now could print it twice).
  void fail_interrupted(const std::string& job_id);

  /// A restart puts a job left "QUEUED" back into the queue; its status stays.
  void requeue(const std::string& job_id);

 private:
  class Hold;
  void acquire(const std::string& job_id) EXCLUDES(lock_);
  void release(const std::string& job_id) EXCLUDES(lock_);
  NoticeFailure notify(const std::string& job_id, const std::string& status);
  void tell(const std::string& job_id, JobStatus status);
  NoticeFailure change(const std::string& job_id, JobStatus status, const Stored& stored);
  void push(const std::string& job_id);
  void enqueue(const std::string& job_id);

  LifecycleDeps deps_;
  Mutex lock_;
  CondVar released_;  ///< notified under lock_ whenever a job is released
  std::set<std::string> in_transition_ GUARDED_BY(lock_);  ///< jobs whose transition runs now
};

}  // namespace tintora
