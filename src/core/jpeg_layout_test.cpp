#include "core/jpeg_layout.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/image_test_fixtures.h"

namespace tintora {
namespace {

using test_support::jpeg_file;
using test_support::progressive_jpeg;

TEST(JpegLayout, ReadsSizeScansAndTheWholeImageCost) {
  struct Case {
    std::string name;
    std::string bytes;
    int width, height, scans;
    bool whole;
    std::uint64_t coefficient_bytes;
  };
  const Case cases[] = {
      // libjpeg's RGB default is 2x2 luma: 24x16 luma blocks (padded to 2x2 units), 12x8 of each chroma.
      {"baseline rgb", jpeg_file(190, 120, 3, {1, 2, 3}), 190, 120, 1, false, (24 * 16 + 2 * 12 * 8) * 128},
      {"baseline grey", jpeg_file(9, 9, 1, {7}), 9, 9, 1, false, 4 * 128},
      {"progressive", progressive_jpeg(14000, 14000, 3, 1, false), 14000, 14000, 1, true,
       3ull * 1750 * 1750 * 128},
      {"many scans", progressive_jpeg(16, 8, 1, 5000), 16, 8, 5000, true, 2 * 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool from_stream : {false, true}) {
      std::istringstream in(c.bytes);
      const auto layout = from_stream ? read_jpeg_layout(in) : read_jpeg_layout(c.bytes);
      ASSERT_TRUE(layout);
      EXPECT_EQ(c.width, layout->width);
      EXPECT_EQ(c.height, layout->height);
      EXPECT_EQ(c.scans, layout->scans);
      EXPECT_EQ(c.whole, layout->holds_whole_image());
      EXPECT_EQ(c.coefficient_bytes, layout->coefficient_bytes());
    }
  }
}

TEST(JpegLayout, StuffedBytesAndRestartMarkersStayInsideTheScan) {
  std::string jpeg = progressive_jpeg(64, 64, 1, 2);
  // The first scan's data: stuffed FF00 and a restart marker, which must not end it.
  const std::size_t data = jpeg.find("\xff\xda") + 10;
  jpeg.insert(data, std::string("\xff\x00\xff\xd3\x12", 5));
  const auto layout = read_jpeg_layout(jpeg);
  ASSERT_TRUE(layout);
  EXPECT_EQ(2, layout->scans);
}

TEST(JpegLayout, NoLayoutWithoutAFrameBeforeTheScans) {
  const std::string progressive = progressive_jpeg(8, 8, 1, 1);
  const std::string frame_start = "\xff\xc2";
  std::string no_frame = progressive;
  no_frame.erase(no_frame.find(frame_start), 2 + 11);  // the frame segment (its length says 11) is gone
  for (const std::string& bytes : {std::string(), std::string("GIF89a"), progressive.substr(0, 10), no_frame}) {
    EXPECT_FALSE(read_jpeg_layout(bytes)) << bytes.size();
  }
  // Cut inside the scan data: what was read counts.
  const auto cut = read_jpeg_layout(progressive.substr(0, progressive.size() - 3));
  ASSERT_TRUE(cut);
  EXPECT_EQ(1, cut->scans);
}

}  // namespace
}  // namespace tintora
