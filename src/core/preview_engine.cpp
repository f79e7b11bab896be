#include "core/preview_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/logging.h"
#include "base/paths.h"
#include "core/file_utils.h"
#include "core/page_limits.h"
#include "core/pdf_document.h"
#include "platform/mutex.h"
#include "platform/system.h"
#include "platform/threads.h"

namespace tintora {
namespace {

constexpr const char* PREVIEW_URL_PREFIX = "/data/previews/";

// Per worker. Enough for the calls that usually run at once; more only cost a reopen now and then.
constexpr std::size_t MAX_OPEN_DOCUMENTS = 4;

// How long a thumbnail waits for a preview under way to draw it, at most; then it is drawn on its own.
constexpr auto THUMBNAIL_WAIT = std::chrono::seconds(60);

struct PageRef {
  int file_index;
  int page;
};

struct PageFailure {
  std::string message;
  bool limit = false;  // a PageLimitError
};

// One call's pages, in the order of a page-by-page rendering. The caller owns it and waits until no
// worker holds it. The fields from `unknown_colour` on are guarded by State::mutex; colour[i] is written
// by page i's worker alone and read once the batch is done.
struct Batch {
  std::uint64_t serial = 0;
  std::string job_id;                         // of a preview
  std::vector<std::string> paths;             // of the files being rendered
  std::vector<std::size_t> file_start;        // each file's first page in `pages`
  const PreviewObserver* observer = nullptr;  // told of each image written; set before the batch runs
  std::vector<PageRef> pages;
  std::vector<std::filesystem::path> outputs;     // one per page; none when looking for colour
  std::vector<std::filesystem::path> thumbnails;  // one per page, beside outputs
  std::vector<char> thumbnail_written;            // one per page, by this call: written by its worker alone
  bool colours = false;                           // look for colour instead of writing images
  std::vector<char>
      colour;  // one per page, by its worker alone; a preview's too (UNKNOWN_COLOUR: not looked at)
  bool unknown_colour = false;  // a page could not be looked at
  std::vector<char> written;    // one per page
  std::size_t next = 0;         // first page not taken; pages.size() when cancelled
  std::size_t in_flight = 0;
  std::optional<std::size_t> failed_page;  // the earliest failure
  PageFailure failure;
  CondVar finished;
};

}  // namespace

struct PreviewPool::State {
  Mutex mutex;
  CondVar work;                                // a batch was queued, or the pool stops
  std::deque<Batch*> turns GUARDED_BY(mutex);  // batches with pages left to take, round robin
  // The previews under way, by job: a thumbnail asked for meanwhile waits for theirs.
  std::multimap<std::string, const Batch*> previews GUARDED_BY(mutex);
  CondVar page_done;  // a preview's page was written or failed, or a preview ended
  std::uint64_t serials GUARDED_BY(mutex) = 0;
  bool stopping GUARDED_BY(mutex) = false;
  std::vector<std::thread> threads;
};

namespace {

using State = PreviewPool::State;

// The documents a worker opened last, most recent last.
class DocumentCache {
 public:
  explicit DocumentCache(RenderContext& context) : context_(context) {}

  const PdfDocument& open(std::uint64_t serial, int file_index, const std::string& path) {
    const auto hit = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.serial == serial && e.file_index == file_index;
    });
    if (hit != entries_.end()) {
      std::rotate(hit, hit + 1, entries_.end());
      return *entries_.back().doc;
    }
    if (entries_.size() == MAX_OPEN_DOCUMENTS) entries_.erase(entries_.begin());
    auto doc = std::make_unique<PdfDocument>(context_, path);
    entries_.push_back({serial, file_index, std::move(doc)});
    return *entries_.back().doc;
  }

  // The context's caches hold the closed documents' fonts and images: of no use to the next file, and up
  // to 64 MB for each of the workers while the server waits; the heap then gives the pages back.
  void clear() {
    if (entries_.empty()) return;
    entries_.clear();
    context_.drop_caches();
    release_free_memory();
  }

 private:
  struct Entry {
    std::uint64_t serial;
    int file_index;
    std::unique_ptr<PdfDocument> doc;
  };
  RenderContext& context_;
  std::vector<Entry> entries_;
};

// What went wrong in draw, if anything, as the call's failure.
template <typename Draw>
std::optional<PageFailure> failure_of(Draw&& draw) noexcept {
  try {
    draw();
    return std::nullopt;
  } catch (const PageLimitError& e) {
    return PageFailure{e.what(), true};
  } catch (const std::exception& e) {
    return PageFailure{e.what()};
  } catch (...) {
    return PageFailure{"unknown error while rendering a preview page"};
  }
}

void tell_written(const Batch& batch, std::size_t i) noexcept {
  if (!batch.observer || !batch.observer->written) return;
  try {
    batch.observer->written(batch.pages[i].file_index, batch.pages[i].page);
  } catch (...) {
    // Only the page's display is late; the image is there.
  }
}

// A preview page's colour not looked at.
constexpr char UNKNOWN_COLOUR = 2;

// What page i's preview made besides its image; by its worker alone.
void keep(Batch& batch, std::size_t i, const PageImages& made) {
  batch.thumbnail_written[i] = made.thumbnail_written;
  batch.colour[i] = made.colour ? *made.colour : UNKNOWN_COLOUR;
}

// Reads the batch's immutable fields only, and writes page i's colour. A preview page is told written
// as soon as its image is there, before its thumbnail is drawn.
std::optional<PageFailure> render_one(DocumentCache& cache, Batch& batch, std::size_t i) noexcept {
  return failure_of([&] {
    const PageRef& ref = batch.pages[i];
    const PdfDocument& doc = cache.open(batch.serial, ref.file_index, batch.paths[ref.file_index]);
    if (batch.colours)
      batch.colour[i] = doc.page_holds_colour(ref.page);
    else
      keep(batch, i, doc.render_page_images(ref.page, batch.outputs[i], batch.thumbnails[i], true, [&] {
        tell_written(batch, i);
      }));
  });
}

void cancel(State& state, Batch& batch) REQUIRES(state.mutex) {
  batch.next = batch.pages.size();
  state.turns.erase(std::remove(state.turns.begin(), state.turns.end(), &batch), state.turns.end());
}

void finish(State& state, Batch& batch, std::size_t i, std::optional<PageFailure> error)
    REQUIRES(state.mutex) {
  --batch.in_flight;
  if (error && batch.colours) {
    // Unknown colour: as a check never made, the colour price.
    batch.colour[i] = 1;
    batch.unknown_colour = true;
  } else if (!error) {
    batch.written[i] = 1;
  } else if (!batch.failed_page || i < *batch.failed_page) {
    batch.failed_page = i;
    batch.failure = std::move(*error);
    cancel(state, batch);
  }
  if (batch.in_flight == 0 && batch.next == batch.pages.size()) batch.finished.notify_all();
  if (!batch.colours) state.page_done.notify_all();
}

// The next page in round-robin order: one page of the batch at the front, which then goes to the back.
// A preview's first page is not taken here: the calling thread has drawn it alone before the batch is
// queued (render_first), so that the customer sees it as soon as one thread can draw it rather than when
// all the workers, starting at once, share the cores.
std::pair<Batch*, std::size_t> take(State& state) REQUIRES(state.mutex) {
  Batch* batch = state.turns.front();
  state.turns.pop_front();
  const std::size_t i = batch->next++;
  ++batch->in_flight;
  if (batch->next < batch->pages.size()) state.turns.push_back(batch);
  return {batch, i};
}

void work_loop(State& state, DocumentCache& cache) {
  MutexLock lock(state.mutex);
  for (;;) {
    if (state.turns.empty()) {
      // Idle workers hold no files open.
      lock.unlock();
      cache.clear();
      lock.lock();
      while (!state.stopping && state.turns.empty()) state.work.wait(state.mutex);
      if (state.turns.empty()) return;  // stopping
    }
    const auto [batch, i] = take(state);
    lock.unlock();
    // Outside the lock, and before finish: the batch outlives this page while it is in flight.
    std::optional<PageFailure> error = render_one(cache, *batch, i);
    lock.lock();
    finish(state, *batch, i, std::move(error));
  }
}

// Page errors go to their call inside the loop; anything else here is a fault of ours, logged, and ends
// this worker only.
void work(State& state, RenderContext context) {
  set_thread_name("preview-worker");
  try {
    DocumentCache cache(context);
    work_loop(state, cache);
  } catch (const std::exception& e) {
    Logger("core.preview_engine").critical(std::string("preview worker stopped: ") + e.what());
  }
}

void stop_and_join(State& state) {
  {
    MutexLock lock(state.mutex);
    state.stopping = true;
  }
  state.work.notify_all();
  for (std::thread& t : state.threads) t.join();
  state.threads.clear();
}

void run(State& state, Batch& batch) {
  MutexLock lock(state.mutex);
  batch.serial = ++state.serials;
  if (batch.next == batch.pages.size()) return;
  state.turns.push_back(&batch);
  state.work.notify_all();
  while (batch.in_flight != 0 || batch.next != batch.pages.size()) batch.finished.wait(state.mutex);
}

// The document holding a call's first page, opened on the calling thread to count it, so that page is
// drawn from it there: no worker has to open the file again before the customer sees something.
struct FirstDocument {
  RenderContext context;
  std::unique_ptr<PdfDocument> doc;
};

// Counts the pages of each file in order up to the first that cannot be opened, whose error comes back.
std::optional<std::string> list_files(const std::string& job_id, const std::vector<std::string>& file_paths,
                                      std::vector<PreviewFile>& files, Batch& batch, FirstDocument& first) {
  for (std::size_t f = 0; f < file_paths.size(); ++f) {
    const int file_index = static_cast<int>(f);
    PreviewFile entry{file_index, utf8_text(utf8_path(file_paths[f]).filename()), 0, {}, {}};
    std::unique_ptr<PdfDocument> doc;
    try {
      doc = std::make_unique<PdfDocument>(first.context, file_paths[f]);
      entry.total_pages = doc->page_count();
    } catch (const PageLimitError&) {
      throw;
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    if (batch.pages.size() + entry.total_pages > static_cast<std::size_t>(MAX_PAGES_PER_JOB))
      throw too_many_pages_in_job(static_cast<long long>(batch.pages.size() + entry.total_pages));
    if (batch.pages.empty() && entry.total_pages > 0) first.doc = std::move(doc);
    batch.paths.push_back(file_paths[f]);
    batch.file_start.push_back(batch.pages.size());
    for (int p = 0; p < entry.total_pages; ++p) {
      const std::string name = preview_image_name(job_id, file_index, p);
      entry.pages.push_back(PREVIEW_URL_PREFIX + name);
      batch.pages.push_back({file_index, p});
      batch.outputs.push_back(previews_dir() / name);
      batch.thumbnails.push_back(previews_dir() / thumbnail_image_name(job_id, file_index, p));
    }
    files.push_back(std::move(entry));
  }
  return std::nullopt;
}

// The first page, alone and on the calling thread (see take); a failure there ends the call, as it
// would a page-by-page rendering.
void render_first(State& state, Batch& batch, FirstDocument& first) {
  if (batch.pages.empty()) return;
  std::optional<PageFailure> error = failure_of([&] {
    keep(batch, 0,
         first.doc->render_page_images(batch.pages[0].page, batch.outputs[0], batch.thumbnails[0], true,
                                       [&] { tell_written(batch, 0); }));
  });
  // The workers open their own; the context's caches are of no further use here.
  first.doc.reset();
  first.context.drop_caches();
  MutexLock lock(state.mutex);
  batch.next = 1;
  if (!error) {
    batch.written[0] = 1;
  } else {
    batch.failed_page = 0;
    batch.failure = std::move(*error);
    batch.next = batch.pages.size();
  }
  state.page_done.notify_all();
}

// Lists a preview under way while it lives, for thumbnails asked for meanwhile.
class Listing {
 public:
  Listing(State& state, const Batch& batch) : state_(state) {
    MutexLock lock(state_.mutex);
    at_ = state_.previews.emplace(batch.job_id, &batch);
  }
  ~Listing() {
    {
      MutexLock lock(state_.mutex);
      state_.previews.erase(at_);
    }
    state_.page_done.notify_all();
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

 private:
  State& state_;
  std::multimap<std::string, const Batch*>::iterator at_;
};

// Whether a preview of the job under way is still to write the page (and its thumbnail with it).
bool page_to_come(const State& state, const std::string& job_id, int file_index, int page)
    REQUIRES(state.mutex) {
  const auto [from, to] = state.previews.equal_range(job_id);
  for (auto it = from; it != to; ++it) {
    const Batch& batch = *it->second;
    if (batch.failed_page || file_index < 0 ||
        static_cast<std::size_t>(file_index) >= batch.file_start.size())
      continue;
    const std::size_t i = batch.file_start[file_index] + static_cast<std::size_t>(page);
    const std::size_t end = static_cast<std::size_t>(file_index) + 1 < batch.file_start.size()
                                ? batch.file_start[file_index + 1]
                                : batch.pages.size();
    if (page >= 0 && i < end && !batch.written[i]) return true;
  }
  return false;
}

// What a page-by-page rendering would not have reached.
void remove_images_after(const Batch& batch, std::size_t failed_page) {
  for (std::size_t i = failed_page + 1; i < batch.pages.size(); ++i) {
    std::error_code ignored;
    if (batch.written[i]) std::filesystem::remove(batch.outputs[i], ignored);
    if (batch.thumbnail_written[i]) std::filesystem::remove(batch.thumbnails[i], ignored);
  }
}

}  // namespace

std::string preview_image_name(const std::string& job_id, int file_index, int page) {
  return safe_file_name(job_id) + "_f" + std::to_string(file_index) + "_p" + std::to_string(page) + ".png";
}

std::string thumbnail_image_name(const std::string& job_id, int file_index, int page) {
  return safe_file_name(job_id) + "_f" + std::to_string(file_index) + "_p" + std::to_string(page) + "_thumb";
}

std::optional<Thumbnail> page_thumbnail(const std::string& job_id, const std::string& file_path,
                                        int file_index, int page, PreviewPool& pool) {
  const std::filesystem::path out = previews_dir() / thumbnail_image_name(job_id, file_index, page);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(out, ec)) {
    // A preview of the job under way draws the thumbnail from its own rendering of the page: waiting
    // for it costs nothing, drawing it here would render the page twice.
    State& state = *pool.state_;
    const auto deadline = std::chrono::steady_clock::now() + THUMBNAIL_WAIT;
    MutexLock lock(state.mutex);
    while (page_to_come(state, job_id, file_index, page) &&
           state.page_done.wait_until(state.mutex, deadline)) {
    }
  }
  if (!std::filesystem::is_regular_file(out, ec)) {
    RenderContext context;
    const PdfDocument doc(context, file_path);
    if (page < 0 || page >= doc.page_count()) return std::nullopt;
    std::filesystem::create_directories(previews_dir());
    doc.render_page_thumbnail(page, out);
  }
  char signature[4] = {};
  std::ifstream(out, std::ios::binary).read(signature, sizeof signature);
  return Thumbnail{out, std::string(signature + 1, 3) == "PNG" ? "image/png" : "image/jpeg"};
}

std::optional<Thumbnail> page_thumbnail(const std::string& job_id, const std::string& file_path,
                                        int file_index, int page) {
  return page_thumbnail(job_id, file_path, file_index, page, preview_pool());
}

std::vector<FileOutline> outline_files(const std::vector<std::string>& file_paths) {
  std::vector<FileOutline> outlines;
  long long pages = 0;
  RenderContext context;
  for (std::size_t f = 0; f < file_paths.size(); ++f) {
    FileOutline outline{{static_cast<int>(f), utf8_text(utf8_path(file_paths[f]).filename()), 0, {}, {}}, {}};
    try {
      const PdfDocument doc(context, file_paths[f]);
      pages += doc.page_count();
      if (pages > MAX_PAGES_PER_JOB) throw too_many_pages_in_job(pages);
      outline.file.total_pages = doc.page_count();
      for (int p = 0; p < doc.page_count(); ++p) outline.sizes.push_back(doc.page_size(p));
    } catch (const PageLimitError&) {
      throw;
    } catch (const std::runtime_error&) {
      break;
    }
    outlines.push_back(std::move(outline));
  }
  return outlines;
}

PreviewPool::PreviewPool(int workers) : state_(std::make_unique<State>()) {
  std::vector<RenderContext> contexts;
  for (int i = 0; i < std::max(1, workers); ++i) contexts.emplace_back();
  try {
    for (RenderContext& context : contexts)
      state_->threads.emplace_back(work, std::ref(*state_), std::move(context));
  } catch (...) {
    stop_and_join(*state_);
    throw;
  }
}

PreviewPool::~PreviewPool() {
  stop_and_join(*state_);
}

int PreviewPool::workers() const {
  return static_cast<int>(state_->threads.size());
}

PreviewPool& preview_pool() {
  static PreviewPool* const pool = new PreviewPool(static_cast<int>(std::thread::hardware_concurrency()));
  return *pool;
}

std::vector<PreviewFile> generate_previews(const std::string& job_id,
                                           const std::vector<std::string>& file_paths, PreviewPool& pool,
                                           const PreviewObserver* observer) {
  std::filesystem::create_directories(previews_dir());
  std::vector<PreviewFile> files;
  Batch batch;
  FirstDocument first;
  batch.job_id = job_id;
  const std::optional<std::string> open_failure = list_files(job_id, file_paths, files, batch, first);
  batch.written.assign(batch.pages.size(), 0);
  batch.thumbnail_written.assign(batch.pages.size(), 0);
  batch.colour.assign(batch.pages.size(), UNKNOWN_COLOUR);
  batch.observer = observer;
  const Listing listing(*pool.state_, batch);
  if (observer && observer->listed) try {
      observer->listed(files);
    } catch (...) {
      // The images still come; the page shows them when the call returns.
    }
  render_first(*pool.state_, batch, first);
  run(*pool.state_, batch);
  if (batch.failed_page) {
    remove_images_after(batch, *batch.failed_page);
    if (batch.failure.limit) throw PageLimitError(batch.failure.message);
    throw std::runtime_error(batch.failure.message);
  }
  if (open_failure) throw std::runtime_error(*open_failure);
  for (std::size_t f = 0; f < files.size(); ++f) {
    const auto from = batch.colour.begin() + static_cast<std::ptrdiff_t>(batch.file_start[f]);
    const auto to = from + files[f].total_pages;
    if (std::find(from, to, UNKNOWN_COLOUR) == to) files[f].colour.assign(from, to);
  }
  return files;
}

std::vector<PreviewFile> generate_previews(const std::string& job_id,
                                           const std::vector<std::string>& file_paths,
                                           const PreviewObserver* observer) {
  return generate_previews(job_id, file_paths, preview_pool(), observer);
}

ColourScan find_colour_pages(const std::string& path, PreviewPool& pool) {
  Batch batch;
  batch.colours = true;
  const int pages = count_pages(path);
  batch.paths.push_back(path);
  for (int p = 0; p < pages; ++p) batch.pages.push_back({0, p});
  batch.colour.assign(batch.pages.size(), 0);
  batch.written.assign(batch.pages.size(), 0);
  run(*pool.state_, batch);
  ColourScan scan{std::vector<bool>(batch.colour.begin(), batch.colour.end()), true};
  MutexLock lock(pool.state_->mutex);
  scan.complete = !batch.unknown_colour;
  return scan;
}

}  // namespace tintora
