// Preview images: every page of every file of a job rendered to a PNG in the previews folder, the pages
// shared out over one process-wide pool of worker threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/config.h"

namespace tintora {

struct PreviewFile {
  int file_index = 0;
  std::string file_name;  ///< last component of the stored path
  int total_pages = 0;
  std::vector<std::string> pages;  ///< "/data/previews/<image name>", page 0 first
  /// Which pages hold colour (PdfDocument::page_holds_colour), found by generate_previews while drawing
  /// them, page 0 first; empty when some page could not be looked at.
  std::vector<bool> colour;
};

/// Which pages of a file hold colour (PdfDocument::page_holds_colour), page 0 first.
struct ColourScan {
  std::vector<bool> colour;
  /// Every page was looked at. A page that could not be rendered (damaged, or past the memory budget
  /// while other renders held it) is in `colour` as holding colour: its colour is unknown.
  bool complete = true;
};

/// Told how a call's rendering goes, so a page can show each image as soon as it is written. `listed`
/// comes on the calling thread once the files are counted, before any page is rendered (the files up to
/// one that cannot be opened); `written` on the thread that wrote the image, at most once per page, in no
/// fixed order. Both must be safe from any thread and quick; an exception they throw is ignored. A page
/// told written may still be removed when an earlier page fails (see generate_previews).
struct PreviewObserver {
  std::function<void(const std::vector<PreviewFile>&)> listed;
  std::function<void(int file_index, int page)> written;
};

/// "{safe_file_name(job_id)}_f{file_index}_p{page}.png". The job id is reduced like a client's file name,
/// so an id holding "/" or ".." still names a file inside the folder; this system's ids come out unchanged.
std::string preview_image_name(const std::string& job_id, int file_index, int page);

/// "{safe_file_name(job_id)}_f{file_index}_p{page}_thumb", beside the page's preview image.
std::string thumbnail_image_name(const std::string& job_id, int file_index, int page);

/// A page's thumbnail image and its type ("image/jpeg" or "image/png").
struct Thumbnail {
  std::filesystem::path path;
  std::string content_type;
};

/// One file's pages before they are rendered: its entry (without images) and each page's width and height
/// in points, so a page can hold each image's place in its shape.
struct FileOutline {
  PreviewFile file;
  std::vector<std::pair<float, float>> sizes;
};

/// The outlines of the job's files in order, up to one that cannot be opened or measured (it and the files
/// after it are left out: the rendering then says what is wrong). Throws PageLimitError for a file or job
/// past the page limits. Safe from any thread.
std::vector<FileOutline> outline_files(const std::vector<std::string>& file_paths);

/// Threads that render preview pages, with one queue of pages shared by every call that uses the pool.
/// The calls' pages interleave one page at a time, round-robin between calls, so a long job slows a short
/// one down by at most its share of the workers. A worker keeps the last few documents it opened, so a
/// file is not opened again for every page.
/// Every member is safe from any thread. Destroy a pool only when no call is using it: the destructor
/// stops and joins its threads.
class PreviewPool {
 public:
  /// Starts `workers` threads (at least 1). Throws std::runtime_error when MuPDF cannot make their
  /// contexts, std::system_error when a thread cannot start.
  explicit PreviewPool(int workers);
  ~PreviewPool();
  PreviewPool(const PreviewPool&) = delete;
  PreviewPool& operator=(const PreviewPool&) = delete;

  int workers() const;

  struct State;

 private:
  friend std::vector<PreviewFile> generate_previews(const std::string& job_id,
                                                    const std::vector<std::string>& file_paths,
                                                    PreviewPool& pool, const PreviewObserver* observer);
  friend ColourScan find_colour_pages(const std::string& path, PreviewPool& pool);
  friend std::optional<Thumbnail> page_thumbnail(const std::string& job_id, const std::string& file_path,
                                                 int file_index, int page, PreviewPool& pool);
  std::unique_ptr<State> state_;
};

/// The thumbnail of one page of the job's file at file_path (PdfDocument::render_page_thumbnail), in
/// previews_dir() under thumbnail_image_name: the one written before when it is there; else, while a
/// preview of the job (generate_previews with `pool`) is still to write that page, the one it draws
/// with it (waited for, up to a minute); else rendered on the calling thread. No value when the file has
/// no such page. Throws what PdfDocument throws (a missing or damaged file, a page that cannot be
/// rendered within the budget). Safe from any thread; two calls for the same page may both render it,
/// and the last one's image stays.
std::optional<Thumbnail> page_thumbnail(const std::string& job_id, const std::string& file_path,
                                        int file_index, int page, PreviewPool& pool);

/// The same with preview_pool().
std::optional<Thumbnail> page_thumbnail(const std::string& job_id, const std::string& file_path,
                                        int file_index, int page);

/// The process's pool: one worker per hardware thread, started on the first call and kept (idle, never
/// joined) until the process ends.
PreviewPool& preview_pool();

/// Renders every page of every file, in file order, to previews_dir() (made when missing) under
/// preview_image_name, replacing images of the same names, and answers one entry per file. The pages are
/// rendered in parallel by `pool`, but the images written, their names and bytes, and the answer are
/// those of a rendering page by page; the call returns when the last image is written.
///
/// Limits: a file of more than MAX_PAGES_PER_FILE pages, or files of more than MAX_PAGES_PER_JOB pages
/// together, throw PageLimitError (core/page_limits.h) before any image is written; so does a page that
/// needs more memory than the render budget (pdf_document.h) allows, as a failing page below. Pages are
/// those the page tree holds, and large pages are scaled down, as PdfDocument says.
///
/// Failure: throws std::runtime_error naming the file when a file is missing, cannot be opened as a PDF
/// or one of its pages cannot be rendered or written. The preview fails at that file as a page-by-page
/// rendering would: the images of the earlier files, and of the failing file's pages before the failing
/// page, stay; no image of a later page or file is left from this call (any rendered in parallel are
/// removed). A file that cannot be opened leaves no image of its own.
///
/// Each page's thumbnail (page_thumbnail) is drawn with its image, from the same rendering, unless one
/// is there already, and so is its colour (PreviewFile::colour); a thumbnail or a colour that cannot be
/// made is left out, and the call goes on.
///
/// The first page is drawn alone, on the calling thread, from the document opened there to count its
/// pages; then the others are taken in job order, so the first pages are written first (as far as the
/// workers allow); `observer`, when given, is told of the files and of each image as it is written.
///
/// Safe from any thread; several calls may run at once. Blocks the calling thread until done.
std::vector<PreviewFile> generate_previews(const std::string& job_id,
                                           const std::vector<std::string>& file_paths, PreviewPool& pool,
                                           const PreviewObserver* observer = nullptr);

/// The same with preview_pool().
std::vector<PreviewFile> generate_previews(const std::string& job_id,
                                           const std::vector<std::string>& file_paths,
                                           const PreviewObserver* observer = nullptr);

/// Looks at every page of the PDF at path for colour, the pages shared out over the pool's workers (taking
/// turns with the previews). Throws std::runtime_error when the file is missing or cannot be opened as a
/// PDF, PageLimitError when it has more than MAX_PAGES_PER_FILE pages; a page that fails counts as colour
/// (see ColourScan). Safe from any thread; blocks until done.
ColourScan find_colour_pages(const std::string& path, PreviewPool& pool);

}  // namespace tintora
