// The seam between convert_image_to_pdf, shared by every platform, and the decoder each platform builds
// it on (libvips on Linux, MuPDF and libwebp on Windows): what both must do alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/image_converter.h"

namespace tintora::image_conversion {

constexpr double DEFAULT_DPI = 72.0;
constexpr int JPEG_QUALITY = 95;

/// Past these a preview would have to hold the whole image: a PNG is decoded whole by MuPDF (twice its
/// bytes while it unpacks), a progressive JPEG keeps every coefficient. Such images are placed as baseline
/// JPEGs instead, which MuPDF decodes at the preview's size.
constexpr std::uint64_t PLACED_PNG_BYTES = 96u << 20;
constexpr std::uint64_t PLACED_JPEG_COEFFICIENT_BYTES = 32u << 20;

/// Thrown by convert when the render budget has no room in time; the conversion then reports busy.
struct NoRoom {};

/// Does what convert_image_to_pdf promises and returns the image's metadata; throws NoRoom, or an
/// exception whose message says why the conversion failed. Defined once per platform.
ImageMetadata convert(const std::string& image_path, const std::string& output_path,
                      std::chrono::milliseconds wait);

}  // namespace tintora::image_conversion
