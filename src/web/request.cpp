/*
 * Turns a request's target, headers and body into the values handlers ask for, and builds requests
 * in memory. A body comes from a BodySource: read_body() and read_multipart() obtain it through
 * take_source(), count its bytes in counted() and settle the outcome in finish_read(), so it can
 * be read only once. load_body() uses them to fill body, form and files, which json(),
 * form_value() and files_named() then look at, so it has to run before those. The in-memory
 * builders set matching headers and a source, so their requests go through the same reading code.
 */
#include "web/request.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace tintora {
namespace {

// The cast matters because std::tolower is undefined for negative values, which a byte above 127
// has where char is signed.
char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Gives -1 for a character that is no hexadecimal digit, so callers test for >= 0 before they
// compute with it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name must match exactly, case included, and the first of several equal names wins: "a=1&a=2"
// gives "1" for "a".
std::optional<std::string> first_value(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields)
    if (key == name) return value;
  return std::nullopt;
}

// An absent header and an empty one both give "", unlike Request::header(), which tells them
// apart.
std::string header_value(const Fields& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (same_header_name(key, name)) return value;
  return {};
}

// A length of "0" or "000" declares no body, while one nonzero character is enough to declare one.
// The number itself is not parsed here; framing_fault() judges whether it is well formed.
bool declares_body(const Fields& headers) {
  const std::string length = header_value(headers, "Content-Length");
  if (!length.empty() && length.find_first_not_of('0') != std::string::npos) return true;
  std::string encoding = header_value(headers, "Transfer-Encoding");
  for (char& c : encoding) c = lower(c);
  return encoding.find("chunked") != std::string::npos;
}

// The body of a request built in memory.
class MemoryBody : public BodySource {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}
  // An empty body counts as fully read without a call to the receiver. Otherwise the text arrives
  // in one piece and the receiver's answer becomes the result.
  bool read(const DataReceiver& on_data) override { return body_.empty() || on_data(body_); }
  bool read_multipart(const PartReceiver&, const DataReceiver&) override {
    throw BodyError(400, "The request body is not multipart/form-data");
  }

 private:
  std::string body_;
};

// Parts of an in-memory multipart request, handed over as the connection would hand them.
class MemoryParts : public BodySource {
 public:
  explicit MemoryParts(std::vector<UploadedFile> parts) : parts_(std::move(parts)) {}
  bool read(const DataReceiver&) override {
    throw BodyError(400, "A multipart body can only be read as parts");
  }
  bool read_multipart(const PartReceiver& on_part, const DataReceiver& on_data) override {
    for (const UploadedFile& part : parts_) {
      // The header goes out with empty content because load_body() stores it and appends the data
      // that follows; with the content already in it, the bytes would appear twice.
      UploadedFile header{part.name, part.filename, part.content_type, {}};
      if (!on_part(header)) return false;
      // A part without content produces only the header call, and the next part follows directly.
      if (!part.content.empty() && !on_data(part.content)) return false;
    }
    return true;
  }

 private:
  std::vector<UploadedFile> parts_;
};

// Counts a JSON text's values and depth without building it. (The parser's callback form cannot do
// this: each object it closes inside an array scans that whole array again, quadratic in the body.)
class JsonBounds : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;  // the real parse reports it
  }

  std::optional<std::string> refusal;

 private:
  bool value() {
    // Value number MAX_JSON_VALUES still passes; the next one sets the refusal.
    if (++values_ <= MAX_JSON_VALUES) return true;
    refusal = "The JSON body holds more than " + std::to_string(MAX_JSON_VALUES) + " values";
    return false;
  }
  bool open() {
    if (++depth_ > MAX_JSON_DEPTH) {
      refusal = "The JSON body nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
      return false;
    }
    return value();
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t values_ = 0;
  int depth_ = 0;
};

// A syntax error leaves refusal empty and passes silently, because the parse in Request::json()
// runs next and throws for it.
void check_json_bounds(const std::string& text) {
  JsonBounds bounds;
  nlohmann::json::sax_parse(text, &bounds);
  if (bounds.refusal) throw BodyError(413, *bounds.refusal);
}

BodyError too_many_fields() {
  return BodyError(413, "A form holds at most " + std::to_string(MAX_FORM_FIELDS) + " fields");
}

// The path is decoded after the cut, so an encoded "%3F" stays part of it. A plus sign means a
// blank only in the query: "/a+b?x=1+2" gives the path "/a+b" and the value "1 2".
void split_target(Request& req) {
  const size_t q = req.target.find('?');
  req.path = url_decode(std::string_view(req.target).substr(0, q), false);
  req.query =
      q == std::string::npos ? Fields{} : parse_urlencoded(std::string_view(req.target).substr(q + 1));
}

}  // namespace

// Also serves to compare header values regardless of case, as framing_fault() does with "chunked".
bool same_header_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

namespace {

// RFC 9110's token characters, of which a header name consists.
bool is_token(std::string_view name) {
  static constexpr std::string_view SYMBOLS = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || SYMBOLS.find(c) != std::string_view::npos;
  });
}

}  // namespace

// Returns the first reason why the headers leave the end of the body unclear, or nothing when they
// are consistent. Repeated Content-Length headers pass if their numbers are equal, so "5" and "05"
// agree while "5" and "6" conflict.
std::optional<std::string> framing_fault(const Fields& headers) {
  std::optional<std::uint64_t> length;
  int encodings = 0;
  bool chunked = false;
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) return "Malformed header name";
    if (same_header_name(name, "Content-Length")) {
      const auto n = parse_content_length(value);
      if (!n) return "Malformed Content-Length";
      if (length && *length != *n) return "Conflicting Content-Length headers";
      length = n;
    } else if (same_header_name(name, "Transfer-Encoding")) {
      ++encodings;
      // The whole value must be this one coding: " Chunked" passes after trimming, but "gzip,
      // chunked" leaves the flag false and is refused below.
      chunked = same_header_name(trim(value), "chunked");
    }
  }
  if (encodings > 1 || (encodings == 1 && !chunked)) return "Unsupported Transfer-Encoding";
  if (encodings == 1 && length) return "Transfer-Encoding together with Content-Length";
  return std::nullopt;
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  const std::string digits = trim(std::string(text));
  // Eighteen digits stay below the 64-bit limit, so std::stoull cannot overflow. Signs, inner
  // blanks and lists such as "5, 5" fail the digit test.
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(digits);
}

std::string url_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes only a complete escape: "%2F" gives 2 * 16 + 15 = 47, which is "/". A malformed or
    // cut-off one such as "%zz" or a final "%4" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string url_encode(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // As an unsigned value, a byte above 127 gives table indexes from 0 to 15 below; the byte 0xC3
    // becomes "%C3".
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += digits[u >> 4];
      out += digits[u & 15];
    }
  }
  return out;
}

// Splitting comes before decoding, so an encoded "&" or "=" stays inside its name or value. Only
// the first "=" separates: "a=b=c" gives "b=c" for "a". A name without "=" gets an empty value,
// and empty pieces, as in "a=1&&b=2", are skipped.
Fields parse_urlencoded(std::string_view text) {
  Fields fields;
  if (text.empty()) return fields;
  for (const std::string& pair : split(text, '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view p(pair);
    fields.emplace_back(url_decode(p.substr(0, eq), true),
                        eq == std::string::npos ? std::string() : url_decode(p.substr(eq + 1), true));
  }
  return fields;
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_header_name(key, name)) return value;
  return std::nullopt;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  return first_value(query, name);
}

std::optional<std::string> Request::form_value(std::string_view name) const {
  return first_value(form, name);
}

// Returns copies, contents included, of every file sent under that name, in the order they
// arrived.
std::vector<UploadedFile> Request::files_named(std::string_view name) const {
  std::vector<UploadedFile> out;
  for (const UploadedFile& f : files)
    if (f.name == name) out.push_back(f);
  return out;
}

// Throws for an unknown name instead of returning an empty text, since a missing parameter means
// that the handler and its route disagree.
const std::string& Request::param(const std::string& name) const {
  auto it = path_params.find(name);
  if (it == path_params.end()) throw std::out_of_range("The route has no path parameter '" + name + "'");
  return it->second;
}

// Uses the target as received, still encoded and with its query, and falls back to the local
// address when Host is absent or empty.
std::string Request::url() const {
  const std::string host = header_value(headers, "Host");
  return "http://" + (host.empty() ? local_address : host) + target;
}

// Drops parameters and case, so "Text/HTML; charset=utf-8" gives "text/html". Without a semicolon
// the whole value is used.
std::string Request::mime_type() const {
  const std::string content_type = header_value(headers, "Content-Type");
  std::string type = trim(content_type.substr(0, content_type.find(';')));
  for (char& c : type) c = lower(c);
  return type;
}

// Accepts structured types such as "application/problem+json" but not "text/json".
bool Request::is_json() const {
  const std::string type = mime_type();
  return type == "application/json" || (starts_with(type, "application/") && ends_with(type, "+json"));
}

nlohmann::json Request::json() const {
  // The limits are checked before the real parse, which would otherwise build the complete tree in
  // memory first. An empty body passes here and makes the parse below throw.
  check_json_bounds(body);
  return nlohmann::json::parse(body);
}

// Resets the counters and flags too, so a request given a new source can be read from the start
// again.
void Request::set_body_source(std::shared_ptr<BodySource> source) {
  body_source_ = std::move(source);
  body_bytes_ = 0;
  body_consumed_ = false;
  body_started_ = false;
}

bool Request::body_pending() const {
  return !body_consumed_ && declares_body(headers);
}

// Over the limit the receiver stops the source rather than throwing through it (the connection's reader
// is library code); finish_read then raises the 413.
DataReceiver Request::counted(const DataReceiver& on_data) {
  // The returned receiver holds this, so the request must stay where it is until the read ends. A
  // limit of 0 means no limit, and a body of exactly the limit still passes.
  return [this, on_data](std::string_view data) {
    body_bytes_ += data.size();
    if (max_body_bytes_ > 0 && body_bytes_ > max_body_bytes_) return false;
    return on_data(data);
  };
}

// The size check comes first because a receiver that stopped at the limit also looks like an
// incomplete read. When it throws, or when the source stopped early, body_consumed_ stays false
// and body_pending() keeps reporting the body.
bool Request::finish_read(bool completed) {
  if (max_body_bytes_ > 0 && body_bytes_ > max_body_bytes_)
    throw BodyError(413, "The request body exceeds " + std::to_string(max_body_bytes_) + " bytes");
  body_consumed_ = completed;
  return completed;
}

// A request with neither Content-Length nor chunking has no body. The library would instead read such a
// POST until the client closes the connection, so the source is not even asked.
std::shared_ptr<BodySource> Request::take_source() {
  if (body_consumed_ || body_started_) throw std::logic_error("The request body was read already");
  // Set before reading, so a read that fails or stops halfway cannot be started a second time.
  body_started_ = true;
  if (!declares_body(headers)) {
    body_consumed_ = true;
    body_source_.reset();
  }
  return std::move(body_source_);
}

bool Request::read_body(const DataReceiver& on_data) {
  auto source = take_source();
  if (!source) return true;  // nothing to read, or nothing here to read it from (then it stays pending)
  return finish_read(source->read(counted(on_data)));
}

bool Request::read_multipart(const PartReceiver& on_part, const DataReceiver& on_data) {
  // Checked before take_source(), so a request of the wrong type is refused with its body still
  // unread.
  if (mime_type() != "multipart/form-data")
    throw BodyError(400, "The request body is not multipart/form-data");
  auto source = take_source();
  if (!source) return true;
  return finish_read(source->read_multipart(on_part, counted(on_data)));
}

void load_body(Request& req) {
  // Does nothing once a handler has begun to read the body itself, or when there is no source, so
  // calling it again does no harm.
  if (req.body_started_ || !req.body_source_) return;
  if (req.mime_type() == "multipart/form-data") {
    std::vector<UploadedFile> parts;
    req.read_multipart(
        [&](const UploadedFile& header) {
          // Runs before the part is added, so MAX_FORM_FIELDS parts fit and the next one is
          // refused. Files count towards this limit as well as text fields.
          if (parts.size() == MAX_FORM_FIELDS) throw too_many_fields();
          parts.push_back(header);
          return true;
        },
        [&](std::string_view data) {
          // Data belongs to the part announced last, so a source must call the part receiver
          // before it delivers any data.
          parts.back().content.append(data);
          return true;
        });
    for (UploadedFile& part : parts) {
      // A part with neither a file name nor a content type is a plain text field; having either
      // one makes it a file.
      if (part.filename.empty() && part.content_type.empty())
        req.form.emplace_back(std::move(part.name), std::move(part.content));
      else
        req.files.push_back(std::move(part));
    }
    return;
  }
  req.read_body([&](std::string_view data) {
    req.body.append(data);
    return true;
  });
  if (req.mime_type() != "application/x-www-form-urlencoded") return;
  // Counts separators before anything is split: n of them make n + 1 pieces, so reaching the limit
  // already means one field too many. Empty pieces count here although the parser skips them.
  if (std::count(req.body.begin(), req.body.end(), '&') >= static_cast<std::ptrdiff_t>(MAX_FORM_FIELDS))
    throw too_many_fields();
  req.form = parse_urlencoded(req.body);
}

Request make_request(std::string method, std::string target, Fields headers, std::string body) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.local_address = "localhost";
  req.remote_addr = "127.0.0.1";
  split_target(req);
  // Has to be evaluated before the headers are moved into the request.
  const bool has_length = !header_value(headers, "Content-Length").empty();
  req.headers = std::move(headers);
  // Without a declared length take_source() would treat the request as having no body. A length
  // given by the caller is kept, even if it differs from the body's size.
  if (!body.empty() && !has_length) req.headers.emplace_back("Content-Length", std::to_string(body.size()));
  req.set_body_source(std::make_shared<MemoryBody>(std::move(body)));
  return req;
}

// Names and values are encoded, so that parse_urlencoded() restores them even when they contain
// "&", "=" or "+".
Request form_request(std::string method, std::string target, const Fields& fields, Fields headers) {
  std::string body;
  for (const auto& [key, value] : fields)
    body += (body.empty() ? "" : "&") + url_encode(key) + "=" + url_encode(value);
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return make_request(std::move(method), std::move(target), std::move(headers), std::move(body));
}

Request json_request(std::string method, std::string target, const nlohmann::json& body, Fields headers) {
  headers.emplace_back("Content-Type", "application/json");
  return make_request(std::move(method), std::move(target), std::move(headers), body.dump());
}

Request multipart_request(std::string method, std::string target, std::vector<UploadedFile> parts,
                          Fields headers) {
  std::uint64_t size = 0;
  // An approximate size is enough, since in memory it only has to declare a body. A part "a"
  // holding "xyz" adds 3 + 1 + 1 = 5, and the extra 1 keeps a nameless, empty part from adding
  // nothing. With no parts the length is 0 and nothing is read.
  for (const UploadedFile& part : parts) size += part.content.size() + part.name.size() + 1;
  headers.emplace_back("Content-Type", "multipart/form-data; boundary=in-memory");
  headers.emplace_back("Content-Length", std::to_string(size));
  Request req = make_request(std::move(method), std::move(target), std::move(headers));
  // Replaces the empty text source that make_request() installed; the headers above already carry
  // the length, so it added none.
  req.set_body_source(std::make_shared<MemoryParts>(std::move(parts)));
  return req;
}

}  // namespace tintora
