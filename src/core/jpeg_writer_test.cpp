/*
 * Encodes small images and reads the results back with read_jpeg_layout, so size and component
 * count are checked from the markers without decoding pixels. One noisy image is then encoded
 * again under several limits and compared with its unlimited encoding. The last test covers the
 * errors, both libjpeg's and the writer's own.
 */
#include "core/jpeg_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/jpeg_layout.h"

namespace tintora {
namespace {

TEST(JpegWriter, GreyAndColourImagesOfTheirSize) {
  struct Case {
    int width, height, components;
    std::ptrdiff_t stride;  // rows may be wider than their pixels, as a pixmap's are
  };
  // The 17-pixel RGB rows hold 51 bytes in a stride of 64, so 13 bytes a row must be stepped over.
  const Case cases[] = {{40, 30, 1, 40}, {40, 30, 3, 120}, {17, 5, 3, 64}, {1, 1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                 std::to_string(c.components));
    const std::vector<unsigned char> samples(static_cast<std::size_t>(c.stride) * c.height, 0x7f);
    const std::string jpeg = encode_jpeg(samples.data(), c.width, c.height, c.components, c.stride, 70);
    const auto layout = read_jpeg_layout(jpeg);
    ASSERT_TRUE(layout);
    EXPECT_EQ(c.width, layout->width);
    EXPECT_EQ(c.height, layout->height);
    EXPECT_EQ(static_cast<std::size_t>(c.components), layout->sampling.size());
    EXPECT_FALSE(layout->progressive);
  }
}

// Within a limit, the JPEG is the one encoded without; past it, nothing. Noise takes several of the
// output's chunks, so the limit is met while it grows as well as in its first chunk.
TEST(JpegWriter, AJpegPastItsLimitIsGivenUp) {
  constexpr int side = 300;
  std::vector<unsigned char> samples(side * side);
  // A fixed seed gives the same noise, and so the same JPEG size, on every run.
  std::uint32_t state = 99;
  for (unsigned char& s : samples)
    s = static_cast<unsigned char>((state = state * 1664525u + 1013904223u) >> 24);
  const std::string whole = encode_jpeg(samples.data(), side, side, 1, side, 70);
  // Chunks grow from 16 KiB to 32 and then 64, so more than 40 KiB means the buffer grew at least
  // twice.
  ASSERT_GT(whole.size(), 40u << 10);
  struct Case {
    std::size_t max_bytes;
    bool kept;
  };
  // The limit is inclusive: size() - 1 gives nothing, size() the whole file. The largest size_t
  // checks that the capacity arithmetic does not wrap.
  const Case cases[] = {{0, false},
                        {100, false},
                        {whole.size() / 2, false},
                        {whole.size() - 1, false},
                        {whole.size(), true},
                        {whole.size() + 1, true},
                        {std::numeric_limits<std::size_t>::max(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    const auto jpeg = encode_jpeg_within(samples.data(), side, side, 1, side, 70, c.max_bytes);
    ASSERT_EQ(c.kept, jpeg.has_value());
    if (jpeg) {
      EXPECT_TRUE(whole == *jpeg);
    }
  }
  // A failure of libjpeg still throws under a limit; an empty result means only that the output
  // was too long.
  EXPECT_THROW(encode_jpeg_within(samples.data(), 0, side, 1, side, 70, 100), std::runtime_error);
}

TEST(JpegWriter, RefusesWhatLibjpegCannotEncodeWithItsWords) {
  const std::vector<unsigned char> samples(16, 0);
  try {
    encode_jpeg(samples.data(), 0, 4, 1, 4, 70);
    FAIL() << "an empty image was encoded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot encode a JPEG: Empty JPEG image"))
        << e.what();
  }
  // Four components are refused before libjpeg is called.
  EXPECT_THROW(encode_jpeg(samples.data(), 2, 2, 4, 8, 70), std::runtime_error);
}

}  // namespace
}  // namespace tintora
