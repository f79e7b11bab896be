// The admin password's stored form: a salted PBKDF2-HMAC-SHA256 record, so a copied database does not give
// the password away to a quick dictionary run.
#pragma once

#include <string>
#include <string_view>

namespace tintora {

/// The work factor of new records (about a quarter of a second here).
inline constexpr int PASSWORD_ITERATIONS = 600000;

/// "pbkdf2_sha256$<iterations>$<salt hex>$<hash hex>": 16 random salt bytes and a 32-byte key derived from
/// the password's bytes as given. Tests pass a small iteration count; it must be at least 1.
/// Throws std::invalid_argument for a count below 1 and std::runtime_error when OpenSSL fails.
/// Safe from any thread.
std::string hash_password(std::string_view password, int iterations = PASSWORD_ITERATIONS);

enum class PasswordCheck {
  mismatch,  ///< wrong password, or a stored value that is no record at all
  match,
  outdated,  ///< right password in an older form: the caller stores hash_password(password) in its place
};

/// Compares the typed text, byte for byte, with a stored record. Besides the records above, a stored value
/// of 64 lowercase hexadecimal digits is the SHA-256 of the password (the form older databases keep) and
/// matches as outdated. Digests are compared in constant time. Never throws; safe from any thread.
PasswordCheck verify_password(std::string_view password, std::string_view stored);

}  // namespace tintora
