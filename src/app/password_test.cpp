#include "app/password.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/crypto.h"
#include "base/text.h"

namespace tintora {
namespace {

TEST(Password, RecordsAreSaltedAndVerify) {
  const std::string a = hash_password("open sesame", 3);
  const std::string b = hash_password("open sesame", 3);
  EXPECT_NE(a, b);  // a fresh salt each time
  const auto parts = split(a, '$');
  ASSERT_EQ(4u, parts.size());
  EXPECT_EQ("pbkdf2_sha256", parts[0]);
  EXPECT_EQ("3", parts[1]);
  EXPECT_EQ(32u, parts[2].size());
  EXPECT_EQ(64u, parts[3].size());
  EXPECT_EQ(PasswordCheck::match, verify_password("open sesame", a));
  EXPECT_EQ(PasswordCheck::mismatch, verify_password("open sesame ", a));
  EXPECT_EQ(PasswordCheck::mismatch, verify_password("", a));
  EXPECT_EQ(0u, hash_password("x").rfind("pbkdf2_sha256$600000$", 0));
  EXPECT_THROW(hash_password("x", 0), std::invalid_argument);
}

// RFC 7914, section 11: PBKDF2-HMAC-SHA256 of "passwd" with salt "salt" and one iteration (first 32 bytes),
// so a record written elsewhere in this format verifies here.
TEST(Password, KnownVector) {
  const std::string record = "pbkdf2_sha256$1$" + hex_encode("salt") +
                             "$55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";
  EXPECT_EQ(PasswordCheck::match, verify_password("passwd", record));
  EXPECT_EQ(PasswordCheck::mismatch, verify_password("Passwd", record));
}

TEST(Password, OlderSha256ValueMatchesAsOutdated) {
  EXPECT_EQ(PasswordCheck::outdated, verify_password("1234", sha256_hex("1234")));
  EXPECT_EQ(PasswordCheck::mismatch, verify_password("12345", sha256_hex("1234")));
  std::string upper = sha256_hex("1234");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(PasswordCheck::mismatch, verify_password("1234", upper));  // the stored text is compared exactly
}

TEST(Password, MalformedStoredValuesNeverMatch) {
  const std::string salt = hex_encode("salt");
  const std::string key = "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";
  const std::string cases[] = {
      "",
      "passwd",
      "pbkdf2_sha1$1$" + salt + "$" + key,
      "pbkdf2_sha256$0$" + salt + "$" + key,
      "pbkdf2_sha256$-1$" + salt + "$" + key,
      "pbkdf2_sha256$1x$" + salt + "$" + key,
      "pbkdf2_sha256$99999999999$" + salt + "$" + key,  // beyond any count of ours
      "pbkdf2_sha256$1$$" + key,
      "pbkdf2_sha256$1$" + salt + "$" + key.substr(1),  // odd number of digits
      "pbkdf2_sha256$1$" + salt + "$" + key.substr(2),  // a key of the wrong length
      "pbkdf2_sha256$1$" + salt + "$" + key + "$",
      "pbkdf2_sha256$1$SALT$" + key,
  };
  for (const std::string& stored : cases)
    EXPECT_EQ(PasswordCheck::mismatch, verify_password("passwd", stored)) << stored;
}

}  // namespace
}  // namespace tintora
