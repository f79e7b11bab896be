// Upload checks: which file names the system accepts, whether a stored image is readable, and the
// reduction of a client's file name to one that is safe to join to a folder. Stateless: every function is
// safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace tintora {

inline const std::set<std::string, std::less<>> SUPPORTED_IMAGE_EXTENSIONS = {".png", ".jpg", ".jpeg"};
inline const std::set<std::string, std::less<>> SUPPORTED_PDF_EXTENSIONS = {".pdf"};

/// safe_file_name never returns a longer name; a stored upload adds "<uuid>_" and must fit in 255 bytes.
constexpr std::size_t MAX_SAFE_NAME_LENGTH = 200;

/// The lower-cased extension of the name's last component (after the last "/" or "\"), from its last dot
/// on, dot included; empty when that component has no dot or only dots before its last one (".png").
/// Judges the name only, never the content.
std::string file_extension(std::string_view filename);

/// The extension is in SUPPORTED_IMAGE_EXTENSIONS or SUPPORTED_PDF_EXTENSIONS.
bool is_supported_file(std::string_view filename);

/// The extension is in SUPPORTED_IMAGE_EXTENSIONS.
bool is_image_file(std::string_view filename);

struct ValidationResult {
  bool ok = false;
  std::string message;      ///< empty when ok
  bool past_limit = false;  ///< the file is past a limit that message names in plain words
};

/// Checks a stored file: "File does not exist", "File is empty (0 bytes)", or "Invalid image file:
/// <detail>" when libvips cannot open it as a PNG, JPEG, GIF or WebP, its header is damaged, or it has more
/// than MAX_IMAGE_PIXELS pixels or is past another limit of verify_image_file (refused before decoding;
/// then past_limit is set and message is "Invalid image file: <the limit in plain words>"). An invalid file
/// is logged at ERROR on "core.file_utils"; a missing or empty one is not. Never throws; never changes the
/// file.
ValidationResult validate_image_file(const std::string& file_path);

/// A plain file name made from a client's one: the part after the last "/" or "\", with every run of
/// white space turned into "_", every character but ASCII letters, digits, "_", "." and "-" dropped, and
/// leading and trailing dots and underscores removed; a stem that vanished wholly ("फोटो.jpg") becomes
/// "file". A Windows device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, with any extension, any case) gets
/// "_file" after its stem ("con.txt" -> "con_file.txt"). A name longer than MAX_SAFE_NAME_LENGTH is cut to
/// 195 characters (room for that suffix), keeping a short extension. The result may be empty or have lost its
/// extension. A name that already has this form comes back unchanged, so applying it twice gives the same as
/// once.
std::string safe_file_name(std::string_view name);

}  // namespace tintora
