/*
 * Builds the answers that handlers return, with their headers, and decides whether a requested
 * name may become a file. Such a name can go through safe_join to get a path, content_type_for to
 * get its type and file_response to be opened, which happens at once, so a failure throws before
 * there is an answer. A body has three possible sources, and body_text shows their precedence:
 * stream, then file, then the string.
 */
#include "web/response.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "base/paths.h"
#include "base/text.h"

namespace tintora {
namespace {

// Keys need the dot and lower case, since content_type_for lowers the extension before looking it
// up.
const std::map<std::string, std::string>& content_types() {
  static const std::map<std::string, std::string> types = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  return types;
}

// A quote or backslash would end or alter the quoted file name, and a line break would end the
// header.
bool plain_ascii_name(const std::string& name) {
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

FileBody::FileBody(const std::filesystem::path& path) : path_(path) {
  // Cleared so that an error left by an earlier call is not reported. If the open succeeds on
  // something that is no regular file, errno can stay 0 and the message says so.
  errno = 0;
  in_.open(path, std::ios::binary);
  std::error_code ec;
  if (!in_ || !std::filesystem::is_regular_file(path, ec))
    throw std::runtime_error("Cannot open " + utf8_text(path) + ": " +
                             (errno ? std::strerror(errno) : "not a regular file"));
  in_.seekg(0, std::ios::end);
  size_ = static_cast<std::uint64_t>(in_.tellg());
  in_.seekg(0);
}

std::string FileBody::read(std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  // A read that hits the end leaves the stream failed, and later seeks would fail too. With 10
  // bytes, read(8, 4) returns 2, and the next read works only because of this.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(offset));
  in_.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(in_.gcount()));
  return out;
}

std::string FileBody::read_all() {
  return read(0, static_cast<size_t>(size_));
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_header_name(key, name)) return value;
  return std::nullopt;
}

void Response::set_header(const std::string& name, const std::string& value) {
  // Since all earlier headers of the name go, several Set-Cookie headers have to be appended to
  // headers directly.
  std::erase_if(headers, [&](const auto& h) { return same_header_name(h.first, name); });
  headers.emplace_back(name, value);
}

std::string Response::body_text() const {
  if (stream) {
    std::string out;
    // The writer always accepts, so a producer is never told to stop; if it gives up itself, the
    // pieces so far are returned.
    stream([&out](std::string_view piece) {
      out += piece;
      return true;
    });
    return out;
  }
  return file ? file->read_all() : body;
}

Response html_response(std::string html, int status) {
  // The values are positional: status, content type, body, headers, file. Reordering the members
  // of Response breaks these builders.
  return Response{status, HTML_TYPE, std::move(html), {}, {}};
}

Response text_response(std::string text, int status) {
  return Response{status, TEXT_TYPE, std::move(text), {}, {}};
}

Response json_response(const nlohmann::json& value, int status) {
  // With the library's default handler, invalid UTF-8 would throw here.
  return Response{
      status, JSON_TYPE, value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace), {}, {}};
}

Response redirect_response(const std::string& location) {
  Response r{302, TEXT_TYPE, {}, {}, {}};
  r.set_header("Location", location);
  return r;
}

Response file_response(const std::filesystem::path& path, const std::string& content_type,
                       const std::optional<std::string>& download_name) {
  Response r{200, content_type, {}, {}, std::make_shared<FileBody>(path)};
  if (download_name) r.set_header("Content-Disposition", attachment_disposition(*download_name));
  return r;
}

std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root,
                                               const std::string& relative) {
  // The explicit length 3 keeps the NUL in the set; without it the string would end before it.
  if (relative.empty() || relative.front() == '/' ||
      relative.find_first_of(std::string("\\:\0", 3)) != std::string::npos)
    return std::nullopt;
  for (const std::string& part : split(relative, '/'))
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  std::error_code ec;
  const std::filesystem::path file = root / utf8_path(relative);
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  // The checks on the text cannot see links, so the location of the existing file is checked last.
  if (!relative_inside(root, file)) return std::nullopt;
  return file;
}

std::string content_type_for(const std::filesystem::path& path) {
  // "Photo.JPG" gives ".jpg" and so image/jpeg; only the last extension counts, so "a.tar.gz" is
  // looked up as ".gz".
  std::string ext = utf8_text(path.extension());
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = content_types().find(ext);
  return it == content_types().end() ? "application/octet-stream" : it->second;
}

std::string attachment_disposition(const std::string& download_name) {
  if (plain_ascii_name(download_name)) return "attachment; filename=\"" + download_name + "\"";
  // Clients that ignore filename* get the name without its unsuitable characters: "Menü.pdf"
  // becomes "Men.pdf", while filename* carries it whole.
  std::string fallback;
  for (char c : download_name) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u <= 0x7e && c != '"' && c != '\\') fallback += c;
  }
  // Reached when nothing printable is left, as for a name of Japanese characters without an
  // extension.
  if (fallback.empty()) fallback = "download";
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + url_encode(download_name);
}

}  // namespace tintora
