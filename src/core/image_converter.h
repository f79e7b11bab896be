// Turning an accepted image (PNG, JPEG, and the GIF or WebP a phone may send under those names) into a
// one-page PDF whose page has the image's physical size. This file and its .cpp are the only users of
// libvips.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tintora {

/// Images with more pixels than this are refused before any of their pixels is decoded.
constexpr std::uint64_t MAX_IMAGE_PIXELS = 200'000'000;

struct ImageMetadata {
  std::array<int, 2> dimensions{};  ///< width, height in pixels
  std::array<double, 2> dpi{};      ///< x, y used for the page size: the file's own, or 72, 72
  std::string original_format;      ///< "JPEG", "PNG", "GIF" or "WEBP"
};

/// What convert_image_to_pdf did. pdf_path and metadata are set on success, error on failure.
struct ConversionResult {
  bool success = false;
  std::optional<std::string> pdf_path;  ///< the output path exactly as given
  std::optional<ImageMetadata> metadata;
  std::optional<std::string> error;  ///< "Failed to convert image: <detail>"
};

/// Opens the image file and checks its structure without decoding its pixels: the file must be a PNG,
/// JPEG, GIF or WebP (by content, whatever its name) whose header libvips reads without error, of at most
/// MAX_IMAGE_PIXELS pixels. Throws std::runtime_error with libvips's message (or the size refusal)
/// otherwise. Safe from any thread.
void verify_image_file(const std::string& path);

/// Writes a one-page PDF at output_path showing the image at image_path. The page measures
/// width x 72 / x-dpi by height x 72 / y-dpi points (rounded to 2 decimals), the resolution taken from the
/// file itself (JPEG density or EXIF, PNG pHYs) and 72 dpi where it has none; a resolution of 0 fails
/// before anything is decoded or written.
/// A JPEG or PNG with neither palette nor alpha is placed as it is (a JPEG byte for byte, never decoded
/// here when RGB; grey or CMYK ones are decoded once to detect damaged data, a PNG is decoded by the PDF
/// writer). A palette image, one with alpha, or any other format (GIF, WebP) is composited over white
/// and placed as a JPEG of quality 95 written at output_path + ".temp.jpg", which is removed on every way
/// out. A failure to remove it fails the conversion.
/// Never throws: a failure is logged at ERROR on "core.image_converter" and returned. The source file is
/// never changed; a failure can leave a partly written PDF at output_path.
/// Safe from any thread as long as each call has its own output_path.
ConversionResult convert_image_to_pdf(const std::string& image_path, const std::string& output_path);

}  // namespace tintora
