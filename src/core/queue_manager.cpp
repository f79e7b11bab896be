/*
 * Keeps the print queue as a vector in order of arrival, searched from the front under one lock,
 * so no identifier stands in it twice. An addition wakes a thread blocked on the empty queue. The
 * head stays in place until a separate removal, so two waits with no removal between them return
 * the same job.
 */
#include "core/queue_manager.h"

#include <algorithm>

#include "base/logging.h"
#include "base/text.h"

namespace tintora {

bool QueueManager::add_to_queue(const std::string& job_id) {
  MutexLock guard(lock_);
  log_info("Adding job " + job_id + " to queue");
  log_info("Current queue: " + quoted_list(active_queue_));
  if (std::find(active_queue_.begin(), active_queue_.end(), job_id) != active_queue_.end()) {
    log_warning("Job " + job_id + " already in queue");
    return false;
  }
  active_queue_.push_back(job_id);
  log_info("Job " + job_id + " added to queue. Queue length: " + std::to_string(active_queue_.size()));
  queued_.notify_all();
  return true;
}

std::optional<int> QueueManager::get_position(const std::string& job_id) {
  MutexLock guard(lock_);
  auto it = std::find(active_queue_.begin(), active_queue_.end(), job_id);
  if (it == active_queue_.end()) return std::nullopt;
  // The iterator's offset counts from 0: the second of two jobs has offset 1 and gives 2.
  return static_cast<int>(it - active_queue_.begin()) + 1;
}

std::string QueueManager::wait_for_head() {
  MutexLock guard(lock_);
  while (active_queue_.empty()) queued_.wait(lock_);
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
