// QR images checked with a real reader (zbarimg) and by the format bits drawn in the image.
#include "core/qr_code.h"

#include <gmock/gmock.h>
#include <png.h>

#include <string>
#include <vector>

#include "core/image_test_fixtures.h"
#include "test_support.h"

namespace tintora {
namespace {

using test_support::read_file;
using test_support::run_tool;
using test_support::write_file;

// One byte a pixel (0 black, 255 white), row by row.
struct Grey {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
  bool dark(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x] < 128; }
};

Grey decode_png(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    throw std::runtime_error(image.message);
  image.format = PNG_FORMAT_GRAY;
  Grey out{static_cast<int>(image.width), static_cast<int>(image.height),
           std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
    throw std::runtime_error(image.message);
  return out;
}

// The module at column x, row y of the symbol (without the quiet zone), read at its centre.
bool module_dark(const Grey& g, int x, int y) {
  const int px = (x + QR_QUIET_MODULES) * QR_MODULE_PIXELS + QR_MODULE_PIXELS / 2;
  const int py = (y + QR_QUIET_MODULES) * QR_MODULE_PIXELS + QR_MODULE_PIXELS / 2;
  return g.dark(px, py);
}

// The two error-correction bits of the first copy of the format information (ISO/IEC 18004, 7.9): the
// format's bits 14 and 13 sit at (0, 8) and (1, 8), masked with 1 and 0. Level M is 00.
std::string level_of(const Grey& g) {
  const bool bit14 = !module_dark(g, 0, 8);
  const bool bit13 = module_dark(g, 1, 8);
  const int level = (bit14 ? 2 : 0) | (bit13 ? 1 : 0);
  const char* const NAMES[] = {"M", "L", "H", "Q"};
  return NAMES[level];
}

class QrCodeImage : public test_support::TempInstall {
 protected:
  std::string read_back(const QrImage& image) {
    const auto file = base() / "code.png";
    write_file(file, image.png);
    return run_tool({"zbarimg", "-q", "--raw", file.string()});
  }
};

TEST(QrCodeSegments, CutIntoRuns) {
  using M = QrMode;
  const std::string digits20 = "01234567890123456789";
  struct Case {
    const char* name;
    std::string text;
    std::vector<QrSegment> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"short digits", "12345", {{M::numeric, "12345"}}},
      {"short alphanumeric", "HELLO WORLD", {{M::alphanumeric, "HELLO WORLD"}}},
      {"short lowercase", "hello", {{M::byte, "hello"}}},
      {"20 alphanumeric is still short", "ABCDEFGHIJ0123456789", {{M::alphanumeric, "ABCDEFGHIJ0123456789"}}},
      {"long digits", digits20 + "1", {{M::numeric, digits20 + "1"}}},
      {"digits run inside bytes",
       "http://x/" + digits20 + "99abc",
       {{M::byte, "http://x/"}, {M::numeric, digits20 + "99"}, {M::byte, "abc"}}},
      {"19 digits are no run", "ab0123456789012345678cd", {{M::byte, "ab0123456789012345678cd"}}},
      {"alphanumeric run inside bytes",
       "abcDEFGHIJKLMNOPQRSTUVWXYZ012345xyz",
       {{M::byte, "abc"}, {M::alphanumeric, "DEFGHIJKLMNOPQRSTUVWXYZ012345"}, {M::byte, "xyz"}}},
      // Digits are cut out first, so the short capital pieces beside them stay bytes.
      {"numeric before alphanumeric",
       "ABCDEFGHIJ" + digits20 + "KLMNOPQRST",
       {{M::byte, "ABCDEFGHIJ"}, {M::numeric, digits20}, {M::byte, "KLMNOPQRST"}}},
      {"UTF-8 stays bytes", "caf\xC3\xA9", {{M::byte, "caf\xC3\xA9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, qr_segments(c.text));
  }
}

TEST_F(QrCodeImage, SmallestVersionAtLevelM) {
  struct Case {
    const char* name;
    std::string text;
    int version;
  };
  const Case cases[] = {
      // Capacities of version 1 at M: 14 bytes, 20 alphanumeric, 34 digits. A 5-byte text would be raised
      // to H by a boosting encoder.
      {"5 bytes", "hello", 1},
      {"14 bytes", std::string(14, 'a'), 1},
      {"15 bytes", std::string(15, 'a'), 2},
      {"20 alphanumeric", std::string(20, 'A'), 1},
      {"21 alphanumeric", std::string(21, 'A'), 2},
      {"34 digits", std::string(34, '7'), 1},
      {"35 digits", std::string(35, '7'), 2},
      {"2331 bytes", std::string(2331, 'a'), 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QrImage image = make_qr_image(c.text);
    EXPECT_EQ(c.version, image.version);
    const int modules = 17 + 4 * c.version;
    EXPECT_EQ((modules + 8) * 10, image.size_px);
    const Grey grey = decode_png(image.png);
    EXPECT_EQ(image.size_px, grey.width);
    EXPECT_EQ(image.size_px, grey.height);
    EXPECT_EQ("M", level_of(grey));
    EXPECT_EQ(c.text + "\n", read_back(image));
  }
}

TEST_F(QrCodeImage, QuietZoneAndModulesOfTenPixels) {
  const Grey g = decode_png(make_qr_image("hello").png);
  // The quiet zone is white; the finder pattern's dark corner starts at (40, 40) and covers whole
  // 10-pixel modules: seven dark modules, then the light separator.
  for (int i = 0; i < 40; ++i) {
    EXPECT_FALSE(g.dark(i, 45));
    EXPECT_FALSE(g.dark(45, i));
  }
  EXPECT_TRUE(g.dark(40, 40));
  EXPECT_TRUE(g.dark(109, 40));
  EXPECT_FALSE(g.dark(110, 40));
  EXPECT_FALSE(g.dark(g.width - 40, g.height - 40));
}

TEST_F(QrCodeImage, BothCodesReadBack) {
  const std::string base64 = "q3Kx9+/AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/ABCDEFGHIJKLMNOPQRSTUV==";
  EXPECT_EQ(base64 + "\n", read_back(generate_qr_image(base64)));
  const std::string url = "http://localhost:8000/shop/SHOP-42";
  EXPECT_EQ(url + "\n", read_back(generate_url_qr_image(url)));
}

TEST(QrCodeTooLong, NamesTheLength) {
  try {
    make_qr_image(std::string(2332, 'a'));
    FAIL() << "no error";
  } catch (const QrTooLong& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("2332 bytes"));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("version-40"));
  }
}

}  // namespace
}  // namespace tintora
