#include "core/render_engine.h"

#include <filesystem>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "core/image_test_fixtures.h"
#include "core/page_limits.h"
#include "core/pdf_document.h"
#include "core/pdf_test_fixtures.h"
#include "core/pricing.h"
#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// File A has 3 pages of 400 x 600 points, file B 2 of 500 x 500: every page tells where it came from.
class RenderEngine : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    fs::create_directories(base() / "files");
    a_ = write("a.pdf", test_support::text_pdf(3, 400, 600));
    b_ = write("b.pdf", test_support::text_pdf(2, 500, 500));
  }
  // Returns the full path, the form in which the render functions take files and name them in
  // error messages.
  std::string write(const std::string& name, const std::string& bytes) const {
    test_support::write_file(base() / "files" / name, bytes);
    return (base() / "files" / name).string();
  }
  std::string a_, b_;
};

// The output's pages in order: "A2" is page 2 of file A, "-" a blank A4 page.
std::string describe_pages(const std::string& pdf) {
  // Page size identifies the source file, so the fixture's sizes and these keys must change
  // together.
  const std::map<std::string, std::string> files = {
      {"400 x 600", "A"}, {"500 x 500", "B"}, {"595 x 842", "-"}};
  // The range makes pdfinfo print one size line per page. Pages after the hundredth would not be
  // described.
  std::istringstream info(test_support::run_tool({"pdfinfo", "-f", "1", "-l", "100", pdf}));
  std::vector<std::string> names;
  for (std::string line; std::getline(info, line);) {
    const std::size_t size = line.find("size:");
    // Skips the other lines, among them "Pages:", which lacks the space after "Page", and the
    // rotation lines, which have no "size:".
    if (line.rfind("Page ", 0) != 0 || size == std::string::npos) continue;
    // The 5 is the length of "size:". From "Page 1 size: 400 x 600 pts" the next line cuts "400 x
    // 600", which maps to "A".
    const std::size_t start = line.find_first_not_of(' ', size + 5);
    const auto file = files.find(line.substr(start, line.find(" pts") - start));
    names.push_back(file == files.end() ? "?" : file->second);
  }
  std::istringstream texts(test_support::run_tool({"pdftotext", pdf, "-"}));
  std::string description;
  std::string text;
  for (const std::string& name : names) {
    // pdftotext ends each page with a form feed, so one read gives the text of one page, in step
    // with the sizes.
    std::getline(texts, text, '\f');
    const std::size_t number = text.find("Page ");
    // Joins the letter with the number printed on the page: "A" and the text "Page 2" give "A2". A
    // blank page has no such text and stays "-".
    description += (description.empty() ? "" : " ") + name +
                   (number == std::string::npos
                        ? ""
                        : text.substr(number + 5, text.find_first_of(" \n", number + 5) - number - 5));
  }
  return description;
}

TEST_F(RenderEngine, SelectionsAndDuplex) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // "a" or "b"
    json selection;
    std::string duplex;
    std::string want;
  };
  const Case cases[] = {
      {"no selection", {"a", "b"}, json::object(), "SINGLE", "A1 A2 A3 B1 B2"},
      {"blank after the odd file only", {"a", "b"}, json::object(), "DOUBLE", "A1 A2 A3 - B1 B2"},
      {"sorted, even share", {"a"}, {{"0", {2, 0}}}, "DOUBLE", "A1 A3"},
      {"duplicates stay", {"a"}, {{"0", {1, 1}}}, "SINGLE", "A2 A2"},
      {"empty list and missing key", {"a", "b"}, {{"0", json::array()}}, "SINGLE", "A1 A2 A3 B1 B2"},
      {"null selects every page", {"a", "b"}, {{"1", nullptr}}, "SINGLE", "A1 A2 A3 B1 B2"},
      {"null map", {"a", "b"}, nullptr, "SINGLE", "A1 A2 A3 B1 B2"},
      {"key of no file", {"a"}, {{"1", json::array({0})}, {"00", json::array({0})}}, "SINGLE", "A1 A2 A3"},
      {"blank after the last file too",
       {"a", "b"},
       {{"0", {0, 1, 2}}, {"1", json::array({1})}},
       "DOUBLE",
       "A1 A2 A3 - B2 -"},
      {"only DOUBLE is duplex", {"a", "b"}, {{"1", json::array({0})}}, "double", "A1 A2 A3 B1"},
      {"a file twice",
       {"b", "a", "b"},
       {{"0", json::array({1})}, {"2", json::array({0})}},
       "DOUBLE",
       "B2 - A1 A2 A3 - B1 -"},
      {"a file left out adds no page and no blank", {"a", "b"}, {{"0", false}}, "DOUBLE", "B1 B2"},
      {"the other file left out", {"a", "b"}, {{"0", {1}}, {"1", false}}, "DOUBLE", "A2 -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (const std::string& f : c.files) paths.push_back(f == "a" ? a_ : b_);
    const std::string out = render_final_pdf("1a2b3c4d", paths, c.selection, c.duplex);
    EXPECT_EQ((output_dir() / "1a2b3c4d_final.pdf").string(), out);
    EXPECT_EQ(c.want, describe_pages(out));
  }
}

// Where each page landed on each side of an N-up document, read back by pdftotext: the page number
// that text_pdf writes at the top of every page, the centre of its word in points from the side's top
// left, and whether it stands across the side (a turned page's text runs downwards).
struct Placed {
  int page;
  double x, y;
  bool across;
};
struct Side {
  double width, height;
  std::vector<Placed> pages;
};

double attribute(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(name + "=\"");
  return at == std::string::npos ? -1 : std::stod(line.substr(at + name.size() + 2));
}

std::vector<Side> sides_of(const std::string& pdf) {
  std::istringstream html(test_support::run_tool({"pdftotext", "-bbox", pdf, "-"}));
  std::vector<Side> sides;
  std::optional<Placed> page_word;  // "Page", waiting for its number
  for (std::string line; std::getline(html, line);) {
    if (line.find("<page ") != std::string::npos) {
      sides.push_back({attribute(line, "width"), attribute(line, "height"), {}});
      continue;
    }
    const std::size_t open = line.find("\">"), close = line.find("</word>");
    if (open == std::string::npos || close == std::string::npos || sides.empty()) continue;
    const std::string word = line.substr(open + 2, close - open - 2);
    if (page_word) {
      page_word->page = std::stoi(word);
      sides.back().pages.push_back(*page_word);
      page_word.reset();
    } else if (word == "Page") {
      const double x0 = attribute(line, "xMin"), x1 = attribute(line, "xMax");
      const double y0 = attribute(line, "yMin"), y1 = attribute(line, "yMax");
      page_word = Placed{0, (x0 + x1) / 2, (y0 + y1) / 2, y1 - y0 > x1 - x0};
    }
  }
  return sides;
}

// The cell a position falls in, counted in reading order: on a sheet of columns x rows cells, or, when
// turned, on the sheet read turned a quarter anticlockwise (its top edge then on the left).
int cell_at(const Side& side, const Placed& p, int columns, int rows, bool turned) {
  const double view_x = turned ? p.y : p.x, view_y = turned ? side.width - p.x : p.y;
  const double view_width = turned ? side.height : side.width,
               view_height = turned ? side.width : side.height;
  return static_cast<int>(view_y / (view_height / rows)) * columns +
         static_cast<int>(view_x / (view_width / columns));
}

// Each side as "cell:page ...", e.g. "0:1 1:2", pages in the cells their text lies in; "^" marks a page
// that does not stand as its grid says (across the side on 2 and 6 per sheet, upright otherwise).
std::vector<std::string> layout_of(const std::string& pdf, int columns, int rows, bool turned) {
  std::vector<std::string> layout;
  for (const Side& side : sides_of(pdf)) {
    std::map<int, std::string> cells;
    for (const Placed& p : side.pages)
      cells[cell_at(side, p, columns, rows, turned)] +=
          std::to_string(p.page) + (p.across == turned ? "" : "^");
    std::string text;
    for (const auto& [cell, pages] : cells)
      text += (text.empty() ? "" : " ") + std::to_string(cell) + ":" + pages;
    layout.push_back(text);
  }
  return layout;
}

// Issue 26: 2 and 6 per sheet stand the pages across a portrait sheet; every count reads in order.
TEST_F(RenderEngine, PagesPerSheetLayOutEachFileInReadingOrder) {
  const std::string seven = write("seven.pdf", test_support::text_pdf(7, 400, 600));
  struct Case {
    int per_sheet, columns, rows;
    bool turned;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {1, 1, 1, false, {"0:1", "0:2", "0:3", "0:4", "0:5", "0:6", "0:7"}},
      {2, 2, 1, true, {"0:1 1:2", "0:3 1:4", "0:5 1:6", "0:7"}},
      {4, 2, 2, false, {"0:1 1:2 2:3 3:4", "0:5 1:6 2:7"}},
      {6, 3, 2, true, {"0:1 1:2 2:3 3:4 4:5 5:6", "0:7"}},
      {9, 3, 3, false, {"0:1 1:2 2:3 3:4 4:5 5:6 6:7"}},
      {16, 4, 4, false, {"0:1 1:2 2:3 3:4 4:5 5:6 6:7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.per_sheet);
    const std::string out = render_final_pdf("1a2b3c4d", {seven}, json::object(), "SINGLE", c.per_sheet);
    EXPECT_EQ(c.want, layout_of(out, c.columns, c.rows, c.turned));
    for (const Side& side : sides_of(out)) {
      EXPECT_EQ(400, side.width);
      EXPECT_EQ(600, side.height);
    }
  }
}

TEST_F(RenderEngine, FourPagesTwoPerSheetPrintTwoSides) {
  const std::string four = write("four.pdf", test_support::text_pdf(4));
  const std::string out = render_final_pdf("1a2b3c4d", {four}, json::object(), "SINGLE", 2);
  const std::vector<Side> sides = sides_of(out);
  ASSERT_EQ(2u, sides.size());
  for (std::size_t i = 0; i < sides.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(2u, sides[i].pages.size());
    Placed upper = sides[i].pages[0], lower = sides[i].pages[1];
    if (upper.page > lower.page) std::swap(upper, lower);
    EXPECT_EQ(static_cast<int>(2 * i + 1), upper.page);
    EXPECT_EQ(static_cast<int>(2 * i + 2), lower.page);
    // The first page on the upper half, the second on the lower, both turned.
    EXPECT_LT(upper.y, 421);
    EXPECT_GT(lower.y, 421);
    EXPECT_TRUE(upper.across && lower.across);
  }
}

// Double-sided pads sides, not pages; each file begins on a new sheet of its own first page's size.
TEST_F(RenderEngine, DoubleSidedPadsEachFileToAnEvenNumberOfSides) {
  const std::string nine = write("nine.pdf", test_support::text_pdf(9));
  EXPECT_EQ((std::vector<std::string>{"0:1 1:2 2:3 3:4", "0:5 1:6 2:7 3:8", "0:9", ""}),
            layout_of(render_final_pdf("1a2b3c4d", {nine}, json::object(), "DOUBLE", 4), 2, 2, false));

  // A: 3 pages of 400 x 600, B: 2 of 500 x 500; at 2 per sheet A takes 2 sides, B 1 and a blank.
  const std::string out = render_final_pdf("1a2b3c4d", {a_, b_, a_}, {{"2", {0}}}, "DOUBLE", 2);
  EXPECT_EQ((std::vector<std::string>{"0:1 1:2", "0:3", "0:1 1:2", "", "0:1", ""}),
            layout_of(out, 2, 1, true));
  std::vector<std::pair<double, double>> sizes;
  for (const Side& side : sides_of(out)) sizes.emplace_back(side.width, side.height);
  EXPECT_EQ((std::vector<std::pair<double, double>>{
                {400, 600}, {400, 600}, {500, 500}, {500, 500}, {400, 600}, {400, 600}}),
            sizes);
}

TEST_F(RenderEngine, ThePrintedDocumentSaysItsSides) {
  const std::string nine = write("nine.pdf", test_support::text_pdf(9));
  const PrintedDocument doc = render_printed_pdf("1a2b3c4d", {nine, a_}, json::object(), "DOUBLE", 4);
  EXPECT_EQ(6, doc.sides);  // 3 sides and a blank, then A's 3 pages on 1 side and a blank
  EXPECT_EQ(sides_of(doc.path).size(), static_cast<std::size_t>(doc.sides));
  struct Case {
    int sides;
    const char* duplex;
    int sheets;
  };
  for (const Case& c : {Case{6, "DOUBLE", 3}, Case{5, "DOUBLE", 3}, Case{5, "SINGLE", 5},
                        Case{5, "double", 5}, Case{0, "DOUBLE", 0}})
    EXPECT_EQ(c.sheets, sheets_per_copy(c.sides, c.duplex)) << c.sides << " " << c.duplex;
}

// The sides the shop charges for (and the preview shows) are the sides the printer gets.
TEST_F(RenderEngine, ThePricedSidesAreThePrintedSides) {
  const std::string seven = write("seven.pdf", test_support::text_pdf(7));
  struct Case {
    std::vector<std::string> files;
    json selection;
  };
  const Case cases[] = {
      {{seven}, json::object()},
      {{seven, a_, b_}, json::object()},
      {{a_, seven}, {{"0", {2}}, {"1", {0, 0, 3, 6, 5}}}},
      {{b_, b_, seven}, {{"1", {1, 1, 1}}}},
      {{seven, a_, b_}, {{"1", false}}},
      {{a_, seven, b_}, {{"0", false}, {"1", {0, 3, 4}}, {"2", false}}},
  };
  for (const Case& c : cases) {
    for (const std::int64_t per_sheet : PAGES_PER_SHEET_CHOICES) {
      SCOPED_TRACE(c.selection.dump() + " at " + std::to_string(per_sheet));
      const auto counts = selected_page_counts(json(c.files), c.selection,
                                               [](const std::string& path) { return count_pages(path); });
      ASSERT_TRUE(counts.has_value());
      const Quote quote = price_job(*counts, {1, per_sheet, false, false}, {2, 10});
      EXPECT_EQ(
          quote.sides,
          render_printed_pdf("1a2b3c4d", c.files, c.selection, "SINGLE", static_cast<int>(per_sheet)).sides);
    }
  }
}

TEST_F(RenderEngine, PagesPerSheetOutsideTheChoicesAreRefusedBeforeAnythingIsWritten) {
  for (int per_sheet : {0, -4, 3, 8, 32}) {
    SCOPED_TRACE(per_sheet);
    EXPECT_THROW(render_final_pdf("1a2b3c4d", {a_}, json::object(), "SINGLE", per_sheet),
                 std::invalid_argument);
    EXPECT_FALSE(fs::exists(output_dir() / "1a2b3c4d_final.pdf"));
  }
  const std::vector<std::pair<std::string, int>> stored = {{"NULL", 1}, {"4", 4}, {"16", 16}};
  for (const auto& [text, want] : stored)
    EXPECT_EQ(want,
              pages_per_sheet_of({text == "NULL" ? std::nullopt : std::optional<std::int64_t>(want), text}));
  for (const WholeSetting& bad :
       {WholeSetting{3, "3"}, WholeSetting{std::nullopt, "two"}, WholeSetting{0, "0"}})
    EXPECT_THROW(pages_per_sheet_of(bad), std::invalid_argument) << bad.text;
}

TEST_F(RenderEngine, AMissingFileWritesNothing) {
  const std::string missing = (base() / "files" / "missing.pdf").string();
  // The readable file comes first, so the failure happens with one good source already in the
  // plan.
  EXPECT_THROW(render_final_pdf("1a2b3c4d", {a_, missing}, json::object(), "SINGLE"), std::runtime_error);
  EXPECT_FALSE(fs::exists(output_dir() / "1a2b3c4d_final.pdf"));

  // An older output of the same name stays as it was.
  test_support::write_file(output_dir() / "1a2b3c4d_final.pdf", "older output");
  try {
    render_final_pdf("1a2b3c4d", {a_, missing}, json::object(), "SINGLE");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // The message must name the file that failed, not just report a failure.
    EXPECT_NE(std::string::npos, std::string(e.what()).find(missing)) << e.what();
  }
  EXPECT_EQ("older output", test_support::read_file(output_dir() / "1a2b3c4d_final.pdf"));
  // Exactly one entry: the failed rendering left no partial or temporary file beside the older
  // output.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(output_dir()), fs::directory_iterator()));
}

TEST_F(RenderEngine, BadSelectionsFailBeforeAnyFileIsOpened) {
  const char* const cases[] = {
      R"({"0": "0,1"})",
      R"({"0": [1.5]})",
      R"({"0": ["1"]})",
      R"({"0": true})",
      R"({"0": [false]})",
      R"({"0": [[1]]})",
      R"({"0": {"page": 1}})",
      R"({"0": [4294967296]})",
      R"({"0": [-2147483649]})",
      R"([[0]])",
      R"("0")",
  };
  const std::string missing = (base() / "files" / "missing.pdf").string();
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const json selection = json::parse(text);
    // A missing file would fail too, later: the selection is refused first.
    EXPECT_THROW(render_final_pdf("1a2b3c4d", {a_, missing}, selection, "SINGLE"), std::invalid_argument);
    EXPECT_FALSE(fs::exists(output_dir() / "1a2b3c4d_final.pdf"));
  }
}

// A job that no shop prints honestly: refused with the limit in the message, and nothing written.
TEST_F(RenderEngine, PageLimitsAreRefusedBeforeAnythingIsWritten) {
  // One page listed 4,000 times: within a file's limit, three of them past a job's.
  const std::string listing =
      write("listing.pdf",
            test_support::pdf_of_objects(
                {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                 {2, "<< /Type /Pages /Kids [" + test_support::repeated_reference(3, 4000) + "] /Count 1 >>"},
                 {3, test_support::sized_page(20, 30)}}));
  const std::string missing = (base() / "files" / "missing.pdf").string();
  struct Case {
    const char* name;
    std::vector<std::string> files;
    json selection;
    std::string want;
  };
  // The first two cases are refused by the per-file check in selection_of, the last two by the
  // total over all files. Three times 4,000 and two times 6,000 both give 12,000, although no
  // single file is over 10,000. The long file declares a /Count of 1, so the expected total also
  // shows that the listed pages are counted, not the declared number.
  const Case cases[] = {
      // Checked before any file is opened: the missing one would fail too.
      {"page 0 listed 300,000 times",
       {a_, missing},
       {{"0", json(std::vector<int>(300000, 0))}},
       "the page selection of file 0 lists 300000 pages; a job may have at most 10000"},
      {"one past the job's limit",
       {a_, missing},
       {{"1", json(std::vector<int>(10001, 0))}},
       "the page selection of file 1 lists 10001 pages; a job may have at most 10000"},
      {"every page of three long files",
       {listing, listing, listing},
       json::object(),
       "the job has 12000 pages or more; a job may have at most 10000"},
      {"selections that add up",
       {a_, a_},
       {{"0", json(std::vector<int>(6000, 1))}, {"1", json(std::vector<int>(6000, 2))}},
       "the job has 12000 pages or more; a job may have at most 10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      render_final_pdf("1a2b3c4d", c.files, c.selection, "SINGLE");
      ADD_FAILURE() << "no exception";
    } catch (const PageLimitError& e) {
      // The exact text is compared, so a change to the wording in either place must be made here
      // too.
      EXPECT_EQ(c.want, std::string(e.what()));
    }
    EXPECT_FALSE(fs::exists(output_dir() / "1a2b3c4d_final.pdf"));
  }
  // At the limit: printed.
  render_final_pdf("1a2b3c4d", {a_, a_},
                   {{"0", json(std::vector<int>(5000, 1))}, {"1", json(std::vector<int>(5000, 2))}},
                   "SINGLE");
  // Two selections of 5,000 make exactly 10,000: the limit itself is allowed.
  EXPECT_TRUE(fs::exists(output_dir() / "1a2b3c4d_final.pdf"));
}

// A damaged file can open without a page tree. For the printer that is a failure, not an empty print;
// the owner's manual print still shows such a document as it is.
TEST_F(RenderEngine, ADocumentWithoutPagesIsNeverPrinted) {
  const std::string bare = write("bare.pdf", test_support::pdf_of_objects({{1, "<< /Type /Catalog >>"}}));
  const std::string no_kids =
      write("no_kids.pdf", test_support::pdf_of_objects({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                                         {2, "<< /Type /Pages /Count 7 >>"}}));
  struct Case {
    std::vector<std::string> files;
    std::string want;
  };
  const Case cases[] = {
      {{bare}, "the document would have no pages: no page was found or selected in " + bare},
      {{bare, no_kids},
       "the document would have no pages: no page was found or selected in " + bare + ", " + no_kids},
      {{}, "the document would have no pages: the job has no files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    try {
      render_printed_pdf("1a2b3c4d", c.files, json::object(), "DOUBLE").path;
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.want, std::string(e.what()));
    }
    EXPECT_FALSE(fs::exists(output_dir() / "1a2b3c4d_final.pdf"));
    EXPECT_EQ(output_dir() / "1a2b3c4d_final.pdf",
              render_final_pdf("1a2b3c4d", c.files, json::object(), "DOUBLE"));
    fs::remove(output_dir() / "1a2b3c4d_final.pdf");
  }
  EXPECT_EQ("A1 A2 A3 -",
            describe_pages(render_printed_pdf("1a2b3c4d", {bare, a_}, json::object(), "DOUBLE").path));
}

TEST_F(RenderEngine, PageNumbersOutsideTheFileFailNamingFileAndPage) {
  // File A has pages 0 to 2, so 3 is the first number past the end. -1 fits an int, so it passes
  // the selection check and fails only once the file's page count is known.
  for (int page : {3, -1}) {
    SCOPED_TRACE(page);
    try {
      // The bad page is in the second file and follows a valid selection of page 0, so the message
      // must pick out the right file and page.
      render_final_pdf("1a2b3c4d", {b_, a_}, {{"1", {0, page}}}, "SINGLE");
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ("page " + std::to_string(page) + " is outside " + a_ + ", which has 3 pages (counted from 0)",
                std::string(e.what()));
    }
    EXPECT_FALSE(fs::exists(output_dir() / "1a2b3c4d_final.pdf"));
  }
}

TEST_F(RenderEngine, IdentifiersNameAFileDirectlyInTheOutputFolder) {
  struct Case {
    std::string job_id, want_name;
  };
  // Only the part after the last slash or backslash is kept, and a space becomes an underscore:
  // "cloud/job 7" gives "job_7". For ".." nothing is left, and the name is just the suffix.
  const Case cases[] = {
      {"1a2b3c4d", "1a2b3c4d_final.pdf"},
      {"1a2b3c4d_f2", "1a2b3c4d_f2_final.pdf"},
      {"../../escape", "escape_final.pdf"},
      {"cloud/job 7", "job_7_final.pdf"},
      {"..", "_final.pdf"},
      {"a\\..\\b", "b_final.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job_id);
    EXPECT_EQ(c.want_name, final_pdf_name(c.job_id));
    // Renders as well as naming, so the path really written is checked along with the computed
    // name.
    const fs::path out = render_final_pdf(c.job_id, {b_}, json::object(), "SINGLE");
    EXPECT_EQ(output_dir() / c.want_name, out);
    EXPECT_EQ("B1 B2", describe_pages(out.string()));
  }
  // The "../../escape" case wrote its file in the output folder; these two other folders must not
  // have received one.
  EXPECT_FALSE(fs::exists(base() / "escape_final.pdf"));
  EXPECT_FALSE(fs::exists(paths().data_dir / "escape_final.pdf"));
}

// The print engine and a manual print of the same job at the same moment.
TEST_F(RenderEngine, TwoRenderingsOfOneJobAtOnceGiveOneOfTheTwo) {
  const std::string out = (output_dir() / "1a2b3c4d_final.pdf").string();
  for (int round = 0; round < 10; ++round) {
    // The latch holds each thread until both have arrived, so the renderings start together. Ten
    // rounds give different interleavings a chance to occur.
    std::latch start(2);
    std::thread whole([&] {
      start.arrive_and_wait();
      render_final_pdf("1a2b3c4d", {a_, b_}, json::object(), "DOUBLE");
    });
    std::thread one_file([&] {
      start.arrive_and_wait();
      render_final_pdf("1a2b3c4d", {b_}, {{"0", json::array({1})}}, "SINGLE");
    });
    whole.join();
    one_file.join();
    const std::string pages = describe_pages(out);
    // The whole job gives A's 3 pages, a blank and B's 2; the other rendering gives page index 1
    // of B. Either may finish last, but any other description would be a mixture.
    ASSERT_TRUE(pages == "A1 A2 A3 - B1 B2" || pages == "B2") << "round " << round << ": " << pages;
  }
  // After 20 renderings only the one output remains, with no temporary files left over.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(output_dir()), fs::directory_iterator()));
}

}  // namespace
}  // namespace tintora
