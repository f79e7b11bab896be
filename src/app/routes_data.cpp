#include "app/routes_data.h"

#include "app/admin_session.h"
#include "app/throttle.h"
#include "base/config.h"
#include "base/paths.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

// The data folder's subfolder that holds file once every link is resolved.
std::string folder_of(const fs::path& data_dir, const fs::path& file) {
  std::error_code ec;
  const fs::path inside = fs::canonical(file, ec).lexically_relative(fs::canonical(data_dir, ec));
  return ec || inside.empty() ? std::string() : utf8_text(*inside.begin());
}

Response not_found() {
  return text_response("Not Found", 404);
}

// Preview images are the customer's, named after the job; everything else (the originals, the final
// documents) is the owner's alone. A preview that is missing counts as a guess of a job's identifier.
Response serve_data(Request& req) {
  const std::string& relative = req.param("path");
  const bool preview = relative.rfind(PUBLIC_DATA_FOLDER + std::string("/"), 0) == 0;
  const bool admin = holds_admin_session(req);
  if (!preview && !admin) return not_found();
  if (!admin)
    if (auto refusal = lookup_refusal(req, false)) return *refusal;
  const auto file = resolve_data_file(paths().data_dir, relative);
  if (!file) {
    if (!admin) note_lookup_miss(req);
    return not_found();
  }
  if (!admin && folder_of(paths().data_dir, *file) != PUBLIC_DATA_FOLDER) return not_found();  // a link out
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
