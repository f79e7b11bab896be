/*
 * Converts paths to and from UTF-8 through char8_t strings, and locates one path below another by
 * comparing their resolved forms.
 */
#include "base/paths.h"

namespace tintora {

namespace fs = std::filesystem;

std::string utf8_text(const fs::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

fs::path utf8_path(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::optional<fs::path> relative_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path full = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path relative = full.lexically_relative(base);
  // Whole components are compared: /a/rootless seen from /a/root is "../rootless", so a shared
  // name start is no match.
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return relative;
}

}  // namespace tintora
