// The signed session cookie: a small JSON object that the browser keeps and the server checks.
// Cookie value: base64url(JSON) "." base64url(HMAC-SHA256(secret, first part)).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tintora {

inline constexpr const char* SESSION_COOKIE_NAME = "tintora_session";

/// The values of one request's session. A request whose cookie is missing, malformed or wrongly signed
/// has an empty session. Not thread-safe: it belongs to its request.
class Session {
 public:
  Session() = default;
  explicit Session(nlohmann::json values);

  std::optional<nlohmann::json> get(const std::string& key) const;
  /// True only when the value is the boolean true.
  bool flag(const std::string& key) const;
  /// Marks the session changed when the value differs from the one stored.
  void set(const std::string& key, nlohmann::json value);
  void erase(const std::string& key);

  bool empty() const { return values_.empty(); }
  /// Something was set or erased: the answer carries a new cookie.
  bool modified() const { return modified_; }
  const nlohmann::json& values() const { return values_; }

 private:
  nlohmann::json values_ = nlohmann::json::object();
  bool modified_ = false;
};

/// The signed cookie value for values (a JSON object).
std::string encode_session(const nlohmann::json& values, std::string_view secret);

/// The object a cookie value carries, or no value when it is malformed or its signature fails. Never throws.
std::optional<nlohmann::json> decode_session(std::string_view cookie_value, std::string_view secret);

/// The session of a request's Cookie header (several cookies "a=b; c=d"); empty when none verifies.
Session session_from_cookie_header(std::string_view cookie_header, std::string_view secret);

/// The Set-Cookie value that stores s (or removes the cookie when s is empty): HttpOnly, SameSite=Strict,
/// Path=/, and no expiry, so it lasts as long as the browser session.
std::string session_set_cookie(const Session& s, std::string_view secret);

/// "tintora_session=<signed value>", ready for a Cookie header (tests sign in this way).
std::string session_cookie_header(const nlohmann::json& values, std::string_view secret);

/// base64url without padding, and back (no value on a character outside the alphabet).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tintora
