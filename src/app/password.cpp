#include "app/password.h"

#include <charconv>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"

namespace tintora {
namespace {

constexpr std::string_view SCHEME = "pbkdf2_sha256";
constexpr size_t SALT_BYTES = 16;
constexpr size_t KEY_BYTES = 32;
// A stored record is read back from our own database, but a count beyond this is no record of ours and
// would tie a request thread up for minutes.
constexpr int MAX_ITERATIONS = 10'000'000;

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct Record {
  int iterations = 0;
  std::string salt;
  std::string key;
};

// No value for anything but a well-formed record.
std::optional<Record> parse_record(std::string_view stored) {
  const std::vector<std::string> parts = split(stored, '$');
  if (parts.size() != 4 || parts[0] != SCHEME) return std::nullopt;
  Record r;
  const std::string& count = parts[1];
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), r.iterations);
  if (ec != std::errc() || end != count.data() + count.size() || r.iterations < 1 ||
      r.iterations > MAX_ITERATIONS)
    return std::nullopt;
  if (parts[2].empty() || parts[3].empty() || !is_lower_hex(parts[2]) || !is_lower_hex(parts[3]))
    return std::nullopt;
  try {
    r.salt = hex_decode(parts[2]);
    r.key = hex_decode(parts[3]);
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // an odd number of digits
  }
  if (r.key.size() != KEY_BYTES) return std::nullopt;
  return r;
}

}  // namespace

std::string hash_password(std::string_view password, int iterations) {
  if (iterations < 1)
    throw std::invalid_argument("PBKDF2 iterations must be at least 1: " + std::to_string(iterations));
  const std::string salt = random_bytes(SALT_BYTES);
  return std::string(SCHEME) + "$" + std::to_string(iterations) + "$" + hex_encode(salt) + "$" +
         hex_encode(pbkdf2_hmac_sha256(password, salt, iterations, KEY_BYTES));
}

PasswordCheck verify_password(std::string_view password, std::string_view stored) {
  try {
    if (stored.size() == 64 && is_lower_hex(stored))
      return constant_time_equal(sha256_hex(password), stored) ? PasswordCheck::outdated
                                                               : PasswordCheck::mismatch;
    const auto record = parse_record(stored);
    if (!record) return PasswordCheck::mismatch;
    const std::string key =
        pbkdf2_hmac_sha256(password, record->salt, record->iterations, record->key.size());
    return constant_time_equal(key, record->key) ? PasswordCheck::match : PasswordCheck::mismatch;
  } catch (const std::exception&) {
    return PasswordCheck::mismatch;  // OpenSSL failed: no way to tell the password is right
  }
}

}  // namespace tintora
