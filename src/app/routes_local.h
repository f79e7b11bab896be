// The walk-in route group: the upload page and the upload of one or more files into a new job.
#pragma once

#include <vector>

#include "app/pages.h"
#include "web/router.h"

namespace tintora {

/// GET "/" (the page "upload.html") and POST "/local_upload" (multipart: files under "files", optional
/// "customer_name"), streamed to the uploads folder. Creates the uploads folder when missing.
std::vector<Route> local_routes(RenderPage render_page, std::uint64_t max_upload_bytes);

}  // namespace tintora
