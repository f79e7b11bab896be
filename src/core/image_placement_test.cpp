// Which images each platform's converter places as they are and which it re-encodes as baseline JPEGs, so
// that a preview never holds a whole image. Runs on every platform; image_converter_test.cpp also renders
// the pages with Linux tools.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/paths.h"
#include "core/image_converter.h"
#include "core/image_file_fixtures.h"
#include "core/jpeg_layout.h"
#include "test_support.h"

namespace tintora {
namespace {

// The JPEG stream the converter placed in the PDF (its only image), or "" when it placed none.
std::string only_jpeg_in(const std::string& pdf) {
  const std::string bytes = test_support::read_file(utf8_path(pdf));
  const std::size_t start = bytes.find("\xff\xd8\xff");
  const std::size_t end = bytes.find("\xff\xd9", start);
  return start == std::string::npos || end == std::string::npos ? "" : bytes.substr(start, end + 2 - start);
}

class Placement : public test_support::TempDir {};

TEST_F(Placement, ImagesTooBigForAPreviewToHoldBecomeBaselineJpegs) {
  struct Case {
    const char* name;
    std::string bytes;
    bool reencoded;
  };
  const Case cases[] = {
      // 35 MB of coefficients a progressive decoder holds at once; 108 MB of RGB MuPDF decodes whole.
      {"big-progressive.jpg", test_support::jpeg_file(4200, 4200, 1, {90}, {1, 600, 600}, true), true},
      {"big.png", test_support::flat_png(6000, 6000, 2, "\x20\x90\xe0"), true},
      {"small-progressive.jpg", test_support::jpeg_file(400, 400, 3, {90, 20, 20}, {1, 600, 600}, true),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pdf = path(std::string(c.name) + ".pdf");
    const ConversionResult result = convert_image_to_pdf(file(c.name, c.bytes), pdf);
    ASSERT_TRUE(result.success) << result.error.value_or("");
    const std::string placed = only_jpeg_in(pdf);
    if (!c.reencoded) {
      EXPECT_EQ(c.bytes, placed);
      continue;
    }
    const auto layout = read_jpeg_layout(placed);
    ASSERT_TRUE(layout);
    EXPECT_FALSE(layout->holds_whole_image());
    EXPECT_EQ(result.metadata->dimensions, (std::array<int, 2>{layout->width, layout->height}));
  }
}

}  // namespace
}  // namespace tintora
