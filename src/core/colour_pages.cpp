/*
 * Answers which pages of a file hold colour from a list ordered by last use. A lookup searches it
 * by path, size and time, and a miss runs the detector before storing through keep, as remember
 * does directly. The free functions share one process-wide cache.
 */
#include "core/colour_pages.h"

#include <algorithm>

#include "base/paths.h"

namespace tintora {

std::vector<bool> ColourCache::pages(const std::string& path, const ColourDetector& detect) {
  // Read before detecting, so a file replaced mid-scan is stored under its old stamp and the next
  // lookup misses.
  const std::uintmax_t size = std::filesystem::file_size(utf8_path(path));
  const auto modified = std::filesystem::last_write_time(utf8_path(path));
  {
    MutexLock lock(mutex_);
    const auto hit = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.path == path && e.size == size && e.modified == modified;
    });
    if (hit != entries_.end()) {
      // Splicing relinks the node without copying, so hit stays valid for the return.
      entries_.splice(entries_.begin(), entries_, hit);
      return hit->colour;
    }
  }
  ColourScan scan = detect(path);
  if (!scan.complete) return scan.colour;
  keep(path, size, modified, scan.colour);
  return scan.colour;
}

void ColourCache::remember(const std::string& path, const std::vector<bool>& colour) {
  keep(path, std::filesystem::file_size(utf8_path(path)), std::filesystem::last_write_time(utf8_path(path)),
       colour);
}

void ColourCache::keep(const std::string& path, std::uintmax_t size, std::filesystem::file_time_type modified,
                       const std::vector<bool>& colour) {
  MutexLock lock(mutex_);
  // Leaves one entry per path, even when two threads detected the same file.
  entries_.remove_if([&](const Entry& e) { return e.path == path; });
  entries_.push_front({path, size, modified, colour});
  while (entries_.size() > max_files_) entries_.pop_back();
}

namespace {

ColourCache& process_cache() {
  // Never destroyed, so it remains usable during static destruction at exit.
  static ColourCache* const cache = new ColourCache(COLOUR_CACHE_FILES);
  return *cache;
}

}  // namespace

std::vector<bool> colour_pages(const std::string& path) {
  return process_cache().pages(path,
                               [](const std::string& p) { return find_colour_pages(p, preview_pool()); });
}

void remember_colour_pages(const std::string& path, const std::vector<bool>& colour) {
  process_cache().remember(path, colour);
}

}  // namespace tintora
