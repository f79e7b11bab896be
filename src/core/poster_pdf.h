// The shop's A4 poster: a headline, the web QR code and the app QR code on the dark background, written
// with MuPDF's low-level PDF API. With the standard fonts Helvetica and Helvetica-Bold (not embedded) and,
// when the file can be found and read, the emoji font "seguiemj.ttf" (embedded whole). The only file that
// includes MuPDF's headers for the poster; callers see bytes and paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/qr_code.h"

namespace tintora {

inline constexpr const char* EMOJI_FONT_FILE = "seguiemj.ttf";

/// Where the emoji font is looked for, in order: the resources folder, then the OS's font folders
/// (font_folders). Never throws.
std::vector<std::filesystem::path> emoji_font_folders();

/// The first EMOJI_FONT_FILE in the folders, each searched with its subfolders; no value when there is
/// none. Unreadable folders are skipped. Never throws.
std::optional<std::filesystem::path> find_emoji_font(const std::vector<std::filesystem::path>& folders);

/// CLOUD_URL + "/shop/" + shop_id, the shop identifier as it is.
std::string web_address(const std::string& shop_id);

/// The poster's PDF bytes: one A4 page (595.28 x 841.89 points) with both codes drawn 180 x 180 points;
/// without app_qr only the web code (a shop with no QR key), the rest where it always is.
/// emoji_font: the emoji font's file, registered for this poster; when it is absent or cannot be read the
/// fallback texts ("!" and the "->" action lines) are drawn, and every position stays the same. Characters
/// of the shop name that Helvetica cannot show are drawn in the emoji font when it has them, else as "?".
/// Safe from any thread: every call has its own MuPDF context.
/// Throws std::runtime_error with MuPDF's message when a code's image cannot be read or the PDF cannot be
/// written.
std::string draw_poster(const std::optional<QrImage>& app_qr, const QrImage& web_qr,
                        const std::string& shop_name, const std::optional<std::filesystem::path>& emoji_font);

/// The poster as a request makes it: the emoji font looked for anew (find_emoji_font over
/// emoji_font_folders), the web QR code made from web_address(shop_id), then draw_poster. Throws what
/// generate_url_qr_image and draw_poster throw.
std::string create_pdf(const std::optional<QrImage>& app_qr, const std::string& shop_name,
                       const std::string& shop_id);

}  // namespace tintora
