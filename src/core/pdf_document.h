// Reading PDF files and rendering their pages to PNG images with MuPDF. With pdf_writer.cpp, the only file
// that includes MuPDF's headers; callers see paths and numbers.
//
// Threads: each thread that works with documents makes its own RenderContext, an independent MuPDF
// context, and opens its own PdfDocument with it. A context and the documents opened with it are used by
// one thread at a time; different contexts share nothing, so they need no locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

struct fz_context;
struct fz_page;
struct fz_document;
struct fz_pixmap;
struct pdf_document;

namespace tintora {

/// A preview image has no side longer than this; larger pages are scaled down to fit.
constexpr int MAX_PREVIEW_SIDE = 1600;
/// A thumbnail is this wide (the grid's cell at a phone's 2x pixel ratio), or less for a page taller than
/// THUMBNAIL_MAX_HEIGHT to that width; JPEGs are of THUMBNAIL_QUALITY.
constexpr int THUMBNAIL_WIDTH = 400;
constexpr int THUMBNAIL_MAX_HEIGHT = 800;
constexpr int THUMBNAIL_QUALITY = 70;
/// What one RenderContext may allocate, and what all the contexts of one RenderMemory may together (the
/// process's: the preview workers and the page counts of request threads). Past either, MuPDF's
/// allocation fails, and so does that page alone.
constexpr std::size_t RENDER_CONTEXT_BYTES = std::size_t{512} << 20;
constexpr std::size_t RENDER_TOTAL_BYTES = std::size_t{2} << 30;

/// The rendering that tells colour pages from black-and-white ones: this many dots per inch, and no side
/// longer than COLOUR_CHECK_MAX_SIDE pixels (larger pages are scaled down).
constexpr int COLOUR_CHECK_DPI = 36;
constexpr int COLOUR_CHECK_MAX_SIDE = 1000;
/// A pixel holds colour when its largest and smallest RGB components differ by more than this (of 255):
/// neutral greys, of equal RGB or CMY components, differ by nothing.
constexpr int COLOUR_TOLERANCE = 16;

/// A memory budget shared by RenderContexts. Safe from any thread; must outlive its contexts.
class RenderMemory {
 public:
  RenderMemory(std::size_t total_bytes, std::size_t context_bytes)
      : total_bytes_(total_bytes), context_bytes_(context_bytes) {}
  RenderMemory(const RenderMemory&) = delete;
  RenderMemory& operator=(const RenderMemory&) = delete;

  /// Bytes its contexts hold now, counted in the chunks they take (a few MiB each).
  std::size_t in_use() const { return reserved_.load(); }
  std::size_t context_bytes() const { return context_bytes_; }
  std::size_t total_bytes() const { return total_bytes_; }

  /// Takes bytes for work outside MuPDF's allocator (decoding an image); false when that would pass the
  /// total. Give them back with give_back.
  bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes) { reserved_.fetch_sub(bytes); }

 private:
  friend struct RenderBudget;
  const std::size_t total_bytes_, context_bytes_;
  std::atomic<std::size_t> reserved_{0};
};

/// The process's budget: RENDER_TOTAL_BYTES, RENDER_CONTEXT_BYTES.
RenderMemory& render_memory();

/// Bytes held from a RenderMemory while some decoding runs; given back when it ends. Movable.
class MemoryHold {
 public:
  MemoryHold() = default;
  MemoryHold(RenderMemory& memory, std::size_t bytes) : memory_(&memory), bytes_(bytes) {}
  MemoryHold(MemoryHold&& other) noexcept : memory_(other.memory_), bytes_(std::exchange(other.bytes_, 0)) {}
  MemoryHold& operator=(MemoryHold&& other) noexcept {
    std::swap(memory_, other.memory_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~MemoryHold() {
    if (bytes_) memory_->give_back(bytes_);
  }
  std::size_t bytes() const { return bytes_; }

 private:
  RenderMemory* memory_ = nullptr;
  std::size_t bytes_ = 0;
};

/// Holds bytes of memory, waiting up to `wait` for others to give back enough; no value when they did
/// not in time, or when bytes is more than one context may take (which never fits).
std::optional<MemoryHold> hold_memory(RenderMemory& memory, std::size_t bytes,
                                      std::chrono::milliseconds wait);

/// One context's share of a RenderMemory; used by that context's thread only.
struct RenderBudget {
  RenderMemory* memory;
  std::size_t used = 0;      ///< bytes MuPDF holds
  std::size_t reserved = 0;  ///< bytes taken from memory, in chunks
  bool refused = false;      ///< an allocation was refused since the flag was last cleared

  bool reserve(std::size_t bytes);
  void release(std::size_t bytes);
  void release_all();
};

/// One thread's MuPDF context, with MuPDF's printing of warnings and errors silenced (they arrive as
/// exceptions), allocating within the budget of `memory`. Not copyable; movable only
/// while no document uses it. Throws std::runtime_error when MuPDF cannot make it (out of memory).
class RenderContext {
 public:
  explicit RenderContext(RenderMemory& memory = render_memory());
  ~RenderContext();
  RenderContext(RenderContext&& other) noexcept;
  RenderContext& operator=(RenderContext&&) = delete;
  RenderContext(const RenderContext&) = delete;
  RenderContext& operator=(const RenderContext&) = delete;

  /// Gives back what the context's caches hold (its store of fonts and images, its glyphs); for a worker
  /// that goes idle with no document open. Never throws.
  void drop_caches() noexcept;

 private:
  friend class PdfDocument;
  fz_context* ctx_;
  std::unique_ptr<RenderBudget> budget_;  // the allocator's state: its address must not change
};

/// What PdfDocument::render_page_images made besides the preview image.
struct PageImages {
  bool thumbnail_written = false;  ///< this call wrote the thumbnail
  std::optional<bool> colour;      ///< whether the page holds colour, when asked for and looked at
};

/// An open PDF file. Only PDF: MuPDF's other formats (images, XPS, EPUB, HTML) are refused, since every
/// stored file is a PDF and their parsers need not see customer files. The context passed in must outlive
/// the document and is used by this document's calls.
class PdfDocument {
 public:
  /// Throws std::runtime_error "cannot open <path> as a PDF document: <MuPDF's message>" when the file is
  /// missing, unreadable or not a PDF that MuPDF can open (repairing a damaged one if it can); "cannot
  /// read the page tree of <path>: ..." when it is deeper than 64 levels or larger than about a million
  /// nodes; PageLimitError (core/page_limits.h) when it holds more than MAX_PAGES_PER_FILE pages.
  /// The pages are those the page tree holds (the /Count it states is not trusted); a node that holds
  /// itself counts as one page, which cannot be rendered.
  PdfDocument(RenderContext& context, const std::string& path);
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  const std::string& path() const { return path_; }

  int page_count() const { return page_count_; }

  /// Renders page `page` (from 0) at 72 dpi, one pixel per point with the page box rounded outwards, RGB
  /// without alpha and with annotations drawn, exactly as `mutool draw -r 72` does, and saves it as an 8-bit
  /// PNG saying 72 dpi (pHYs): greyscale when every pixel is grey (red = green = blue), else RGB, the same
  /// pixels either way. A page larger than MAX_PREVIEW_SIDE points on a side is scaled down so
  /// that its longer side is less than MAX_PREVIEW_SIDE pixels, and the PNG says the lower resolution. The
  /// image is written to a temporary name beside out_path and renamed over it, so a reader never sees a
  /// partial image and an existing file is replaced. Throws std::runtime_error "cannot render page N of
  /// <path>: <MuPDF's message>" or "cannot write page N of <path> to <out_path>: <reason>" (libpng's or the
  /// system's), and PageLimitError when rendering the page needed more memory than the budget allows; a
  /// failure leaves out_path as it was.
  void render_page_png(int page, const std::filesystem::path& out_path) const;

  /// render_page_png, then png_written (when given), then the page's thumbnail to thumbnail_path as
  /// render_page_thumbnail writes it, unless thumbnail_path is empty or names a file already, and when
  /// look_for_colour, page_holds_colour's answer: all from the page loaded once, its fonts, glyphs and
  /// images decoded once (they stay in the context's store between the drawings). Throws as render_page_png
  /// for the preview image. A thumbnail or a colour that cannot be made is left out (render_page_thumbnail or
  /// page_holds_colour then says why).
  PageImages render_page_images(int page, const std::filesystem::path& png_path,
                                const std::filesystem::path& thumbnail_path, bool look_for_colour,
                                const std::function<void()>& png_written) const;

  /// Whether page `page` (from 0) holds colour: some pixel of its rendering at COLOUR_CHECK_DPI (RGB,
  /// annotations drawn, as the preview) has a chroma above COLOUR_TOLERANCE. Throws as render_page_png
  /// does, PageLimitError included.
  bool page_holds_colour(int page) const;

  /// The page scaled to fit THUMBNAIL_WIDTH x THUMBNAIL_MAX_HEIGHT pixels (up or down, keeping its shape),
  /// saved as a baseline JPEG, or for a page without colour as the smaller of a grey JPEG and a PNG of 4
  /// grey levels; written and failing as render_page_png.
  void render_page_thumbnail(int page, const std::filesystem::path& out_path) const;

  /// The page's width and height in points as it is rendered (its box, rotation applied). Throws
  /// std::runtime_error "cannot measure page N of <path>: ..." when MuPDF cannot load it.
  std::pair<float, float> page_size(int page) const;

 private:
  int walk_page_tree(pdf_document* pdf) const;
  void check_page(int page) const;
  [[noreturn]] void render_failed(int page, const std::string& error) const;
  // The page rendered at scale, `loaded` when given (by load_page); the caller drops it.
  fz_pixmap* render_page(int page, float zoom, int max_side, fz_page* loaded = nullptr) const;
  // The page loaded, to draw it more than once, and its width and height; the caller drops it.
  fz_page* load_page(int page, std::pair<float, float>& size) const;
  void write_png(int page, const fz_pixmap* pix, const std::filesystem::path& out_path) const;
  void write_thumbnail(int page, const fz_pixmap* pix, const std::filesystem::path& out_path) const;

  fz_context* ctx_;
  RenderBudget* budget_;
  fz_document* doc_;
  std::string path_;
  int page_count_ = 0;
};

/// The page count of the PDF at path, with a context of its own. Safe from any thread.
/// Throws what PdfDocument and page_count throw.
int count_pages(const std::string& path);

}  // namespace tintora
