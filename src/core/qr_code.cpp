/*
 * Turns a text into a PNG of its QR code. Both generate functions run the one path in
 * make_qr_image: encode has the text cut by qr_segments and builds the symbol, pixels_of paints
 * its modules into a grey buffer, and write_png packs that buffer in memory. Each step works only
 * on what the step before returned, and no state is kept between calls.
 */
#include "core/qr_code.h"

#include <png.h>

#include <cstdint>
#include <cstring>
#include <qrcodegen/qrcodegen.hpp>

namespace tintora {
namespace {

using qrcodegen::QrCode;

// Below this length a run is not worth a segment of its own; texts this short are one segment.
constexpr std::size_t MIN_RUN = 20;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_alphanumeric(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || std::strchr(" $%*+-./:", c) != nullptr;
}

bool all_of(std::string_view text, bool (*in_class)(char)) {
  for (char c : text)
    if (!in_class(c)) return false;
  return true;
}

// Cuts text into maximal runs of at least MIN_RUN characters of the class (mode `run_mode`) and the
// pieces between them (handed to `rest`).
template <typename Rest>
void split_runs(std::string_view text, bool (*in_class)(char), QrMode run_mode, std::vector<QrSegment>& out,
                Rest rest) {
  // piece marks the start of the text not yet handed out, i the place where the next run is looked
  // for.
  std::size_t piece = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && in_class(text[end])) ++end;
    if (end - i >= MIN_RUN) {
      if (i > piece) rest(text.substr(piece, i - piece));
      out.push_back({run_mode, std::string(text.substr(i, end - i))});
      piece = end;
    }
    // A run that is too short is passed over whole but stays in the pending piece; a character
    // outside the class moves i by one, so the loop cannot stall.
    i = end > i ? end : i + 1;
  }
  if (piece < text.size()) rest(text.substr(piece));
}

qrcodegen::QrSegment to_library(const QrSegment& s) {
  switch (s.mode) {
    case QrMode::numeric:
      return qrcodegen::QrSegment::makeNumeric(s.text.c_str());
    case QrMode::alphanumeric:
      return qrcodegen::QrSegment::makeAlphanumeric(s.text.c_str());
    case QrMode::byte:
      break;
  }
  return qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(s.text.begin(), s.text.end()));
}

QrCode encode(std::string_view text) {
  std::vector<qrcodegen::QrSegment> segments;
  for (const QrSegment& s : qr_segments(text)) segments.push_back(to_library(s));
  try {
    // The -1 leaves the choice of mask pattern to the library.
    return QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1,
                                  /*boostEcl=*/false);
  } catch (const qrcodegen::data_too_long& e) {
    // The library's exception is translated here so that callers need not know qrcodegen.
    throw QrTooLong("a text of " + std::to_string(text.size()) +
                    " bytes does not fit a version-40 QR code at level M: " + e.what());
  }
}

// One byte a pixel: 0 for a dark module, 255 for light modules and the quiet zone.
std::vector<std::uint8_t> pixels_of(const QrCode& code, int size_px) {
  // Version 40 has 177 modules a side, so the largest buffer is 1850 by 1850 bytes.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size_px) * size_px, 255);
  for (int y = 0; y < code.getSize(); ++y)
    for (int x = 0; x < code.getSize(); ++x) {
      if (!code.getModule(x, y)) continue;
      // Module (0, 0) starts at pixel (40, 40); the module at x = 6 covers columns 100 to 109.
      const int left = (x + QR_QUIET_MODULES) * QR_MODULE_PIXELS;
      const int top = (y + QR_QUIET_MODULES) * QR_MODULE_PIXELS;
      for (int row = top; row < top + QR_MODULE_PIXELS; ++row)
        std::memset(&pixels[static_cast<std::size_t>(row) * size_px + left], 0, QR_MODULE_PIXELS);
    }
  return pixels;
}

std::string write_png(const std::vector<std::uint8_t>& pixels, int size_px) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size_px);
  image.height = static_cast<png_uint_32>(size_px);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    std::string png(size, '\0');
    // size goes in as the room in png and comes back as the bytes written, hence the resize. The
    // row stride of 0 tells libpng that the rows lie packed.
    if (png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) {
      png.resize(size);
      return png;
    }
  }
  // Reached when either call fails; libpng has then left its reason in image.message.
  const std::string message = image.message;
  png_image_free(&image);
  throw std::runtime_error("cannot write the QR code as PNG: " + message);
}

}  // namespace

std::vector<QrSegment> qr_segments(std::string_view text) {
  std::vector<QrSegment> out;
  if (text.empty()) return out;
  if (text.size() <= MIN_RUN) {
    // Digits are alphanumeric too, so the numeric test has to come first.
    const QrMode mode = all_of(text, is_digit)          ? QrMode::numeric
                        : all_of(text, is_alphanumeric) ? QrMode::alphanumeric
                                                        : QrMode::byte;
    out.push_back({mode, std::string(text)});
    return out;
  }
  // Both cuts append to the same out, and a piece is cut up before the digit run after it is
  // added, which keeps the order. A digit run under 20 stays in its piece and can still count
  // towards an alphanumeric run.
  split_runs(text, is_digit, QrMode::numeric, out, [&out](std::string_view piece) {
    split_runs(piece, is_alphanumeric, QrMode::alphanumeric, out, [&out](std::string_view bytes) {
      out.push_back({QrMode::byte, std::string(bytes)});
    });
  });
  return out;
}

QrImage make_qr_image(std::string_view text) {
  const QrCode code = encode(text);
  QrImage image;
  image.version = code.getVersion();
  // Version 1 has 21 modules a side: (21 + 8) * 10 = 290 pixels.
  image.size_px = (code.getSize() + 2 * QR_QUIET_MODULES) * QR_MODULE_PIXELS;
  image.png = write_png(pixels_of(code, image.size_px), image.size_px);
  return image;
}

QrImage generate_qr_image(const std::string& encrypted_payload) {
  return make_qr_image(encrypted_payload);
}

QrImage generate_url_qr_image(const std::string& web_address) {
  return make_qr_image(web_address);
}

}  // namespace tintora
