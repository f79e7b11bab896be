// Random values, digests, key derivation, the cipher and Base64: the one wrapper of OpenSSL. Every function
// is safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tintora {

/// n cryptographically random bytes; throws std::runtime_error when the generator fails.
std::string random_bytes(size_t n);

/// A random (version 4) UUID in its text form, 36 lowercase characters.
std::string uuid4();

/// The raw 32-byte HMAC-SHA256 of message under key.
std::string hmac_sha256(std::string_view key, std::string_view message);

/// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

/// PBKDF2-HMAC-SHA256 of password and salt, key_bytes long; throws std::runtime_error when OpenSSL fails.
std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, int iterations,
                               size_t key_bytes);

/// AES-256-CBC of plain with PKCS#7 padding under a 32-byte key and a 16-byte vector (the caller checks
/// their lengths). Throws std::runtime_error "AES-256-CBC failed: " with OpenSSL's message.
std::string aes_256_cbc(std::string_view plain, std::string_view key, std::string_view iv);

/// Standard Base64 with padding and no line breaks.
std::string base64(std::string_view bytes);

/// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tintora
