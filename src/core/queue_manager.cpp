/*
 * Keeps job identifiers in arrival order for a worker that takes them from the front. add_to_queue
 * appends through add_locked and then wakes waiters; wait_for_head reads the front, and the entry
 * stays there until remove is called for it. Every method works under lock_, which is given up
 * only while wait_for_head sleeps, so no caller sees an append whose status write is still
 * pending.
 */
#include "core/queue_manager.h"

#include <algorithm>

#include "base/logging.h"
#include "base/text.h"
#include "core/job_manager.h"

namespace tintora {

QueueManager& queue_manager = *new QueueManager;

namespace {

// Under the queue lock: append, write the status, and undo the append when the write fails.
void add_locked(std::vector<std::string>& queue, const std::string& job_id) {
  log_info("Adding job " + job_id + " to queue");
  log_info("Current queue: " + quoted_list(queue));
  if (std::find(queue.begin(), queue.end(), job_id) != queue.end()) {
    log_warning("Job " + job_id + " already in queue");
    return;
  }
  queue.push_back(job_id);
  log_info("Job " + job_id + " added to queue. Queue length: " + std::to_string(queue.size()));
  // The append comes first and is undone on failure, so a job whose status could not be written
  // never stays queued.
  try {
    set_job_status(job_id, JobStatus::queued);
    log_info("Job " + job_id + " status updated to QUEUED in database");
  } catch (const std::exception& e) {
    log_error("Failed to update job " + job_id + " status in database: " + e.what());
    // Duplicates were refused above, so this search can only find the entry just appended.
    auto it = std::find(queue.begin(), queue.end(), job_id);
    if (it != queue.end()) queue.erase(it);
    throw;
  }
}

}  // namespace

void QueueManager::add_to_queue(const std::string& job_id) {
  MutexLock guard(lock_);
  try {
    add_locked(active_queue_, job_id);
    // A refused duplicate also gets here; the extra wake-up is harmless because wait_for_head
    // checks for an empty queue again.
    if (!active_queue_.empty()) queued_.notify_all();
  } catch (const std::exception& e) {
    log_error("Failed to add job " + job_id + " to queue: " + e.what());
    throw;
  }
}

std::optional<int> QueueManager::get_position(const std::string& job_id) {
  MutexLock guard(lock_);
  auto it = std::find(active_queue_.begin(), active_queue_.end(), job_id);
  if (it == active_queue_.end()) return std::nullopt;
  return static_cast<int>(it - active_queue_.begin()) + 1;
}

std::string QueueManager::wait_for_head() {
  MutexLock guard(lock_);
  while (active_queue_.empty()) queued_.wait(lock_);
  // Until remove takes this job out, a further call returns the same one.
  return active_queue_.front();
}

std::vector<std::string> QueueManager::get_queue_snapshot() {
  MutexLock guard(lock_);
  return active_queue_;
}

bool QueueManager::remove(const std::string& job_id) {
  MutexLock guard(lock_);
  auto it = std::find(active_queue_.begin(), active_queue_.end(), job_id);
  if (it == active_queue_.end()) return false;
  active_queue_.erase(it);
  return true;
}

}  // namespace tintora
