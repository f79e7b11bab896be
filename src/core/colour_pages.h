// Which pages of a stored file hold colour, looked at once per file: the colour pricing and the preview's
// marks ask here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "core/preview_engine.h"
#include "platform/mutex.h"

namespace tintora {

/// Looks at a file's pages; throws when the file cannot be read.
using ColourDetector = std::function<ColourScan(const std::string& path)>;

/// The answers of a detector per file, kept for the last `max_files` files looked at. A file is known by
/// its path, size and modification time, so one replaced at the same path is looked at again. An answer
/// that is not complete is not kept (its unknown pages may be known next time).
/// Safe from any thread; the lock is held only to look up and to store, never while detecting, so two
/// calls for one new file may both detect.
class ColourCache {
 public:
  explicit ColourCache(std::size_t max_files) : max_files_(max_files) {}

  /// The file's pages, page 0 first, true where it holds colour. Throws what `detect` throws, and
  /// std::filesystem::filesystem_error when the file cannot be looked at.
  std::vector<bool> pages(const std::string& path, const ColourDetector& detect);

  /// Keeps the file's colour found elsewhere (a preview that drew its pages), as a detector's complete
  /// answer. std::filesystem::filesystem_error when the file cannot be looked at.
  void remember(const std::string& path, const std::vector<bool>& colour);

 private:
  struct Entry {
    std::string path;
    std::uintmax_t size;
    std::filesystem::file_time_type modified;
    std::vector<bool> colour;
  };
  void keep(const std::string& path, std::uintmax_t size, std::filesystem::file_time_type modified,
            const std::vector<bool>& colour) EXCLUDES(mutex_);
  const std::size_t max_files_;
  Mutex mutex_;
  std::list<Entry> entries_ GUARDED_BY(mutex_);  // most recent first
};

/// The files a process keeps the colour of: a bit per page, so a few thousand files cost little.
inline constexpr std::size_t COLOUR_CACHE_FILES = 4096;

/// The colour of the file's pages from the process's cache (COLOUR_CACHE_FILES), looked at by the preview
/// pool on a miss (find_colour_pages). Throws what find_colour_pages throws.
std::vector<bool> colour_pages(const std::string& path);

/// Keeps the colour of the file's pages in the process's cache (ColourCache::remember).
void remember_colour_pages(const std::string& path, const std::vector<bool>& colour);

}  // namespace tintora
