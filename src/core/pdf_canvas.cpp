/*
 * Turns text, rectangles and pictures into PDF content streams and puts those pages into a
 * document that is written out as bytes. A caller first loads fonts and gets their objects in the
 * document, then has runs_of cut a text into runs, which Canvas places by their measured widths.
 * add_page joins the finished stream to its resources, so the names in the stream must be the keys
 * given there. runs_of also notes in each embedded font which glyphs it chose; set_to_unicode
 * therefore comes after the last runs_of with that font and before write_document.
 */
#include "core/pdf_canvas.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "base/paths.h"
#include "base/text.h"

namespace tintora::mupdf {
namespace {

// Variation selectors and joiners: they shape the character before them and have no glyph of their own.
bool is_invisible(std::uint32_t cp) {
  return (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2060;
}

// How a font shows a character: the code written in the string and the font's glyph for it.
struct Glyph {
  int code;
  int glyph;
};

int glyph_for(fz_context* ctx, fz_font* font, std::uint32_t cp) {
  int glyph = 0;
  run(ctx, "cannot look up a glyph", [&] { glyph = fz_encode_character(ctx, font, static_cast<int>(cp)); });
  return glyph;
}

// No value when the font cannot show cp: a standard font shows what WinAnsi codes, an embedded font what
// it has a glyph for.
std::optional<Glyph> glyph_in(fz_context* ctx, const PageFont& font, std::uint32_t cp) {
  // An embedded font's strings hold glyph identifiers, so code and glyph are the same number.
  // Glyph 0 is .notdef and counts as not having the character, which lets runs_of go on to the
  // next font.
  if (font.cid) {
    const int glyph = glyph_for(ctx, font.font, cp);
    return glyph != 0 ? std::optional<Glyph>({glyph, glyph}) : std::nullopt;
  }
  // Control characters, a line break among them, get no byte here, so a standard font does not
  // claim them.
  const int byte = cp >= 0x20 ? fz_windows_1252_from_unicode(static_cast<int>(cp)) : -1;
  // The byte alone decides; the glyph beside it serves for measuring.
  return byte >= 0 ? std::optional<Glyph>({byte, glyph_for(ctx, font.font, cp)}) : std::nullopt;
}

Glyph replacement(fz_context* ctx, const PageFont& font) {
  return font.cid ? Glyph{0, 0} : Glyph{'?', glyph_for(ctx, font.font, '?')};
}

// The advance of a glyph at size, in points. Readers place an embedded font's glyphs by the widths MuPDF
// wrote for it, whole thousandths of an em cut down, so the measure does the same.
double advance(fz_context* ctx, const PageFont& font, int glyph, double size) {
  float em = 0;
  run(ctx, "cannot measure a glyph", [&] { em = fz_advance_glyph(ctx, font.font, glyph, 0); });
  // An advance of 0.5567 em counts as 0.556, so at size 10 the glyph is 5.56 points wide. Without
  // the cut, the next run would start a little off the place where the reader ends this one.
  const double width = font.cid ? static_cast<int>(em * 1000) / 1000.0 : em;
  return width * size;
}

// UTF-16BE of a code point in hex, a surrogate pair beyond U+FFFF.
std::string utf16_hex(std::uint32_t cp) {
  char text[16];
  if (cp <= 0xFFFF) {
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(cp));
  } else {
    // U+1F600 leaves v = 0xF600: the upper bits give 0xD800 + 0x3D, the lower ten 0xDC00 + 0x200,
    // written as D83DDE00.
    const std::uint32_t v = cp - 0x10000;
    std::snprintf(text, sizeof text, "%04X%04X", static_cast<unsigned>(0xD800 + (v >> 10)),
                  static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
  }
  return text;
}

// The codespace is two bytes wide, as are the codes Canvas::text writes for embedded fonts. An
// empty map gives a valid CMap without a bfchar section.
std::string to_unicode_cmap(const std::map<int, std::uint32_t>& drawn) {
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo <</Registry (Adobe) /Ordering (UCS) /Supplement 0>> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  constexpr std::size_t BLOCK = 100;  // entries a bfchar section may hold
  auto it = drawn.begin();
  for (std::size_t left = drawn.size(); left > 0;) {
    // 250 glyphs make sections of 100, 100 and 50; the iterator runs on from one section to the
    // next.
    const std::size_t n = std::min(left, BLOCK);
    cmap += std::to_string(n) + " beginbfchar\n";
    for (std::size_t k = 0; k < n; ++k, ++it) {
      char glyph[8];
      std::snprintf(glyph, sizeof glyph, "%04X", static_cast<unsigned>(it->first));
      cmap += "<" + std::string(glyph) + "> <" + utf16_hex(it->second) + ">\n";
    }
    cmap += "endbfchar\n";
    left -= n;
  }
  return cmap + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

BufferPtr buffer_of(fz_context* ctx, const std::string& bytes, const char* what) {
  fz_buffer* made = nullptr;
  // MuPDF raises errors by longjmp, which runs no destructors, so the lambda stores a plain
  // pointer and the owner is made once the call has returned. The other wrappers here follow the
  // same pattern.
  run(ctx, what, [&] {
    made = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                                          bytes.size());
  });
  return BufferPtr(made, {ctx});
}

std::pair<FontPtr, ObjectPtr> embedded(fz_context* ctx, pdf_document* doc, fz_font* loaded) {
  // Owned before the next call, so that the font is dropped if adding it to the document fails.
  FontPtr font(loaded, {ctx});
  pdf_obj* added = nullptr;
  run(ctx, "cannot add a font", [&] { added = pdf_add_cid_font(ctx, doc, font.get()); });
  return {std::move(font), ObjectPtr(added, {ctx})};
}

}  // namespace

std::vector<std::uint32_t> code_points(const std::string& text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i;
    const std::optional<char32_t> cp = next_code_point(text, next);
    out.push_back(cp.value_or(0xFFFD));
    // After a bad byte, decoding resumes at the very next one, so a valid character behind it is
    // kept: 41 FF 42 gives U+0041, U+FFFD, U+0042.
    i = cp ? next : i + 1;
  }
  return out;
}

// fonts must not be empty, as its first entry supplies the replacement. The runs point to the
// PageFont objects, which must outlive them. The choice is made anew for each character, so the
// order of fonts is the order of preference throughout the text.
std::vector<Run> runs_of(fz_context* ctx, const std::string& text, const std::vector<const PageFont*>& fonts,
                         double size, const FallbackFont& fallback) {
  std::vector<Run> runs;
  for (const std::uint32_t cp : code_points(text)) {
    const PageFont* chosen = nullptr;
    std::optional<Glyph> glyph;
    for (const PageFont* f : fonts)
      if ((glyph = glyph_in(ctx, *f, cp))) {
        chosen = f;
        break;
      }
    // The fallback's font is checked like the others, as it may lack the character too.
    if (!chosen && fallback && !is_invisible(cp))
      if (const PageFont* f = fallback(cp); f && (glyph = glyph_in(ctx, *f, cp))) chosen = f;
    if (!chosen) {
      if (is_invisible(cp)) continue;
      chosen = fonts.front();
      glyph = replacement(ctx, *chosen);
    }
    // Glyph 0 is left out because it may stand in for many different characters. The map has one
    // entry a glyph, so a later character drawn with the same glyph replaces the earlier one.
    if (chosen->cid && glyph->glyph != 0) chosen->drawn[glyph->glyph] = cp;
    // A new run starts where the font changes: two characters in font 1, one in font 2 and one in
    // font 1 again make three runs.
    if (runs.empty() || runs.back().font != chosen) runs.push_back({chosen, {}, 0});
    runs.back().codes.push_back(glyph->code);
    runs.back().width += advance(ctx, *chosen, glyph->glyph, size);
  }
  return runs;
}

// Holds for the size the runs were measured at; no runs give 0.
double width_of(const std::vector<Run>& runs) {
  double total = 0;
  for (const Run& r : runs) total += r.width;
  return total;
}

void Canvas::fill(Colour c) {
  // Components of 0 to 255 become 0 to 1, so 51 is written as 0.2. The colour stays in force for
  // the rectangles and texts that follow, until the next fill.
  out_ += pdf_number(c.r / 255.0) + " " + pdf_number(c.g / 255.0) + " " + pdf_number(c.b / 255.0) + " rg\n";
}

void Canvas::rect(double x, double y, double w, double h) {
  out_ += pdf_number(x) + " " + pdf_number(y) + " " + pdf_number(w) + " " + pdf_number(h) + " re f\n";
}

// size must be the one given to runs_of, since the stored widths move x from run to run.
void Canvas::text(const std::vector<Run>& runs, double size, double x, double y) {
  for (const Run& r : runs) {
    std::string hex;
    char digits[8];
    for (const int code : r.codes) {
      // Glyph identifiers take four hex digits, WinAnsi bytes two. A hex string also spares
      // escaping parentheses and backslashes.
      std::snprintf(digits, sizeof digits, r.font->cid ? "%04X" : "%02X", static_cast<unsigned>(code));
      hex += digits;
    }
    // BT resets the text matrix, so each run's Td is a position on the page and not an offset from
    // the run before.
    out_ += "BT /" + r.font->resource + " " + pdf_number(size) + " Tf " + pdf_number(x) + " " +
            pdf_number(y) + " Td <" + hex + "> Tj ET\n";
    x += r.width;
  }
}

void Canvas::centred(const std::vector<Run>& runs, double size, double y) {
  // On a page 595 points wide, a text of 100 starts at 297.5 - 50 = 247.5. One wider than the page
  // starts left of its edge.
  text(runs, size, page_width_ / 2 - width_of(runs) / 2, y);
}

void Canvas::image(const char* name, double x, double y, double side) {
  // PDF draws an image in a unit square, which the matrix scales to side by side points, whatever
  // the picture's own proportions. q and Q keep that matrix from the drawing that follows.
  out_ += "q " + pdf_number(side) + " 0 0 " + pdf_number(side) + " " + pdf_number(x) + " " + pdf_number(y) +
          " cm /" + name + " Do Q\n";
}

FontPtr base14_font(fz_context* ctx, const char* name) {
  fz_font* font = nullptr;
  run(ctx, "cannot load the standard font", [&] { font = fz_new_base14_font(ctx, name); });
  return FontPtr(font, {ctx});
}

ObjectPtr simple_font_ref(fz_context* ctx, pdf_document* doc, fz_font* font) {
  pdf_obj* ref = nullptr;
  run(ctx, "cannot add a standard font",
      [&] { ref = pdf_add_simple_font(ctx, doc, font, PDF_SIMPLE_ENCODING_LATIN); });
  return ObjectPtr(ref, {ctx});
}

std::pair<FontPtr, ObjectPtr> embedded_font_from_file(fz_context* ctx, pdf_document* doc, const char* name,
                                                      const std::optional<std::filesystem::path>& path) {
  // Both pointers are null without a path, just as after a failed read below, so a caller has one
  // case to test.
  if (!path) return {FontPtr(nullptr, {ctx}), ObjectPtr(nullptr, {ctx})};
  try {
    const std::string file = utf8_text(*path);
    fz_font* loaded = nullptr;
    run(ctx, "cannot read the font", [&] { loaded = fz_new_font_from_file(ctx, name, file.c_str(), 0, 0); });
    return embedded(ctx, doc, loaded);
  } catch (const std::runtime_error&) {
    return {FontPtr(nullptr, {ctx}), ObjectPtr(nullptr, {ctx})};
  }
}

std::pair<FontPtr, ObjectPtr> embedded_font_from_memory(fz_context* ctx, pdf_document* doc,
                                                        const unsigned char* data, int size, int index) {
  fz_font* loaded = nullptr;
  run(ctx, "cannot read a built-in font",
      [&] { loaded = fz_new_font_from_memory(ctx, nullptr, data, size, index, 0); });
  return embedded(ctx, doc, loaded);
}

void set_to_unicode(fz_context* ctx, pdf_document* doc, pdf_obj* font_ref,
                    const std::map<int, std::uint32_t>& drawn) {
  const BufferPtr buffer = buffer_of(ctx, to_unicode_cmap(drawn), "cannot map a font's glyphs");
  pdf_obj* made = nullptr;
  run(ctx, "cannot map a font's glyphs", [&] { made = pdf_add_stream(ctx, doc, buffer.get(), nullptr, 0); });
  const ObjectPtr stream(made, {ctx});
  // The dictionary keeps its own reference to the stream, so dropping ours on return is right.
  run(ctx, "cannot map a font's glyphs",
      [&] { pdf_dict_put(ctx, font_ref, PDF_NAME(ToUnicode), stream.get()); });
}

ObjectPtr image_ref(fz_context* ctx, pdf_document* doc, const std::string& bytes, const std::string& what) {
  const BufferPtr buffer = buffer_of(ctx, bytes, what.c_str());
  fz_image* decoded = nullptr;
  run(ctx, what.c_str(), [&] { decoded = fz_new_image_from_buffer(ctx, buffer.get()); });
  const ImagePtr image(decoded, {ctx});
  pdf_obj* ref = nullptr;
  run(ctx, what.c_str(), [&] { ref = pdf_add_image(ctx, doc, image.get()); });
  return ObjectPtr(ref, {ctx});
}

void add_page(fz_context* ctx, pdf_document* doc, double width, double height, const std::string& content,
              const std::vector<std::pair<std::string, pdf_obj*>>& fonts,
              const std::vector<std::pair<std::string, pdf_obj*>>& images) {
  pdf_obj* made = nullptr;
  run(ctx, "cannot make the page resources", [&] { made = pdf_new_dict(ctx, doc, 2); });
  const ObjectPtr resources(made, {ctx});
  run(ctx, "cannot make the page resources", [&] {
    // The capacities 3 and 2 are starting sizes, not limits.
    pdf_obj* font_dict = pdf_dict_put_dict(ctx, resources.get(), PDF_NAME(Font), 3);
    for (const auto& [name, ref] : fonts) pdf_dict_puts(ctx, font_dict, name.c_str(), ref);
    if (!images.empty()) {
      pdf_obj* image_dict = pdf_dict_put_dict(ctx, resources.get(), PDF_NAME(XObject), 2);
      for (const auto& [name, ref] : images) pdf_dict_puts(ctx, image_dict, name.c_str(), ref);
    }
  });
  const BufferPtr contents = buffer_of(ctx, content, "cannot make the page");
  pdf_obj* page_obj = nullptr;
  run(ctx, "cannot make the page", [&] {
    page_obj =
        pdf_add_page(ctx, doc, fz_make_rect(0, 0, static_cast<float>(width), static_cast<float>(height)), 0,
                     resources.get(), contents.get());
  });
  const ObjectPtr page(page_obj, {ctx});
  // pdf_add_page makes the page object alone; it joins the page tree here, where -1 means after
  // the last page.
  run(ctx, "cannot make the page", [&] { pdf_insert_page(ctx, doc, -1, page.get()); });
}

std::string write_document(fz_context* ctx, pdf_document* doc) {
  fz_buffer* made = nullptr;
  run(ctx, "cannot write the PDF", [&] { made = fz_new_buffer(ctx, 64 * 1024); });
  const BufferPtr buffer(made, {ctx});
  fz_output* opened = nullptr;
  run(ctx, "cannot write the PDF", [&] { opened = fz_new_output_with_buffer(ctx, buffer.get()); });
  const OutputPtr out(opened, {ctx});
  pdf_write_options options = pdf_default_write_options;
  options.do_compress = 1;
  options.do_compress_images = 1;
  options.do_compress_fonts = 1;
  run(ctx, "cannot write the PDF", [&] {
    pdf_write_document(ctx, doc, out.get(), &options);
    // Closing flushes what the output still holds, so it must come before the buffer is read.
    fz_close_output(ctx, out.get());
  });
  unsigned char* data = nullptr;
  // data points into the buffer's own storage, so the bytes are copied before the buffer is
  // dropped, by size, as a PDF may hold zero bytes.
  const std::size_t size = fz_buffer_storage(ctx, buffer.get(), &data);
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace tintora::mupdf
