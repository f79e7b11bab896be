/*
 * Runs each job transition as a fixed series of steps under a lock of that job's own. A public
 * transition first takes a Hold, then writes the status through the job functions, runs the
 * caller's callback, pushes to the queue and sends notices, as far as it has those steps. The
 * private helpers take no Hold and rely on their caller's. Errors from status writes and pushes
 * pass through and skip the remaining steps, while errors from notices are caught and become text
 * or a log line.
 */
#include "core/lifecycle.h"

#include <utility>

#include "base/errors.h"
#include "base/logging.h"
#include "core/job_manager.h"
#include "core/queue_manager.h"
#include "core/shop_settings.h"

namespace tintora {

LifecycleDeps queue_lifecycle_deps(QueueManager& queue, PostStatus post_status, TellCustomer tell_customer) {
  return {[&queue](const std::string& job_id) { return queue.add_to_queue(job_id); }, std::move(post_status),
          std::move(tell_customer)};
}

// The job's transition lock for one scope.
class Lifecycle::Hold {
 public:
  // Blocks while another transition of the same job runs. It is not reentrant: a transition
  // started from inside another of the same job would wait for itself forever.
  Hold(Lifecycle& lifecycle, std::string job_id) : lifecycle_(lifecycle), job_id_(std::move(job_id)) {
    lifecycle_.acquire(job_id_);
  }
  ~Hold() { lifecycle_.release(job_id_); }
  // A copy would release the job twice, the first time while its transition still runs.
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Lifecycle& lifecycle_;
  std::string job_id_;
};

Lifecycle::Lifecycle(LifecycleDeps deps) : deps_(std::move(deps)) {}

void Lifecycle::acquire(const std::string& job_id) {
  MutexLock guard(lock_);
  while (in_transition_.count(job_id)) released_.wait(lock_);
  in_transition_.insert(job_id);
}

void Lifecycle::release(const std::string& job_id) {
  MutexLock guard(lock_);
  in_transition_.erase(job_id);
  // Waiters for different jobs share this condition variable, so waking just one could pick a
  // thread whose job is still held.
  released_.notify_all();
}

NoticeFailure Lifecycle::notify(const std::string& job_id, const std::string& status) {
  try {
    deps_.post_status(job_id, status);
    return std::nullopt;
  } catch (...) {
    return describe_error(std::current_exception()).message;
  }
}

// The status is written whatever the customer hears: a notice that fails is logged, never raised.
void Lifecycle::tell(const std::string& job_id, JobStatus status) {
  if (!deps_.tell_customer) return;
  try {
    deps_.tell_customer(job_id, status);
  } catch (...) {
    log_error("The customer of job " + job_id +
              " was not told: " + describe_error(std::current_exception()).message);
  }
}

void Lifecycle::push(const std::string& job_id) {
  if (deps_.push(job_id)) log_info("Job " + job_id + " status updated to QUEUED in database");
}

// Approved without a question (the shop approves automatically): the job cannot be printing yet.
void Lifecycle::enqueue(const std::string& job_id) {
  set_job_status(job_id, JobStatus::queued);
  push(job_id);
}

bool Lifecycle::submit(const std::string& job_id, const Stored& stored) {
  Hold hold(*this, job_id);
  // Read once, so the status written and the decision to push agree even if the setting changes in
  // between.
  const bool at_once = auto_approve_on();
  if (!submit_unless_sent(job_id, at_once ? JobStatus::queued : JobStatus::pending_approval)) return false;
  if (stored) stored();
  if (at_once) push(job_id);
  return true;
}

void Lifecycle::receive(const std::string& job_id) {
  Hold hold(*this, job_id);
  // The result is dropped: a cloud that cannot be reached does not hold up the approval.
  notify(job_id, "RECEIVED_BY_SHOP");
  if (!auto_approve_on()) return;
  enqueue(job_id);
  notify(job_id, status_text(JobStatus::queued));
}

Approval Lifecycle::approve(const std::string& job_id, const ApprovalSteps& steps) {
  Hold hold(*this, job_id);
  if (!approve_unless_printing(job_id)) return {true, std::nullopt};
  if (steps.stored) steps.stored();
  // If this throws, the queued step and the notice are skipped and Hold's destructor frees the
  // job, so the caller can then call withdraw.
  push(job_id);
  if (steps.queued) steps.queued();
  return {false, notify(job_id, status_text(JobStatus::queued))};
}

void Lifecycle::withdraw(const std::string& job_id) {
  Hold hold(*this, job_id);
  set_job_status(job_id, JobStatus::pending);
}

// The caller must hold the job's transition, as reject and settle do.
NoticeFailure Lifecycle::change(const std::string& job_id, JobStatus status, const Stored& stored) {
  set_job_status(job_id, status);
  if (stored) stored();
  return notify(job_id, status_text(status));
}

NoticeFailure Lifecycle::reject(const std::string& job_id, const Stored& stored) {
  Hold hold(*this, job_id);
  const NoticeFailure failure = change(job_id, JobStatus::rejected, stored);
  tell(job_id, JobStatus::rejected);
  return failure;
}

void Lifecycle::start_printing(const std::string& job_id) {
  Hold hold(*this, job_id);
  // Qualified because the member of the same name hides the free function; unqualified, this would
  // call itself and wait on its own Hold.
  tintora::start_printing(job_id);
  notify(job_id, status_text(JobStatus::printing));
}

void Lifecycle::settle(const std::string& job_id) {
  Hold hold(*this, job_id);
  change(job_id, JobStatus::completed, {});
  // Reached even when the cloud notice failed, but not when the status write threw. An error here
  // passes on, and the customer is not told.
  book_transaction(job_id);
  tell(job_id, JobStatus::completed);
}

bool Lifecycle::settle_hand_off(const std::string& job_id, int spooler_job_id, JobStatus outcome,
                                const std::string& failure_reason, const Stored& stored) {
  Hold hold(*this, job_id);
  // The first report of a hand-off wins: a later one gets false here and sends no second notice.
  if (!tintora::settle_hand_off(job_id, spooler_job_id, outcome, failure_reason)) return false;
  if (stored) stored();
  notify(job_id, status_text(outcome));
  tell(job_id, outcome);
  return true;
}

NoticeFailure Lifecycle::fail(const std::string& job_id, const std::string& reason, const Stored& stored) {
  Hold hold(*this, job_id);
  fail_job(job_id, reason);
  if (stored) stored();
  const NoticeFailure failure = notify(job_id, status_text(JobStatus::failed));
  tell(job_id, JobStatus::failed);
  return failure;
}

void Lifecycle::delete_job(const std::string& job_id) {
  Hold hold(*this, job_id);
  erase_job(job_id);
}

bool Lifecycle::delete_unsent_order(const std::string& job_id) {
  Hold hold(*this, job_id);
  return erase_unsent_order(job_id);
}

void Lifecycle::fail_interrupted(const std::string& job_id) {
  Hold hold(*this, job_id);
  fail_interrupted_print(job_id, INTERRUPTED_REASON);
  log_warning(
      "Job " + job_id +
      " was interrupted while printing (the server stopped before the printer had it): marked FAILED");
  notify(job_id, status_text(JobStatus::failed));
  tell(job_id, JobStatus::failed);
}

void Lifecycle::requeue(const std::string& job_id) {
  Hold hold(*this, job_id);
  // Only the push is repeated, with no status write and no notice.
  push(job_id);
}

}  // namespace tintora
