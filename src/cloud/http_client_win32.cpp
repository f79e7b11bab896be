// The Windows side of http_client.h, on WinHTTP: HTTPS is checked against the system's certificate store.
#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "cloud/http_client.h"
#include "platform/windows_support_win32.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

constexpr int MAX_REDIRECTS = 10;

// HINTERNET is a plain void pointer, so unique_ptr can own one. In request, locals die in reverse
// order: each hop closes its request handle before the connection it came from, and the session
// goes last.
struct HandleCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

[[noreturn]] void fail(const std::string& url, DWORD code) {
  // Only these three codes count as a failure to connect. The others, a time-out among them, reach
  // the caller with the flag false.
  const bool connect = code == ERROR_WINHTTP_CANNOT_CONNECT || code == ERROR_WINHTTP_NAME_NOT_RESOLVED ||
                       code == ERROR_WINHTTP_CONNECTION_ERROR;
  throw HttpError(url + ": " + windows_error_text(code), connect);
}

struct Target {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;
};

// Splits a URL into what WinHttpConnect and WinHttpOpenRequest take. request calls it for the
// first URL and again for each redirect, so text that cannot be converted, malformed URLs and
// other schemes end in HttpError on any hop.
Target parse(const std::string& url) {
  std::wstring wide;
  try {
    wide = to_wide(url);
  } catch (const std::exception&) {
    throw HttpError(url + ": not a URL", false);
  }
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into wide instead of copying.
  // Those parts are not null-terminated, hence the assign calls with explicit lengths below, and
  // wide must stay alive and unchanged until they are done.
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) throw HttpError(url + ": not a URL", false);
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    throw HttpError(url + ": only http and https URLs are followed", false);
  Target t;
  t.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra part holds the query, which belongs to the request target: "/a" and "?b=1" become
  // "/a?b=1".
  t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (t.path.empty()) t.path = L"/";
  return t;
}

// One request; redirects are followed here (never by WinHTTP) so that each hop's scheme is checked.
// sink receives the body of the final answer.
template <typename Sink>
long request(const std::string& first_url, const wchar_t* method, const HttpHeaders& header_lines,
             const std::string& body, long timeout_ms, Sink&& sink) {
  // One session serves all hops, while the connection and request are made anew for each, since a
  // redirect may change host, port or scheme.
  Handle session(WinHttpOpen(L"Tintora", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) fail(first_url, GetLastError());
  const int t = static_cast<int>(timeout_ms);
  WinHttpSetTimeouts(session.get(), t, t, t, t);
  // Wine's WinHTTP waits for an answer however long it takes: an answer after the time-out is refused here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The deadline is fixed before the first hop, so all redirects share one allowance, whereas
  // WinHTTP's own time-outs apply to each step separately. With 5000 ms, two hops of 3000 ms each
  // pass those but fail here. It is tested only between calls and cannot interrupt one that
  // blocks.
  const auto check_deadline = [&](const std::string& at) {
    if (std::chrono::steady_clock::now() > deadline)
      throw HttpError(at + ": no answer within " + std::to_string(timeout_ms) + " ms", false);
  };
  std::string url = first_url;
  for (int hop = 0;; ++hop) {
    const Target target = parse(url);
    Handle connection(WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
    if (!connection) fail(url, GetLastError());
    Handle req(WinHttpOpenRequest(connection.get(), method, target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, target.https ? WINHTTP_FLAG_SECURE : 0));
    if (!req) fail(url, GetLastError());
    WinHttpSetTimeouts(req.get(), t, t, t, t);
    // This has to be set before sending; otherwise WinHTTP would follow redirects itself and parse
    // would not see the new URL.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    std::wstring headers;
    for (const std::string& line : header_lines) headers += to_wide(line) + L"\r\n";
    // The response is awaited only if sending worked, so GetLastError below belongs to whichever
    // call failed. Nothing may come between that could overwrite it.
    const bool sent =
        WinHttpSendRequest(req.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                           static_cast<DWORD>(headers.size()), const_cast<char*>(body.data()),
                           static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) &&
        WinHttpReceiveResponse(req.get(), nullptr);
    if (!sent) fail(url, GetLastError());
    check_deadline(url);
    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    // 304 is no redirect, so it is returned as the answer. Hops 0 to 9 may be followed, which
    // allows eleven requests; a redirect status on the eleventh, or one without a Location, falls
    // through and is returned with its body.
    if (status >= 300 && status < 400 && status != 304 && hop < MAX_REDIRECTS) {
      wchar_t location[2048];
      DWORD bytes = sizeof location;
      if (WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, location,
                              &bytes, WINHTTP_NO_HEADER_INDEX)) {
        // The size comes back in bytes without the terminator: 40 bytes are 20 characters.
        std::string next = to_utf8(std::wstring(location, bytes / sizeof(wchar_t)));
        if (!next.empty() && next[0] == '/')
          next = (target.https ? "https://" : "http://") + to_utf8(target.host) + ":" +
                 std::to_string(target.port) + next;
        url = next;
        // A redirect after a POST is followed as a GET, as browsers and libcurl do.
        if (status != 307 && status != 308) method = L"GET";
        continue;
      }
    }
    char buffer[16384];
    for (;;) {
      DWORD got = 0;
      if (!WinHttpReadData(req.get(), buffer, sizeof buffer, &got)) fail(url, GetLastError());
      if (got == 0) break;
      check_deadline(url);
      // The buffer is reused for the next read, so sink must use or copy these bytes before it
      // returns.
      sink(buffer, got);
    }
    return static_cast<long>(status);
  }
}

// The request's own header lines followed by the caller's.
HttpHeaders header_list(std::initializer_list<const char*> own, const HttpHeaders& extra) {
  HttpHeaders lines(own.begin(), own.end());
  lines.insert(lines.end(), extra.begin(), extra.end());
  return lines;
}

// Gathers the body in memory. An error status such as 404 is not thrown but returned with its
// body; only a failed exchange throws.
HttpAnswer to_string(const std::string& url, const wchar_t* method, const HttpHeaders& headers,
                     const std::string& body, long timeout_ms) {
  HttpAnswer answer;
  answer.status = request(url, method, headers, body, timeout_ms,
                          [&](const char* d, DWORD n) { answer.body.append(d, n); });
  return answer;
}

}  // namespace

// dump throws on a string that is not valid UTF-8, before anything is sent.
HttpAnswer http_post_json(const std::string& url, const nlohmann::json& body, long timeout_ms,
                          const HttpHeaders& extra) {
  return to_string(url, L"POST", header_list({"Content-Type: application/json"}, extra), body.dump(),
                   timeout_ms);
}

// WinHTTP sends a POST without a body with no Content-Type of its own.
HttpAnswer http_post_empty(const std::string& url, long timeout_ms, const HttpHeaders& extra) {
  return to_string(url, L"POST", extra, "", timeout_ms);
}

HttpAnswer http_get(const std::string& url, long timeout_ms, const HttpHeaders& extra) {
  return to_string(url, L"GET", extra, "", timeout_ms);
}

// Writes to a temporary file beside destination and renames it at the end, so destination is
// replaced only by a complete download.
void http_download(const std::string& url, const fs::path& destination, long timeout_ms) {
  static std::atomic<unsigned> counter{0};
  // The counter keeps simultaneous downloads to one destination apart within this process:
  // "a.pdf.part0", then "a.pdf.part1".
  const fs::path tmp = destination.native() + L".part" + std::to_wstring(counter++);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(_wfopen(tmp.c_str(), L"wb"), std::fclose);
  const std::string shown = to_utf8(tmp.native());
  if (!out) throw std::runtime_error("Cannot write " + shown);
  try {
    // The sink cannot stop the request, so the first failed write is remembered here, later chunks
    // are dropped and the result is tested after the transfer.
    bool written = true;
    const long status = request(url, L"GET", {}, "", timeout_ms, [&](const char* d, DWORD n) {
      written = written && std::fwrite(d, 1, n, out.get()) == n;
    });
    if (status >= 400) throw std::runtime_error(url + ": HTTP " + std::to_string(status));
    // Closing flushes the last buffered bytes, so its result counts as a write too. It must
    // precede the rename, as Windows refuses to rename a file held open this way.
    if (!written || std::fclose(out.release()) != 0) throw std::runtime_error("Cannot write " + shown);
    fs::rename(tmp, destination);
  } catch (...) {
    // Closes the file if it is still open, since Windows would not delete it otherwise. The error
    // code keeps a failed removal from replacing the exception being rethrown.
    out.reset();
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

}  // namespace tintora
