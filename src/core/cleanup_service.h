// Emptying the data folders at start-up and removing old previews and documents while running.
#pragma once

#include <chrono>
#include <filesystem>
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

/// Runs cleanup_pass at once and then every CLEAN_INTERVAL_SECONDS, forever. Body of the cleanup thread.
[[noreturn]] void cleanup_loop();

}  // namespace tintora
