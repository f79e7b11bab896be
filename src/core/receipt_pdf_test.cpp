// The receipt read back as a customer's phone or the till would: its text through MuPDF's extractor
// (mutool), its pages' sizes, and where each character was placed.
#include "core/receipt_pdf.h"

#include <gmock/gmock.h>

#include <regex>

#include "core/image_test_fixtures.h"
#include "test_support.h"

namespace tintora {
namespace {

using test_support::run_tool;
using ::testing::HasSubstr;
using ::testing::Not;

// The order every test here starts from. Its texts and their order decide the indexes used below,
// so a line added here shifts them all.
ReceiptText sample() {
  ReceiptText r;
  r.shop_name = "Ganesh Xerox";
  r.order_code = "a1b2c3d4";
  r.ordered_at = "2 Jan 2027, 09:05";
  r.customer = "Asha Rao";
  r.files = {{"report.pdf", "3 pages"}, {"photo.jpg", "1 page"}};
  r.settings = {{"Copies", "2 copies"},
                {"Colour", "Black & white"},
                {"Sides", "Single-sided"},
                {"Layout", "1 page per sheet"}};
  r.total = "INR 8.00";
  r.payment = "UNPAID";
  return r;
}

// Saves each drawn receipt to a file of its own in the temporary folder, since the helpers that
// read text and page sizes take a path.
class ReceiptPdf : public test_support::TempDir {
 protected:
  // The counter goes up before the name is made, so a test's PDFs are receipt1.pdf, receipt2.pdf
  // and so on, and a later one does not overwrite an earlier one.
  std::string save(const std::string& bytes) {
    const std::string pdf = path("receipt" + std::to_string(++count_) + ".pdf");
    test_support::write_file(pdf, bytes);
    return pdf;
  }
  static std::vector<std::vector<std::string>> pages_text(const std::string& pdf) {
    return test_support::pdf_text_pages(pdf);
  }
  static std::vector<std::string> lines(const std::string& pdf) { return test_support::pdf_text_lines(pdf); }
  static std::vector<std::string> sizes(const std::string& pdf) { return test_support::pdf_page_sizes(pdf); }
  int count_ = 0;
};

// Compares the whole list of lines, so a missing, extra or moved line fails as well as a wrong
// one. A row's left and right texts share a baseline but are read back as two lines.
TEST_F(ReceiptPdf, ReadsBackAsWritten) {
  struct Case {
    const char* name;
    std::function<void(ReceiptText&)> change;
    ReceiptPaper paper;
    std::vector<std::string> want;  // the receipt's lines, in order
  };
  const std::vector<std::string> base = {"Ganesh Xerox",
                                         "Order code",
                                         "a1b2c3d4",
                                         "Ordered 2 Jan 2027, 09:05",
                                         "Customer: Asha Rao",
                                         "Files",
                                         "report.pdf",
                                         "3 pages",
                                         "photo.jpg",
                                         "1 page",
                                         "Copies",
                                         "2 copies",
                                         "Colour",
                                         "Black & white",
                                         "Sides",
                                         "Single-sided",
                                         "Layout",
                                         "1 page per sheet",
                                         "Total",
                                         "INR 8.00",
                                         "UNPAID"};
  // Works on a copy, so base stays the same for the other cases. Of its 21 lines, index 4 is the
  // customer, 6 the first file's name and 20 the payment.
  const auto with = [&](std::size_t at, const std::string& line) {
    auto lines = base;
    lines[at] = line;
    return lines;
  };
  const Case cases[] = {
      {"unpaid on A6", [](ReceiptText&) {}, ReceiptPaper::a6, base},
      {"unpaid on the roll", [](ReceiptText&) {}, ReceiptPaper::roll_80mm, base},
      {"paid by UPI", [](ReceiptText& r) { r.payment = "PAID (UPI, 2 Jan 2027, 09:10)"; }, ReceiptPaper::a6,
       with(20, "PAID (UPI, 2 Jan 2027, 09:10)")},
      {"paid in cash", [](ReceiptText& r) { r.payment = "PAID (Cash, 2 Jan 2027, 09:10)"; },
       ReceiptPaper::roll_80mm, with(20, "PAID (Cash, 2 Jan 2027, 09:10)")},
      {"paid online", [](ReceiptText& r) { r.payment = "PAID (Online, 1 Jan 2027, 23:59)"; },
       ReceiptPaper::a6, with(20, "PAID (Online, 1 Jan 2027, 23:59)")},
      // Helvetica has the accents; Devanagari and the emoji come from MuPDF's own fonts.
      {"accents", [](ReceiptText& r) { r.customer = "Jos\u00e9 M\u00fcller"; }, ReceiptPaper::a6,
       with(4, "Customer: Jos\u00e9 M\u00fcller")},
      {"Devanagari", [](ReceiptText& r) { r.customer = "\u0906\u0936\u093e \u0930\u093e\u0935"; },
       ReceiptPaper::a6, with(4, "Customer: \u0906\u0936\u093e \u0930\u093e\u0935")},
      {"emoji", [](ReceiptText& r) { r.customer = "Ravi \U0001F600"; }, ReceiptPaper::roll_80mm,
       with(4, "Customer: Ravi \U0001F600")},
      {"PDF's own syntax in a name", [](ReceiptText& r) { r.files[0].left = "a (b) \\c%.pdf"; },
       ReceiptPaper::a6, with(6, "a (b) \\c%.pdf")},
      {"Devanagari file and shop",
       [](ReceiptText& r) {
         r.shop_name = "\u0917\u0923\u0947\u0936 Xerox";
         r.files[1].left = "\u092b\u094b\u091f\u094b.jpg";
       },
       ReceiptPaper::a6,
       [&] {
         auto l = with(0, "\u0917\u0923\u0947\u0936 Xerox");
         // Index 8 is the second file's name; index 7 between them is the first file's page count.
         l[8] = "\u092b\u094b\u091f\u094b.jpg";
         return l;
       }()},
      {"no customer, no time", [](ReceiptText& r) { r.customer = r.ordered_at = ""; }, ReceiptPaper::a6,
       [&] {
         auto l = base;
         // The end is exclusive: this takes out indexes 3 and 4, the "Ordered" and "Customer"
         // lines, which receipt_lines skips when their texts are empty.
         l.erase(l.begin() + 3, l.begin() + 5);
         return l;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiptText r = sample();
    c.change(r);
    // With no emoji font file given, characters Helvetica lacks go straight to MuPDF's own fonts,
    // so the result does not hang on the fonts installed on the machine.
    const std::string pdf = save(draw_receipt(r, c.paper, std::nullopt));
    EXPECT_EQ(c.want, lines(pdf));
    const auto page_sizes = sizes(pdf);
    // A single page gets no "Page 1 of 1" at its foot, which is why no expected list ends with
    // one. The assertion also guards the index below.
    ASSERT_EQ(1u, page_sizes.size());
    // The roll's height follows from its lines, so only its width is compared.
    EXPECT_THAT(page_sizes[0],
                ::testing::StartsWith(c.paper == ReceiptPaper::a6 ? "297.64 x 419.53" : "226.77 x "));
  }
}

// Nothing is cut off: a long order goes on over further A6 pages, each beginning with its order code and
// numbered at its foot, and the roll grows as long as the order; a name without blanks wraps inside the
// paper.
TEST_F(ReceiptPdf, LongOrdersAreNeverCutOff) {
  ReceiptText r = sample();
  r.files.clear();
  for (int i = 1; i <= 60; ++i) r.files.push_back({"file " + std::to_string(i) + ".pdf", "1 page"});
  const std::string a6 = save(draw_receipt(r, ReceiptPaper::a6, std::nullopt));
  const auto pages = pages_text(a6);
  // An A6 page has 419.53 - 2 * 17 - 14 = 371.53 points for lines. The heading lines take 110.2
  // and a file row 9 * 1.3 + 2 = 13.7, so 19 files fit on the first page, 26 under the second's
  // "(continued)" line, and the last 15 share the third with the settings and the total.
  ASSERT_EQ(3u, pages.size());
  EXPECT_EQ(std::vector<std::string>(3, "297.64 x 419.53"), sizes(a6));
  for (std::size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ("Page " + std::to_string(p + 1) + " of 3", pages[p].back());
    if (p > 0) {
      EXPECT_EQ("a1b2c3d4 (continued)", pages[p].front());
    }
  }
  // The page number is the last line of the page, so the payment is the one before it.
  EXPECT_EQ("UNPAID", pages[2][pages[2].size() - 2]);
  const auto all = lines(a6);
  // Whole lines are compared, so "file 1.pdf" is not found in "file 11.pdf"; a count of exactly 1
  // also catches a row repeated across a page break.
  for (int i = 1; i <= 60; ++i)
    EXPECT_EQ(1, std::count(all.begin(), all.end(), "file " + std::to_string(i) + ".pdf")) << i;

  const std::string roll = save(draw_receipt(r, ReceiptPaper::roll_80mm, std::nullopt));
  const auto roll_lines = lines(roll);
  for (int i = 1; i <= 60; ++i)
    EXPECT_EQ(1, std::count(roll_lines.begin(), roll_lines.end(), "file " + std::to_string(i) + ".pdf")) << i;
  for (const std::string& line : roll_lines) {
    EXPECT_THAT(line, Not(HasSubstr("(continued)")));
    EXPECT_THAT(line, Not(HasSubstr(" of ")));
  }
  const auto roll_size = sizes(roll);
  ASSERT_EQ(1u, roll_size.size());
  // The size reads "width x height", and the 3 skips " x ". These lines add up to about 1070
  // points with the margins, against 839.06 for two A6 pages.
  EXPECT_GT(std::stod(roll_size[0].substr(roll_size[0].find(" x ") + 3)), 2 * A6_HEIGHT);

  // Past the longest page readers take, the roll goes on over a second one.
  for (int i = 61; i <= 1500; ++i) r.files.push_back({"file " + std::to_string(i) + ".pdf", "1 page"});
  // 1500 rows of 13.7 points need 20550, more than the 14363.32 one roll page has for lines but
  // less than two pages have.
  const std::string very_long = save(draw_receipt(r, ReceiptPaper::roll_80mm, std::nullopt));
  const auto long_sizes = sizes(very_long);
  ASSERT_EQ(2u, long_sizes.size());
  // The room for lines is the maximum less both margins and the footer, and the page's height adds
  // the same amounts back, so a full page ends at the limit at most.
  for (const std::string& size : long_sizes)
    EXPECT_LE(std::stod(size.substr(size.find(" x ") + 3)), ROLL_MAX_HEIGHT);
  EXPECT_EQ("UNPAID", pages_text(very_long)[1].end()[-2]);
}

TEST_F(ReceiptPdf, LongNamesWrapInsideThePaper) {
  const std::string word(120, 'W');  // wider than either paper in any font
  for (const ReceiptPaper paper : {ReceiptPaper::a6, ReceiptPaper::roll_80mm}) {
    ReceiptText r = sample();
    r.files[0].left = word + ".pdf";
    // 505 bytes, cut before "Customer: " is put in front, so the prefix does not count towards the
    // limit.
    r.customer = "Asha " + std::string(500, 'x');  // past MAX_RECEIPT_TEXT
    const std::string pdf = save(draw_receipt(r, paper, std::nullopt));
    // The lines joined: a wrap drops the blank it breaks at; the pages are read beside the first line.
    std::string text;
    // The page count goes with the first piece of the wrapped name, so it would otherwise land in
    // the middle of the joined word.
    for (const std::string& line : lines(pdf))
      if (line != "3 pages") text += line;
    EXPECT_THAT(text, HasSubstr("Files" + word + ".pdfphoto.jpg"));
    // The cut keeps 297 bytes, "Asha " and 292 x, and the ellipsis takes the other 3 of the 300.
    // The line breaks at the blank after "Asha", so that blank is missing here.
    EXPECT_THAT(text,
                HasSubstr("Customer: Asha" + std::string(MAX_RECEIPT_TEXT - 3 - 5, 'x') + "\u2026Files"));
    // Every character's box lies on the paper, inside its margins.
    const std::string stext = run_tool({"mutool", "draw", "-q", "-F", "stext", "-o", "-", pdf});
    // A quad lists its corners as x y pairs, the upper left and upper right first; the two groups
    // take the x of each, the character's left and right edges.
    static const std::regex quad(
        R"re(<char quad="([-\d.]+) [-\d.]+ ([-\d.]+) [-\d.]+ [-\d.]+ [-\d.]+ [-\d.]+)re");
    const double width = paper == ReceiptPaper::a6 ? A6_WIDTH : ROLL_WIDTH;
    int chars = 0;
    for (std::sregex_iterator it(stext.begin(), stext.end(), quad), end; it != end; ++it, ++chars) {
      // 10 points lies just under the roll's margin of 11.34 and well under the A6 margin of 17.
      EXPECT_GE(std::stod((*it)[1]), 10.0);
      EXPECT_LE(std::stod((*it)[2]), width - 10.0);
    }
    // Without this, a pattern that matched nothing would pass, as the loop would check no
    // character. The two long texts alone give over 400.
    EXPECT_GT(chars, 600);
  }
}

}  // namespace
}  // namespace tintora
