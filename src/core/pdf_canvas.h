// Drawing text and pictures onto new PDF pages with MuPDF's low-level API, for the documents the shop
// makes itself (the poster, the receipt): fonts of the page and how a text is cut into runs of them, the
// content stream, and writing the document out. Include only from the wrapper files that make such
// documents (poster_pdf, receipt_pdf): it includes MuPDF's headers.
// Everything here works within one MuPDF context, on the thread that owns it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/mupdf_support.h"

namespace tintora::mupdf {

using FontPtr = std::unique_ptr<fz_font, Dropper<fz_drop_font>>;
using ObjectPtr = std::unique_ptr<pdf_obj, Dropper<pdf_drop_obj>>;
using ImagePtr = std::unique_ptr<fz_image, Dropper<fz_drop_image>>;
using BufferPtr = std::unique_ptr<fz_buffer, Dropper<fz_drop_buffer>>;
using OutputPtr = std::unique_ptr<fz_output, Dropper<fz_drop_output>>;

struct Colour {
  int r, g, b;
};

/// The code points of UTF-8 text; a byte that starts no valid character stands for U+FFFD.
std::vector<std::uint32_t> code_points(const std::string& text);

/// A font of the page: its resource name, the font for measuring, and how its strings are coded.
struct PageFont {
  std::string resource;
  fz_font* font;
  bool cid;  ///< two-byte glyph identifiers (an embedded font); else one WinAnsi byte a character
  /// cid fonts: the character each drawn glyph stands for, for the font's ToUnicode map.
  mutable std::map<int, std::uint32_t> drawn = {};
};

/// A piece of a text drawn in one font: its codes (bytes or glyph identifiers) and width in points.
struct Run {
  const PageFont* font;
  std::vector<int> codes;
  double width = 0;
};

/// A font for a character that none of a text's fonts has, or null when there is none.
using FallbackFont = std::function<const PageFont*(std::uint32_t code_point)>;

/// text cut into runs: each character goes to the first font of `fonts` that has it, else to the
/// fallback's font when it has it; one that none has is left out when it is invisible (a variation
/// selector, a joiner), else drawn as the first font's replacement ("?", or the .notdef glyph).
/// Throws std::runtime_error when MuPDF cannot look up or measure a glyph.
std::vector<Run> runs_of(fz_context* ctx, const std::string& text, const std::vector<const PageFont*>& fonts,
                         double size, const FallbackFont& fallback = nullptr);

double width_of(const std::vector<Run>& runs);

/// The content stream of one page of page_width points, drawn in order; coordinates in points with
/// the origin at the bottom left.
class Canvas {
 public:
  explicit Canvas(double page_width) : page_width_(page_width) {}
  void fill(Colour c);
  void rect(double x, double y, double w, double h);
  /// Each run after the other from (x, y), y being the baseline.
  void text(const std::vector<Run>& runs, double size, double x, double y);
  void centred(const std::vector<Run>& runs, double size, double y);
  void image(const char* name, double x, double y, double side);
  const std::string& content() const { return out_; }

 private:
  double page_width_;
  std::string out_;
};

/// One of the standard fonts ("Helvetica", "Helvetica-Bold"), not embedded.
FontPtr base14_font(fz_context* ctx, const char* name);
/// The standard font's object in doc, WinAnsi-coded.
ObjectPtr simple_font_ref(fz_context* ctx, pdf_document* doc, fz_font* font);
/// A font file's font and its object in doc (embedded whole, glyph identifiers as codes), or nothing
/// when the file cannot be read as a font. Never throws for a bad file.
std::pair<FontPtr, ObjectPtr> embedded_font_from_file(fz_context* ctx, pdf_document* doc, const char* name,
                                                      const std::optional<std::filesystem::path>& path);
/// The same for font data in memory that outlives the document (MuPDF's built-in fonts).
std::pair<FontPtr, ObjectPtr> embedded_font_from_memory(fz_context* ctx, pdf_document* doc,
                                                        const unsigned char* data, int size, int index);
/// Gives the embedded font's object a ToUnicode map of the glyphs drawn with it, so that text read back
/// from the page is the text drawn (MuPDF 1.21 writes code points beyond U+FFFF of its own map wrongly).
void set_to_unicode(fz_context* ctx, pdf_document* doc, pdf_obj* font_ref,
                    const std::map<int, std::uint32_t>& drawn);
/// A PNG's (or other image file's) bytes as an image object in doc; what names the image in the message.
ObjectPtr image_ref(fz_context* ctx, pdf_document* doc, const std::string& bytes, const std::string& what);

/// Appends a page of width x height points with content and the named fonts and images to doc.
void add_page(fz_context* ctx, pdf_document* doc, double width, double height, const std::string& content,
              const std::vector<std::pair<std::string, pdf_obj*>>& fonts,
              const std::vector<std::pair<std::string, pdf_obj*>>& images = {});

/// The whole document as PDF bytes, compressed.
std::string write_document(fz_context* ctx, pdf_document* doc);

}  // namespace tintora::mupdf
