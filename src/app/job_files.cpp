/*
 * Reads the JSON file lists stored with a job and answers whether the files are on disk and what
 * to call them. Both lists of a job go through the same tolerant reader, then each chosen path is
 * cut down to a readable name. Text that does not parse leads to false or an empty list, not to a
 * parse exception.
 */
#include "app/job_files.h"

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tintora {

using nlohmann::json;

bool files_exist(const std::optional<std::string>& file_paths) {
  if (!file_paths || file_paths->empty()) return false;
  // The last argument turns parse exceptions off: bad text gives a discarded value, which is no
  // array and so fails the next check.
  const json list = json::parse(*file_paths, nullptr, false);
  if (!list.is_array() || list.empty()) return false;
  for (const json& p : list) {
    std::error_code ec;
    // With ec passed, a path that cannot be examined counts as missing instead of throwing.
    if (!p.is_string() || !std::filesystem::exists(std::filesystem::path(p.get<std::string>()), ec))
      return false;
  }
  return true;
}

namespace {
// Whether text has the shape of pattern at its start: '9' a digit, 'f' a hex digit, others themselves.
bool starts_like(const std::string& text, std::string_view pattern) {
  if (text.size() <= pattern.size()) return false;  // the name after the prefix must not be empty
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool ok = pattern[i] == '9'   ? std::isdigit(c) != 0
                    : pattern[i] == 'f' ? std::isxdigit(c) != 0
                                        : c == static_cast<unsigned char>(pattern[i]);
    if (!ok) return false;
  }
  return true;
}
}  // namespace

std::string display_file_name(const std::string& stored_path) {
  const size_t cut = stored_path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? stored_path : stored_path.substr(cut + 1);
  // The prefixes that make stored names unique: uploads' "<uuid>_" and the WhatsApp bridge's
  // "<yyyymmdd-hhmmss>_<8 hex>_".
  for (std::string_view prefix : {std::string_view("ffffffff-ffff-ffff-ffff-ffffffffffff_"),
                                  std::string_view("99999999-999999_ffffffff_")})
    if (starts_like(name, prefix)) return name.substr(prefix.size());
  return name;
}

namespace {
std::vector<std::string> string_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  const json list = json::parse(text.value_or(""), nullptr, false);
  if (!list.is_array()) return out;
  for (const json& p : list)
    if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}
}  // namespace

std::vector<std::string> customer_file_names(const Row& job) {
  const auto files = string_list(job.text("file_paths"));
  const auto originals = string_list(job.text("original_file_paths"));
  // The originals are used when both lists hold the same number of texts, since names are matched
  // by position. Two files with one original fall back to the stored names for both.
  const auto& chosen = originals.size() == files.size() ? originals : files;
  std::vector<std::string> names;
  for (const std::string& p : chosen) names.push_back(display_file_name(p));
  return names;
}

}  // namespace tintora
