// The payload text byte for byte (against Python's json.dumps as well), and the cipher against the
// published AES-256-CBC vectors and the openssl command line.
#include "core/qr_payload.h"

#include <gmock/gmock.h>

#include "base/config.h"
#include "base/crypto.h"
#include "base/text.h"
#include "core/image_test_fixtures.h"
#include "platform/system.h"
#include "test_support.h"

namespace tintora {
namespace {

using test_support::run_tool;
using test_support::write_file;

TEST(QrPayloadJson, StringsAsPythonWritesThem) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The expected texts are raw strings, so each backslash in them is one that json_string has to
  // write. The NUL row passes its length because a string made from the bare literal would end at
  // the zero byte. In the last scalar row U+10FFFF minus 0x10000 is 0xFFFFF, so both halves are
  // 0x3FF and give the highest surrogate of each kind.
  const Case cases[] = {
      {"plain", "Cafe Net 5G", R"("Cafe Net 5G")"},
      {"slash stays", "http://x/y", R"("http://x/y")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls and DEL", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"accented", "Caf\xC3\xA9", R"("Caf\u00e9")"},
      {"three bytes", "\xE2\x82\xAC", R"("\u20ac")"},
      {"beyond U+FFFF as a surrogate pair", "\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"last scalar", "\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, json_string(c.in));
  }
}

TEST(QrPayloadJson, RefusesWhatIsNotUtf8) {
  const std::string bad[] = {
      "\x80",              // a lone continuation byte
      "abc\xC3",           // cut short
      "\xC3(",             // continuation missing
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xFF",
  };
  for (const std::string& s : bad) {
    // Traced as hex, since these bytes would not print legibly in a failure message.
    SCOPED_TRACE(hex_encode(s));
    EXPECT_THROW(json_string(s), std::invalid_argument);
  }
}

// No member and two members cover both sides of the comma rule: nothing after the opening brace,
// one separator between members.
TEST(QrPayloadJson, ObjectSeparators) {
  EXPECT_EQ("{}", json_object({}));
  EXPECT_EQ(R"({"a": "x", "b": "y"})", json_object({{"a", "x"}, {"b", "y"}}));
}

TEST(QrPayloadJson, SameBytesAsPythonJsonDumps) {
  // The values mix characters of two, three and four UTF-8 bytes with a quote, a backslash, a
  // slash, a tab, DEL and another control character. NUL is left to the table above, as a
  // command-line argument cannot carry it.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"shop_id", "shop-\xC3\xA9\xE2\x82\xAC"}, {"wifi_ssid", "Caf\xC3\xA9 \xF0\x9F\x93\xB6 \"5G\""},
      {"wifi_password", "p\\a/s\ts\x7f\x01"},   {"local_url", "http://host:5001"},
      {"cloud_url", "https://cloud.example/"},
  };
  // The script takes keys from the even places and values from the odd ones, and a Python dict
  // keeps that order. sys.stdout.write adds no newline, so the output can be compared as it is.
  std::vector<std::string> args = {"python3", "-c",
                                   "import json, sys\n"
                                   "a = sys.argv[1:]\n"
                                   "sys.stdout.write(json.dumps(dict(zip(a[0::2], a[1::2]))))\n"};
  for (const auto& [k, v] : members) {
    args.push_back(k);
    args.push_back(v);
  }
  EXPECT_EQ(run_tool(args), json_object(members));
}

TEST(QrPayloadJson, LocalUrl) {
  EXPECT_EQ("http://shop-pc:5003", local_url("shop-pc", 5003));
  EXPECT_EQ("http://shop-pc:5001", local_url("shop-pc", 0));  // no port chosen yet
}

// Lets a test change the configuration, which the whole process shares: SetUp keeps a copy and
// TearDown puts it back, also after a failed assertion, so later tests see the settings they would
// have seen anyway.
class QrPayloadConfig : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    saved_ = config();
  }
  void TearDown() override {
    set_config(saved_);
    TempInstall::TearDown();
  }
  // Starts from the current settings, so those not named here stay. An empty key or vector is
  // stored as empty, which is how a test unsets it, while an empty cloud leaves the address alone.
  static void configure(const std::string& key_hex, const std::string& iv_hex,
                        const std::string& cloud = "") {
    Config c = config();
    c.qr_aes_key_hex = key_hex;
    c.qr_aes_iv_hex = iv_hex;
    if (!cloud.empty()) c.cloud_url = cloud;
    set_config(c);
  }
  // What `openssl enc -d` makes of the Base64 text.
  std::string openssl_decrypt(const std::string& base64, const std::string& key_hex,
                              const std::string& iv_hex) {
    const auto file = base() / "cipher.b64";
    write_file(file, base64);
    // The -A option makes openssl read the Base64 as one unbroken line, the way it was written. -K
    // and -iv take hex, so the configured strings serve unchanged, and openssl strips the padding
    // itself.
    return run_tool({"openssl", "enc", "-d", "-aes-256-cbc", "-K", key_hex, "-iv", iv_hex, "-base64", "-A",
                     "-in", file.string()});
  }

 private:
  Config saved_;
};

TEST_F(QrPayloadConfig, PayloadMembersInOrder) {
  // Key and vector are left empty because building the payload does not read them. The expected
  // host name is asked from the system, as it differs from machine to machine.
  configure("", "", "https://cloud.example");
  const std::string want =
      "{\"shop_id\": \"S1\", \"wifi_ssid\": \"Caf\\u00e9\", \"wifi_password\": \"pw\", "
      "\"local_url\": \"http://" +
      host_name() + ":5007\", \"cloud_url\": \"https://cloud.example/\"}";
  EXPECT_EQ(want, build_payload("S1", "Caf\xC3\xA9", "pw", 5007));
}

TEST(QrPayloadCipher, PublishedVector) {
  // NIST SP 800-38A, F.2.5 CBC-AES256.Encrypt: four blocks; PKCS#7 then adds a fifth, all padding.
  const std::string key = hex_decode("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = hex_decode("000102030405060708090a0b0c0d0e0f");
  const std::string plain = hex_decode(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher_blocks =
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
  const std::string text = aes_256_cbc_base64(plain, key, iv);
  // The text reaches the shell as $0, so it needs no quoting inside the script. The -v option
  // keeps od from shortening repeated lines to an asterisk.
  const auto decoded =
      run_tool({"sh", "-c", "printf %s \"$0\" | openssl base64 -d -A | od -An -tx1 -v", text});
  std::string hex;
  for (char c : decoded)
    if (!std::isspace(static_cast<unsigned char>(c))) hex += c;
  // The 64 plain bytes and 16 of padding make 80 bytes, or 160 hex digits. The published vector
  // covers the first 128, so the padding block is checked only by its length.
  ASSERT_EQ(160u, hex.size());
  EXPECT_EQ(cipher_blocks, hex.substr(0, 128));
}

// Each call gets one value a byte short and the other of the right length, so each of the two
// checks has to throw by itself.
TEST(QrPayloadCipher, WrongKeyOrVectorLength) {
  EXPECT_THROW(aes_256_cbc_base64("x", std::string(31, 'k'), std::string(16, 'v')), EncryptionError);
  EXPECT_THROW(aes_256_cbc_base64("x", std::string(32, 'k'), std::string(15, 'v')), EncryptionError);
}

TEST_F(QrPayloadConfig, OpensslDecryptsEveryPaddingLength) {
  const std::string key_hex = hex_encode(random_bytes(32));
  const std::string iv_hex = hex_encode(random_bytes(16));
  configure(key_hex, iv_hex);
  struct Case {
    std::size_t length;
    std::size_t base64_length;  // 1 to 16 padding bytes, always
  };
  // Padding fills up to the next multiple of 16 and adds a whole block when the length is one
  // already: 0 and 15 become 16 bytes, 16 and 17 become 32, 100 becomes 112. Base64 then takes
  // four characters for every three bytes begun, giving 24, 44 and 152.
  const Case cases[] = {{0, 24}, {15, 24}, {16, 44}, {17, 44}, {100, 152}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string plain(c.length, 'p');
    const std::string text = encrypt_payload(plain);
    EXPECT_EQ(c.base64_length, text.size());
    // The allowed characters leave out the line break, so this also shows that the text is not
    // wrapped.
    EXPECT_EQ(std::string::npos,
              text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
    EXPECT_EQ(plain, openssl_decrypt(text, key_hex, iv_hex));
    EXPECT_EQ(text, encrypt_payload(plain));  // the vector is fixed: same input, same text
  }
}

TEST_F(QrPayloadConfig, MissingSettingIsNamed) {
  struct Case {
    std::string key_hex, iv_hex;
    const char* named;
  };
  // With both settings empty the key is the one named, as encrypt_payload reads it first.
  const Case cases[] = {
      {"", "", "qr_aes_key"},
      {"", std::string(32, '0'), "qr_aes_key"},
      {std::string(64, '0'), "", "qr_aes_iv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    configure(c.key_hex, c.iv_hex);
    try {
      encrypt_payload("{}");
      // Unlike FAIL, this does not leave the test, so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const EncryptionError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.named));
    }
  }
}

}  // namespace
}  // namespace tintora
