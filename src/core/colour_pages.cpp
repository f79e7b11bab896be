#include "core/colour_pages.h"

#include <algorithm>

#include "base/paths.h"

namespace tintora {

std::vector<bool> ColourCache::pages(const std::string& path, const ColourDetector& detect) {
  const std::uintmax_t size = std::filesystem::file_size(utf8_path(path));
  const auto modified = std::filesystem::last_write_time(utf8_path(path));
  {
    MutexLock lock(mutex_);
    const auto hit = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.path == path && e.size == size && e.modified == modified;
    });
    if (hit != entries_.end()) {
      entries_.splice(entries_.begin(), entries_, hit);
      return hit->colour;
    }
  }
  ColourScan scan = detect(path);
  if (!scan.complete) return scan.colour;
  MutexLock lock(mutex_);
  entries_.remove_if([&](const Entry& e) { return e.path == path; });
  entries_.push_front({path, size, modified, scan.colour});
  while (entries_.size() > max_files_) entries_.pop_back();
  return scan.colour;
}

std::vector<bool> colour_pages(const std::string& path) {
  static ColourCache* const cache = new ColourCache(COLOUR_CACHE_FILES);
  return cache->pages(path, [](const std::string& p) { return find_colour_pages(p, preview_pool()); });
}

}  // namespace tintora
