// Random values and digests (OpenSSL). Safe from any thread.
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

/// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tintora
