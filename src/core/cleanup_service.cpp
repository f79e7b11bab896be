#include "core/cleanup_service.h"

#include <set>
#include <thread>

#include "base/config.h"
#include "base/logging.h"
#include "base/paths.h"
#include "core/job_manager.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

constexpr const char* STARTUP_FOLDERS[] = {"uploads", "merged", "previews", "output"};
constexpr const char* PERIODIC_FOLDERS[] = {"previews", "merged", "output"};

fs::path normal(const fs::path& p) {
  std::error_code ec;
  const fs::path n = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : n;
}

bool is_kept(const fs::path& p, const std::set<fs::path>& keep) {
  return keep.count(normal(p)) > 0;
}

// A folder that holds a kept file is emptied around it instead of removed.
bool holds_kept(const fs::path& dir, const std::set<fs::path>& keep) {
  const fs::path base = normal(dir);
  for (const fs::path& k : keep) {
    const fs::path below = k.lexically_relative(base);  // either separator on Windows
    if (!below.empty() && below != "." && *below.begin() != "..") return true;
  }
  return false;
}

// Returns how many kept files it left.
int remove_entry(const fs::directory_entry& entry, const std::set<fs::path>& keep) {
  const std::string path = utf8_text(entry.path());
  try {
    if (entry.is_symlink() || entry.is_regular_file()) {
      if (is_kept(entry.path(), keep)) return 1;
      fs::remove(entry.path());
      log_info("Deleted: " + path);
    } else if (entry.is_directory()) {
      if (holds_kept(entry.path(), keep)) {
        int kept = 0;
        for (const auto& inner : fs::directory_iterator(entry.path())) kept += remove_entry(inner, keep);
        return kept;
      }
      fs::remove_all(entry.path());
      log_info("Deleted directory: " + path);
    }
  } catch (const std::exception& e) {
    log_error("Error deleting " + path + ": " + e.what());
  }
  return 0;
}

}  // namespace

void cleanup_data_folder() {
  std::vector<std::string> keep;
  try {
    keep = unfinished_job_files();
  } catch (const std::exception& e) {
    // Without the list nothing can tell a waiting customer's file from a stale one: keep them all.
    log_error(std::string("Error during data folder cleanup: cannot read the unfinished jobs: ") + e.what());
    return;
  }
  cleanup_data_folder({keep.begin(), keep.end()});
}

void cleanup_data_folder(const std::vector<fs::path>& keep_files) {
  std::set<fs::path> keep;
  for (const fs::path& p : keep_files) keep.insert(normal(p));
  try {
    for (const char* name : STARTUP_FOLDERS) {
      const fs::path folder = paths().data_dir / name;
      if (!fs::exists(folder)) continue;
      int kept = 0;
      for (const auto& entry : fs::directory_iterator(folder)) kept += remove_entry(entry, keep);
      if (kept) log_info("Kept " + std::to_string(kept) + " file(s) of unfinished jobs in " + name + "/");
      log_info(std::string("Cleaned up ") + name + "/ directory");
    }
    log_info("Data folder cleanup completed successfully");
  } catch (const std::exception& e) {
    log_error(std::string("Error during data folder cleanup: ") + e.what());
  }
}

void cleanup_pass(fs::file_time_type now) {
  for (const char* name : PERIODIC_FOLDERS) {
    std::error_code ec;
    fs::directory_iterator it(paths().data_dir / name, ec);
    // A folder that cannot be listed is skipped until the next pass.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
      const auto modified = it->last_write_time(entry_ec);
      if (entry_ec) continue;
      if (now - modified > std::chrono::seconds(CLEAN_AFTER_SECONDS)) fs::remove(it->path(), entry_ec);
    }
  }
}

void cleanup_loop() {
  for (;;) {
    cleanup_pass(fs::file_time_type::clock::now());
    std::this_thread::sleep_for(std::chrono::seconds(CLEAN_INTERVAL_SECONDS));
  }
}

}  // namespace tintora
