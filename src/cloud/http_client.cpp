/*
 * Wraps libcurl in four blocking calls: two kinds of POST, a GET that returns the body, and a
 * download to a file. Each makes its own handle with new_handle, adds its body, headers and write
 * callback, and runs it through perform, which turns a libcurl failure into HttpError. The status
 * is read only after that. Handles, header lists and files are owned by smart pointers, so an
 * exception releases them.
 */
#include "cloud/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/paths.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

Curl new_handle(const std::string& url, long timeout_ms) {
  static std::once_flag init;
  // Initialises libcurl once before the first handle, even when several threads start together;
  // not every libcurl build can do this safely from two threads at once.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Curl curl(curl_easy_init());
  if (!curl) throw HttpError("Cannot create an HTTP client handle", false);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Stops libcurl from using signals for time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Covers the whole transfer, connecting and redirects included, so the two limits do not add up.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects need their own limit, or an http address could lead on to another scheme.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  return curl;
}

size_t append_to_string(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

size_t write_to_file(char* data, size_t size, size_t count, void* target) {
  // Returns bytes written. On a full disk that is fewer than were delivered, and libcurl then ends
  // the transfer with an error.
  return std::fwrite(data, size, count, static_cast<std::FILE*>(target)) * size;
}

bool is_connect_failure(CURLcode rc, CURL* c) {
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY)
    return true;
  // A time-out before the connection was made is a connection failure as well.
  curl_off_t connect_time = 0;
  // The connect time is in microseconds and stays 0 until a connection exists. A time-out after
  // connecting in 20 ms finds 20000 here, so it is no connect failure.
  return rc == CURLE_OPERATION_TIMEDOUT &&
         curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK && connect_time == 0;
}

void perform(CURL* c, const std::string& url) {
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  const CURLcode rc = curl_easy_perform(c);
  // The buffer lives on this function's stack while the handle lives on, so the handle must not
  // keep the pointer.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK)
    throw HttpError(url + ": " + (detail[0] ? std::string(detail) : curl_easy_strerror(rc)),
                    is_connect_failure(rc, c));
}

// The request's own header lines followed by the caller's.
HeaderList header_list(std::initializer_list<const char*> own, const HttpHeaders& extra) {
  // Stays null when there are no lines at all, which libcurl takes as no custom headers.
  curl_slist* list = nullptr;
  for (const char* line : own) list = curl_slist_append(list, line);
  for (const std::string& line : extra) list = curl_slist_append(list, line.c_str());
  return HeaderList(list);
}

long status_of(CURL* c) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

HttpAnswer http_post_json(const std::string& url, const nlohmann::json& body, long timeout_ms,
                          const HttpHeaders& extra) {
  Curl curl = new_handle(url, timeout_ms);
  const std::string text = body.dump();
  HeaderList headers = header_list({"Content-Type: application/json"}, extra);
  HttpAnswer answer;
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps only the pointer, so text has to live until perform returns; the same holds for
  // the header list.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  perform(curl.get(), url);
  answer.status = status_of(curl.get());
  return answer;
}

HttpAnswer http_post_empty(const std::string& url, long timeout_ms, const HttpHeaders& extra) {
  Curl curl = new_handle(url, timeout_ms);
  // A POST without fields would be declared as a form otherwise.
  HeaderList headers = header_list({"Content-Type:"}, extra);
  HttpAnswer answer;
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // Setting an empty body is what makes this a POST; without it libcurl would send a GET.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  perform(curl.get(), url);
  answer.status = status_of(curl.get());
  return answer;
}

HttpAnswer http_get(const std::string& url, long timeout_ms, const HttpHeaders& extra) {
  Curl curl = new_handle(url, timeout_ms);
  HeaderList headers = header_list({}, extra);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  HttpAnswer answer;
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  perform(curl.get(), url);
  answer.status = status_of(curl.get());
  return answer;
}

void http_download(const std::string& url, const fs::path& destination, long timeout_ms) {
  // Gives each download its own temporary name, such as a.pdf.part0 and a.pdf.part1, so two for
  // one destination do not write into the same file.
  static std::atomic<unsigned> counter{0};
  const fs::path tmp = utf8_text(destination) + ".part" + std::to_string(counter++);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(utf8_text(tmp).c_str(), "wb"), std::fclose);
  if (!out) throw std::runtime_error("Cannot write " + utf8_text(tmp));
  const auto discard = [&] {
    // Closed before it is removed, because Windows does not delete an open file. The error code
    // keeps a failed removal from replacing the exception under way.
    out.reset();
    std::error_code ec;
    fs::remove(tmp, ec);
  };
  try {
    Curl curl = new_handle(url, timeout_ms);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, out.get());
    perform(curl.get(), url);
    const long status = status_of(curl.get());
    // The body of an error page has been written to the temporary file by now; throwing discards
    // it.
    if (status >= 400) throw std::runtime_error(url + ": HTTP " + std::to_string(status));
    // Closing writes out the last buffered bytes, so a full disk may show only here. release()
    // keeps the pointer from closing the file a second time.
    if (std::fclose(out.release()) != 0) throw std::runtime_error("Cannot write " + utf8_text(tmp));
    fs::rename(tmp, destination);
  } catch (...) {
    discard();
    throw;
  }
}

}  // namespace tintora
