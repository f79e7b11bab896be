// The text of the app QR code: the payload JSON that configures the companion app, and its encryption
// (AES-256-CBC with PKCS#7 padding, standard Base64 without line breaks) with the configured key and
// vector, which the app shares. Every function here is safe from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tintora {

/// s as a JSON string literal the way Python's json.dumps writes it by default: pure ASCII, every other
/// character as \u and four lowercase hex digits (beyond U+FFFF its surrogate pair); '"', '\\' and the
/// control characters escaped (\b \f \n \r \t, the rest and DEL as \u00XX); '/' as it is.
/// Throws std::invalid_argument when s is not valid UTF-8.
std::string json_string(std::string_view s);

/// An object of string members in the given order: {"a": "x", "b": "y"} (", " and ": " separators).
/// Throws as json_string does.
std::string json_object(const std::vector<std::pair<std::string, std::string>>& members);

/// "http://{host}:{port}"; port 0 (not yet chosen) gives 5001.
std::string local_url(const std::string& host, int port);

/// The payload: {"shop_id", "wifi_ssid", "wifi_password", "local_url", "cloud_url"} in this order, with
/// local_url from the OS's host name and port, cloud_url from config() with one "/" added.
/// Throws std::invalid_argument for a value that is not UTF-8, std::runtime_error when the OS cannot tell
/// the host name.
std::string build_payload(const std::string& shop_id, const std::string& wifi_ssid,
                          const std::string& wifi_password, int port);

/// A missing or unusable key or vector, or a failure of the cipher.
class EncryptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Base64 of AES-256-CBC(PKCS#7(plain)) under a 32-byte key and a 16-byte vector. The same input always
/// gives the same text (the vector is fixed, not part of the output). Throws EncryptionError on a key or
/// vector of the wrong length and with OpenSSL's message when the cipher fails.
std::string aes_256_cbc_base64(std::string_view plain, std::string_view key, std::string_view iv);

/// aes_256_cbc_base64 with config()'s qr_aes_key and qr_aes_iv. Throws EncryptionError naming the missing
/// setting when either is not configured.
std::string encrypt_payload(const std::string& payload);

}  // namespace tintora
