// How far the previews of the jobs being rendered have come, so the preview page can show each page as
// soon as it is written instead of all at once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/preview_engine.h"
#include "platform/mutex.h"

namespace tintora {

/// One file of a render under way: its entry as generate_previews answers it, and how many of its first
/// pages are written (pages written out of order show once the ones before them are there).
struct FileProgress {
  PreviewFile file;  ///< `pages` lists every page's image, written or not
  int ready = 0;     ///< pages[0 .. ready) are written
};

/// The renders under way, by job. Safe from any thread. Memory: at most `capacity` renders are followed
/// at once, each with one entry per page; a render started while that many are followed is not followed
/// (its page shows the previews when they are all done).
class PreviewProgress {
 public:
  explicit PreviewProgress(std::size_t capacity);
  PreviewProgress(const PreviewProgress&) = delete;
  PreviewProgress& operator=(const PreviewProgress&) = delete;

  /// Follows one render of a job while it lives: pass observer() to generate_previews. A later render
  /// of the same job takes its place; the earlier one then reports nothing more.
  class Tracking {
   public:
    ~Tracking();
    Tracking(const Tracking&) = delete;
    Tracking& operator=(const Tracking&) = delete;
    /// No value when the render is not followed (the board was full).
    const PreviewObserver* observer() const { return ticket_ ? &observer_ : nullptr; }

   private:
    friend class PreviewProgress;
    Tracking(PreviewProgress& board, std::string job_id, std::uint64_t ticket);
    PreviewProgress& board_;
    std::string job_id_;
    std::uint64_t ticket_;  // 0: not followed
    PreviewObserver observer_;
  };

  std::unique_ptr<Tracking> track(const std::string& job_id) EXCLUDES(mutex_);

  /// The files of job_id's render under way, in file order: empty while its files are still counted;
  /// no value when no render of the job is followed.
  std::optional<std::vector<FileProgress>> find(const std::string& job_id) const EXCLUDES(mutex_);

 private:
  struct Entry {
    std::uint64_t ticket = 0;
    std::vector<FileProgress> files;
    std::vector<std::vector<char>> written;  // per file, per page
  };
  void listed(const std::string& job_id, std::uint64_t ticket, const std::vector<PreviewFile>& files)
      EXCLUDES(mutex_);
  void written(const std::string& job_id, std::uint64_t ticket, int file_index, int page) EXCLUDES(mutex_);
  void forget(const std::string& job_id, std::uint64_t ticket) EXCLUDES(mutex_);
  Entry* entry(const std::string& job_id, std::uint64_t ticket) REQUIRES(mutex_);

  const std::size_t capacity_;
  mutable Mutex mutex_;
  std::map<std::string, Entry> renders_ GUARDED_BY(mutex_);
  std::uint64_t tickets_ GUARDED_BY(mutex_) = 0;
};

/// The process's board (64 renders), kept until the process ends.
PreviewProgress& preview_progress();

}  // namespace tintora
