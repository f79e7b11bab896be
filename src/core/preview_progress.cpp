/*
 * Keeps a table from job id to the page counts of its files, filled through callbacks and read by
 * find(). track() writes an entry under a fresh ticket and returns a handle whose observer
 * forwards to listed() and written(); the handle's destructor calls forget(). These three hand
 * over their ticket and entry() compares it with the table's, so reports from a replaced handle
 * fall away. One mutex guards the table, and find() returns a copy made under it.
 */
#include "core/preview_progress.h"

#include <utility>

namespace tintora {

PreviewProgress::PreviewProgress(std::size_t capacity) : capacity_(capacity) {}

PreviewProgress::Tracking::Tracking(PreviewProgress& board, std::string job_id, std::uint64_t ticket)
    : board_(board), job_id_(std::move(job_id)), ticket_(ticket) {
  // The callbacks hold this, so they work only while the Tracking lives at the same address.
  observer_.listed = [this](const std::vector<PreviewFile>& files) {
    board_.listed(job_id_, ticket_, files);
  };
  observer_.written = [this](int file_index, int page) {
    board_.written(job_id_, ticket_, file_index, page);
  };
}

PreviewProgress::Tracking::~Tracking() {
  if (ticket_) board_.forget(job_id_, ticket_);
}

std::unique_ptr<PreviewProgress::Tracking> PreviewProgress::track(const std::string& job_id) {
  std::uint64_t ticket = 0;
  {
    MutexLock lock(mutex_);
    // A job already in the table gets in even at capacity, since it overwrites its own entry and
    // adds none.
    if (renders_.count(job_id) || renders_.size() < capacity_) {
      // Counting before use makes the first ticket 1 and leaves 0 to mean "not followed".
      ticket = ++tickets_;
      renders_[job_id] = Entry{ticket, {}, {}};
    }
  }
  return std::unique_ptr<Tracking>(new Tracking(*this, job_id, ticket));
}

PreviewProgress::Entry* PreviewProgress::entry(const std::string& job_id, std::uint64_t ticket) {
  const auto it = renders_.find(job_id);
  return it != renders_.end() && it->second.ticket == ticket ? &it->second : nullptr;
}

void PreviewProgress::listed(const std::string& job_id, std::uint64_t ticket,
                             const std::vector<PreviewFile>& files) {
  MutexLock lock(mutex_);
  Entry* e = entry(job_id, ticket);
  if (!e) return;
  e->files.clear();
  e->written.clear();
  for (const PreviewFile& f : files) {
    e->files.push_back({f, 0});
    e->written.emplace_back(f.pages.size(), 0);
  }
}

void PreviewProgress::written(const std::string& job_id, std::uint64_t ticket, int file_index, int page) {
  MutexLock lock(mutex_);
  Entry* e = entry(job_id, ticket);
  if (!e || file_index < 0 || static_cast<std::size_t>(file_index) >= e->files.size()) return;
  std::vector<char>& pages = e->written[file_index];
  if (page < 0 || static_cast<std::size_t>(page) >= pages.size()) return;
  pages[page] = 1;
  // Moves over an unbroken run only: of three pages, writing page 1 leaves it at 0, then page 0
  // takes it to 2.
  int& ready = e->files[file_index].ready;
  while (static_cast<std::size_t>(ready) < pages.size() && pages[ready]) ++ready;
}

void PreviewProgress::forget(const std::string& job_id, std::uint64_t ticket) {
  MutexLock lock(mutex_);
  if (entry(job_id, ticket)) renders_.erase(job_id);
}

std::optional<std::vector<FileProgress>> PreviewProgress::find(const std::string& job_id) const {
  MutexLock lock(mutex_);
  const auto it = renders_.find(job_id);
  if (it == renders_.end()) return std::nullopt;
  return it->second.files;
}

PreviewProgress& preview_progress() {
  // Never deleted, so a thread still running at exit does not meet a destroyed board.
  static PreviewProgress* const board = new PreviewProgress(64);
  return *board;
}

}  // namespace tintora
