// The data-file route: preview images and final documents of the data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "web/router.h"

namespace tintora {

/// The file that GET /data/<relative> may serve: a regular file that lies, after resolving every link,
/// inside a subfolder of data_dir. Files at its root (the database, the session secret) and anything
/// outside it give no value.
std::optional<std::filesystem::path> resolve_data_file(const std::filesystem::path& data_dir,
                                                       const std::string& relative);

/// The one folder under /data/ that customers reach: their preview images, named after their job.
inline constexpr const char* PUBLIC_DATA_FOLDER = "previews";

/// "/data/<path:path>" answered by serve_data: the file with a content type from its extension, or 404.
/// Files outside PUBLIC_DATA_FOLDER (originals, final documents) need the admin session (404 without);
/// a preview is refused with 429 to a client that missed too many lookups, and a missing one counts.
std::vector<Route> data_routes();

}  // namespace tintora
