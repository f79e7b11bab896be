// The walk-in route group: the upload page and the upload of one or more files into a new job.
#pragma once

#include <vector>

#include "web/router.h"

namespace tintora {

/// GET "/" (the page "upload.html") and POST "/local_upload" (multipart: files under "files", optional
/// "customer_name"), streamed to the uploads folder. render_page renders a template by name.
/// Creates the uploads folder when missing.
std::vector<Route> local_routes(std::function<Response(const std::string& template_name)> render_page,
                                std::uint64_t max_upload_bytes);

}  // namespace tintora
