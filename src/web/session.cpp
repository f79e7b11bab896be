/*
 * Turns session values into signed cookie text and back, with no copy kept on the server. Writing
 * dumps the JSON, encodes it and signs the encoded text; reading reverses this, but checks the
 * signature before it decodes or parses anything. Session holds the object and a changed flag and
 * writes no cookie itself: the caller asks modified() and then calls session_set_cookie. Both
 * directions need the same secret, so under a new one old cookies read as empty sessions.
 */
#include "web/session.h"

#include <array>

#include "base/crypto.h"
#include "base/text.h"

namespace tintora {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a byte to its place in ALPHABET, so 'A' gives 0 and '_' gives 63; -1 marks a byte outside
// it.
std::array<int, 256> decode_table() {
  std::array<int, 256> table{};
  table.fill(-1);
  for (size_t i = 0; i < ALPHABET.size(); ++i)
    table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int>(i);
  return table;
}

std::string signature(std::string_view payload, std::string_view secret) {
  return base64url_encode(hmac_sha256(secret, payload));
}

}  // namespace

Session::Session(nlohmann::json values) : values_(std::move(values)) {
  // erase and operator[] with a string key throw on an array or a number, so a non-object is
  // replaced here.
  if (!values_.is_object()) values_ = nlohmann::json::object();
}

std::optional<nlohmann::json> Session::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

bool Session::flag(const std::string& key) const {
  auto it = values_.find(key);
  return it != values_.end() && it->is_boolean() && it->get<bool>();
}

void Session::set(const std::string& key, nlohmann::json value) {
  auto it = values_.find(key);
  if (it != values_.end() && *it == value) return;
  values_[key] = std::move(value);
  modified_ = true;
}

void Session::erase(const std::string& key) {
  if (values_.erase(key) > 0) modified_ = true;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 because size() - 2 would wrap round to a huge value for inputs under two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += ALPHABET[(v >> shift) & 63];
  }
  const size_t rest = bytes.size() - i;
  // "f" (0x66) leaves one byte: its bits, filled up with zeros, give 25 and 32, so "Zg". Two bytes
  // left give three characters.
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    if (rest == 2) out += ALPHABET[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  static const std::array<int, 256> table = decode_table();
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bits already written out are not cleared: they move off the top of the unsigned buffer, and
    // 0xff masks the others. "Zg" brings 12 bits: 8 become 'f', 4 are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

std::string encode_session(const nlohmann::json& values, std::string_view secret) {
  // With error_handler_t::replace, invalid UTF-8 becomes U+FFFD, where the default handler would
  // make dump throw.
  const std::string payload =
      base64url_encode(values.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
  return payload + "." + signature(payload, secret);
}

std::optional<nlohmann::json> decode_session(std::string_view cookie_value, std::string_view secret) {
  const size_t dot = cookie_value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view payload = cookie_value.substr(0, dot);
  if (!constant_time_equal(signature(payload, secret), cookie_value.substr(dot + 1))) return std::nullopt;
  const auto text = base64url_decode(payload);
  if (!text) return std::nullopt;
  auto values = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // A failed parse yields a discarded value, which is no object either, so this one test covers
  // both cases.
  if (!values.is_object()) return std::nullopt;
  return values;
}

Session session_from_cookie_header(std::string_view cookie_header, std::string_view secret) {
  for (const std::string& piece : split(cookie_header, ';')) {
    const std::string cookie = trim(piece);
    const size_t eq = cookie.find('=');
    if (eq == std::string::npos || trim(cookie.substr(0, eq)) != SESSION_COOKIE_NAME) continue;
    std::string value = trim(cookie.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // A cookie of the right name that fails to verify does not end the search; the first one that
    // verifies wins.
    if (auto values = decode_session(value, secret)) return Session(std::move(*values));
  }
  return Session();
}

std::string session_set_cookie(const Session& s, std::string_view secret) {
  const std::string attributes = "; HttpOnly; SameSite=Strict; Path=/";
  if (s.empty())
    return std::string(SESSION_COOKIE_NAME) + "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0" +
           attributes;
  return std::string(SESSION_COOKIE_NAME) + "=" + encode_session(s.values(), secret) + attributes;
}

std::string session_cookie_header(const nlohmann::json& values, std::string_view secret) {
  return std::string(SESSION_COOKIE_NAME) + "=" + encode_session(values, secret);
}

}  // namespace tintora
