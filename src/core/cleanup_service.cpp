#include "core/cleanup_service.h"

#include <set>
#include <thread>

#include "base/config.h"
#include "base/logging.h"
#include "base/paths.h"
#include "core/file_utils.h"
#include "core/job_manager.h"
#include "core/render_engine.h"
#include "core/shop_settings.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

// The order counts: an exception while listing one folder ends the run, and the folders after it
// stay as they are.
constexpr const char* STARTUP_FOLDERS[] = {"uploads", "merged", "previews", "output"};
// Without uploads, since a job may wait longer than the age limit and the pass cannot tell whose
// files are still needed.
constexpr const char* PERIODIC_FOLDERS[] = {"previews", "merged", "output"};

// Brings both sides of a comparison to one form, so "a/../b.pdf" and "b.pdf" match. It also works
// for paths that do not exist, and falls back to a purely textual clean-up on an error.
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
    // On an error the code is set and the loop below does not start, so a missing folder does not
    // throw.
    fs::directory_iterator it(paths().data_dir / name, ec);
    // A folder that cannot be listed is skipped until the next pass.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      // is_regular_file follows links, hence the second test.
      if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
      const auto modified = it->last_write_time(entry_ec);
      // The file may have vanished since it was listed; without a valid time there is no age to
      // compare.
      if (entry_ec) continue;
      if (now - modified > std::chrono::seconds(CLEAN_AFTER_SECONDS)) fs::remove(it->path(), entry_ec);
    }
  }
}

namespace {

// Strips leading digits; false when there were none.
bool skip_number(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  text.remove_prefix(n);
  return n > 0;
}

// The job's preview images are "<id>_f<n>_p<m>.png" and their thumbnails "<id>_f<n>_p<m>_thumb"; printing
// it here renders "<id>_final.pdf" or one "<id>_f<n>_final.pdf" per file.
bool is_preview_of(std::string_view name, const std::string& stem) {
  if (name.substr(0, stem.size() + 2) != stem + "_f") return false;
  name.remove_prefix(stem.size() + 2);
  if (!skip_number(name) || name.substr(0, 2) != "_p") return false;
  name.remove_prefix(2);
  return skip_number(name) && (name == ".png" || name == "_thumb");
}

bool is_final_document_of(std::string_view name, const std::string& job_id, const std::string& stem) {
  if (name == final_pdf_name(job_id)) return true;
  if (name.substr(0, stem.size() + 2) != stem + "_f") return false;
  name.remove_prefix(stem.size() + 2);
  return skip_number(name) && name == "_final.pdf";
}

// The job's own files in a working folder, known by their names.
void remove_named(const fs::path& folder, const std::string& job_id, bool previews) {
  const std::string stem = safe_file_name(job_id);
  if (stem.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = utf8_text(it->path().filename());
    if (previews ? is_preview_of(name, stem) : is_final_document_of(name, job_id, stem)) {
      std::error_code remove_ec;
      fs::remove(it->path(), remove_ec);
    }
  }
}

// Removes what the job's documents left on disk; false when a listed file could not be removed.
// still_needed holds each file of the unfinished jobs once per mention; those of job itself count when it
// is one of them (unsent orders are).
bool remove_documents(const JobDocuments& job, const std::multiset<fs::path>& still_needed, bool unfinished) {
  std::multiset<fs::path> own;
  if (unfinished)
    for (const std::string& file : job.files) own.insert(normal(utf8_path(file)));
  bool all = true;
  for (const std::string& file : job.files) {
    const fs::path p = utf8_path(file);
    if (still_needed.count(normal(p)) > own.count(normal(p))) continue;
    std::error_code ec;
    fs::remove(p, ec);  // a symlink goes itself; what it points at stays
    if (ec) {
      log_error("Cannot delete " + file + " of job " + job.job_id + ": " + ec.message());
      all = false;
    }
  }
  remove_named(previews_dir(), job.job_id, true);
  remove_named(output_dir(), job.job_id, false);
  return all;
}

// True when a file the job prints is gone.
bool lost_printed_file(const JobDocuments& job) {
  for (std::size_t i = 0; i < job.printed && i < job.files.size(); ++i) {
    std::error_code ec;
    if (!fs::exists(utf8_path(job.files[i]), ec)) return true;
  }
  return false;
}

}  // namespace

void mark_jobs_without_documents() {
  constexpr int PAGE = 500;
  try {
    std::multiset<fs::path> still_needed;
    for (const std::string& f : unfinished_job_files()) still_needed.insert(normal(utf8_path(f)));
    int marked = 0;
    std::string after;
    for (bool more = true; more;) {
      const std::vector<JobDocuments> page = finished_jobs_with_documents_after(after, PAGE);
      more = page.size() == static_cast<std::size_t>(PAGE);
      if (more) after = page.back().job_id;
      std::vector<std::string> lost;
      for (const JobDocuments& job : page)
        if (lost_printed_file(job)) lost.push_back(job.job_id);
      // One claim a page, not a job: a long history's first start costs a few statements.
      const std::set<std::string> claimed = claim_finished_documents(lost);
      for (const JobDocuments& job : page) {
        if (!claimed.count(job.job_id)) continue;  // files still there, or sent again meanwhile
        if (remove_documents(job, still_needed, false))
          ++marked;
        else
          release_documents_claim(job.job_id);  // the retention tries again
      }
    }
    if (marked)
      log_info("Marked " + std::to_string(marked) + " finished job(s) whose documents are gone as deleted");
  } catch (const std::exception& e) {
    log_error(std::string("Error while marking the jobs whose documents are gone: ") + e.what());
  }
}

void retention_pass(std::chrono::system_clock::time_point now, const DeleteJob& delete_job) {
  try {
    const DocumentRetention keep = document_retention();
    const std::vector<std::string> unfinished = unfinished_job_files();
    std::multiset<fs::path> still_needed;
    for (const std::string& f : unfinished) still_needed.insert(normal(utf8_path(f)));
    for (const JobDocuments& job :
         finished_jobs_with_documents(now - std::chrono::hours(keep.keep_documents_hours))) {
      if (!claim_finished_documents(job.job_id)) continue;  // sent again meanwhile
      if (!remove_documents(job, still_needed, false)) {
        release_documents_claim(job.job_id);  // tried again next pass
        continue;
      }
      log_info("Deleted the documents of job " + job.job_id + " (finished over " +
               std::to_string(keep.keep_documents_hours) + " hours ago)");
    }
    for (const JobDocuments& job :
         unsent_orders_made_before(now - std::chrono::hours(24 * keep.keep_unsent_days))) {
      if (!delete_job(job.job_id)) continue;  // the customer sent it meanwhile
      if (!remove_documents(job, still_needed, true)) continue;
      log_info("Deleted job " + job.job_id + " with its documents: never sent for printing in " +
               std::to_string(keep.keep_unsent_days) + " days");
    }
  } catch (const std::exception& e) {
    log_error(std::string("Error while deleting old documents: ") + e.what());
  }
}

void cleanup_loop(const DeleteJob& delete_job) {
  mark_jobs_without_documents();
  for (;;) {
    cleanup_pass(fs::file_time_type::clock::now());
    retention_pass(std::chrono::system_clock::now(), delete_job);
    std::this_thread::sleep_for(std::chrono::seconds(CLEAN_INTERVAL_SECONDS));
  }
}

}  // namespace tintora
