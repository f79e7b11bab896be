// Turning an accepted image (PNG, JPEG, and the GIF or WebP a phone may send under those names) into a
// one-page PDF whose page has the image's physical size. image_converter_posix.cpp (libvips) and
// image_converter_win32.cpp (MuPDF, libwebp) decode; image_converter.cpp is theirs in common.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tintora {

/// Images with more pixels than this are refused before any of their pixels is decoded.
constexpr std::uint64_t MAX_IMAGE_PIXELS = 200'000'000;

/// Decoding an image takes its memory from the render budget (pdf_document.h): at most one render
/// context's share (512 MiB) for one image, and a conversion waits this long for room before it gives up.
constexpr std::chrono::seconds CONVERSION_WAIT{30};

/// An image past one of the limits (its pixels, the memory its decoding needs, a JPEG's scans). The
/// message is meant for the customer and the owner.
class ImageLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
  bool busy = false;  ///< the budget had no room for it within CONVERSION_WAIT: the file may be fine
};

/// Opens the image file and checks its structure without decoding its pixels: the file must be a PNG,
/// JPEG, GIF or WebP (by content, whatever its name) whose header libvips reads without error. Throws
/// std::runtime_error with libvips's message otherwise, and ImageLimitError for more than
/// MAX_IMAGE_PIXELS pixels, a JPEG of more than MAX_JPEG_SCANS scans, or an image whose conversion would
/// need more memory than one image may take. Safe from any thread.
void verify_image_file(const std::string& path);

/// Writes a one-page PDF at output_path showing the image at image_path. The page measures
/// width x 72 / x-dpi by height x 72 / y-dpi points (rounded to 2 decimals), the resolution taken from the
/// file itself (JPEG density or EXIF, PNG pHYs) and 72 dpi where it has none; a resolution of 0 fails
/// before anything is decoded or written.
/// A JPEG or PNG with neither palette nor alpha is placed as it is (a JPEG byte for byte, never decoded
/// here when RGB; grey or CMYK ones are decoded once to detect damaged data, a PNG is decoded by the PDF
/// writer). A palette image, one with alpha, or any other format (GIF, WebP) is composited over white
/// and placed as a JPEG of quality 95 written at output_path + ".temp.jpg", which is removed on every way
/// out. A failure to remove it fails the conversion. So is a PNG too big to be decoded whole by a
/// preview, and a JPEG whose decoder must hold the whole image (progressive) when that takes more than a
/// little memory: a baseline JPEG is decoded at the preview's reduced size, a row of blocks at a time.
/// Each step first holds the memory it may need from the render budget, waiting up to `wait` for room;
/// when there is none in time the result says busy.
/// Never throws: a failure is logged at ERROR on "core.image_converter" and returned. The source file is
/// never changed; a failure can leave a partly written PDF at output_path.
/// Safe from any thread as long as each call has its own output_path.
ConversionResult convert_image_to_pdf(const std::string& image_path, const std::string& output_path,
                                      std::chrono::milliseconds wait = CONVERSION_WAIT);

}  // namespace tintora
