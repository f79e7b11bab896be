#include "core/poster_pdf.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

#include "base/config.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/mupdf_support.h"
#include "platform/system.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using mupdf::ContextPtr;
using mupdf::DocumentPtr;
using mupdf::Dropper;
using mupdf::new_context;
using mupdf::pdf_number;

// A4 portrait in points, origin at the bottom left.
constexpr double W = 595.28;
constexpr double H = 841.89;
constexpr double QR_SIDE = 180;
constexpr double BOX_MARGIN = 10;
constexpr double X_QR = (W - QR_SIDE) / 2;
constexpr double Y_TOP = H - 90;
constexpr double Y_SUBLINE = Y_TOP - 45;
constexpr double Y_ACTION_TOP = Y_SUBLINE - 55;
constexpr double Y_QR_TOP = Y_ACTION_TOP - QR_SIDE - 25;
constexpr double Y_ACTION_BOTTOM = Y_QR_TOP - 65;
constexpr double Y_QR_BOTTOM = Y_ACTION_BOTTOM - QR_SIDE - 25;
constexpr double Y_UNDER_QR = Y_QR_BOTTOM - 55;
constexpr double Y_BOTTOM = 40;

struct Colour {
  int r, g, b;
};
constexpr Colour BACKGROUND{0x0A, 0x25, 0x40};
constexpr Colour WHITE{0xFF, 0xFF, 0xFF};
constexpr Colour GREEN{0x00, 0xD0, 0x84};
constexpr Colour GREY{0xAA, 0xAA, 0xAA};

const char* const HEADLINE = "SKIP PRINT QUEUE ";
const char* const GLYPH = "\u26A1";
const char* const GLYPH_FALLBACK = "!";
const char* const ACTIONS_TOP =
    "\U0001F4F2 Scan  \u2192  \U0001F4C4 Upload  \u2192  \U0001F5A8\uFE0F Collect";
const char* const ACTIONS_TOP_FALLBACK = "Scan   ->   Upload   ->   Collect";
const char* const ACTIONS_BOTTOM =
    "\U0001F4F2 Share  \u2192  \U0001F4C4 Scan  \u2192  \U0001F5A8\uFE0F Collect";
const char* const ACTIONS_BOTTOM_FALLBACK = "Share   ->   Scan   ->   Collect";

using FontPtr = std::unique_ptr<fz_font, Dropper<fz_drop_font>>;
using ObjectPtr = std::unique_ptr<pdf_obj, Dropper<pdf_drop_obj>>;
using ImagePtr = std::unique_ptr<fz_image, Dropper<fz_drop_image>>;
using BufferPtr = std::unique_ptr<fz_buffer, Dropper<fz_drop_buffer>>;
using OutputPtr = std::unique_ptr<fz_output, Dropper<fz_drop_output>>;

// The code points of UTF-8 text; a byte that starts no valid character stands for U+FFFD.
std::vector<std::uint32_t> code_points(const std::string& text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i;
    const std::optional<char32_t> cp = next_code_point(text, next);
    out.push_back(cp.value_or(0xFFFD));
    i = cp ? next : i + 1;
  }
  return out;
}

// Variation selectors and joiners: they shape the character before them and have no glyph of their own.
bool is_invisible(std::uint32_t cp) {
  return (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2060;
}

// A font of the page: its resource name, the font for measuring, and how its strings are coded.
struct PageFont {
  const char* resource;
  fz_font* font;
  bool cid;  ///< two-byte glyph identifiers (the emoji font); else one WinAnsi byte a character
  /// cid fonts: the character each drawn glyph stands for, for the font's ToUnicode map.
  mutable std::map<int, std::uint32_t> drawn = {};
};

// A piece of a text drawn in one font: its codes (bytes or glyph identifiers) and width in points.
struct Run {
  const PageFont* font;
  std::vector<int> codes;
  double width = 0;
};

// How a font shows a character: the code written in the string and the font's glyph for it.
struct Glyph {
  int code;
  int glyph;
};

int glyph_for(fz_context* ctx, fz_font* font, std::uint32_t cp) {
  int glyph = 0;
  mupdf::run(ctx, "cannot look up a glyph",
             [&] { glyph = fz_encode_character(ctx, font, static_cast<int>(cp)); });
  return glyph;
}

// No value when the font cannot show cp: a standard font shows what WinAnsi codes, the emoji font what
// it has a glyph for.
std::optional<Glyph> glyph_in(fz_context* ctx, const PageFont& font, std::uint32_t cp) {
  if (font.cid) {
    const int glyph = glyph_for(ctx, font.font, cp);
    return glyph != 0 ? std::optional<Glyph>({glyph, glyph}) : std::nullopt;
  }
  const int byte = cp >= 0x20 ? fz_windows_1252_from_unicode(static_cast<int>(cp)) : -1;
  return byte >= 0 ? std::optional<Glyph>({byte, glyph_for(ctx, font.font, cp)}) : std::nullopt;
}

// What a font draws for a character it cannot show: "?", or the .notdef glyph.
Glyph replacement(fz_context* ctx, const PageFont& font) {
  return font.cid ? Glyph{0, 0} : Glyph{'?', glyph_for(ctx, font.font, '?')};
}

// The advance of a glyph at size, in points. Readers place the emoji font's glyphs by the widths MuPDF
// wrote for it, whole thousandths of an em cut down, so the measure does the same.
double advance(fz_context* ctx, const PageFont& font, int glyph, double size) {
  float em = 0;
  mupdf::run(ctx, "cannot measure a glyph", [&] { em = fz_advance_glyph(ctx, font.font, glyph, 0); });
  const double width = font.cid ? static_cast<int>(em * 1000) / 1000.0 : em;
  return width * size;
}

// text cut into runs: each character goes to the first font of `fonts` that has it; one that none has is
// left out when it is invisible, else drawn as the first font's replacement.
std::vector<Run> runs_of(fz_context* ctx, const std::string& text, const std::vector<const PageFont*>& fonts,
                         double size) {
  std::vector<Run> runs;
  for (const std::uint32_t cp : code_points(text)) {
    const PageFont* chosen = nullptr;
    std::optional<Glyph> glyph;
    for (const PageFont* f : fonts)
      if ((glyph = glyph_in(ctx, *f, cp))) {
        chosen = f;
        break;
      }
    if (!chosen) {
      if (is_invisible(cp)) continue;
      chosen = fonts.front();
      glyph = replacement(ctx, *chosen);
    }
    if (chosen->cid && glyph->glyph != 0) chosen->drawn[glyph->glyph] = cp;
    if (runs.empty() || runs.back().font != chosen) runs.push_back({chosen, {}, 0});
    runs.back().codes.push_back(glyph->code);
    runs.back().width += advance(ctx, *chosen, glyph->glyph, size);
  }
  return runs;
}

double width_of(const std::vector<Run>& runs) {
  double total = 0;
  for (const Run& r : runs) total += r.width;
  return total;
}

// The content stream of the page, drawn in order.
class Canvas {
 public:
  void fill(Colour c) {
    out_ += pdf_number(c.r / 255.0) + " " + pdf_number(c.g / 255.0) + " " + pdf_number(c.b / 255.0) + " rg\n";
  }
  void rect(double x, double y, double w, double h) {
    out_ += pdf_number(x) + " " + pdf_number(y) + " " + pdf_number(w) + " " + pdf_number(h) + " re f\n";
  }
  void text(const std::vector<Run>& runs, double size, double x, double y) {
    for (const Run& r : runs) {
      out_ += "BT /" + std::string(r.font->resource) + " " + pdf_number(size) + " Tf " + pdf_number(x) + " " +
              pdf_number(y) + " Td <" + hex_codes(r) + "> Tj ET\n";
      x += r.width;
    }
  }
  void centred(const std::vector<Run>& runs, double size, double y) {
    text(runs, size, W / 2 - width_of(runs) / 2, y);
  }
  void image(const char* name, double x, double y, double side) {
    out_ += "q " + pdf_number(side) + " 0 0 " + pdf_number(side) + " " + pdf_number(x) + " " + pdf_number(y) +
            " cm /" + name + " Do Q\n";
  }
  const std::string& content() const { return out_; }

 private:
  static std::string hex_codes(const Run& r) {
    std::string hex;
    char digits[8];
    for (const int code : r.codes) {
      std::snprintf(digits, sizeof digits, r.font->cid ? "%04X" : "%02X", static_cast<unsigned>(code));
      hex += digits;
    }
    return hex;
  }
  std::string out_;
};

struct PosterFonts {
  PageFont regular;
  PageFont bold;
  std::optional<PageFont> emoji;
};

// The elements in their drawing order; the images are /WebQR and /AppQR.
std::string poster_content(fz_context* ctx, const PosterFonts& fonts, const std::string& shop_name,
                           bool with_app) {
  const PageFont* regular = &fonts.regular;
  const PageFont* bold = &fonts.bold;
  const PageFont* emoji = fonts.emoji ? &*fonts.emoji : nullptr;
  const auto in = [ctx](std::vector<const PageFont*> chain, const std::string& text, double size) {
    return runs_of(ctx, text, chain, size);
  };
  Canvas page;
  page.fill(BACKGROUND);
  page.rect(0, 0, W, H);

  const auto headline = in({bold}, HEADLINE, 44);
  const auto glyph = emoji ? in({emoji}, GLYPH, 44) : in({bold}, GLYPH_FALLBACK, 44);
  const double w1 = width_of(headline);
  const double s = (W - (w1 + width_of(glyph))) / 2;
  page.fill(WHITE);
  page.text(headline, 44, s, Y_TOP);
  page.fill(GREEN);
  page.text(glyph, 44, s + w1, Y_TOP);
  page.fill(WHITE);
  page.centred(in({regular}, "No waiting. No confusion.", 24), 24, Y_SUBLINE);
  page.centred(emoji ? in({emoji, bold}, ACTIONS_TOP, 20) : in({bold}, ACTIONS_TOP_FALLBACK, 20), 20,
               Y_ACTION_TOP);

  // A code on its white box with its caption in green below.
  const auto code = [&](const char* image, double y, const char* caption) {
    page.rect(X_QR - BOX_MARGIN, y - BOX_MARGIN, QR_SIDE + 2 * BOX_MARGIN, QR_SIDE + 2 * BOX_MARGIN);
    page.image(image, X_QR, y, QR_SIDE);
    page.fill(GREEN);
    page.centred(in({bold}, caption, 14), 14, y - 25);
    page.fill(WHITE);
  };
  code("WebQR", Y_QR_TOP, "Scan for Web");
  // Without the app code its place stays empty, so everything else is where it always is.
  if (with_app) {
    page.centred(emoji ? in({emoji, bold}, ACTIONS_BOTTOM, 20) : in({bold}, ACTIONS_BOTTOM_FALLBACK, 20), 20,
                 Y_ACTION_BOTTOM);
    code("AppQR", Y_QR_BOTTOM, "Scan for App");
  }
  page.centred(in({bold}, "Scan to Print Instantly", 26), 26, Y_UNDER_QR);
  page.fill(GREY);
  std::vector<const PageFont*> shop_fonts{regular};
  if (emoji) shop_fonts.push_back(emoji);
  page.centred(in(shop_fonts, "Shop: " + shop_name, 16), 16, Y_BOTTOM + 30);
  page.fill(GREEN);
  page.centred(in({bold}, "Powered by Tintora", 18), 18, Y_BOTTOM);
  return page.content();
}

// UTF-16BE of a code point in hex, a surrogate pair beyond U+FFFF.
std::string utf16_hex(std::uint32_t cp) {
  char text[16];
  if (cp <= 0xFFFF) {
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(cp));
  } else {
    const std::uint32_t v = cp - 0x10000;
    std::snprintf(text, sizeof text, "%04X%04X", static_cast<unsigned>(0xD800 + (v >> 10)),
                  static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
  }
  return text;
}

// A ToUnicode CMap for the glyphs drawn. MuPDF 1.21 writes the code points beyond U+FFFF of its own map
// as five hex digits, which readers take for other characters.
std::string to_unicode_cmap(const std::map<int, std::uint32_t>& drawn) {
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo <</Registry (Adobe) /Ordering (UCS) /Supplement 0>> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  constexpr std::size_t BLOCK = 100;  // entries a bfchar section may hold
  auto it = drawn.begin();
  for (std::size_t left = drawn.size(); left > 0;) {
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

void set_to_unicode(fz_context* ctx, pdf_document* doc, pdf_obj* font_ref, const std::string& cmap) {
  fz_buffer* bytes = nullptr;
  mupdf::run(ctx, "cannot map the emoji font's glyphs", [&] {
    bytes =
        fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(cmap.data()), cmap.size());
  });
  const BufferPtr buffer(bytes, {ctx});
  pdf_obj* made = nullptr;
  mupdf::run(ctx, "cannot map the emoji font's glyphs",
             [&] { made = pdf_add_stream(ctx, doc, buffer.get(), nullptr, 0); });
  const ObjectPtr stream(made, {ctx});
  mupdf::run(ctx, "cannot map the emoji font's glyphs",
             [&] { pdf_dict_put(ctx, font_ref, PDF_NAME(ToUnicode), stream.get()); });
}

FontPtr base14_font(fz_context* ctx, const char* name) {
  fz_font* font = nullptr;
  mupdf::run(ctx, "cannot load the standard font", [&] { font = fz_new_base14_font(ctx, name); });
  return FontPtr(font, {ctx});
}

ObjectPtr simple_font_ref(fz_context* ctx, pdf_document* doc, fz_font* font) {
  pdf_obj* ref = nullptr;
  mupdf::run(ctx, "cannot add a standard font",
             [&] { ref = pdf_add_simple_font(ctx, doc, font, PDF_SIMPLE_ENCODING_LATIN); });
  return ObjectPtr(ref, {ctx});
}

// The emoji font and its font object in doc, or nothing when the file cannot be read as a font.
std::pair<FontPtr, ObjectPtr> emoji_font_of(fz_context* ctx, pdf_document* doc,
                                            const std::optional<fs::path>& path) {
  FontPtr font(nullptr, {ctx});
  ObjectPtr ref(nullptr, {ctx});
  if (!path) return {std::move(font), std::move(ref)};
  try {
    const std::string file = utf8_text(*path);
    fz_font* loaded = nullptr;
    mupdf::run(ctx, "cannot read the emoji font",
               [&] { loaded = fz_new_font_from_file(ctx, "SegoeUIEmoji", file.c_str(), 0, 0); });
    font.reset(loaded);
    pdf_obj* added = nullptr;
    mupdf::run(ctx, "cannot add the emoji font", [&] { added = pdf_add_cid_font(ctx, doc, font.get()); });
    ref.reset(added);
  } catch (const std::runtime_error&) {
    // Any failure only selects the poster without the emoji font.
    font.reset();
  }
  return {std::move(font), std::move(ref)};
}

ObjectPtr image_ref(fz_context* ctx, pdf_document* doc, const QrImage& qr, const char* which) {
  const std::string what = std::string("cannot read the ") + which + " QR image";
  fz_buffer* bytes = nullptr;
  mupdf::run(ctx, what.c_str(), [&] {
    bytes = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(qr.png.data()),
                                           qr.png.size());
  });
  const BufferPtr buffer(bytes, {ctx});
  fz_image* decoded = nullptr;
  mupdf::run(ctx, what.c_str(), [&] { decoded = fz_new_image_from_buffer(ctx, buffer.get()); });
  const ImagePtr image(decoded, {ctx});
  pdf_obj* ref = nullptr;
  mupdf::run(ctx, what.c_str(), [&] { ref = pdf_add_image(ctx, doc, image.get()); });
  return ObjectPtr(ref, {ctx});
}

void add_page(fz_context* ctx, pdf_document* doc, const std::string& content,
              const std::vector<std::pair<const char*, pdf_obj*>>& fonts,
              const std::vector<std::pair<const char*, pdf_obj*>>& images) {
  pdf_obj* made = nullptr;
  mupdf::run(ctx, "cannot make the page resources", [&] { made = pdf_new_dict(ctx, doc, 2); });
  const ObjectPtr resources(made, {ctx});
  mupdf::run(ctx, "cannot make the page resources", [&] {
    pdf_obj* font_dict = pdf_dict_put_dict(ctx, resources.get(), PDF_NAME(Font), 3);
    for (const auto& [name, ref] : fonts) pdf_dict_puts(ctx, font_dict, name, ref);
    pdf_obj* image_dict = pdf_dict_put_dict(ctx, resources.get(), PDF_NAME(XObject), 2);
    for (const auto& [name, ref] : images) pdf_dict_puts(ctx, image_dict, name, ref);
  });
  fz_buffer* stream = nullptr;
  mupdf::run(ctx, "cannot make the page", [&] {
    stream = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(content.data()),
                                            content.size());
  });
  const BufferPtr contents(stream, {ctx});
  pdf_obj* page_obj = nullptr;
  mupdf::run(ctx, "cannot make the page", [&] {
    page_obj = pdf_add_page(ctx, doc, fz_make_rect(0, 0, static_cast<float>(W), static_cast<float>(H)), 0,
                            resources.get(), contents.get());
  });
  const ObjectPtr page(page_obj, {ctx});
  mupdf::run(ctx, "cannot make the page", [&] { pdf_insert_page(ctx, doc, -1, page.get()); });
}

std::string write_document(fz_context* ctx, pdf_document* doc) {
  fz_buffer* made = nullptr;
  mupdf::run(ctx, "cannot write the PDF", [&] { made = fz_new_buffer(ctx, 64 * 1024); });
  const BufferPtr buffer(made, {ctx});
  fz_output* opened = nullptr;
  mupdf::run(ctx, "cannot write the PDF", [&] { opened = fz_new_output_with_buffer(ctx, buffer.get()); });
  const OutputPtr out(opened, {ctx});
  pdf_write_options options = pdf_default_write_options;
  options.do_compress = 1;
  options.do_compress_images = 1;
  options.do_compress_fonts = 1;
  mupdf::run(ctx, "cannot write the PDF", [&] {
    pdf_write_document(ctx, doc, out.get(), &options);
    fz_close_output(ctx, out.get());
  });
  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(ctx, buffer.get(), &data);
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

std::vector<fs::path> emoji_font_folders() {
  std::vector<fs::path> folders{paths().resources_dir};
  for (fs::path& folder : font_folders()) folders.push_back(std::move(folder));
  return folders;
}

std::optional<fs::path> find_emoji_font(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    std::error_code ec;
    const fs::path direct = folder / EMOJI_FONT_FILE;
    if (fs::is_regular_file(direct, ec)) return direct;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == EMOJI_FONT_FILE && it->is_regular_file(ec)) return it->path();
  }
  return std::nullopt;
}

std::string web_address(const std::string& shop_id) {
  return config().cloud_url + "/shop/" + shop_id;
}

std::string draw_poster(const std::optional<QrImage>& app_qr, const QrImage& web_qr,
                        const std::string& shop_name, const std::optional<fs::path>& emoji_font) {
  const ContextPtr owner = new_context();
  fz_context* ctx = owner.get();
  const FontPtr helvetica = base14_font(ctx, "Helvetica");
  const FontPtr helvetica_bold = base14_font(ctx, "Helvetica-Bold");
  pdf_document* created = nullptr;
  mupdf::run(ctx, "cannot create the PDF", [&] { created = pdf_create_document(ctx); });
  const DocumentPtr doc(created, {ctx});

  const ObjectPtr regular_ref = simple_font_ref(ctx, doc.get(), helvetica.get());
  const ObjectPtr bold_ref = simple_font_ref(ctx, doc.get(), helvetica_bold.get());
  const auto [emoji, emoji_ref] = emoji_font_of(ctx, doc.get(), emoji_font);
  const ObjectPtr web_ref = image_ref(ctx, doc.get(), web_qr, "web");
  const ObjectPtr app_ref = app_qr ? image_ref(ctx, doc.get(), *app_qr, "app") : ObjectPtr(nullptr, {ctx});

  PosterFonts fonts{{"Helv", helvetica.get(), false}, {"HelvB", helvetica_bold.get(), false}, std::nullopt};
  std::vector<std::pair<const char*, pdf_obj*>> font_refs{{"Helv", regular_ref.get()},
                                                          {"HelvB", bold_ref.get()}};
  if (emoji) {
    fonts.emoji = PageFont{"SegoeUIEmoji", emoji.get(), true};
    font_refs.push_back({"SegoeUIEmoji", emoji_ref.get()});
  }
  const std::string content = poster_content(ctx, fonts, shop_name, app_qr.has_value());
  if (fonts.emoji) set_to_unicode(ctx, doc.get(), emoji_ref.get(), to_unicode_cmap(fonts.emoji->drawn));
  std::vector<std::pair<const char*, pdf_obj*>> images{{"WebQR", web_ref.get()}};
  if (app_qr) images.push_back({"AppQR", app_ref.get()});
  add_page(ctx, doc.get(), content, font_refs, images);
  return write_document(ctx, doc.get());
}

std::string create_pdf(const std::optional<QrImage>& app_qr, const std::string& shop_name,
                       const std::string& shop_id) {
  const std::optional<fs::path> emoji_font = find_emoji_font(emoji_font_folders());
  const QrImage web_qr = generate_url_qr_image(web_address(shop_id));
  return draw_poster(app_qr, web_qr, shop_name, emoji_font);
}

}  // namespace tintora
