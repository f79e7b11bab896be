/*
 * Sorts what the last run left into separate passes: handed-off jobs go to the follower,
 * interrupted and queued ones to the lifecycle. An exception in one pass leaves the later ones
 * undone.
 */
#include "core/print_recovery.h"

#include "base/logging.h"
#include "core/job_manager.h"

namespace tintora {

void recover_print_jobs(Lifecycle& lifecycle, PrintFollower& follower) {
  for (const OpenHandOff& open : open_hand_offs()) {
    // A steady_clock reading does not carry over a reboot, so the job's time starts afresh here.
    FollowedJob job{open.job_id, open.printer, open.spooler_job_id, open.copies,
                    std::chrono::steady_clock::now()};
    log_info("Job " + job.job_id + " was with the printer when the server stopped; asking " + job.printer +
             " about its job " + std::to_string(job.spooler_job_id));
    follower.follow(std::move(job));
  }
  for (const OpenHandOff& open : unanswered_hand_offs()) {
    // No spooler id was recorded, so 0 fills its place and the final true marks the job as one to
    // look up.
    FollowedJob job{open.job_id, open.printer, 0, open.copies, std::chrono::steady_clock::now(), true};
    log_info("Job " + job.job_id + " was being handed to " + job.printer +
             " when the server stopped; asking the print system whether it has it");
    follower.follow(std::move(job));
  }
  for (const std::string& id : interrupted_prints()) lifecycle.fail_interrupted(id);
  const std::vector<std::string> queued = queued_jobs();
  for (const std::string& id : queued) lifecycle.requeue(id);
  if (!queued.empty())
    log_info("Requeued " + std::to_string(queued.size()) + " job(s) left waiting by the last run");
}

}  // namespace tintora
