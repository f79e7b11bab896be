#include "core/file_utils.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "base/logging.h"
#include "base/paths.h"
#include "core/image_converter.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

// Windows opens these as devices whatever the extension ("nul.pdf" is the null device).
constexpr std::array<std::string_view, 24> DEVICE_NAMES = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM0", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT0", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};
constexpr std::string_view DEVICE_SUFFIX = "_file";
// Longer extensions are not worth keeping when a name is cut.
constexpr std::size_t MAX_KEPT_EXTENSION = 16;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_allowed(char c) {
  return is_ascii_alnum(c) || c == '_' || c == '.' || c == '-';
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view last_component(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void strip_dots_and_underscores(std::string& s) {
  const std::size_t first = s.find_first_not_of("._");
  if (first == std::string::npos) {
    s.clear();
    return;
  }
  s.erase(s.find_last_not_of("._") + 1);
  s.erase(0, first);
}

std::string keep_allowed_characters(std::string_view name) {
  std::string out;
  bool in_space = false;
  for (char c : name) {
    if (is_ascii_space(c)) {
      if (!in_space) out += '_';
      in_space = true;
      continue;
    }
    in_space = false;
    if (is_allowed(c)) out += c;
  }
  return out;
}

void avoid_device_name(std::string& name) {
  const std::size_t stem_end = std::min(name.find('.'), name.size());
  const std::string stem = ascii_upper(std::string_view(name).substr(0, stem_end));
  if (std::find(DEVICE_NAMES.begin(), DEVICE_NAMES.end(), stem) != DEVICE_NAMES.end())
    name.insert(stem_end, DEVICE_SUFFIX);
}

// A cut name is left room for DEVICE_SUFFIX: removing the dots and underscores the cut left at its end
// can shorten the stem to a device name ("prn____.___" becomes "prn"), so the device check comes again
// after the cut.
void limit_length(std::string& name) {
  if (name.size() <= MAX_SAFE_NAME_LENGTH) return;
  const std::size_t dot = name.rfind('.');
  std::string extension;
  if (dot != std::string::npos && name.size() - dot <= MAX_KEPT_EXTENSION) extension = name.substr(dot);
  name.resize(MAX_SAFE_NAME_LENGTH - DEVICE_SUFFIX.size() - extension.size());
  name.erase(name.find_last_not_of("._") + 1);
  name += extension;
}

ValidationResult invalid(const std::string& file_path, const std::string& detail) noexcept {
  ValidationResult result;
  try {
    result.message = "Invalid image file: " + detail;
    Logger("core.file_utils").error("Image validation failed for " + file_path + ": " + detail);
  } catch (...) {  // out of memory while reporting: the answer is still "not ok"
  }
  return result;
}

ValidationResult check_image_file(const std::string& file_path) {
  if (!fs::exists(utf8_path(file_path))) return {false, "File does not exist"};
  if (fs::file_size(utf8_path(file_path)) == 0) return {false, "File is empty (0 bytes)"};
  verify_image_file(file_path);
  return {true, ""};
}

}  // namespace

std::string file_extension(std::string_view filename) {
  const std::string_view component = last_component(filename);
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || component.find_first_not_of('.') > dot) return "";
  std::string extension(component.substr(dot));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

bool is_supported_file(std::string_view filename) {
  const std::string extension = file_extension(filename);
  return SUPPORTED_IMAGE_EXTENSIONS.contains(extension) || SUPPORTED_PDF_EXTENSIONS.contains(extension);
}

bool is_image_file(std::string_view filename) {
  return SUPPORTED_IMAGE_EXTENSIONS.contains(file_extension(filename));
}

ValidationResult validate_image_file(const std::string& file_path) {
  try {
    return check_image_file(file_path);
  } catch (const ImageLimitError& e) {
    ValidationResult result = invalid(file_path, e.what());
    result.past_limit = true;
    return result;
  } catch (const std::exception& e) {
    return invalid(file_path, e.what());
  } catch (...) {
    return invalid(file_path, "unknown error");
  }
}

std::string safe_file_name(std::string_view name) {
  std::string safe = keep_allowed_characters(last_component(name));
  // A name written wholly in another script ("फोटो.jpg") keeps only ".jpg": give it a stem, or the file
  // would lose its extension and be refused.
  if (safe.size() > 1 && safe.front() == '.' && safe.find_first_not_of("._") != std::string::npos &&
      safe.find('.', 1) == std::string::npos && last_component(name).front() != '.')
    safe = "file" + safe;
  strip_dots_and_underscores(safe);
  avoid_device_name(safe);
  limit_length(safe);
  avoid_device_name(safe);
  return safe;
}

}  // namespace tintora
