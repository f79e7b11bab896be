// The shop QR poster of the admin console: the form, and the A4 poster PDF with the web QR code and the
// encrypted app QR code. Both paths begin with "/admin/", so the readiness gate lets them through.
#pragma once

#include <vector>

#include "app/pages.h"
#include "web/router.h"

namespace tintora {

/// GET "/admin/generate_qr_form" (page "generate_qr_form.html") and POST "/admin/generate_qr" (the poster
/// as a download "qr_code_{shop name}_{local %Y%m%d_%H%M%S}.pdf", or the form page again with its error).
/// Each answers a request without the admin session with the 302 to "/admin/login" before anything else.
/// Every failure of the poster's steps is answered with the form page, logged through "app.routes_admin";
/// the handlers are safe from any thread.
std::vector<Route> poster_routes(RenderPage render_page);

}  // namespace tintora
