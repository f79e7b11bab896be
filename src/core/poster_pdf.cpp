/*
 * Builds a one-page A4 poster as PDF bytes held in memory. A request finds an emoji font file, if
 * there is one, turns the shop's address into a QR code and passes both to the drawing step. That
 * step opens its own MuPDF context and document, registers fonts and images as PDF objects,
 * composes the page's drawing commands as one string and joins them on a page. Fonts and images
 * are tied to that string by resource names alone, so the names must match on both sides.
 */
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
#include "core/pdf_canvas.h"
#include "platform/system.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using mupdf::Canvas;
using mupdf::Colour;
using mupdf::ContextPtr;
using mupdf::DocumentPtr;
using mupdf::FontPtr;
using mupdf::new_context;
using mupdf::ObjectPtr;
using mupdf::PageFont;

// A4 portrait in points, origin at the bottom left.
constexpr double W = 595.28;
constexpr double H = 841.89;
constexpr double QR_SIDE = 180;
constexpr double BOX_MARGIN = 10;
constexpr double X_QR = (W - QR_SIDE) / 2;
constexpr double Y_TOP = H - 90;
constexpr double Y_SUBLINE = Y_TOP - 45;
constexpr double Y_ACTION_TOP = Y_SUBLINE - 55;
// The lower edge of the code, not its top: 651.89 - 180 - 25 = 446.89. Its white box then ends at
// 636.89, 15 points under the action line's baseline.
constexpr double Y_QR_TOP = Y_ACTION_TOP - QR_SIDE - 25;
constexpr double Y_ACTION_BOTTOM = Y_QR_TOP - 65;
constexpr double Y_QR_BOTTOM = Y_ACTION_BOTTOM - QR_SIDE - 25;
constexpr double Y_UNDER_QR = Y_QR_BOTTOM - 55;
constexpr double Y_BOTTOM = 40;

constexpr Colour BACKGROUND{0x0A, 0x25, 0x40};
constexpr Colour WHITE{0xFF, 0xFF, 0xFF};
constexpr Colour GREEN{0x00, 0xD0, 0x84};
constexpr Colour GREY{0xAA, 0xAA, 0xAA};

const char* const HEADLINE = "SKIP PRINT QUEUE ";
const char* const GLYPH = "\u26A1";
const char* const GLYPH_FALLBACK = "!";
const char* const ACTIONS_TOP =
    "\U0001F4F2 Scan  \u2192  \U0001F4C4 Upload  \u2192  \U0001F5A8\uFE0F Collect";
// Plain ASCII, so Helvetica-Bold can show each character without the emoji font.
const char* const ACTIONS_TOP_FALLBACK = "Scan   ->   Upload   ->   Collect";
const char* const ACTIONS_BOTTOM =
    "\U0001F4F2 Share  \u2192  \U0001F4C4 Scan  \u2192  \U0001F5A8\uFE0F Collect";
const char* const ACTIONS_BOTTOM_FALLBACK = "Share   ->   Scan   ->   Collect";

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
  // The chain's order is the order of preference: a later font serves only characters the earlier
  // ones lack.
  const auto in = [ctx](std::vector<const PageFont*> chain, const std::string& text, double size) {
    return mupdf::runs_of(ctx, text, chain, size);
  };
  Canvas page(W);
  page.fill(BACKGROUND);
  page.rect(0, 0, W, H);

  // Two runs because the glyph has its own colour, yet they are centred as one. With the fallback
  // glyph the widths are 427.856 and 14.652, so s = (595.28 - 442.508) / 2 = 76.386 and the glyph
  // starts at 504.242. The headline's trailing space supplies the gap.
  const auto headline = in({bold}, HEADLINE, 44);
  const auto glyph = emoji ? in({emoji}, GLYPH, 44) : in({bold}, GLYPH_FALLBACK, 44);
  const double w1 = mupdf::width_of(headline);
  const double s = (W - (w1 + mupdf::width_of(glyph))) / 2;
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
    // Expects white as the current fill; the box takes whatever colour was set last.
    page.rect(X_QR - BOX_MARGIN, y - BOX_MARGIN, QR_SIDE + 2 * BOX_MARGIN, QR_SIDE + 2 * BOX_MARGIN);
    page.image(image, X_QR, y, QR_SIDE);
    page.fill(GREEN);
    page.centred(in({bold}, caption, 14), 14, y - 25);
    // Restores white for what follows: the second action line, the next code's box and the closing
    // line.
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
  // Helvetica comes first here, unlike in the action lines, so ordinary letters of the name keep
  // the standard font.
  std::vector<const PageFont*> shop_fonts{regular};
  if (emoji) shop_fonts.push_back(emoji);
  page.centred(in(shop_fonts, "Shop: " + shop_name, 16), 16, Y_BOTTOM + 30);
  page.fill(GREEN);
  page.centred(in({bold}, "Powered by Tintora", 18), 18, Y_BOTTOM);
  return page.content();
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
    // The direct path is tried before the walk, so a font at the folder's top level wins over a
    // nested one and spares the search.
    const fs::path direct = folder / EMOJI_FONT_FILE;
    if (fs::is_regular_file(direct, ec)) return direct;
    // A missing folder sets ec here, which skips the loop and moves on to the next folder.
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
  // Declared first so that it is destroyed last: the fonts, document and object references below
  // are released through this context.
  const ContextPtr owner = new_context();
  fz_context* ctx = owner.get();
  const FontPtr helvetica = mupdf::base14_font(ctx, "Helvetica");
  const FontPtr helvetica_bold = mupdf::base14_font(ctx, "Helvetica-Bold");
  pdf_document* created = nullptr;
  mupdf::run(ctx, "cannot create the PDF", [&] { created = pdf_create_document(ctx); });
  // Ownership starts only once run has returned without throwing; until then created is a bare
  // pointer.
  const DocumentPtr doc(created, {ctx});

  const ObjectPtr regular_ref = mupdf::simple_font_ref(ctx, doc.get(), helvetica.get());
  const ObjectPtr bold_ref = mupdf::simple_font_ref(ctx, doc.get(), helvetica_bold.get());
  // Any failure to read the emoji font only selects the poster without it.
  const auto [emoji, emoji_ref] = mupdf::embedded_font_from_file(ctx, doc.get(), "SegoeUIEmoji", emoji_font);
  const ObjectPtr web_ref = mupdf::image_ref(ctx, doc.get(), web_qr.png, "cannot read the web QR image");
  const ObjectPtr app_ref =
      app_qr ? mupdf::image_ref(ctx, doc.get(), app_qr->png, "cannot read the app QR image")
             : ObjectPtr(nullptr, {ctx});

  PosterFonts fonts{{"Helv", helvetica.get(), false}, {"HelvB", helvetica_bold.get(), false}, std::nullopt};
  std::vector<std::pair<std::string, pdf_obj*>> font_refs{{"Helv", regular_ref.get()},
                                                          {"HelvB", bold_ref.get()}};
  if (emoji) {
    fonts.emoji = PageFont{"SegoeUIEmoji", emoji.get(), true};
    font_refs.push_back({"SegoeUIEmoji", emoji_ref.get()});
  }
  const std::string content = poster_content(ctx, fonts, shop_name, app_qr.has_value());
  // Has to follow poster_content, because drawn belongs to the same PageFont the text was laid out
  // with.
  if (fonts.emoji) mupdf::set_to_unicode(ctx, doc.get(), emoji_ref.get(), fonts.emoji->drawn);
  std::vector<std::pair<std::string, pdf_obj*>> images{{"WebQR", web_ref.get()}};
  // Tied to the same condition as the with_app argument, so the page lists /AppQR exactly when the
  // content draws it.
  if (app_qr) images.push_back({"AppQR", app_ref.get()});
  mupdf::add_page(ctx, doc.get(), W, H, content, font_refs, images);
  return mupdf::write_document(ctx, doc.get());
}

std::string create_pdf(const std::optional<QrImage>& app_qr, const std::string& shop_name,
                       const std::string& shop_id) {
  const std::optional<fs::path> emoji_font = find_emoji_font(emoji_font_folders());
  // An address too long for a QR code throws here, before any PDF work begins.
  const QrImage web_qr = generate_url_qr_image(web_address(shop_id));
  return draw_poster(app_qr, web_qr, shop_name, emoji_font);
}

}  // namespace tintora
