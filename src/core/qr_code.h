// QR code images (ISO/IEC 18004) at error-correction level M, drawn as PNG: 10 pixels a module, a quiet
// zone of 4 modules on every side, black modules on white. The only file that includes qrcodegen.
// Every function here is safe from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tintora {

inline constexpr int QR_MODULE_PIXELS = 10;
inline constexpr int QR_QUIET_MODULES = 4;

enum class QrMode { numeric, alphanumeric, byte };

/// A run of the text and the mode it is encoded in.
struct QrSegment {
  QrMode mode;
  std::string text;
  bool operator==(const QrSegment&) const = default;
};

/// How a text is cut into segments: a text of at most 20 bytes is one segment (numeric when all digits,
/// alphanumeric when all of "0-9A-Z $%*+-./:", else bytes); a longer one takes runs of 20 or more digits as
/// numeric, then within the rest runs of 20 or more alphanumeric characters as alphanumeric, and leaves
/// the rest as bytes (UTF-8 as it is). Shorter runs would cost more in segment headers than they save.
std::vector<QrSegment> qr_segments(std::string_view text);

/// A text too long for a version-40 code at level M.
class QrTooLong : public std::length_error {
 public:
  using std::length_error::length_error;
};

struct QrImage {
  std::string png;  ///< an 8-bit greyscale PNG
  int version = 0;  ///< 1 to 40: the smallest that holds the text at level M
  int size_px = 0;  ///< width and height: (modules + 8) * 10
};

/// The code of text in the smallest version that holds it at level M exactly (never raised to a higher
/// level), segments as qr_segments cuts them. Throws QrTooLong naming the text's length and the library's
/// message, std::runtime_error with libpng's message when the PNG cannot be written.
QrImage make_qr_image(std::string_view text);

/// The app QR code: the encrypted payload's Base64 text.
QrImage generate_qr_image(const std::string& encrypted_payload);
/// The web QR code, made exactly as the app code.
QrImage generate_url_qr_image(const std::string& web_address);

}  // namespace tintora
