#include "core/receipt_pdf.h"

#include <mupdf/ucdn.h>

#include <map>
#include <memory>

#include "base/text.h"
#include "core/pdf_canvas.h"
#include "core/poster_pdf.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using mupdf::FontPtr;
using mupdf::ObjectPtr;
using mupdf::PageFont;
using mupdf::Run;

constexpr mupdf::Colour BLACK{0, 0, 0};
constexpr double LEADING = 1.3;  // a line's height for its font size
constexpr double FOOTER = 14;    // room kept at the foot of every page for "Page 1 of 2"
constexpr double GAP = 8;        // between a row's two texts
// MuPDF's own fonts a receipt may embed (each is some hundred kilobytes): a name in many scripts stops
// here and its further scripts show "?".
constexpr std::size_t MAX_BUILT_IN_FONTS = 6;

struct Paper {
  double width, height, margin;
  bool grows;  // each page as long as its lines
};

Paper paper_of(ReceiptPaper paper) {
  if (paper == ReceiptPaper::roll_80mm) return {ROLL_WIDTH, ROLL_MAX_HEIGHT, 11.34, true};
  return {A6_WIDTH, A6_HEIGHT, 17, false};
}

// text cut to MAX_RECEIPT_TEXT bytes at a character boundary.
std::string bounded(const std::string& text) {
  if (text.size() <= MAX_RECEIPT_TEXT) return text;
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i;
    if (!next_code_point(text, next)) next = i + 1;
    if (next > MAX_RECEIPT_TEXT - 3) break;
    end = i = next;
  }
  return text.substr(0, end) + "\u2026";
}

// Built-in font data that may show cp: the font of its script, or for characters every script shares
// (punctuation, symbols, emoji) the emoji and symbol fonts and the Latin one.
std::vector<std::pair<const unsigned char*, int>> built_in_candidates(fz_context* ctx, std::uint32_t cp) {
  std::vector<std::pair<const unsigned char*, int>> out;
  int size = 0, subfont = 0;
  const auto add = [&out, &size](const unsigned char* data) {
    if (data && size > 0) out.push_back({data, size});
  };
  const int script = ucdn_get_script(cp);
  if (script != UCDN_SCRIPT_COMMON && script != UCDN_SCRIPT_INHERITED && script != UCDN_SCRIPT_UNKNOWN) {
    add(fz_lookup_noto_font(ctx, script, 0, &size, &subfont));
    return out;
  }
  add(fz_lookup_noto_emoji_font(ctx, &size));
  add(fz_lookup_noto_symbol1_font(ctx, &size));
  add(fz_lookup_noto_symbol2_font(ctx, &size));
  add(fz_lookup_noto_math_font(ctx, &size));
  add(fz_lookup_noto_font(ctx, UCDN_SCRIPT_LATIN, 0, &size, &subfont));
  return out;
}

// The fonts of one receipt: Helvetica and Helvetica-Bold, the emoji font file when it reads, and MuPDF's
// own fonts, each embedded the first time a character needs it.
class ReceiptFonts {
 public:
  ReceiptFonts(fz_context* ctx, pdf_document* doc, const std::optional<fs::path>& emoji_font)
      : ctx_(ctx),
        doc_(doc),
        helvetica_(mupdf::base14_font(ctx, "Helvetica")),
        helvetica_bold_(mupdf::base14_font(ctx, "Helvetica-Bold")),
        regular_ref_(mupdf::simple_font_ref(ctx, doc, helvetica_.get())),
        bold_ref_(mupdf::simple_font_ref(ctx, doc, helvetica_bold_.get())),
        regular_{"Helv", helvetica_.get(), false},
        bold_{"HelvB", helvetica_bold_.get(), false} {
    auto [font, ref] = mupdf::embedded_font_from_file(ctx, doc, "SegoeUIEmoji", emoji_font);
    if (font) emoji_ = &keep(std::move(font), std::move(ref));
  }

  std::vector<const PageFont*> chain(bool bold) const {
    std::vector<const PageFont*> fonts{bold ? &bold_ : &regular_};
    if (emoji_) fonts.push_back(emoji_);
    return fonts;
  }

  /// A built-in font that has cp, loaded now if need be; null when none has it.
  const PageFont* fallback(std::uint32_t cp) {
    for (const auto& [data, size] : built_in_candidates(ctx_, cp)) {
      const PageFont* font = loaded(data, size);
      if (!font) continue;
      int glyph = 0;
      mupdf::run(ctx_, "cannot look up a glyph",
                 [&] { glyph = fz_encode_character(ctx_, font->font, static_cast<int>(cp)); });
      if (glyph != 0) return font;
    }
    return nullptr;
  }

  std::vector<std::pair<std::string, pdf_obj*>> resources() const {
    std::vector<std::pair<std::string, pdf_obj*>> out{{regular_.resource, regular_ref_.get()},
                                                      {bold_.resource, bold_ref_.get()}};
    for (const Embedded& e : embedded_) out.push_back({e.page->resource, e.ref.get()});
    return out;
  }

  /// Maps the glyphs drawn with each embedded font back to their characters; once, after drawing.
  void finish() const {
    for (const Embedded& e : embedded_) mupdf::set_to_unicode(ctx_, doc_, e.ref.get(), e.page->drawn);
  }

 private:
  struct Embedded {
    FontPtr font;
    ObjectPtr ref;
    std::unique_ptr<PageFont> page;
  };

  const PageFont& keep(FontPtr font, ObjectPtr ref) {
    auto page =
        std::make_unique<PageFont>(PageFont{"F" + std::to_string(embedded_.size() + 1), font.get(), true});
    embedded_.push_back({std::move(font), std::move(ref), std::move(page)});
    return *embedded_.back().page;
  }

  const PageFont* loaded(const unsigned char* data, int size) {
    if (const auto it = by_data_.find(data); it != by_data_.end()) return it->second;
    if (by_data_.size() >= MAX_BUILT_IN_FONTS) return nullptr;
    const PageFont* font = nullptr;
    try {
      auto [made, ref] = mupdf::embedded_font_from_memory(ctx_, doc_, data, size, 0);
      font = &keep(std::move(made), std::move(ref));
    } catch (const std::runtime_error&) {
      // A font that does not load is no font for this character: it shows as "?".
    }
    by_data_[data] = font;
    return font;
  }

  fz_context* ctx_;
  pdf_document* doc_;
  FontPtr helvetica_, helvetica_bold_;
  ObjectPtr regular_ref_, bold_ref_;
  PageFont regular_, bold_;
  const PageFont* emoji_ = nullptr;
  std::vector<Embedded> embedded_;
  std::map<const unsigned char*, const PageFont*> by_data_;
};

// One line of the receipt: a text on the left (or centred) with an optional text on the right, or a rule.
struct Line {
  std::vector<Run> left, right;
  double size = 9;
  double before = 0;  // space above it, left out at the top of a page
  bool centred = false;
  bool rule = false;

  double height(bool first) const { return (first ? 0 : before) + (rule ? 1 : size * LEADING); }
};

// Lays the receipt's texts out into lines of one width.
class LineMaker {
 public:
  LineMaker(fz_context* ctx, ReceiptFonts& fonts, double width) : ctx_(ctx), fonts_(fonts), width_(width) {}

  void centred(const std::string& text, bool bold, double size, double before) {
    for (const std::string& piece : wrap(text, width_, bold, size)) {
      Line line{runs(piece, bold, size), {}, size, before, true, false};
      lines_.push_back(std::move(line));
      before = 0;
    }
  }

  void row(const std::string& left, const std::string& right, bool bold, double size, double before) {
    std::vector<Run> right_runs = runs(right, bold, size);
    const double right_width = right.empty() ? 0 : mupdf::width_of(right_runs) + GAP;
    for (const std::string& piece : wrap(left, width_ - right_width, bold, size)) {
      lines_.push_back({runs(piece, bold, size), std::move(right_runs), size, before, false, false});
      right_runs.clear();
      before = 0;
    }
  }

  void rule(double before) { lines_.push_back({{}, {}, 0, before, false, true}); }

  std::vector<Line> take() { return std::move(lines_); }

 private:
  std::vector<Run> runs(const std::string& text, bool bold, double size) {
    return mupdf::runs_of(ctx_, text, fonts_.chain(bold), size,
                          [this](std::uint32_t cp) { return fonts_.fallback(cp); });
  }

  // text in pieces no wider than width, broken after blanks where it can be and inside a word where a
  // word alone is wider. Never empty: an empty text is one empty piece.
  std::vector<std::string> wrap(const std::string& text, double width, bool bold, double size) {
    struct Char {
      std::size_t begin, end;
      double width;
    };
    std::vector<Char> chars;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t next = i;
      if (!next_code_point(text, next)) next = i + 1;
      chars.push_back({i, next, mupdf::width_of(runs(text.substr(i, next - i), bold, size))});
      i = next;
    }
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < chars.size()) {
      double used = 0;
      std::size_t end = start, last_blank = std::string::npos;
      while (end < chars.size() && (end == start || used + chars[end].width <= width)) {
        if (text[chars[end].begin] == ' ') last_blank = end;
        used += chars[end++].width;
      }
      if (end < chars.size() && last_blank != std::string::npos && last_blank > start) end = last_blank + 1;
      std::string piece = text.substr(chars[start].begin, chars[end - 1].end - chars[start].begin);
      while (!piece.empty() && piece.back() == ' ') piece.pop_back();
      pieces.push_back(piece);
      start = end;
      while (start < chars.size() && text[chars[start].begin] == ' ') ++start;
    }
    if (pieces.empty()) pieces.push_back("");
    return pieces;
  }

  fz_context* ctx_;
  ReceiptFonts& fonts_;
  double width_;
  std::vector<Line> lines_;
};

std::vector<Line> receipt_lines(fz_context* ctx, ReceiptFonts& fonts, const ReceiptText& r, double width) {
  LineMaker make(ctx, fonts, width);
  make.centred(bounded(r.shop_name), true, 13, 0);
  make.centred("Order code", false, 8, 6);
  make.centred(bounded(r.order_code), true, 16, 0);
  if (!r.ordered_at.empty()) make.centred("Ordered " + bounded(r.ordered_at), false, 9, 2);
  if (!r.customer.empty()) make.row("Customer: " + bounded(r.customer), "", false, 9, 6);
  make.rule(6);
  make.row("Files", "", true, 9, 6);
  for (const ReceiptText::Row& f : r.files) make.row(bounded(f.left), bounded(f.right), false, 9, 2);
  make.rule(6);
  for (const ReceiptText::Row& s : r.settings) make.row(bounded(s.left), bounded(s.right), false, 9, 2);
  make.rule(6);
  make.row("Total", bounded(r.total), true, 12, 6);
  make.centred(bounded(r.payment), true, 13, 8);
  return make.take();
}

// The lines each page holds, in order; a page after the first begins with a line naming the order.
std::vector<std::vector<Line>> paginate(std::vector<Line> lines, const Paper& paper,
                                        const std::function<Line()>& continued) {
  const double room = paper.height - 2 * paper.margin - FOOTER;
  std::vector<std::vector<Line>> pages(1);
  double used = 0;
  for (Line& line : lines) {
    if (!pages.back().empty() && used + line.height(false) > room) {
      pages.emplace_back();
      pages.back().push_back(continued());
      used = pages.back().back().height(true);
    }
    used += line.height(pages.back().empty());
    pages.back().push_back(std::move(line));
  }
  return pages;
}

double lines_height(const std::vector<Line>& lines) {
  double total = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) total += lines[i].height(i == 0);
  return total;
}

std::string page_content(const std::vector<Line>& lines, const Paper& paper, double height,
                         const std::vector<Run>& footer) {
  mupdf::Canvas page(paper.width);
  page.fill(BLACK);
  double top = height - paper.margin;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (i > 0) top -= line.before;
    if (line.rule) {
      page.rect(paper.margin, top - 0.5, paper.width - 2 * paper.margin, 0.5);
      top -= 1;
      continue;
    }
    const double baseline = top - line.size;
    if (line.centred) {
      page.centred(line.left, line.size, baseline);
    } else {
      page.text(line.left, line.size, paper.margin, baseline);
    }
    if (!line.right.empty())
      page.text(line.right, line.size, paper.width - paper.margin - mupdf::width_of(line.right), baseline);
    top -= line.size * LEADING;
  }
  if (!footer.empty()) page.centred(footer, 7, paper.margin);
  return page.content();
}

}  // namespace

std::string draw_receipt(const ReceiptText& receipt, ReceiptPaper kind,
                         const std::optional<fs::path>& emoji_font) {
  const Paper paper = paper_of(kind);
  const mupdf::ContextPtr owner = mupdf::new_context();
  fz_context* ctx = owner.get();
  pdf_document* created = nullptr;
  mupdf::run(ctx, "cannot create the PDF", [&] { created = pdf_create_document(ctx); });
  const mupdf::DocumentPtr doc(created, {ctx});
  ReceiptFonts fonts(ctx, doc.get(), emoji_font);

  const double width = paper.width - 2 * paper.margin;
  const auto continued = [&] {
    LineMaker make(ctx, fonts, width);
    make.centred(bounded(receipt.order_code) + " (continued)", false, 8, 0);
    return make.take().front();
  };
  const auto pages = paginate(receipt_lines(ctx, fonts, receipt, width), paper, continued);
  std::vector<std::string> contents;
  std::vector<double> heights;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::vector<Run> footer;
    if (pages.size() > 1) {
      const std::string words = "Page " + std::to_string(i + 1) + " of " + std::to_string(pages.size());
      footer = mupdf::runs_of(ctx, words, fonts.chain(false), 7);
    }
    const double height = paper.grows
                              ? lines_height(pages[i]) + 2 * paper.margin + (footer.empty() ? 0 : FOOTER)
                              : paper.height;
    contents.push_back(page_content(pages[i], paper, height, footer));
    heights.push_back(height);
  }
  // The fonts' maps are complete only once every page is drawn.
  fonts.finish();
  for (std::size_t i = 0; i < contents.size(); ++i)
    mupdf::add_page(ctx, doc.get(), paper.width, heights[i], contents[i], fonts.resources());
  return mupdf::write_document(ctx, doc.get());
}

std::string create_receipt_pdf(const ReceiptText& receipt, ReceiptPaper paper) {
  return draw_receipt(receipt, paper, find_emoji_font(emoji_font_folders()));
}

}  // namespace tintora
