// The HTTP client (libcurl) of the cloud link and the WhatsApp relays. Only http and https URLs are
// followed, so a URL from outside can never make the program read local files or other services.
// Safe from any thread: every call uses its own handle.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace tintora {

/// A request that got no HTTP answer. could_not_connect tells "nobody listens there / unreachable" apart
/// from every other failure (a time-out after connecting, a broken answer, a refused scheme).
class HttpError : public std::runtime_error {
 public:
  HttpError(const std::string& what, bool could_not_connect)
      : std::runtime_error(what), could_not_connect_(could_not_connect) {}
  bool could_not_connect() const { return could_not_connect_; }

 private:
  bool could_not_connect_;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

/// Header lines ("Name: value") a request carries besides its own.
using HttpHeaders = std::vector<std::string>;

/// POSTs body as application/json and returns the answer whatever its status. Throws HttpError.
HttpAnswer http_post_json(const std::string& url, const nlohmann::json& body, long timeout_ms,
                          const HttpHeaders& headers = {});

/// POSTs nothing (no body, no content type) and returns the answer whatever its status. Throws HttpError.
HttpAnswer http_post_empty(const std::string& url, long timeout_ms, const HttpHeaders& headers = {});

/// GETs url and returns the answer whatever its status. Throws HttpError.
HttpAnswer http_get(const std::string& url, long timeout_ms, const HttpHeaders& headers = {});

/// GETs url, following redirects, straight to a temporary file beside destination, renamed into place
/// only when the whole body arrived with a status below 400. Throws HttpError (no answer, a refused
/// scheme) or std::runtime_error (status 400 or more, a file that cannot be written); nothing is left at
/// destination then.
void http_download(const std::string& url, const std::filesystem::path& destination, long timeout_ms);

}  // namespace tintora
