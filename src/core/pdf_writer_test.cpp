/*
 * Runs write_image_page_pdf on small images built in memory and checks the result from outside:
 * the raw bytes of the PDF, its page size and the pixels of the rendered page. Each test writes
 * its input into the temporary folder first, then names an output path there. The later tests
 * check that failures surface as exceptions, of one type for MuPDF's errors and another for bad
 * sizes.
 */
#include "core/pdf_writer.h"

#include <cmath>
#include <filesystem>

#include "core/image_test_fixtures.h"
#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

class PdfWriter : public test_support::TempDir {};

TEST_F(PdfWriter, JpegIsEmbeddedAsItIsAndStretchedOverThePage) {
  const std::string jpeg = test_support::jpeg_file(30, 20, 3, {255, 0, 0});
  const std::string pdf = (dir_ / "out.pdf").string();
  write_image_page_pdf(file("in.jpg", jpeg), pdf, 595.2, 841.92);
  const std::string written = test_support::read_file(pdf);
  // Finding the whole input file inside the PDF proves the JPEG was not re-encoded.
  EXPECT_NE(std::string::npos, written.find(jpeg));
  EXPECT_NE(std::string::npos, written.find("/DCTDecode"));
  // Searching for this text works only while the content stream is saved uncompressed.
  EXPECT_NE(std::string::npos, written.find("q 595.2 0 0 841.92 0 0 cm /Im0 Do Q"));
  EXPECT_EQ("595.2 x 841.92", test_support::pdf_page_size(pdf));
  // Stretched: red in both far corners of the rendered page.
  const auto page = test_support::render_page(pdf);
  for (const test_support::Rgb& px : {page.front().front(), page.back().back()}) {
    EXPECT_GT(px[0], 230);
    EXPECT_LT(px[1], 30);
  }
}

TEST_F(PdfWriter, AdobeCmykJpegKeepsItsColours) {
  // Inverted inks: C 0, M 100 %, Y 100 %, K 0 is red.
  const std::string jpeg = test_support::jpeg_file(16, 8, 4, {255, 0, 0, 255});
  const std::string pdf = (dir_ / "out.pdf").string();
  write_image_page_pdf(file("cmyk.jpg", jpeg), pdf, 16, 8);
  EXPECT_NE(std::string::npos, test_support::read_file(pdf).find(jpeg));
  // Row 4, column 8 is the middle of the 16 x 8 page. Without the /Decode array the stored 255, 0,
  // 0, 255 would count as full cyan and black, and the pixel would come out dark.
  const test_support::Rgb px = test_support::render_page(pdf)[4][8];
  EXPECT_GT(px[0], 200);
  EXPECT_LT(px[1], 80);
  EXPECT_LT(px[2], 80);
}

TEST_F(PdfWriter, PngIsDecodedAndStoredLosslessly) {
  const std::string png = test_support::png_file(2, 1, 2, std::string("\x10\x20\x30\xf0\xe0\xd0", 6));
  const std::string pdf = (dir_ / "out.pdf").string();
  write_image_page_pdf(file("in.png", png), pdf, 144, 72);
  EXPECT_EQ("144 x 72", test_support::pdf_page_size(pdf));
  const auto page = test_support::render_page(pdf);
  // Two pixels over 144 points give each a 72-point square, so columns 36 and 108 are their
  // centres, away from the blended edge between them.
  EXPECT_EQ((test_support::Rgb{0x10, 0x20, 0x30}), page[36][36]);
  EXPECT_EQ((test_support::Rgb{0xf0, 0xe0, 0xd0}), page[36][108]);
}

TEST_F(PdfWriter, FailuresThrowWithTheFailingPathAndMuPdfsMessage) {
  const std::string good = file("good.jpg", test_support::jpeg_file(4, 4, 3, {1, 2, 3}));
  const std::string png = test_support::png_file(32, 32, 2, test_support::repeat_pixel(32 * 32, "abc"));
  // The closing IEND chunk takes 12 bytes, so cutting 40 also removes 28 bytes before it.
  const std::string damaged = file("damaged.png", png.substr(0, png.size() - 40));
  const std::string text = file("text.png", "not an image");
  const std::string missing_folder = (dir_ / "no" / "out.pdf").string();
  struct Case {
    std::string image, out, want_prefix;
  };
  const Case cases[] = {
      {damaged, (dir_ / "a.pdf").string(), "cannot read image " + damaged + ": "},
      {text, (dir_ / "b.pdf").string(), "cannot read image " + text + ": "},
      {(dir_ / "absent.jpg").string(), (dir_ / "c.pdf").string(), "cannot read image "},
      {good, missing_folder, "cannot write PDF " + missing_folder + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    try {
      write_image_page_pdf(c.image, c.out, 100, 100);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // The size 100 x 100 passes check_size, so what arrives here comes from the MuPDF stages.
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with(c.want_prefix)) << message;
      EXPECT_GT(message.size(), c.want_prefix.size()) << "MuPDF's own message is missing";
    }
  }
}

TEST_F(PdfWriter, PageSizeMustBePositive) {
  const std::string good = file("good.jpg", test_support::jpeg_file(4, 4, 3, {1, 2, 3}));
  const std::string pdf = (dir_ / "out.pdf").string();
  // One side is bad at a time, so both check_size calls are exercised. NaN needs the isfinite
  // test, since NaN <= 0 is false.
  for (const auto& [w, h] :
       std::vector<std::pair<double, double>>{{0, 10}, {10, -1}, {NAN, 10}, {10, INFINITY}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    EXPECT_THROW(write_image_page_pdf(good, pdf, w, h), std::invalid_argument);
    // Sizes are checked before MuPDF starts, so no output file may appear.
    EXPECT_FALSE(fs::exists(pdf));
  }
}

}  // namespace
}  // namespace tintora
