// JPEG encoding of rendered pages, with libjpeg (which MuPDF links anyway; MuPDF 1.21 writes no JPEG).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tintora {

/// The JPEG file of an 8-bit image of `components` samples a pixel (1: grey, 3: RGB), rows `stride` bytes
/// apart, at libjpeg's `quality` (1-100), baseline. Throws std::runtime_error with libjpeg's message when
/// it cannot encode (a size of 0 or past 65500, an unknown number of components). Safe from any thread.
std::string encode_jpeg(const unsigned char* samples, int width, int height, int components,
                        std::ptrdiff_t stride, int quality);

/// The same JPEG when it takes at most max_bytes, else nothing; libjpeg stops soon after the output
/// passes the limit, so a JPEG that would lose to a smaller encoding costs only part of its time.
std::optional<std::string> encode_jpeg_within(const unsigned char* samples, int width, int height,
                                              int components, std::ptrdiff_t stride, int quality,
                                              std::size_t max_bytes);

}  // namespace tintora
