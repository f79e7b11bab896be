// Reading PDF files and rendering their pages to PNG images with MuPDF. With pdf_writer.cpp, the only file
// that includes MuPDF's headers; callers see paths and numbers.
//
// Threads: each thread that works with documents makes its own RenderContext, an independent MuPDF
// context, and opens its own PdfDocument with it. A context and the documents opened with it are used by
// one thread at a time; different contexts share nothing, so they need no locks.
#pragma once

#include <filesystem>
#include <string>

struct fz_context;
struct fz_document;

namespace tintora {

/// One thread's MuPDF context, with MuPDF's printing of warnings and errors silenced (they arrive as
/// exceptions). Not copyable; movable only while no document uses it.
/// Throws std::runtime_error when MuPDF cannot make it (out of memory).
class RenderContext {
 public:
  RenderContext();
  ~RenderContext();
  RenderContext(RenderContext&& other) noexcept;
  RenderContext& operator=(RenderContext&&) = delete;
  RenderContext(const RenderContext&) = delete;
  RenderContext& operator=(const RenderContext&) = delete;

 private:
  friend class PdfDocument;
  fz_context* ctx_;
};

/// An open PDF file. Only PDF: MuPDF's other formats (images, XPS, EPUB, HTML) are refused, since every
/// stored file is a PDF and their parsers need not see customer files. The context passed in must outlive
/// the document and is used by this document's calls.
class PdfDocument {
 public:
  /// Throws std::runtime_error "cannot open <path> as a PDF document: <MuPDF's message>" when the file is
  /// missing, unreadable or not a PDF that MuPDF can open (repairing a damaged one if it can).
  PdfDocument(RenderContext& context, const std::string& path);
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  const std::string& path() const { return path_; }

  /// Throws std::runtime_error naming the file when MuPDF cannot walk the page tree.
  int page_count() const;

  /// Renders page `page` (from 0) at 72 dpi, one pixel per point with the page box rounded outwards, RGB
  /// without alpha and with annotations drawn, exactly as `mutool draw -r 72` does, and saves it as an 8-bit
  /// RGB PNG saying 72 dpi (pHYs). The image is written to a temporary name beside out_path and renamed
  /// over it, so a reader never sees a partial image and an existing file is replaced.
  /// Throws std::runtime_error "cannot render page N of <path>: <MuPDF's message>" or "cannot write page N
  /// of <path> to <out_path>: <reason>" (libpng's or the system's); a failure leaves out_path as it was.
  void render_page_png(int page, const std::filesystem::path& out_path) const;

 private:
  fz_context* ctx_;
  fz_document* doc_;
  std::string path_;
};

/// The page count of the PDF at path, with a context of its own. Safe from any thread.
/// Throws what PdfDocument and page_count throw.
int count_pages(const std::string& path);

}  // namespace tintora
