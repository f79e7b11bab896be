// Whether a request comes from this server's own pages, as the browser tells it. A cookie with
// SameSite=Strict is still sent by a page of another port of the same host, so only the browser's own
// headers separate the console from such a page.
#pragma once

#include <string>
#include <string_view>

#include "web/request.h"

namespace tintora {

enum class RequestOrigin {
  same,     ///< the browser says it comes from this origin (or the owner typed or bookmarked it)
  cross,    ///< the browser names another origin: another host, port or scheme, or an opaque one
  unknown,  ///< no header says where it comes from (not a browser, or a very old one)
};

/// Sec-Fetch-Site when present ("same-origin" and "none" are the same origin, every other value is not);
/// else Origin; else Referer; compared with "http://" or "https://" followed by the Host header (the
/// address the request came in on when Host is empty), without case.
RequestOrigin request_origin(const Request& req);

/// "scheme://host[:port]" of an absolute URL, lowercase; empty when url has no scheme and host.
std::string origin_of_url(std::string_view url);

}  // namespace tintora
