// Emptying the data folders at start-up and removing old previews and documents while running.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tintora {

/// Files in the periodic folders older than this (strictly) are removed.
constexpr int CLEAN_AFTER_SECONDS = 3600;
/// Sleep between two periodic passes.
constexpr int CLEAN_INTERVAL_SECONDS = 600;

/// Empties uploads, merged, previews and output (in that order) of paths().data_dir, logging each removal,
/// except the files of jobs that are not finished (unfinished_job_files), so a restart loses no waiting
/// order. When those jobs cannot be read nothing is removed. Reports its own failures in the log and never
/// throws. Main thread, before the background threads start.
void cleanup_data_folder();

/// The same emptying, leaving the files keep_files names (and the folders that hold them).
void cleanup_data_folder(const std::vector<std::filesystem::path>& keep_files);

/// One periodic pass at time `now`: removes regular files older than CLEAN_AFTER_SECONDS from previews,
/// merged and output; leaves subfolders, and passes over what cannot be removed or listed. Silent; never
/// throws.
void cleanup_pass(std::filesystem::file_time_type now);

/// Marks each finished job a file of which it prints is gone (the start-up emptying took it, or an earlier
/// start did) as without documents, file_deleted, and removes what else its row names, as retention_pass
/// would (an original the bridge keeps). Each job is claimed as there, so one sent again meanwhile keeps
/// its files. Reads the jobs a page at a time; logs how many it marked; never throws. Run once by
/// cleanup_loop, so a long history never holds up the start.
void mark_jobs_without_documents();

/// Removes a job's row through its lifecycle if it is still an unsent order (Lifecycle::delete_unsent_order);
/// true when it did.
using DeleteJob = std::function<bool(const std::string& job_id)>;

/// One retention pass at time now, by the shop's document_retention: the documents of each job finished
/// more than keep_documents_hours ago (the files its row names, its preview images and final documents)
/// are deleted and its file_deleted set; its row and transactions stay. Each unsent order made more than
/// keep_unsent_days ago loses its row through delete_job and then the same files. Each job is claimed
/// (file_deleted set, or its row removed) before any file goes, and only while it is still what was found,
/// so a job sent or reprinted meanwhile keeps its files. A file that a job not
/// yet finished also names stays. Logs each job it cleans; never throws.
void retention_pass(std::chrono::system_clock::time_point now, const DeleteJob& delete_job);

/// Runs mark_jobs_without_documents once, then cleanup_pass and retention_pass at once and every
/// CLEAN_INTERVAL_SECONDS, forever. Body of the cleanup thread.
[[noreturn]] void cleanup_loop(const DeleteJob& delete_job);

}  // namespace tintora
