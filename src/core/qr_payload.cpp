#include "core/qr_payload.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "config.h"
#include "host.h"
#include "platform/system.h"
#include "util/text.h"

namespace tintora {
namespace {

constexpr int DEFAULT_PORT = 5001;

void append_u_escape(std::string& out, std::uint32_t unit) {
  char text[16];  // room for any 32-bit value, though a UTF-16 unit needs only four digits
  std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(unit));
  out += text;
}

// Bytes after a lead byte: -1 for a byte that cannot start a character (a continuation byte, C0, C1,
// F5 and above).
int continuation_count(unsigned char lead) {
  if (lead < 0x80) return 0;
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if ((lead & 0xF0) == 0xE0) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return -1;
}

// The code point that starts at s[i], advancing i past it. Throws on anything but the shortest form of
// a scalar value (no overlong forms, no surrogates, nothing above U+10FFFF).
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto fail = [i] { return std::invalid_argument("not valid UTF-8 at byte " + std::to_string(i)); };
  const auto lead = static_cast<unsigned char>(s[i]);
  const int extra = continuation_count(lead);
  if (extra < 0 || s.size() - i <= static_cast<std::size_t>(extra)) throw fail();
  std::uint32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) throw fail();
    cp = (cp << 6) | (cont & 0x3F);
  }
  constexpr std::uint32_t SMALLEST[] = {0, 0x80, 0x800, 0x10000};
  if (cp < SMALLEST[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw fail();
  i += extra + 1;
  return cp;
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string openssl_message() {
  const unsigned long code = ERR_get_error();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return code == 0 ? "unknown error" : text;
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The configured hex value as bytes; name is the setting's name for the message.
std::string configured_bytes(const std::string& hex, const char* name) {
  if (hex.empty()) throw EncryptionError(std::string("no ") + name + " is configured");
  try {
    return hex_decode(hex);
  } catch (const std::invalid_argument& e) {
    throw EncryptionError(std::string(name) + " is not hexadecimal: " + e.what());
  }
}

}  // namespace

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::uint32_t cp = next_code_point(s, i);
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
    if (out.size() > 1) out += ", ";
    out += json_string(key) + ": " + json_string(value);
  }
  return out + "}";
}

std::string local_url(const std::string& host, int port) {
  return "http://" + host + ":" + std::to_string(port > 0 ? port : DEFAULT_PORT);
}

std::string build_payload(const std::string& shop_id, const std::string& wifi_ssid,
                          const std::string& wifi_password) {
  return json_object({{"shop_id", shop_id},
                      {"wifi_ssid", wifi_ssid},
                      {"wifi_password", wifi_password},
                      {"local_url", local_url(host_name(), APP_PORT)},
                      {"cloud_url", config().cloud_url + "/"}});
}

std::string aes_256_cbc_base64(std::string_view plain, std::string_view key, std::string_view iv) {
  if (key.size() != 32) throw EncryptionError("the key must be 32 bytes, not " + std::to_string(key.size()));
  if (iv.size() != 16) throw EncryptionError("the vector must be 16 bytes, not " + std::to_string(iv.size()));
  const std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int last = 0;
  // PKCS#7 padding is EVP's default.
  const bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), dst + written, &last) == 1;
  if (!ok) throw EncryptionError("AES-256-CBC failed: " + openssl_message());
  out.resize(static_cast<std::size_t>(written + last));
  return base64(out);
}

std::string encrypt_payload(const std::string& payload) {
  const std::string key = configured_bytes(config().qr_aes_key_hex, "qr_aes_key");
  const std::string iv = configured_bytes(config().qr_aes_iv_hex, "qr_aes_iv");
  return aes_256_cbc_base64(payload, key, iv);
}

}  // namespace tintora
