// The print queue: job identifiers waiting for the printer, oldest first, in memory only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/mutex.h"

namespace tintora {

/// Lock order: the print engine's print lock, then a job's transition lock (core/lifecycle), then the
/// queue's lock; the queue's lock is held only to touch the list, never while calling the database. The
/// lock and the list are private: every change goes through these calls.
class QueueManager {
 public:
  /// Appends job_id and returns true, or only logs a warning and returns false when it is queued already.
  /// The status is the caller's (core/lifecycle writes it). Safe from any thread.
  bool add_to_queue(const std::string& job_id) EXCLUDES(lock_);

  /// The 1-based place of job_id (1 = head), or no value when it is not queued.
  std::optional<int> get_position(const std::string& job_id) EXCLUDES(lock_);

  /// A copy of the queue, in order.
  std::vector<std::string> get_queue_snapshot() EXCLUDES(lock_);

  /// Blocks until the queue holds a job and returns the head, left in place. The print engine's worker.
  std::string wait_for_head() EXCLUDES(lock_);

  /// Takes job_id out of the queue (the print engine, once it is done with the job). False when it was not
  /// queued. Safe from any thread.
  bool remove(const std::string& job_id) EXCLUDES(lock_);

 private:
  Mutex lock_;  ///< not re-entrant
  std::vector<std::string> active_queue_ GUARDED_BY(lock_);
  CondVar queued_;  ///< notified under lock_ whenever add_to_queue appends
};

}  // namespace tintora
