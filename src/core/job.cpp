#include "core/job.h"

#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/paths.h"

namespace tintora {

std::vector<std::string> Job::paths() const {
  std::vector<std::string> out;
  for (const JobFile& f : files) out.push_back(f.path);
  return out;
}

nlohmann::json Job::path_list() const {
  return file_list_readable ? nlohmann::json(paths()) : nlohmann::json();
}

std::vector<std::string> Job::file_names() const {
  std::vector<std::string> out;
  for (const JobFile& f : files) out.push_back(f.display_name);
  return out;
}

bool is_unsent_order(const Job& job) {
  return (job.source == JobSource::local || job.source == JobSource::app) &&
         job.status == JobStatus::pending_approval && job.updated_at == job.created_at;
}

bool files_exist(const Job& job) {
  if (job.files.empty()) return false;
  for (const JobFile& f : job.files) {
    std::error_code ec;
    if (!std::filesystem::exists(utf8_path(f.path), ec)) return false;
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

}  // namespace tintora
