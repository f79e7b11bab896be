#include "core/colour_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/page_limits.h"
#include "core/pdf_document.h"
#include "core/pdf_test_fixtures.h"
#include "core/preview_engine.h"
#include "test_support.h"

namespace tintora {
namespace {

using test_support::write_file;

class ColourPagesTest : public test_support::TempDir {
 protected:
  std::string write_pdf(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = dir_ / name;
    write_file(path, bytes);
    return path.string();
  }
  PreviewPool pool_{3};
};

// What a page draws decides, not the colour space it names: neutral greys of any kind are no colour,
// a faint tint within the tolerance is none either, and colour shows however little of it there is.
TEST_F(ColourPagesTest, APageHoldsColourWhenItsRenderingHasChroma) {
  struct Case {
    const char* name;
    std::string content;
    bool colour;
  };
  const Case cases[] = {
      {"blank", "", false},
      {"black text", "0 g BT /F1 24 Tf 40 300 Td (Black) Tj ET", false},
      {"grey of equal RGB", "0.5 0.5 0.5 rg 0 0 300 400 re f", false},
      {"grey of equal CMY", "0.4 0.4 0.4 0 k 0 0 300 400 re f", false},
      {"grey of black ink alone", "0 0 0 0.6 k 0 0 300 400 re f", false},
      {"grey in a colour space of its own", "/DeviceGray cs 0.3 sc 0 0 300 400 re f", false},
      {"a tint within the tolerance", "1 1 0.95 rg 0 0 300 400 re f", false},
      {"red", "1 0 0 rg 20 20 100 100 re f", true},
      {"blue text", "0 0 1 rg BT /F1 24 Tf 40 300 Td (Blue) Tj ET", true},
      {"cyan ink", "1 0 0 0 k 20 20 100 100 re f", true},
      {"pale yellow", "1 1 0.8 rg 0 0 300 400 re f", true},
      {"a red hairline", "1 0 0 RG 0.5 w 10 200 m 290 200 l S", true},
      {"a colour image pixel", "q 4 0 0 4 148 198 cm BI /W 1 /H 1 /BPC 8 /CS /RGB /F /AHx ID 00ff00> EI Q",
       true},
      {"colour covered by white", "1 0 0 rg 20 20 100 100 re f 1 g 0 0 300 400 re f", false},
  };
  std::vector<std::string> contents;
  for (const Case& c : cases) contents.push_back(c.content);
  const std::string path = write_pdf("cases.pdf", test_support::pdf_of_contents(contents));
  const ColourScan scan = find_colour_pages(path, pool_);
  ASSERT_EQ(std::size(cases), scan.colour.size());
  EXPECT_TRUE(scan.complete);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].colour, scan.colour[i]);
  }
}

// The rendering stays small whatever the page's size; a page that cannot be rendered is unknown and
// counts as colour; a file that is no PDF is an error naming it.
TEST_F(ColourPagesTest, LargeDamagedAndMissingFilesAreBounded) {
  using test_support::PdfPage;
  const std::string huge =
      write_pdf("huge.pdf",
                test_support::pdf_of_objects({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                              {2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>"},
                                              {3,
                                               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 40000 40000] "
                                               "/Contents 4 0 R >>"},
                                              {4, test_support::pdf_stream("", "0 0 1 rg 0 0 400 400 re f")},
                                              {5, test_support::sized_page(14400, 200)}}));
  const ColourScan big = find_colour_pages(huge, pool_);
  EXPECT_EQ((std::vector<bool>{true, false}), big.colour);  // 400 points of 40000 are 10 pixels of 1000
  EXPECT_TRUE(big.complete);

  const std::string damaged =
      write_pdf("damaged.pdf", test_support::pdf_file({PdfPage{}, test_support::unrenderable_page()}));
  const ColourScan scan = find_colour_pages(damaged, pool_);
  ASSERT_EQ(2u, scan.colour.size());
  EXPECT_TRUE(scan.colour[0]);  // its band is coloured
  EXPECT_TRUE(scan.colour[1]);  // unknown
  EXPECT_FALSE(scan.complete);

  const std::string text = write_pdf("text.pdf", "not a PDF at all");
  try {
    find_colour_pages(text, pool_);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find(text)) << e.what();
  }
  EXPECT_THROW(find_colour_pages((dir_ / "gone.pdf").string(), pool_), std::runtime_error);
  const std::string many = write_pdf("many.pdf", test_support::nested_pages_pdf(4, 1));  // 10,000 pages
  EXPECT_THROW(find_colour_pages(many, pool_), PageLimitError);
}

// A file is looked at once while it stays as it is; a changed one, or one whose pages were not all
// known, is looked at again; the cache keeps the files last asked about.
// What a preview found is answered as if looked at, until the file changes.
TEST_F(ColourPagesTest, RememberedColourIsAnsweredUntilTheFileChanges) {
  ColourCache cache(2);
  int asked = 0;
  const ColourDetector detect = [&](const std::string&) {
    ++asked;
    return ColourScan{{false, false, false}, true};
  };
  const std::string a = write_pdf("a.pdf", "a");
  cache.remember(a, {true, false, true});
  EXPECT_EQ((std::vector<bool>{true, false, true}), cache.pages(a, detect));
  EXPECT_EQ(0, asked);
  write_file(a, "a longer file");
  EXPECT_EQ((std::vector<bool>{false, false, false}), cache.pages(a, detect));
  EXPECT_EQ(1, asked);
  EXPECT_THROW(cache.remember((dir_ / "gone.pdf").string(), {true}), std::filesystem::filesystem_error);
}

TEST_F(ColourPagesTest, TheCacheLooksAtEachFileOnce) {
  ColourCache cache(2);
  std::vector<std::string> asked;
  bool complete = true;
  const ColourDetector detect = [&](const std::string& path) {
    asked.push_back(std::filesystem::path(path).filename().string());
    return ColourScan{{true, false}, complete};
  };
  const std::string a = write_pdf("a.pdf", "a"), b = write_pdf("b.pdf", "b"), c = write_pdf("c.pdf", "c");
  EXPECT_EQ((std::vector<bool>{true, false}), cache.pages(a, detect));
  EXPECT_EQ((std::vector<bool>{true, false}), cache.pages(a, detect));
  EXPECT_EQ(std::vector<std::string>{"a.pdf"}, asked);

  write_file(a, "a longer file");  // replaced at the same path
  cache.pages(a, detect);
  EXPECT_EQ((std::vector<std::string>{"a.pdf", "a.pdf"}), asked);

  cache.pages(b, detect);
  cache.pages(a, detect);  // a is the most recent again, so c pushes b out
  cache.pages(c, detect);
  cache.pages(a, detect);
  cache.pages(b, detect);
  EXPECT_EQ((std::vector<std::string>{"a.pdf", "a.pdf", "b.pdf", "c.pdf", "b.pdf"}), asked);

  complete = false;
  const std::string d = write_pdf("d.pdf", "d");
  cache.pages(d, detect);
  cache.pages(d, detect);
  EXPECT_EQ(7u, asked.size());
  EXPECT_THROW(cache.pages((dir_ / "gone.pdf").string(), detect), std::filesystem::filesystem_error);
  EXPECT_EQ(7u, asked.size());
}

// The process's cache answers with the preview pool's finding.
TEST_F(ColourPagesTest, TheProcessCacheFindsTheColourPages) {
  const std::string path =
      write_pdf("four.pdf", test_support::pdf_of_contents(test_support::black_red_grey_blue_pages()));
  EXPECT_EQ((std::vector<bool>{false, true, false, true}), colour_pages(path));
  EXPECT_EQ((std::vector<bool>{false, true, false, true}), colour_pages(path));
}

}  // namespace
}  // namespace tintora
