/*
 * Runs convert_image_to_pdf on images built in memory and judges it by what it leaves behind: the
 * ConversionResult, the captured log, the files in a temporary folder, and the PDF's page size,
 * bytes and rendered pixels. The tests cover images placed unchanged, images composited over white
 * or re-encoded as JPEG, failures, parallel calls and a full render budget. Success is asserted
 * before the metadata is read, because a failed conversion leaves it unset. The last test takes
 * memory from the budget the converter itself draws on, so it has to give that memory back.
 */
#include "core/image_converter.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/image_test_fixtures.h"
#include "core/pdf_document.h"
#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::Rgb;

const Rgb WHITE = {255, 255, 255};
const Rgb RED = {255, 0, 0};
const Rgb GREEN = {0, 255, 0};
const Rgb BLUE = {0, 0, 255};

class Conversion : public test_support::TempDir {
 protected:
  // Only builds the path and creates nothing, so it also serves to name a source file that does
  // not exist.
  std::string output(const std::string& name) const { return (dir_ / name).string(); }
  /// Names in the folder, sorted, leaving out the renderings the checks make.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path().string().find(".render") == std::string::npos)
        names.push_back(entry.path().filename());
    // A directory iterator gives no particular order; sorting lets the tests compare against a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Left half one colour, right half another: w x h RGBA samples.
std::string two_halves_rgba(int w, int h, const std::string& left, const std::string& right) {
  std::string pixels;
  // Samples run row by row, and left and right must be four bytes each. With w = 40, columns 0 to
  // 19 get left and 20 to 39 get right. Callers with zero bytes give std::string an explicit
  // length, since a plain literal would end at the first zero.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels += x < w / 2 ? left : right;
  return pixels;
}

// A colour's place in the list is the index that pixels refer to. {RED, GREEN} becomes the six
// bytes ff 00 00 00 ff 00, so index 0 is red and index 1 green.
std::string palette_chunk(const std::vector<Rgb>& colours) {
  std::string data;
  for (const Rgb& c : colours)
    for (int v : c) data += static_cast<char>(v);
  return test_support::png_chunk("PLTE", data);
}

// Allows a difference of 12 per channel, because the pages checked hold a lossy JPEG whose colours
// come back only approximately.
void expect_near(const Rgb& want, const Rgb& got, const std::string& where) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(want[i], got[i], 12) << where << " channel " << i;
}

// The page size follows from 300 dpi: 2480 x 72 / 300 = 595.2 points and 3508 x 72 / 300 = 841.92.
// Finding the source's bytes inside the PDF shows that the JPEG was not decoded and saved again.
TEST_F(Conversion, RgbJpegIsPlacedByteForByteAtItsPhysicalSize) {
  const std::string jpeg = test_support::jpeg_file(2480, 3508, 3, {30, 90, 200}, {1, 300, 300});
  const std::string source = file("scan.jpg", jpeg);
  const std::string pdf = output("scan.pdf");
  LogCapture log;
  const ConversionResult result = convert_image_to_pdf(source, pdf);

  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(pdf, result.pdf_path);
  EXPECT_FALSE(result.error);
  ASSERT_TRUE(result.metadata);
  EXPECT_EQ((std::array<int, 2>{2480, 3508}), result.metadata->dimensions);
  EXPECT_EQ((std::array<double, 2>{300, 300}), result.metadata->dpi);
  EXPECT_EQ("JPEG", result.metadata->original_format);
  EXPECT_EQ("595.2 x 841.92", test_support::pdf_page_size(pdf));
  EXPECT_NE(std::string::npos, test_support::read_file(pdf).find(jpeg));  // not re-encoded
  EXPECT_EQ((std::vector<std::string>{"scan.jpg", "scan.pdf"}), listing());
  EXPECT_EQ(jpeg, test_support::read_file(source));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Conversion, ResolutionComesFromTheFileOr72) {
  const std::string rgb_pixels = test_support::repeat_pixel(300 * 150, "\x40\x80\xc0");
  struct Case {
    std::string name;
    std::string bytes;
    std::array<int, 2> dimensions;
    std::array<double, 2> dpi;
    std::string format;
    std::string page;
  };
  // Worked sizes: 11811 pixels per metre x 0.0254 = 299.9994 dpi, and 300 x 72 / 299.9994 rounds
  // to 72 points. 118 per centimetre is 299.72 dpi, so 300 pixels give 72.07 points and 150 give
  // 36.03. A pHYs chunk whose unit is 0 states only an aspect ratio, so 72 dpi applies. Unequal
  // densities stretch a square image: 300 pixels at 300 and at 150 dpi give 72 x 144.
  const Case cases[] = {
      {"plain.png",
       test_support::png_file(800, 600, 2, test_support::repeat_pixel(800 * 600, "\x40\x80\xc0")),
       {800, 600},
       {72, 72},
       "PNG",
       "800 x 600"},
      {"phys.png",
       test_support::png_file(300, 150, 2, rgb_pixels, test_support::phys_chunk(11811, 11811)),
       {300, 150},
       {299.9994, 299.9994},
       "PNG",
       "72 x 36"},
      {"aspect-only.png",
       test_support::png_file(300, 150, 2, rgb_pixels, test_support::phys_chunk(2, 1, 0)),
       {300, 150},
       {72, 72},
       "PNG",
       "300 x 150"},
      {"no-density.jpg",
       test_support::jpeg_file(300, 150, 3, {1, 2, 3}),
       {300, 150},
       {72, 72},
       "JPEG",
       "300 x 150"},
      {"per-cm.jpg",
       test_support::jpeg_file(300, 150, 3, {1, 2, 3}, {2, 118, 118}),
       {300, 150},
       {299.72, 299.72},
       "JPEG",
       "72.07 x 36.03"},
      {"unequal.jpg",
       test_support::jpeg_file(300, 300, 3, {1, 2, 3}, {1, 300, 150}),
       {300, 300},
       {300, 150},
       "JPEG",
       "72 x 144"},
      {"grey.jpg",
       test_support::jpeg_file(144, 72, 1, {128, 0, 0}, {1, 144, 144}),
       {144, 72},
       {144, 144},
       "JPEG",
       "72 x 36"},
      {"anim.png", test_support::gif_file({255, 0, 0}), {1, 1}, {72, 72}, "GIF", "1 x 1"},  // GIF has none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pdf = output(c.name + ".pdf");
    const ConversionResult result = convert_image_to_pdf(file(c.name, c.bytes), pdf);
    ASSERT_TRUE(result.success) << result.error.value_or("");
    EXPECT_EQ(c.dimensions, result.metadata->dimensions);
    // An exact comparison of doubles works here because the converter rounds to 4 decimals by
    // dividing by a power of ten, which yields the same double as the literal in the table.
    EXPECT_EQ(c.dpi, result.metadata->dpi);
    EXPECT_EQ(c.format, result.metadata->original_format);
    EXPECT_EQ(c.page, test_support::pdf_page_size(pdf));
  }
}

TEST_F(Conversion, TransparencyAndPalettesAreCompositedOverWhite) {
  const int w = 40, h = 20;
  std::string indices;  // palette: red left, green right
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) indices += x < w / 2 ? '\0' : '\1';
  // Two bytes per pixel, grey then alpha. Both halves are black and differ only in alpha, so a
  // white left half can only come from compositing.
  std::string grey_alpha;  // transparent black left, opaque black right
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) grey_alpha += x < w / 2 ? std::string("\0\0", 2) : std::string("\0\xff", 2);
  struct Case {
    std::string name;
    std::string bytes;
    Rgb left, right;
  };
  // The transparent halves carry a colour of their own, red or black, so that ignoring alpha would
  // show it in place of white. In the tRNS chunk the first byte is the alpha of palette index 0
  // and the second that of index 1.
  const Case cases[] = {
      {"rgba.png",
       test_support::png_file(
           w, h, 6, two_halves_rgba(w, h, std::string("\xff\0\0\0", 4), std::string("\0\0\xff\xff", 4))),
       WHITE, BLUE},
      {"palette.png", test_support::png_file(w, h, 3, indices, palette_chunk({RED, GREEN})), RED, GREEN},
      {"palette-transparent.png",
       test_support::png_file(
           w, h, 3, indices,
           palette_chunk({RED, GREEN}) + test_support::png_chunk("tRNS", std::string("\x00\xff", 2))),
       WHITE, GREEN},
      {"grey-alpha.png", test_support::png_file(w, h, 4, grey_alpha), WHITE, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes the same out.pdf, so the folder is emptied first; otherwise files of the
    // case before would appear in the listing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string pdf = output("out.pdf");
    const ConversionResult result = convert_image_to_pdf(file(c.name, c.bytes), pdf);
    ASSERT_TRUE(result.success) << result.error.value_or("");
    EXPECT_EQ("PNG", result.metadata->original_format);
    EXPECT_EQ("40 x 20", test_support::pdf_page_size(pdf));
    EXPECT_NE(std::string::npos, test_support::read_file(pdf).find("/DCTDecode"));  // placed as the JPEG
    std::vector<std::string> want = {"out.pdf", c.name};  // the temporary JPEG is gone
    // Some case names sort before out.pdf (grey-alpha.png) and some after it (rgba.png), so the
    // expected list needs the same sorting as listing().
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, listing());
    const auto page = test_support::render_page(pdf);
    // The 40 x 20 point page is rendered at one pixel per point. These stop the test before the
    // indexing below could run out of range.
    ASSERT_EQ(20u, page.size());
    ASSERT_EQ(40u, page[0].size());
    // Columns 5 and 35 lie well away from the edge at column 20, where JPEG compression mixes the
    // two colours.
    expect_near(c.left, page[10][5], "left");
    expect_near(c.right, page[10][35], "right");
  }
}

// The loader is chosen by content, so the .png name does not matter: the format reported is GIF,
// which the PDF writer is never given directly and which is therefore placed as a JPEG.
TEST_F(Conversion, GifNamedPngIsCompositedAsAPaletteImage) {
  const std::string pdf = output("out.pdf");
  const ConversionResult result =
      convert_image_to_pdf(file("photo.png", test_support::gif_file({0, 0, 255})), pdf);
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ("GIF", result.metadata->original_format);
  EXPECT_NE(std::string::npos, test_support::read_file(pdf).find("/DCTDecode"));
  EXPECT_EQ((std::vector<std::string>{"out.pdf", "photo.png"}), listing());
  expect_near(BLUE, test_support::render_page(pdf)[0][0], "pixel");
}

TEST_F(Conversion, FailuresAreReportedAndLogged) {
  // RGB without alpha is handed to the PDF writer undecoded, so damage in it is found there.
  const std::string rgb_png =
      test_support::png_file(64, 64, 2, test_support::repeat_pixel(64 * 64, "\x12\x34\x56"));
  // A palette forces compositing, so this one is decoded by the converter and its failure falls
  // while the temporary JPEG may exist.
  const std::string palette_png =
      test_support::png_file(64, 64, 3, std::string(64 * 64, '\0'), palette_chunk({RED}));
  // A grey JPEG is placed as it is, but only after one full decoding that looks for damage;
  // cutting it in half exercises that check.
  const std::string grey_jpeg = test_support::jpeg_file(64, 64, 1, {90, 0, 0});
  struct Case {
    std::string name;
    std::string bytes;  // empty name: no file at all
    std::string detail_part;
    std::string out = "out.pdf";
  };
  const Case cases[] = {
      {"zero-dpi.jpg", test_support::jpeg_file(64, 64, 3, {1, 2, 3}, {1, 0, 0}), "division by zero"},
      {"zero-y-dpi.png",  // fails before the composite: no temporary JPEG is left
       test_support::png_file(64, 64, 3, std::string(64 * 64, '\0'),
                              palette_chunk({RED}) + test_support::phys_chunk(100, 0)),
       "division by zero"},
      {"empty.png", "", "not a known file format"},
      {"photo.png", "plain text\n", "not a known file format"},
      {"huge.png", test_support::png_header_only(20000, 20000),
       "an image may have at most 200 million pixels"},
      // Damaged pixel data shows when the pixels are decoded: by MuPDF for a placed PNG, by us otherwise.
      {"truncated-rgb.png", rgb_png.substr(0, rgb_png.size() / 2), "cannot read image"},
      {"truncated-palette.png", palette_png.substr(0, palette_png.size() - 30), ""},
      {"truncated-grey.jpg", grey_jpeg.substr(0, grey_jpeg.size() / 2), ""},
      {"fine.png", rgb_png, "cannot write PDF", "missing-folder/out.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string source = file(c.name, c.bytes);
    LogCapture log;
    const ConversionResult result = convert_image_to_pdf(source, output(c.out));
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.pdf_path);
    EXPECT_FALSE(result.metadata);
    ASSERT_TRUE(result.error);
    ASSERT_TRUE(result.error->starts_with("Failed to convert image: ")) << *result.error;
    const std::string detail = result.error->substr(std::string("Failed to convert image: ").size());
    EXPECT_NE("", detail);
    EXPECT_NE(std::string::npos, detail.find(c.detail_part)) << detail;
    // Comparing the whole list requires exactly one log line, with the same detail that the result
    // carries.
    EXPECT_EQ(std::vector<std::string>{"ERROR core.image_converter Image conversion failed for " + source +
                                       ": " + detail},
              log.lines());
    EXPECT_EQ(c.bytes, test_support::read_file(source));
    // Only the temporary JPEG is ruled out, not out.pdf, since a failure may leave a partly
    // written PDF behind.
    for (const std::string& name : listing()) EXPECT_EQ(std::string::npos, name.find(".temp.jpg")) << name;
  }
}

TEST_F(Conversion, MissingFileFails) {
  LogCapture log;
  const ConversionResult result = convert_image_to_pdf(output("absent.png"), output("out.pdf"));
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.error && result.error->starts_with("Failed to convert image: "))
      << result.error.value_or("");
  EXPECT_EQ(1u, log.messages(LogLevel::ERROR).size());
}

// Each thread converts one JPEG that is placed as it is and one RGBA PNG that is composited, so
// both ways run side by side. The sources are shared, while every call has its own output path and
// with it its own temporary JPEG name, as the converter requires.
TEST_F(Conversion, SeveralThreadsConvertAtOnce) {
  const std::string jpeg = file("a.jpg", test_support::jpeg_file(720, 360, 3, {9, 9, 9}, {1, 144, 144}));
  const std::string png =
      file("b.png", test_support::png_file(
                        100, 50, 6, two_halves_rgba(100, 50, std::string(4, '\0'), std::string(4, '\xff'))));
  constexpr int THREADS = 8;
  // Sized before any thread starts, so the vector never reallocates. Thread i writes only slots 2i
  // and 2i + 1, which needs no lock.
  std::vector<ConversionResult> results(THREADS * 2);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back([&, i] {
      results[2 * i] = convert_image_to_pdf(jpeg, output("a" + std::to_string(i) + ".pdf"));
      results[2 * i + 1] = convert_image_to_pdf(png, output("b" + std::to_string(i) + ".pdf"));
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < THREADS; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[2 * i].success) << results[2 * i].error.value_or("");
    ASSERT_TRUE(results[2 * i + 1].success) << results[2 * i + 1].error.value_or("");
    // At 144 dpi, 720 x 360 pixels make 360 x 180 points; the PNG stores no resolution, so its 100
    // x 50 pixels are points at 72 dpi.
    EXPECT_EQ("360 x 180", test_support::pdf_page_size(output("a" + std::to_string(i) + ".pdf")));
    EXPECT_EQ("100 x 50", test_support::pdf_page_size(output("b" + std::to_string(i) + ".pdf")));
  }
}

// Which images are re-encoded, and how, is image_placement_test.cpp's; here the re-encoded pages are
// rendered by poppler.
TEST_F(Conversion, ImagesReencodedAsBaselineJpegsShowTheirColours) {
  struct Case {
    std::string name;
    std::string bytes;
    Rgb colour;
  };
  // Both lie just past the limits for being placed unchanged. The progressive grey JPEG needs 4200
  // x 4200 x 2 = 35,280,000 bytes of coefficients against 32 MiB (33,554,432), and the PNG 6000 x
  // 6000 x 3 = 108,000,000 bytes against 96 MiB (100,663,296). Lower sizes with care, or the
  // images are no longer re-encoded.
  const Case cases[] = {
      // At 600 dpi, so that the check's rendering stays small.
      {"big-progressive.jpg",
       test_support::jpeg_file(4200, 4200, 1, {90}, {1, 600, 600}, true),
       {90, 90, 90}},
      {"big.png",
       test_support::flat_png(6000, 6000, 2, "\x20\x90\xe0", test_support::phys_chunk(23622, 23622)),
       {0x20, 0x90, 0xe0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConversionResult result = convert_image_to_pdf(file(c.name, c.bytes), output(c.name + ".pdf"));
    ASSERT_TRUE(result.success) << result.error.value_or("");
    expect_near(c.colour, test_support::render_page(output(c.name + ".pdf"))[10][10], "a pixel");
  }
}

TEST_F(Conversion, WaitsForRoomInTheRenderBudgetOrSaysBusy) {
  const std::string png =
      file("a.png", test_support::png_file(3, 2, 2, test_support::repeat_pixel(6, "\1\2\3")));
  RenderMemory& memory = render_memory();
  // Takes just what is free, so that the conversion finds no room even if something else already
  // holds part of the budget.
  const std::size_t all = memory.total_bytes() - memory.in_use();
  ASSERT_TRUE(memory.try_take(all));
  const ConversionResult busy = convert_image_to_pdf(png, output("busy.pdf"), std::chrono::milliseconds(100));
  // These must not become ASSERTs: returning here would leave the whole budget taken, because the
  // thread that gives it back has not started.
  EXPECT_FALSE(busy.success);
  EXPECT_TRUE(busy.busy);
  // Gives the memory back after 300 ms, normally while the second conversion is already waiting.
  // That call's 20 seconds leave ample time on a slow machine.
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    memory.give_back(all);
  });
  const ConversionResult waited = convert_image_to_pdf(png, output("waited.pdf"), std::chrono::seconds(20));
  // Joined before the checks, because the thread uses this function's local variables and
  // destroying a joinable std::thread ends the program.
  giver.join();
  EXPECT_TRUE(waited.success) << waited.error.value_or("");
  EXPECT_FALSE(waited.busy);
}

}  // namespace
}  // namespace tintora
