#include "core/pdf_document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/jpeg_layout.h"
#include "core/page_limits.h"
#include "core/pdf_test_fixtures.h"
#include "test_support.h"

namespace tintora {
namespace {

using test_support::PdfPage;
using std::string_literals::operator""s;
using test_support::write_file;

class PdfDocumentTest : public test_support::TempInstall {
 protected:
  std::filesystem::path write_pdf(const std::string& name, const std::vector<PdfPage>& pages) {
    const std::filesystem::path path = base() / name;
    write_file(path, test_support::pdf_file(pages));
    return path;
  }
  // A page of width x height points covered by a smooth colour picture of as many pixels.
  static std::string colour_photo_pdf(int width, int height) {
    std::string pixels;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        pixels += {static_cast<char>(x * 255 / width), static_cast<char>(y * 255 / height),
                   static_cast<char>((x + y) % 256)};
    std::string packed(compressBound(static_cast<uLong>(pixels.size())), '\0');
    uLongf packed_size = static_cast<uLongf>(packed.size());
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
             reinterpret_cast<const Bytef*>(pixels.data()), static_cast<uLong>(pixels.size()));
    packed.resize(packed_size);
    const std::string w = std::to_string(width), h = std::to_string(height);
    return test_support::pdf_of_objects(
        {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
         {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
         {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " + h +
                 "] /Contents 4 0 R /Resources << /XObject << /Im 5 0 R >> >> >>"},
         {4, test_support::pdf_stream("", "q " + w + " 0 0 " + h + " 0 0 cm /Im Do Q")},
         {5, test_support::pdf_stream("/Type /XObject /Subtype /Image /Width " + w + " /Height " + h +
                                          " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
                                      packed)}});
  }
  RenderContext context_;
};

// count_pages makes its own context, so this passes without touching context_.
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
    const test_support::PngInfo png = test_support::read_png_info(out);
    EXPECT_EQ(c.want_width, png.width);
    EXPECT_EQ(c.want_height, png.height);
    EXPECT_EQ(8, png.bit_depth);
    EXPECT_EQ(2, png.colour_type);  // RGB, no alpha
    // The full list in order, so an added chunk such as a timestamp would fail here. The tests
    // that compare whole files need output that does not vary between runs.
    EXPECT_EQ((std::vector<std::string>{"IHDR", "pHYs", "IDAT", "IEND"}), png.chunks);
    // 72 / 0.0254 = 2834.6, rounded to 2835; unit 1 below is the metre.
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
  // mutool counts pages from 1, so its "2" is our page 1. The second call decodes our PNG into the
  // same PNM form, which makes the two strings comparable.
  const std::string theirs = test_support::mutool_pnm(pdf, "2"), decoded = test_support::mutool_pnm(ours);
  // rfind with position 0 can match only at the start, so this is a "starts with" test. It is an
  // ASSERT because the offset computed below is right only for this header and width.
  ASSERT_EQ(0u, theirs.rfind("P6\n596 842\n255\n", 0));
  // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print two images of about 1.5
  // MB each.
  EXPECT_TRUE(decoded == theirs);
  const std::size_t header = std::string("P6\n596 842\n255\n").size();
  // PNM rows run from the top while the annotation's y is given from the bottom, hence the
  // subtraction; each pixel takes 3 bytes. For example, x 50 and y 100 would be row 742, at 15 + 3
  // * (742 * 596 + 50) = 1326861.
  const std::size_t at =
      header + 3 * ((842 - test_support::ANNOTATION_Y_FROM_BOTTOM) * 596 + test_support::ANNOTATION_X);
  // Equal images could both lack the annotation, so one of its pixels must be blue. The s suffix
  // keeps the zero bytes, at which a plain C string would end.
  EXPECT_EQ("\x00\x00\xff"s, decoded.substr(at, 3));
}

// A page of nothing but grey is stored in one channel; a coloured pixel anywhere keeps it RGB. Either way
// MuPDF decodes the image to the pixels it renders itself.
TEST_F(PdfDocumentTest, GreyPagesAreStoredGreyWithTheSamePixels) {
  struct Case {
    const char* what;
    PdfPage page;
    int colour_type;
  };
  const Case cases[] = {
      {"grey band and black text", {612, 792, false, false, false, true}, 0},
      {"coloured band", {}, 2},
      {"grey page with a blue annotation", {612, 792, true, false, false, true}, 2},
      {"grey page with a band of colour noise", {612, 792, false, false, true, true}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path pdf = write_pdf("doc.pdf", {c.page});
    const std::filesystem::path ours = base() / "ours.png";
    PdfDocument(context_, pdf.string()).render_page_png(0, ours);
    EXPECT_EQ(c.colour_type, test_support::read_png_info(ours).colour_type);
    EXPECT_TRUE(test_support::mutool_pnm(ours) == test_support::mutool_pnm(pdf, "1"));
  }
}

// A page of width x height points drawn by content (Helvetica is /F1).
std::string drawn_pdf(double width, double height, const std::string& content) {
  return test_support::pdf_of_objects(
      {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
       {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
       {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + test_support::pdf_number_text(width) + " " +
               test_support::pdf_number_text(height) +
               "] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>"},
       {4, test_support::pdf_stream("", content)},
       {5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}});
}

// An inline image of random pixels, one per point, width x height from the point (0, y), spread levels
// about the middle (256: any).
std::string noise_at(int width, int height, int y, bool colour, unsigned spread = 256) {
  std::string pixels(static_cast<std::size_t>(width) * height * (colour ? 3 : 1), '\0');
  std::uint32_t state = 777;
  for (char& c : pixels) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(128 - spread / 2 + (state >> 24) % spread);
  }
  const std::string w = std::to_string(width), h = std::to_string(height);
  return "q " + w + " 0 0 " + h + " 0 " + std::to_string(y) + " cm\nBI /W " + w + " /H " + h +
         " /BPC 8 /CS /" + (colour ? "RGB" : "G") + " ID\n" + pixels + "\nEI Q\n";
}

// Whatever its width and however its rows fall into flat bands (text, fills) and noisy ones (photos),
// a page's PNG decodes to the pixels MuPDF renders; one coloured pixel anywhere keeps it RGB.
TEST_F(PdfDocumentTest, EveryWidthAndMixOfBandsDecodesToTheRenderedPixels) {
  const std::string text = "0 g BT /F1 11 Tf 5 250 Td (Grey text over the bands) Tj ET\n";
  struct Case {
    const char* what;
    double width, height;
    std::string content;
    int colour_type;
  };
  const Case cases[] = {
      {"one grey pixel", 1, 1, "0.5 g 0 0 1 1 re f", 0},
      {"one red pixel", 1, 1, "1 0 0 rg 0 0 1 1 re f", 2},
      {"an odd width of anti-aliased grey", 13, 9, "0 g 0.3 w 0 0 m 13 9 l S", 0},
      {"red = green, blue not, in the top row's last pixel", 101, 37, "1 1 0.5 rg 100 36 1 1 re f", 2},
      {"red = blue, green not, in the last row's first pixel", 101, 37, "1 0.5 1 rg 0 0 1 1 re f", 2},
      {"green = blue, red not, in the last pixel", 101, 37, "0.5 1 1 rg 100 0 1 1 re f", 2},
      {"flat bands, then grey noise", 203, 300, text + noise_at(203, 40, 0, false), 0},
      {"flat, colour noise, flat again", 203, 300, text + noise_at(203, 40, 130, true), 2},
      {"blue text on flat bands only", 203, 300, text + "0 0 1 rg BT /F1 11 Tf 5 100 Td (Blue) Tj ET", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path pdf = base() / "drawn.pdf";
    write_file(pdf, drawn_pdf(c.width, c.height, c.content));
    const std::filesystem::path ours = base() / "ours.png";
    PdfDocument(context_, pdf.string()).render_page_png(0, ours);
    const test_support::PngInfo png = test_support::read_png_info(ours);
    EXPECT_EQ(c.colour_type, png.colour_type);
    EXPECT_EQ(static_cast<std::uint32_t>(c.width), png.width);
    EXPECT_EQ(static_cast<std::uint32_t>(c.height), png.height);
    EXPECT_TRUE(test_support::mutool_pnm(ours) == test_support::mutool_pnm(pdf, "1"));
  }
}

TEST_F(PdfDocumentTest, ReplacesAnExistingImageAndLeavesNoTemporaryFile) {
  const PdfDocument doc(context_, write_pdf("doc.pdf", std::vector<PdfPage>(1)).string());
  // A folder apart from the PDF, so that the listing at the end shows just what rendering left
  // there.
  const std::filesystem::path folder = base() / "out";
  std::filesystem::create_directories(folder);
  write_file(folder / "p.png", "an older, unrelated file");
  doc.render_page_png(0, folder / "p.png");
  EXPECT_EQ(612u, test_support::read_png_info(folder / "p.png").width);
  EXPECT_EQ(std::vector<std::string>{"p.png"}, test_support::file_names(folder));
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
      {"picture.png", test_support::png_file(1, 1, 2, "\xff\0\0")},  // MuPDF reads images, we refuse them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = base() / c.name;
    // The name alone decides whether the file is written.
    if (std::string(c.name) != "missing.pdf") write_file(path, c.content);
    try {
      // The same context is used for each case, so a failed open must leave it fit for the next
      // one.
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
  const std::string pdf = write_pdf("doc.pdf", {{}, test_support::unrenderable_page()}).string();
  const PdfDocument doc(context_, pdf);
  struct Case {
    int page;
    std::filesystem::path out;
    std::string want_message;
  };
  // Messages count pages from 0, like the argument. The document has two pages, so 2 is the first
  // number out of range; page 1 opens and counts normally and fails only when rendered.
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
  // Also catches a temporary file left beside the output, which the check of c.out alone would
  // miss.
  EXPECT_EQ((std::vector<std::string>{"doc.pdf"}), test_support::file_names(base()));
}

// Trees as a hostile or broken writer makes them. Pages 3 (200 x 300) and 4 (400 x 100) tell by their
// size which one a rendering found.
TEST_F(PdfDocumentTest, PagesAreThoseThePageTreeHoldsNotTheCountItStates) {
  struct Case {
    const char* name;
    std::string root;  // object 2
    std::map<int, std::string> more;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> want;  // each page's image size, in order
  };
  const std::pair<std::uint32_t, std::uint32_t> three{200, 300}, four{400, 100};
  // The expected pages follow the /Kids in order, whatever /Count says. In "a node listed twice",
  // node 5 holds pages 4 and 3 and is visited twice, giving 4, 3, 4, 3 although the root claims 1.
  // Null, numbers, strings and the reference to absent object 99 add no page.
  const Case cases[] = {
      {"claims 2^31 - 1", "<< /Type /Pages /Kids [3 0 R] /Count 2147483647 >>", {}, {three}},
      {"claims -1", "<< /Type /Pages /Kids [3 0 R] /Count -1 >>", {}, {three}},
      {"claims none", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 0 >>", {}, {three, four}},
      {"kids that are no pages",
       "<< /Type /Pages /Kids [null 3 0 R 7 99 0 R (x) 4 0 R] /Count 6 >>",
       {},
       {three, four}},
      // MuPDF's lookup skips a node by its /Count: this one's would hide page 3 and find 4 first.
      {"a node that claims none",
       "<< /Type /Pages /Kids [5 0 R 4 0 R] /Count 2 >>",
       {{5, "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R] /Count 0 >>"}},
       {three, four}},
      {"a node listed twice",
       "<< /Type /Pages /Kids [5 0 R 5 0 R] /Count 1 >>",
       {{5, "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 3 0 R] /Count 1 >>"}},
       {four, three, four, three}},
      {"no kids", "<< /Type /Pages /Count 3 >>", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<int, std::string> objects = c.more;
    objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[2] = c.root;
    objects[3] = test_support::sized_page(200, 300);
    // Pages 3 and 4 are in every file, even where the tree does not list them, so counting page
    // objects instead of walking the tree would give a wrong number.
    objects[4] = test_support::sized_page(400, 100);
    const std::filesystem::path pdf = base() / "tree.pdf";
    write_file(pdf, test_support::pdf_of_objects(objects));
    EXPECT_EQ(static_cast<int>(c.want.size()), count_pages(pdf.string()));
    const PdfDocument doc(context_, pdf.string());
    // Rendering each index checks that lookup agrees with the count, not just that the total is
    // right.
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      doc.render_page_png(static_cast<int>(i), base() / "page.png");
      const test_support::PngInfo png = test_support::read_png_info(base() / "page.png");
      EXPECT_EQ(c.want[i], std::make_pair(png.width, png.height)) << "page " << i;
    }
  }
}

TEST_F(PdfDocumentTest, AFileWithoutAPageTreeHasNoPages) {
  const std::filesystem::path pdf = base() / "bare.pdf";
  // The page object exists but nothing leads to it. The result is a count of 0, not an exception.
  write_file(pdf, test_support::pdf_of_objects(
                      {{1, "<< /Type /Catalog >>"}, {3, test_support::sized_page(200, 300)}}));
  EXPECT_EQ(0, count_pages(pdf.string()));
}

// One page listed over and over is a few bytes a page: the count stops at the limit.
TEST_F(PdfDocumentTest, AFileOfMoreThanTheLimitIsRefused) {
  struct Case {
    int listed;
    bool refused;
  };
  // Both sides of the limit, then a list far past it. /Count stays 1 throughout, so only the walk
  // can find the excess.
  for (const Case c :
       {Case{MAX_PAGES_PER_FILE, false}, Case{MAX_PAGES_PER_FILE + 1, true}, Case{100000, true}}) {
    SCOPED_TRACE(c.listed);
    const std::filesystem::path pdf = base() / "many.pdf";
    write_file(
        pdf,
        test_support::pdf_of_objects(
            {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
             {2, "<< /Type /Pages /Kids [" + test_support::repeated_reference(3, c.listed) + "] /Count 1 >>"},
             {3, test_support::sized_page(200, 300)}}));
    if (!c.refused) {
      EXPECT_EQ(c.listed, count_pages(pdf.string()));
      continue;
    }
    try {
      count_pages(pdf.string());
      ADD_FAILURE() << "counted";
    } catch (const PageLimitError& e) {
      // The limit is spelled out in the text, so changing MAX_PAGES_PER_FILE means changing this
      // line too.
      EXPECT_EQ(pdf.string() + " has more than 5000 pages; a file may have at most 5000",
                std::string(e.what()));
    }
  }
}

// The longer side stays under the limit, whatever size the page claims; smaller pages are as they were.
TEST_F(PdfDocumentTest, LargePagesAreScaledDownToThePreviewLimit) {
  struct Case {
    double width_pt, height_pt;
    std::uint32_t want_width, want_height, want_phys;
  };
  // For 3000 x 100 the scale is about 1599 / 3000 = 0.533: the height 53.3 rounds outwards to 54,
  // and 72 dpi becomes 38.4. The PNG states whole dpi, 38 / 0.0254 = 1496 pixels per metre. The
  // last page would come to far less than 1 dpi and states 1, which is 39 per metre.
  const Case cases[] = {
      {1600, 1600, 1600, 1600, 2835},   // at the limit: one pixel per point
      {3000, 100, 1599, 54, 1496},      // 38 dpi
      {100, 40000, 4, 1599, 118},       // 3 dpi
      {40000, 40000, 1599, 1599, 118},  // 4.8 GB at one pixel per point
      {14400000, 1, 1599, 1, 39},       // far past any sense: still one pixel high
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width_pt) + " x " + std::to_string(c.height_pt));
    write_file(base() / "big.pdf",
               test_support::pdf_of_objects({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                             {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                             {3, test_support::sized_page(c.width_pt, c.height_pt)}}));
    const PdfDocument doc(context_, (base() / "big.pdf").string());
    doc.render_page_png(0, base() / "big.png");
    const test_support::PngInfo png = test_support::read_png_info(base() / "big.png");
    EXPECT_EQ(c.want_width, png.width);
    EXPECT_EQ(c.want_height, png.height);
    EXPECT_EQ(c.want_phys, png.phys_x);
  }
}

// A page's thumbnail fills the grid's cell at a phone's 2x pixel ratio in the page's own shape; pages
// without colour are a PNG of grey levels (sharp text), others a JPEG small enough for a slow phone.
TEST_F(PdfDocumentTest, ThumbnailsFitTheGridInTheirShape) {
  struct Case {
    std::string pdf;
    std::uint32_t want_width, want_height;
    std::size_t jpeg_components;  // 0: a PNG
  };
  const Case cases[] = {
      {test_support::text_pdf(1, 612, 792), 399, 517, 0},
      {test_support::text_pdf(1, 842, 595), 399, 282, 0},
      {test_support::text_pdf(1, 100, 2000), 40, 799, 0},  // tall: no taller than the cell allows
      {test_support::text_pdf(1, 72, 72), 399, 399, 0},    // small: drawn larger, not blown up
      {colour_photo_pdf(1200, 900), 399, 300, 3},
      // grey, but its levels near the middle: the JPEG is smaller
      {drawn_pdf(300, 400, noise_at(300, 400, 0, false, 16)), 399, 532, 1},
      {drawn_pdf(300, 400, noise_at(300, 400, 0, false)), 399, 532, 0},  // grey noise: the PNG
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.want_width) + " x " + std::to_string(c.want_height));
    write_file(base() / "page.pdf", c.pdf);
    const PdfDocument doc(context_, (base() / "page.pdf").string());
    const std::filesystem::path out = base() / "page_thumb";
    doc.render_page_thumbnail(0, out);
    const std::string bytes = test_support::read_file(out);
    if (c.jpeg_components) {
      const auto layout = read_jpeg_layout(bytes);
      ASSERT_TRUE(layout);
      EXPECT_NEAR(c.want_width, layout->width, 1);
      EXPECT_NEAR(c.want_height, layout->height, 1);
      EXPECT_EQ(c.jpeg_components, layout->sampling.size());
      EXPECT_LE(bytes.size(), 120u * 1024);
    } else {
      const test_support::PngInfo png = test_support::read_png_info(out);
      EXPECT_NEAR(c.want_width, png.width, 1);
      EXPECT_NEAR(c.want_height, png.height, 1);
      EXPECT_EQ(0, png.colour_type);  // grey
      EXPECT_EQ(2, png.bit_depth);
    }
    const auto [width, height] = doc.page_size(0);
    EXPECT_NEAR(static_cast<double>(c.want_width) / c.want_height, width / height, 0.02);
  }
}

// A page whose image takes 12 MB decoded, against budgets of a few MiB: refused for one context, and
// for two contexts together while the first keeps its decoded image cached.
// Drawn together from the page loaded once, the preview image and the thumbnail are byte for byte
// those drawn alone, and the colour is the one found alone; a thumbnail that is there already is kept.
TEST_F(PdfDocumentTest, ImagesDrawnTogetherAreThoseDrawnAlone) {
  struct Case {
    const char* what;
    PdfPage page;
  };
  const Case cases[] = {
      {"text and a coloured band", {}},
      {"an annotation", {612, 792, true}},
      {"colour noise", {595.276, 841.89, false, false, true}},
      {"grey", {612, 792, false, false, false, true}},
      {"a small page, its thumbnail scaled up", {90, 120}},
      {"a page past the preview's side", {3000, 1200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PdfDocument doc(context_, write_pdf("doc.pdf", {c.page}).string());
    const std::filesystem::path png = base() / "alone.png", thumbnail = base() / "alone_thumb";
    doc.render_page_png(0, png);
    doc.render_page_thumbnail(0, thumbnail);
    const std::filesystem::path both_png = base() / "both.png", both_thumbnail = base() / "both_thumb";
    std::filesystem::remove(both_thumbnail);
    int told = 0;
    const PageImages made = doc.render_page_images(0, both_png, both_thumbnail, true, [&] {
      ++told;
      EXPECT_TRUE(std::filesystem::exists(both_png));
      EXPECT_FALSE(std::filesystem::exists(both_thumbnail));
    });
    EXPECT_EQ(1, told);
    EXPECT_TRUE(made.thumbnail_written);
    EXPECT_EQ(std::optional<bool>(doc.page_holds_colour(0)), made.colour);
    EXPECT_TRUE(test_support::read_file(png) == test_support::read_file(both_png));
    EXPECT_TRUE(test_support::read_file(thumbnail) == test_support::read_file(both_thumbnail));

    write_file(both_thumbnail, "earlier");
    EXPECT_FALSE(doc.render_page_images(0, both_png, both_thumbnail, false, {}).thumbnail_written);
    EXPECT_EQ("earlier", test_support::read_file(both_thumbnail));
    const PageImages png_alone = doc.render_page_images(0, both_png, "", false, {});
    EXPECT_FALSE(png_alone.thumbnail_written);
    EXPECT_FALSE(png_alone.colour);
  }
}

// A page whose image takes 12 MB decoded, against budgets of a few MiB: refused for one context, and
// for two contexts together while the first keeps its decoded image cached.
TEST_F(PdfDocumentTest, RenderingStaysWithinItsMemoryBudget) {
  const std::filesystem::path pdf = base() / "image.pdf";
  write_file(pdf, test_support::image_page_pdf(2000));
  {
    // 64 MiB in total but 8 MiB per context: the context's own limit is the one that refuses the
    // 12 MB image.
    RenderMemory small(64u << 20, 8u << 20);
    RenderContext context(small);
    const PdfDocument doc(context, pdf.string());
    try {
      doc.render_page_png(0, base() / "page.png");
      ADD_FAILURE() << "rendered";
    } catch (const PageLimitError& e) {
      EXPECT_EQ(
          "page 0 of " + pdf.string() +
              " cannot be shown within the preview's memory budget (8 MiB a page, 64 MiB for all at once)",
          std::string(e.what()));
    }
    EXPECT_FALSE(std::filesystem::exists(base() / "page.png"));
  }
  // Declared outside the block below so that in_use() can be read once both contexts are gone.
  RenderMemory shared(40u << 20, 32u << 20);
  {
    // Contexts come before the documents, so the documents are destroyed first.
    RenderContext first_context(shared), second_context(shared);
    const PdfDocument first(first_context, pdf.string()), second(second_context, pdf.string());
    first.render_page_png(0, base() / "first.png");
    // Rendering has finished, yet the first context still holds over 12 MiB, leaving the second
    // less than 28 of the 40 MiB.
    EXPECT_GT(shared.in_use(), std::size_t{12} << 20);
    EXPECT_THROW(second.render_page_png(0, base() / "second.png"), PageLimitError);
  }
  EXPECT_EQ(0u, shared.in_use());
  // The same page under the same 32 MiB context limit now succeeds, which shows that the refusal
  // above came from the shared total.
  RenderContext alone(shared);
  PdfDocument(alone, pdf.string()).render_page_png(0, base() / "second.png");
  EXPECT_EQ(test_support::read_file(base() / "first.png"), test_support::read_file(base() / "second.png"));
}

// Decoding outside MuPDF holds its bytes from the same budget, so renders find less room while it runs.
TEST_F(PdfDocumentTest, HeldMemoryCountsAgainstRenders) {
  const std::filesystem::path pdf = base() / "image.pdf";
  write_file(pdf, test_support::image_page_pdf(2000));
  RenderMemory shared(40u << 20, 32u << 20);
  EXPECT_FALSE(hold_memory(shared, (32u << 20) + 1, std::chrono::milliseconds(0)));  // never fits
  std::optional<MemoryHold> held = hold_memory(shared, 30u << 20, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  EXPECT_EQ(30u << 20, shared.in_use());
  EXPECT_FALSE(hold_memory(shared, 20u << 20, std::chrono::milliseconds(100)));
  {
    RenderContext context(shared);
    EXPECT_THROW(PdfDocument(context, pdf.string()).render_page_png(0, base() / "page.png"), PageLimitError);
  }
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.reset();
  });
  const std::optional<MemoryHold> next = hold_memory(shared, 20u << 20, std::chrono::seconds(20));
  ender.join();
  ASSERT_TRUE(next);
  EXPECT_EQ(20u << 20, shared.in_use());
}

// A page showing one JPEG image of the given pixel size.
std::string jpeg_page_pdf(const std::string& jpeg, int width, int height) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  return test_support::pdf_of_objects(
      {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
       {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
       {3,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 600] /Contents 4 0 R "
        "/Resources << /XObject << /Im 5 0 R >> >> >>"},
       {4, test_support::pdf_stream("", "q 600 0 0 600 0 0 cm /Im Do Q")},
       {5, test_support::pdf_stream("/Type /XObject /Subtype /Image /Width " + w + " /Height " + h +
                                        " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode",
                                    jpeg)}});
}

// libjpeg allocates beyond MuPDF's allocator; what a progressive decoder holds is taken from the budget,
// and a JPEG of too many scans is refused before it is decoded.
TEST_F(PdfDocumentTest, JpegDecodersStayWithinTheBudget) {
  struct Case {
    std::string name;
    std::string pdf;
    std::string error;  // a piece of the message; empty: renders
  };
  const Case cases[] = {
      // 4000 x 4000 coefficients of 2 bytes: 32 MB against the context's 16 MiB.
      {"progressive",
       jpeg_page_pdf(test_support::jpeg_file(4000, 4000, 1, {90}, {0, 1, 1}, true), 4000, 4000),
       "cannot be shown within the preview's memory budget"},
      // The same as a baseline file is decoded a row of blocks at a time, at the page's reduced size.
      {"baseline", jpeg_page_pdf(test_support::jpeg_file(4000, 4000, 1, {90}), 4000, 4000), ""},
      {"many scans", jpeg_page_pdf(test_support::jpeg_with_scans(64, 64, 5000), 64, 64),
       "a JPEG of 5000 scans"},
      {"scans at the limit", jpeg_page_pdf(test_support::jpeg_with_scans(64, 64, 300), 64, 64), ""},
  };
  RenderMemory small(64u << 20, 16u << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path pdf = base() / (c.name + ".pdf");
    write_file(pdf, c.pdf);
    {
      RenderContext context(small);
      const PdfDocument doc(context, pdf.string());
      try {
        doc.render_page_png(0, base() / "page.png");
        EXPECT_EQ("", c.error);
      } catch (const std::runtime_error& e) {
        EXPECT_NE("", c.error) << e.what();
        EXPECT_NE(std::string::npos, std::string(e.what()).find(c.error)) << e.what();
      }
    }
    EXPECT_EQ(0u, small.in_use());
  }
}

// One context and document per thread, as the preview workers use them.
TEST_F(PdfDocumentTest, ThreadsWithTheirOwnContextsRenderTheSameImages) {
  const std::string pdf = write_pdf("doc.pdf", std::vector<PdfPage>(4)).string();
  std::filesystem::create_directories(base() / "one");
  // Images rendered one after another on this thread are the reference for those made in parallel.
  const PdfDocument doc(context_, pdf);
  for (int page = 0; page < 4; ++page)
    doc.render_page_png(page, base() / "one" / (std::to_string(page) + ".png"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Made inside the thread, since a context and its documents belong to one thread at a time.
      // All four draw on the process's shared budget from render_memory().
      RenderContext context;
      const PdfDocument doc(context, pdf);
      doc.render_page_png(t, base() / ("t" + std::to_string(t) + ".png"));
    });
  // The images are complete only after the joins, so the comparison must come after them.
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(test_support::read_file(base() / "one" / (std::to_string(t) + ".png")),
              test_support::read_file(base() / ("t" + std::to_string(t) + ".png")));
}

}  // namespace
}  // namespace tintora
