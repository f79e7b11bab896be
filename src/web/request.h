// One HTTP request as every route handler sees it, whether it came from a socket or was built in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/session.h"

namespace tintora {

/// Name and value pairs in the order they were sent.
using Fields = std::vector<std::pair<std::string, std::string>>;

/// One part of a multipart body. A part with neither a file name nor a content type is a text field; an
/// empty file input arrives as a file with an empty file name.
struct UploadedFile {
  std::string name;          ///< the form field's name
  std::string filename;      ///< as the client sent it: never use it as a path before cleaning it
  std::string content_type;  ///< as the client sent it
  std::string content;
};

/// A body that cannot be read: the client sent a malformed body (400), one over the size limit (413) or
/// went away. The dispatch answers it with its status, without the error handler.
class BodyError : public std::runtime_error {
 public:
  BodyError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

using DataReceiver = std::function<bool(std::string_view data)>;
using PartReceiver = std::function<bool(const UploadedFile& header)>;  ///< content still empty

/// Where a request's body comes from: the connection, or the request's own memory. Each body is read at
/// most once, and a connection's body only while its request is being handled. Both functions return false
/// when a receiver returned false (the rest stays unread) and throw BodyError when the body cannot be read.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual bool read(const DataReceiver& on_data) = 0;
  /// on_part at the start of each part, then on_data with its bytes as they arrive.
  virtual bool read_multipart(const PartReceiver& on_part, const DataReceiver& on_data) = 0;
};

/// A request. Handlers get it from the dispatch with the body already read (form, files, body), except on
/// streaming routes, which read it themselves through read_multipart. One request is used by one thread.
class Request {
 public:
  std::string method;         ///< "GET", "POST", ...
  std::string path;           ///< percent-decoded, without the query
  std::string target;         ///< as sent: the raw path with its query
  std::string local_address;  ///< "host:port" the request came in on; the URL's host when Host is empty
  std::string remote_addr;    ///< the peer's IP address
  Fields headers;
  Fields query;                     ///< decoded query parameters
  Fields form;                      ///< urlencoded fields and the text parts of a multipart body
  std::vector<UploadedFile> files;  ///< the file parts of a multipart body, in sending order
  std::string body;                 ///< the raw body; empty for multipart bodies (their parts are above)
  std::map<std::string, std::string> path_params;  ///< filled by the router
  Session session;                                 ///< loaded from the cookie by the dispatch

  /// The first header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const;
  std::optional<std::string> form_value(std::string_view name) const;
  /// The uploaded files of one field, in sending order.
  std::vector<UploadedFile> files_named(std::string_view name) const;
  /// A path parameter of the matched route; throws std::out_of_range naming it when the route has none.
  const std::string& param(const std::string& name) const;

  /// "http://" + Host (or local_address when Host is empty) + target.
  std::string url() const;
  /// The content type's media type, lowercase and without parameters ("application/json").
  std::string mime_type() const;
  /// The content type says JSON: application/json or application/...+json.
  bool is_json() const;
  /// The body parsed as JSON; throws nlohmann::json::parse_error on anything else, and BodyError 413
  /// past MAX_JSON_VALUES values or MAX_JSON_DEPTH levels.
  nlohmann::json json() const;

  /// The request declares a body (Content-Length above 0, or chunked) that nobody has read to its end.
  bool body_pending() const;
  /// Streaming routes: hands the multipart body over part by part as it arrives. Returns false when a
  /// receiver stopped it (the rest is never read and the connection is closed after the answer). A
  /// request without Content-Length or chunking has no body. Each body is read once: a second read throws
  /// std::logic_error. Throws BodyError when the body is not multipart, is malformed or exceeds the size
  /// limit, and passes on what the receivers throw.
  bool read_multipart(const PartReceiver& on_part, const DataReceiver& on_data);
  /// Streaming routes: the raw body piece by piece, with the same contract; a multipart body can only be
  /// read as parts (BodyError otherwise).
  bool read_body(const DataReceiver& on_data);

  /// Set by whoever builds the request: where its body comes from (none: a declared body stays unread).
  void set_body_source(std::shared_ptr<BodySource> source);
  /// Reading more than n body bytes throws BodyError 413 (0: no limit).
  void set_body_limit(std::uint64_t n) { max_body_bytes_ = n; }

 private:
  friend void load_body(Request& req);
  DataReceiver counted(const DataReceiver& on_data);
  bool finish_read(bool completed);
  std::shared_ptr<BodySource> take_source();

  std::shared_ptr<BodySource> body_source_;
  std::uint64_t max_body_bytes_ = 0;
  std::uint64_t body_bytes_ = 0;
  bool body_started_ = false;
  bool body_consumed_ = false;
};

/// A JSON body of ours holds a few dozen values, or a page selection of up to a job's 10,000 pages (a
/// larger selection gets the route's own refusal). The bound matters beyond memory: the JSON library's
/// destructor allocates (it flattens the tree into a vector), so a huge value torn down while memory is
/// short would end the process instead of the request.
constexpr std::size_t MAX_JSON_VALUES = 400000;
constexpr int MAX_JSON_DEPTH = 64;

/// Fields and parts of one buffered form, far more than any page of ours sends.
constexpr std::size_t MAX_FORM_FIELDS = 1000;

/// Reads the whole body into req: multipart parts into form and files, any other body into body (and an
/// urlencoded one into form as well). Does nothing when there is no body or it was read already.
/// Throws BodyError as read_multipart does, and 413 past MAX_FORM_FIELDS fields or parts.
void load_body(Request& req);

/// Percent-decoding; with plus_as_space a '+' is a blank (forms and queries). A malformed escape stays as
/// it is.
std::string url_decode(std::string_view s, bool plus_as_space);
std::string url_encode(std::string_view s);
/// "a=1&b=x+y" into its decoded pairs.
Fields parse_urlencoded(std::string_view text);

/// Requests built in memory, for tests and in-process calls of WebApp::handle. target is the raw path with
/// its query; the body sets Content-Length (and the builders below the Content-Type).
Request make_request(std::string method, std::string target, Fields headers = {}, std::string body = {});
Request form_request(std::string method, std::string target, const Fields& fields, Fields headers = {});
Request json_request(std::string method, std::string target, const nlohmann::json& body, Fields headers = {});
/// A multipart/form-data request whose parts are handed over as they are (its raw body is not encoded).
Request multipart_request(std::string method, std::string target, std::vector<UploadedFile> parts,
                          Fields headers = {});

/// A Content-Length value: decimal digits only, at most 18 of them (optional blanks around); anything
/// else ("-5", "1e3", "", "12 34") is no value.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

/// Why the headers do not say plainly where the body ends (and so where the next request begins), in
/// words, or no value when they do: a header name that is no token (as "Transfer-Encoding " before its
/// colon), a malformed Content-Length or two that disagree, a Transfer-Encoding other than one "chunked",
/// or Transfer-Encoding beside Content-Length.
std::optional<std::string> framing_fault(const Fields& headers);

/// Case-insensitive ASCII comparison of header names.
bool same_header_name(std::string_view a, std::string_view b);

}  // namespace tintora
