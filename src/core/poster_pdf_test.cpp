// The poster checked as a reader sees it: MuPDF's trace of the drawing for the fonts, colours and
// positions of the element table, and a rendering read by zbarimg for the codes.
#include "core/poster_pdf.h"

#include <gmock/gmock.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/config.h"
#include "core/image_test_fixtures.h"
#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using test_support::run_tool;
using test_support::write_file;

constexpr double W = 595.28;
// A stand-in for the emoji font that has the headline's U+26A1, the arrows and U+1F42D (beyond U+FFFF),
// though not the action lines' pictographs.
const fs::path STAND_IN_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// One glyph as MuPDF's trace reports it (x and y in PDF points, origin at the bottom left).
struct TracedGlyph {
  std::string text;  // UTF-8
  std::string font;
  double size = 0;
  std::string colour;  // the trace's "r g b"
  double x = 0, y = 0, advance = 0;
};

std::string unescape(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities)
    for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::strlen(from), to);
  return s;
}

std::map<std::string, std::string> attributes(const std::string& line) {
  static const std::regex attribute(R"re((\w+)="([^"]*)")re");
  std::map<std::string, std::string> out;
  for (std::sregex_iterator it(line.begin(), line.end(), attribute), end; it != end; ++it)
    out[(*it)[1]] = unescape((*it)[2]);
  return out;
}

struct Trace {
  std::vector<TracedGlyph> glyphs;
  std::vector<std::string> images;  // "transform" of each fill_image, in order
  std::vector<std::string> rects;   // "colour: x0,y0 x1,y1" of each filled path, in order
};

Trace trace(const fs::path& pdf) {
  std::istringstream lines(run_tool({"mutool", "trace", pdf.string()}));
  Trace out;
  std::string colour, font;
  double size = 0;
  std::vector<std::string> corners;
  for (std::string line; std::getline(lines, line);) {
    auto a = attributes(line);
    if (line.find("<fill_text") != std::string::npos || line.find("<fill_path") != std::string::npos)
      colour = a["color"];
    if (line.find("<span") != std::string::npos) {
      font = a["font"];
      size = std::stod(a["trm"]);
    }
    if (line.find("<g ") != std::string::npos)
      out.glyphs.push_back(
          {a["unicode"], font, size, colour, std::stod(a["x"]), std::stod(a["y"]), std::stod(a["adv"])});
    if (line.find("<fill_image") != std::string::npos) out.images.push_back(a["transform"]);
    if (line.find("<moveto") != std::string::npos || line.find("<lineto") != std::string::npos)
      corners.push_back(a["x"] + "," + a["y"]);
    if (line.find("</fill_path>") != std::string::npos) {
      out.rects.push_back(colour + ": " + corners[0] + " " + corners[2]);
      corners.clear();
    }
  }
  return out;
}

// The glyphs on one baseline, in drawing order.
std::vector<TracedGlyph> line_at(const Trace& t, double y) {
  std::vector<TracedGlyph> out;
  for (const TracedGlyph& g : t.glyphs)
    if (std::abs(g.y - y) < 0.005) out.push_back(g);
  return out;
}

std::string text_of(const std::vector<TracedGlyph>& line) {
  std::string s;
  for (const TracedGlyph& g : line) s += g.text;
  return s;
}

// Where the line's middle is: halfway between the first glyph's origin and the last one's advance.
double middle_of(const std::vector<TracedGlyph>& line) {
  const TracedGlyph& last = line.back();
  return (line.front().x + last.x + last.advance * last.size) / 2;
}

const char* const WHITE = "1 1 1";
const char* const GREEN = "0 .8157 .5176";
const char* const GREY = ".6667 .6667 .6667";

// Every text of the element table but the action lines, which differ between the variants.
struct Expected {
  double y;
  std::string text;
  std::string font;
  double size;
  const char* colour;
};
const Expected COMMON_TEXTS[] = {
    {706.89, "No waiting. No confusion.", "Helvetica", 24, WHITE},
    {421.89, "Scan for Web", "Helvetica-Bold", 14, GREEN},
    {151.89, "Scan for App", "Helvetica-Bold", 14, GREEN},
    {121.89, "Scan to Print Instantly", "Helvetica-Bold", 26, WHITE},
    {40, "Powered by Tintora", "Helvetica-Bold", 18, GREEN},
};

class PosterPdf : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    saved_ = config();
  }
  void TearDown() override {
    set_config(saved_);
    TempInstall::TearDown();
  }
  fs::path write_poster(const std::string& shop_name, const std::optional<fs::path>& font) {
    const auto file = base() / "poster.pdf";
    write_file(file, draw_poster(generate_qr_image("APP-CODE-TEXT"),
                                 generate_url_qr_image("http://web/shop/S1"), shop_name, font));
    return file;
  }
  static void expect_common_layout(const Trace& t) {
    for (const Expected& e : COMMON_TEXTS) {
      SCOPED_TRACE(e.text);
      const auto line = line_at(t, e.y);
      ASSERT_FALSE(line.empty());
      EXPECT_EQ(e.text, text_of(line));
      EXPECT_NEAR(W / 2, middle_of(line), 0.01);
      for (const TracedGlyph& g : line) {
        EXPECT_EQ(e.font, g.font);
        EXPECT_EQ(e.size, g.size);
        EXPECT_EQ(e.colour, g.colour);
      }
    }
    // The background, then the two white boxes 10 points around the codes.
    EXPECT_EQ(
        (std::vector<std::string>{".0392 .1451 .251: 0,0 595.28,841.89", "1 1 1: 197.64,436.89 397.64,636.89",
                                  "1 1 1: 197.64,166.89 397.64,366.89"}),
        t.rects);
    // The web code above the app code, both 180 x 180 at x 207.64. The images' transforms are in device
    // space (y from the top), so their lower edges 446.89 and 176.89 read as 215 and 485.
    EXPECT_EQ((std::vector<std::string>{"180 0 -0 180 207.64 215", "180 0 -0 180 207.64 485"}), t.images);
  }

 private:
  Config saved_;
};

TEST_F(PosterPdf, FallbackLayout) {
  const Trace t = trace(write_poster("Main Street", std::nullopt));
  expect_common_layout(t);

  const auto headline = line_at(t, 751.89);
  ASSERT_EQ(18u, headline.size());
  EXPECT_EQ("SKIP PRINT QUEUE !", text_of(headline));
  // Text and glyph centred together on their measured widths: 427.856 + 14.652 at 44 points.
  EXPECT_NEAR((W - 442.508) / 2, headline.front().x, 0.001);
  EXPECT_NEAR(W / 2, middle_of(headline), 0.001);
  EXPECT_EQ(WHITE, headline.front().colour);
  EXPECT_EQ("Helvetica-Bold", headline.back().font);
  EXPECT_EQ(GREEN, headline.back().colour);

  const std::pair<double, const char*> actions[] = {{651.89, "Scan   ->   Upload   ->   Collect"},
                                                    {381.89, "Share   ->   Scan   ->   Collect"}};
  for (const auto& [y, text] : actions) {
    SCOPED_TRACE(text);
    const auto line = line_at(t, y);
    EXPECT_EQ(text, text_of(line));
    EXPECT_NEAR(W / 2, middle_of(line), 0.01);
    for (const TracedGlyph& g : line) {
      EXPECT_EQ("Helvetica-Bold", g.font);
      EXPECT_EQ(20, g.size);
      EXPECT_EQ(WHITE, g.colour);
    }
  }
  const auto shop = line_at(t, 70);
  EXPECT_EQ("Shop: Main Street", text_of(shop));
  EXPECT_NEAR(W / 2, middle_of(shop), 0.01);
  EXPECT_EQ("Helvetica", shop.front().font);
  EXPECT_EQ(16, shop.front().size);
  EXPECT_EQ(GREY, shop.front().colour);
}

TEST_F(PosterPdf, OneA4PageWithStandardFontsNotEmbedded) {
  const fs::path pdf = write_poster("Main Street", std::nullopt);
  EXPECT_EQ("595.28 x 841.89", test_support::pdf_page_size(pdf));
  EXPECT_THAT(run_tool({"pdfinfo", pdf.string()}), ::testing::ContainsRegex("\nPages: +1\n"));
  const std::string fonts = run_tool({"pdffonts", pdf.string()});
  EXPECT_THAT(fonts, ::testing::ContainsRegex("Helvetica-Bold +Type 1 +WinAnsi +no"));
  EXPECT_THAT(fonts, ::testing::ContainsRegex("Helvetica +Type 1 +WinAnsi +no"));
}

TEST_F(PosterPdf, EmojiFontDrawsGlyphAndActionLines) {
  if (!fs::exists(STAND_IN_FONT)) GTEST_SKIP() << STAND_IN_FONT << " is not installed";
  const Trace t = trace(write_poster("Caf\xC3\xA9 \xF0\x9F\x90\xAD", STAND_IN_FONT));
  expect_common_layout(t);

  const auto headline = line_at(t, 751.89);
  ASSERT_EQ(18u, headline.size());
  EXPECT_EQ("SKIP PRINT QUEUE \u26A1", text_of(headline));
  EXPECT_EQ("DejaVuSans", headline.back().font);
  EXPECT_EQ(44, headline.back().size);
  EXPECT_EQ(GREEN, headline.back().colour);
  EXPECT_NEAR(W / 2, middle_of(headline), 0.01);

  // The action lines are drawn in the emoji font; where it has a glyph the trace shows the character.
  for (const double y : {651.89, 381.89}) {
    SCOPED_TRACE(y);
    const auto line = line_at(t, y);
    EXPECT_NEAR(W / 2, middle_of(line), 0.01);
    EXPECT_THAT(text_of(line), ::testing::HasSubstr("  \u2192  "));
    EXPECT_THAT(text_of(line), ::testing::EndsWith(" Collect"));
    for (const TracedGlyph& g : line) EXPECT_EQ("DejaVuSans", g.font) << g.text;
  }
  // Helvetica shows the accented letter; the character beyond U+FFFF comes from the emoji font.
  const auto shop = line_at(t, 70);
  EXPECT_EQ("Shop: Caf\xC3\xA9 \xF0\x9F\x90\xAD", text_of(shop));
  EXPECT_EQ("Helvetica", shop.front().font);
  EXPECT_EQ("DejaVuSans", shop.back().font);
  EXPECT_NEAR(W / 2, middle_of(shop), 0.01);
}

TEST_F(PosterPdf, UnreadableEmojiFontGivesTheFallback) {
  const fs::path broken = base() / EMOJI_FONT_FILE;
  write_file(broken, "not a font");
  const struct {
    const char* name;
    std::optional<fs::path> font;
  } cases[] = {{"broken file", broken}, {"missing file", base() / "none" / EMOJI_FONT_FILE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Trace t = trace(write_poster("Main Street", c.font));
    EXPECT_EQ("SKIP PRINT QUEUE !", text_of(line_at(t, 751.89)));
    EXPECT_EQ("Scan   ->   Upload   ->   Collect", text_of(line_at(t, 651.89)));
  }
}

TEST_F(PosterPdf, ShopNameBeyondTheStandardFonts) {
  // Without the emoji font, what Helvetica cannot show becomes "?"; the variation selector vanishes.
  const Trace t =
      trace(write_poster("\xD0\x9C\xD0\xB8\xD1\x80 \xE2\x9C\x8C\xEF\xB8\x8F \"<&>\"", std::nullopt));
  EXPECT_EQ("Shop: ??? ? \"<&>\"", text_of(line_at(t, 70)));
}

TEST_F(PosterPdf, BothCodesReadFromARendering) {
  Config c = config();
  c.cloud_url = "https://cloud.example";
  set_config(c);
  const std::string app_text = "q3Kx9+/AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/ABCDEFGHIJKLMNOPQRSTUV==";
  const fs::path pdf = base() / "poster.pdf";
  write_file(pdf, create_pdf(generate_qr_image(app_text), "Main Street", "SHOP-42"));
  EXPECT_EQ((std::multiset<std::string>{"https://cloud.example/shop/SHOP-42", app_text}),
            test_support::decoded_qr_codes(pdf));
}

TEST_F(PosterPdf, ShopIdTooLongForTheWebCode) {
  EXPECT_THROW(create_pdf(generate_qr_image("x"), "Main Street", std::string(3000, 's')), QrTooLong);
}

TEST_F(PosterPdf, EmojiFontFoundInFoldersAndSubfolders) {
  const fs::path a = base() / "a", b = base() / "b", nested = b / "truetype" / "ms";
  fs::create_directories(a);
  fs::create_directories(nested);
  EXPECT_EQ(std::nullopt, find_emoji_font({a, b, base() / "missing"}));
  write_file(nested / EMOJI_FONT_FILE, "x");
  EXPECT_EQ(nested / EMOJI_FONT_FILE, find_emoji_font({a, b}));
  write_file(a / EMOJI_FONT_FILE, "x");
  EXPECT_EQ(a / EMOJI_FONT_FILE, find_emoji_font({a, b}));  // the first folder wins
}

TEST_F(PosterPdf, ResourcesFolderFirstThenHomeFonts) {
  const fs::path home = base() / "home";
  fs::create_directories(home / ".fonts");
  const auto folders = [&] {
    const test_support::ScopedEnv scoped_home("HOME", home.string());
    return emoji_font_folders();
  }();
  ASSERT_FALSE(folders.empty());
  EXPECT_EQ(paths().resources_dir, folders.front());
  EXPECT_THAT(folders, ::testing::Contains(home / ".fonts"));
  EXPECT_THAT(folders, ::testing::Not(::testing::Contains(home / ".local/share/fonts")));  // does not exist
}

}  // namespace
}  // namespace tintora
