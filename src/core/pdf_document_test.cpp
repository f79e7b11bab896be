#include "core/pdf_document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/pdf_test_fixtures.h"
#include "test_support.h"

namespace tintora {
namespace {

using testing::PdfPage;
using std::string_literals::operator""s;
using testing::write_file;

class PdfDocumentTest : public testing::TempInstall {
 protected:
  std::filesystem::path write_pdf(const std::string& name, const std::vector<PdfPage>& pages) {
    const std::filesystem::path path = base() / name;
    write_file(path, testing::pdf_file(pages));
    return path;
  }
  RenderContext context_;
};

TEST_F(PdfDocumentTest, CountsPages) {
  EXPECT_EQ(3, count_pages(write_pdf("three.pdf", std::vector<PdfPage>(3)).string()));
  EXPECT_EQ(1, count_pages(write_pdf("one.pdf", std::vector<PdfPage>(1)).string()));
}

TEST_F(PdfDocumentTest, PageSizeInPointsIsImageSizeInPixelsAt72Dpi) {
  struct Case {
    double width_pt, height_pt;
    std::uint32_t want_width, want_height;
  };
  const Case cases[] = {
      {612, 792, 612, 792},
      {595.276, 841.89, 596, 842},  // A4: the page box is rounded outwards
      {842, 595, 842, 595},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width_pt) + " x " + std::to_string(c.height_pt));
    const PdfDocument doc(context_, write_pdf("page.pdf", {{c.width_pt, c.height_pt}}).string());
    const std::filesystem::path out = base() / "page.png";
    doc.render_page_png(0, out);
    const testing::PngInfo png = testing::read_png_info(out);
    EXPECT_EQ(c.want_width, png.width);
    EXPECT_EQ(c.want_height, png.height);
    EXPECT_EQ(8, png.bit_depth);
    EXPECT_EQ(2, png.colour_type);  // RGB, no alpha
    EXPECT_EQ((std::vector<std::string>{"IHDR", "pHYs", "IDAT", "IEND"}), png.chunks);
    EXPECT_EQ(2835u, png.phys_x);  // 72 dpi in pixels per metre
    EXPECT_EQ(2835u, png.phys_y);
    EXPECT_EQ(1, png.phys_unit);
  }
}

// MuPDF decodes our PNG to the pixels it renders itself, for flat bands (text, fills, the annotation) and
// noisy ones (a photo-like image) alike.
TEST_F(PdfDocumentTest, PixelsEqualMutoolDrawAndAnnotationsAreDrawn) {
  const std::filesystem::path pdf = write_pdf("doc.pdf", {{}, {595.276, 841.89, true, false, true}, {}});
  const PdfDocument doc(context_, pdf.string());
  const std::filesystem::path ours = base() / "ours.png";
  doc.render_page_png(1, ours);
  const std::string theirs = testing::mutool_pnm(pdf, "2"), decoded = testing::mutool_pnm(ours);
  ASSERT_EQ(0u, theirs.rfind("P6\n596 842\n255\n", 0));
  EXPECT_TRUE(decoded == theirs);
  const std::size_t header = std::string("P6\n596 842\n255\n").size();
  const std::size_t at =
      header + 3 * ((842 - testing::ANNOTATION_Y_FROM_BOTTOM) * 596 + testing::ANNOTATION_X);
  EXPECT_EQ("\x00\x00\xff"s, decoded.substr(at, 3));
}

TEST_F(PdfDocumentTest, ReplacesAnExistingImageAndLeavesNoTemporaryFile) {
  const PdfDocument doc(context_, write_pdf("doc.pdf", std::vector<PdfPage>(1)).string());
  const std::filesystem::path folder = base() / "out";
  std::filesystem::create_directories(folder);
  write_file(folder / "p.png", "an older, unrelated file");
  doc.render_page_png(0, folder / "p.png");
  EXPECT_EQ(612u, testing::read_png_info(folder / "p.png").width);
  EXPECT_EQ(std::vector<std::string>{"p.png"}, testing::file_names(folder));
}

TEST_F(PdfDocumentTest, OpeningFailsNamingTheFile) {
  struct Case {
    const char* name;
    std::string content;  // no file when empty and name ends in "missing.pdf"
  };
  const Case cases[] = {
      {"missing.pdf", ""},
      {"empty.pdf", ""},
      {"notes.pdf", "just some text, not a PDF\n"},
      {"picture.png", testing::png_file(1, 1, 2, "\xff\0\0")},  // MuPDF reads images, we refuse them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = base() / c.name;
    if (std::string(c.name) != "missing.pdf") write_file(path, c.content);
    try {
      PdfDocument doc(context_, path.string());
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot open " + path.string() + " as a PDF"))
          << e.what();
    }
    EXPECT_THROW(count_pages(path.string()), std::runtime_error);
  }
}

TEST_F(PdfDocumentTest, RenderingFailuresLeaveNoImage) {
  const std::string pdf = write_pdf("doc.pdf", {{}, testing::unrenderable_page()}).string();
  const PdfDocument doc(context_, pdf);
  struct Case {
    int page;
    std::filesystem::path out;
    std::string want_message;
  };
  const Case cases[] = {
      {2, base() / "out.png", "cannot render page 2 of " + pdf},  // past the last page
      {1, base() / "out.png", "cannot render page 1 of " + pdf + ": cycle in page tree"},
      {0, base() / "no-such-folder" / "out.png",
       "cannot write page 0 of " + pdf + " to " + (base() / "no-such-folder/out.png").string() +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_message);
    try {
      doc.render_page_png(c.page, c.out);
      ADD_FAILURE() << "rendered";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(0u, std::string(e.what()).rfind(c.want_message, 0)) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(c.out));
  }
  EXPECT_EQ((std::vector<std::string>{"doc.pdf"}), testing::file_names(base()));
}

// One context and document per thread, as the preview workers use them.
TEST_F(PdfDocumentTest, ThreadsWithTheirOwnContextsRenderTheSameImages) {
  const std::string pdf = write_pdf("doc.pdf", std::vector<PdfPage>(4)).string();
  std::filesystem::create_directories(base() / "one");
  const PdfDocument doc(context_, pdf);
  for (int page = 0; page < 4; ++page)
    doc.render_page_png(page, base() / "one" / (std::to_string(page) + ".png"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      RenderContext context;
      const PdfDocument doc(context, pdf);
      doc.render_page_png(t, base() / ("t" + std::to_string(t) + ".png"));
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(testing::read_file(base() / "one" / (std::to_string(t) + ".png")),
              testing::read_file(base() / ("t" + std::to_string(t) + ".png")));
}

}  // namespace
}  // namespace tintora
