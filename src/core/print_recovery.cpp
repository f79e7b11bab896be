#include "core/print_recovery.h"

#include "base/logging.h"
#include "database/db.h"

namespace tintora {

void recover_print_jobs(QueueManager& queue, PrintFollower& follower,
                        const std::function<void(const std::string&, const std::string&)>& post_status) {
  for (const Row& row : execute_query(
           "SELECT job_id, spooler_job_id, spooler_printer, copies FROM jobs WHERE spooler_open = 1 "
           "AND spooler_job_id IS NOT NULL")) {
    FollowedJob job{row.text("job_id").value_or(""), row.text("spooler_printer").value_or(""),
                    static_cast<int>(row.integer("spooler_job_id").value_or(0)),
                    static_cast<int>(row.integer("copies").value_or(1)), std::chrono::steady_clock::now()};
    log_info("Job " + job.job_id + " was with the printer when the server stopped; asking " + job.printer +
             " about its job " + std::to_string(job.spooler_job_id));
    follower.follow(std::move(job));
  }
  for (const Row& row :
       execute_query("SELECT job_id FROM jobs WHERE status = 'PRINTING' AND COALESCE(spooler_open, 0) = 0")) {
    const std::string id = row.text("job_id").value_or("");
    execute_query("UPDATE jobs SET status = 'FAILED' WHERE job_id = ? AND status = 'PRINTING'", {id}, true);
    log_warning(
        "Job " + id +
        " was interrupted while printing (the server stopped before the printer had it): marked FAILED");
    post_status(id, "FAILED");
  }
  const auto queued =
      execute_query("SELECT job_id FROM jobs WHERE status = 'QUEUED' ORDER BY created_at, rowid");
  for (const Row& row : queued) queue.add_to_queue(row.text("job_id").value_or(""));
  if (!queued.empty())
    log_info("Requeued " + std::to_string(queued.size()) + " job(s) left waiting by the last run");
}

}  // namespace tintora
