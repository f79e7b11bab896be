#include "app/routes_data.h"

#include "config.h"
#include "util/paths.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

Response serve_data(Request& req) {
  const auto file = resolve_data_file(paths().data_dir, req.param("path"));
  if (!file) return text_response("Not Found", 404);
  return file_response(*file, content_type_for(*file));
}

}  // namespace

std::optional<fs::path> resolve_data_file(const fs::path& data_dir, const std::string& relative) {
  const auto file = safe_join(data_dir, relative);
  if (!file) return std::nullopt;
  const auto inside = relative_inside(data_dir, *file);
  if (!inside || std::distance(inside->begin(), inside->end()) < 2) return std::nullopt;
  return file;
}

std::vector<Route> data_routes() {
  return {{"/data/<path:path>", {"GET"}, serve_data}};
}

}  // namespace tintora
