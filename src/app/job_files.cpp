#include "app/job_files.h"

#include <filesystem>
#include <nlohmann/json.hpp>

namespace tintora {

using nlohmann::json;

bool files_exist(const std::optional<std::string>& file_paths) {
  if (!file_paths || file_paths->empty()) return false;
  const json list = json::parse(*file_paths, nullptr, false);
  if (!list.is_array() || list.empty()) return false;
  for (const json& p : list) {
    std::error_code ec;
    if (!p.is_string() || !std::filesystem::exists(std::filesystem::path(p.get<std::string>()), ec))
      return false;
  }
  return true;
}

std::string display_file_name(const std::string& stored_path) {
  const size_t cut = stored_path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? stored_path : stored_path.substr(cut + 1);
  // "<uuid>_": 36 characters and the underscore.
  if (name.size() > 37 && name[36] == '_' && name[8] == '-' && name[13] == '-' && name[18] == '-' &&
      name[23] == '-')
    name = name.substr(37);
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
  const auto& chosen = originals.size() == files.size() ? originals : files;
  std::vector<std::string> names;
  for (const std::string& p : chosen) names.push_back(display_file_name(p));
  return names;
}

}  // namespace tintora
