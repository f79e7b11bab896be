/*
 * Sorts a request into same, cross or unknown by the first of three headers it carries. A header
 * that is present decides alone; the later ones are not consulted.
 */
#include "web/same_origin.h"

#include <cctype>

namespace tintora {
namespace {

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_own_origin(const Request& req, std::string_view origin) {
  const std::string host = lowercase(req.header("Host").value_or(req.local_address));
  if (host.empty()) return false;
  const std::string o = lowercase(origin);
  // Whole strings are compared, so port 50011 does not pass for 5001.
  return o == "http://" + host || o == "https://" + host;
}

}  // namespace

std::string origin_of_url(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return "";
  const size_t host_end = url.find_first_of("/?#", scheme_end + 3);
  const std::string_view origin = url.substr(0, host_end);
  if (origin.size() == scheme_end + 3) return "";
  return lowercase(origin);
}

RequestOrigin request_origin(const Request& req) {
  if (const auto site = req.header("Sec-Fetch-Site")) {
    const std::string s = lowercase(*site);
    return s == "same-origin" || s == "none" ? RequestOrigin::same : RequestOrigin::cross;
  }
  if (const auto origin = req.header("Origin"))
    return is_own_origin(req, *origin) ? RequestOrigin::same : RequestOrigin::cross;
  // A Referer without scheme and host gives an empty origin, which matches neither form and so
  // counts as cross.
  if (const auto referer = req.header("Referer"))
    return is_own_origin(req, origin_of_url(*referer)) ? RequestOrigin::same : RequestOrigin::cross;
  return RequestOrigin::unknown;
}

}  // namespace tintora
