// The answer a handler gives: a status, a body (or a file streamed from disk) and headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "web/request.h"

namespace tintora {

/// An open file that an answer streams to the client, so a large file is never held in memory whole.
/// Not thread-safe: one answer reads it, from one thread.
class FileBody {
 public:
  /// Opens path; throws std::runtime_error naming it and the system's message when it cannot.
  explicit FileBody(const std::filesystem::path& path);
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  /// Up to n bytes from offset; empty at the end or on a read error.
  std::string read(std::uint64_t offset, std::size_t n);
  /// The whole file (tests).
  std::string read_all();

 private:
  std::filesystem::path path_;
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

/// Writes one piece of a streamed body; false when the client has gone (stop writing then).
using BodyWriter = std::function<bool(std::string_view piece)>;
/// Produces a whole body through the writer, piece by piece; false gives the answer up part-way.
using BodyStream = std::function<bool(const BodyWriter& write)>;

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  Fields headers;                  ///< extra headers: Location, Content-Disposition, Set-Cookie, ...
  std::shared_ptr<FileBody> file;  ///< when set, the body is this file
  /// When set, the body is what this writes, sent as it is written (chunked), on the request's thread
  /// after the handler has returned. What it throws ends the answer part-way.
  BodyStream stream = nullptr;

  /// The first header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
  /// Replaces every header of that name.
  void set_header(const std::string& name, const std::string& value);
  /// The body's bytes: the file's content for a file answer (tests).
  std::string body_text() const;
};

inline constexpr const char* HTML_TYPE = "text/html; charset=utf-8";
inline constexpr const char* TEXT_TYPE = "text/plain; charset=utf-8";
inline constexpr const char* JSON_TYPE = "application/json";

Response html_response(std::string html, int status = 200);
Response text_response(std::string text, int status = 200);
/// Compact JSON, ASCII only (other characters as \uXXXX, invalid UTF-8 replaced), keys sorted.
Response json_response(const nlohmann::json& value, int status = 200);
/// 302 to location.
Response redirect_response(const std::string& location);
/// The file at path streamed with content_type; with a download_name, as an attachment saved under that
/// name. Throws std::runtime_error when the file cannot be opened.
Response file_response(const std::filesystem::path& path, const std::string& content_type,
                       const std::optional<std::string>& download_name = std::nullopt);

/// root/relative when relative names a regular file that stays inside root: not absolute, no "..", "." or
/// empty component, no backslash or colon, and no link that leads out of root. No value otherwise.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root,
                                               const std::string& relative);

/// The content type for a file name's extension (case-insensitive); application/octet-stream when unknown.
std::string content_type_for(const std::filesystem::path& path);

/// The Content-Disposition value for an attachment; names beyond printable ASCII also go as filename*.
std::string attachment_disposition(const std::string& download_name);

}  // namespace tintora
