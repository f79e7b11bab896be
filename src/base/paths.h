// Paths as UTF-8 text and back, and where a path lies: the one place that decides whether a file is inside
// a folder. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tintora {

/// The path's UTF-8 text on every OS; path::string() would use the Windows ANSI code page.
std::string utf8_text(const std::filesystem::path& p);

/// The path that UTF-8 text names; path(std::string) would read it in the Windows ANSI code page.
std::filesystem::path utf8_path(const std::string& text);

/// Where path lies below root, both with every link resolved (weakly_canonical): the relative path, or no
/// value when path is root itself, lies outside it, or either cannot be resolved.
std::optional<std::filesystem::path> relative_inside(const std::filesystem::path& root,
                                                     const std::filesystem::path& path);

}  // namespace tintora
