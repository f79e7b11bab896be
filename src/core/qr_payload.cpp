/*
 * Writes the payload as JSON text and, separately, encrypts such a text. build_payload gathers the
 * values and leaves the quoting to json_object, which passes keys and values alike through
 * json_string. It returns plain text: the caller has to hand that to encrypt_payload, which reads
 * the key and vector from config() on each call and gives their decoded bytes to
 * aes_256_cbc_base64.
 */
#include "core/qr_payload.h"

#include <cstdint>
#include <cstdio>

#include "base/config.h"
#include "base/crypto.h"
#include "base/text.h"
#include "platform/system.h"

namespace tintora {
namespace {

constexpr int DEFAULT_PORT = 5001;

void append_u_escape(std::string& out, std::uint32_t unit) {
  char text[16];  // room for any 32-bit value, though a UTF-16 unit needs only four digits
  std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(unit));
  out += text;
}

// The configured hex value as bytes; name is the setting's name for the message.
std::string configured_bytes(const std::string& hex, const char* name) {
  if (hex.empty()) throw EncryptionError(std::string("no ") + name + " is configured");
  try {
    // A decoding error leaves as EncryptionError, so a missing and a malformed setting reach the
    // caller as one type.
    return hex_decode(hex);
  } catch (const std::invalid_argument& e) {
    throw EncryptionError(std::string(name) + " is not hexadecimal: " + e.what());
  }
}

}  // namespace

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    // The loop has no increment of its own; next_code_point moves i, so the offset for the error
    // message is kept beforehand.
    const size_t start = i;
    const std::optional<char32_t> code = next_code_point(s, i);
    if (!code) throw std::invalid_argument("not valid UTF-8 at byte " + std::to_string(start));
    const std::uint32_t cp = *code;
    // Each continue goes on with the next character of the text, past the general output below the
    // switch.
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      append_u_escape(out, cp);
    } else {
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  return out + "\"";
}

std::string json_object(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // A size of 1 is the opening brace alone, so the first member gets no comma.
    if (out.size() > 1) out += ", ";
    out += json_string(key) + ": " + json_string(value);
  }
  return out + "}";
}

std::string local_url(const std::string& host, int port) {
  // A negative port gets the default as well.
  return "http://" + host + ":" + std::to_string(port > 0 ? port : DEFAULT_PORT);
}

std::string build_payload(const std::string& shop_id, const std::string& wifi_ssid,
                          const std::string& wifi_password, int port) {
  return json_object({{"shop_id", shop_id},
                      {"wifi_ssid", wifi_ssid},
                      {"wifi_password", wifi_password},
                      {"local_url", local_url(host_name(), port)},
                      {"cloud_url", config().cloud_url + "/"}});
}

std::string aes_256_cbc_base64(std::string_view plain, std::string_view key, std::string_view iv) {
  // Lengths count decoded bytes: 32 bytes are 64 hex digits in the setting, 16 are 32.
  if (key.size() != 32) throw EncryptionError("the key must be 32 bytes, not " + std::to_string(key.size()));
  if (iv.size() != 16) throw EncryptionError("the vector must be 16 bytes, not " + std::to_string(iv.size()));
  try {
    return base64(aes_256_cbc(plain, key, iv));
  } catch (const std::runtime_error& e) {
    throw EncryptionError(e.what());
  }
}

std::string encrypt_payload(const std::string& payload) {
  // The key is read first, so it is the one named when both settings are missing.
  const std::string key = configured_bytes(config().qr_aes_key_hex, "qr_aes_key");
  const std::string iv = configured_bytes(config().qr_aes_iv_hex, "qr_aes_iv");
  return aes_256_cbc_base64(payload, key, iv);
}

}  // namespace tintora
