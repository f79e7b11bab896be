// What a JPEG's markers say about the cost of decoding it, read without decoding: its size, whether the
// decoder must hold every coefficient of the image at once (progressive files, or several scans), and
// how many scans it has (each one is a pass over the whole image).
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <optional>
#include <string_view>
#include <vector>

namespace tintora {

/// A JPEG with more scans than this is refused: a few kilobytes of scans can keep a decoder busy for
/// seconds. Encoders write about ten.
constexpr int MAX_JPEG_SCANS = 300;

struct JpegLayout {
  int width = 0, height = 0;
  bool progressive = false;
  int scans = 0;                             ///< start-of-scan markers up to the end of the image
  std::vector<std::array<int, 2>> sampling;  ///< each component's horizontal and vertical factor

  /// The decoder keeps every coefficient of the image while it reads (libjpeg does for these).
  bool holds_whole_image() const { return progressive || scans > 1; }
  /// What those coefficients take: 64 two-byte values a block, blocks padded to whole sampling units.
  std::uint64_t coefficient_bytes() const;
};

/// The layout of the JPEG in data, or no value when the data is no JPEG whose frame header comes
/// before its first scan. Data that ends early ends the count of scans there.
std::optional<JpegLayout> read_jpeg_layout(std::string_view data);
/// The same, read from a stream (a file is read once, front to back).
std::optional<JpegLayout> read_jpeg_layout(std::istream& in);

}  // namespace tintora
