// The Linux side of crypto.h, on OpenSSL.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "base/crypto.h"
#include "base/text.h"

namespace tintora {
namespace {

// Lets unique_ptr free the context on each way out of aes_256_cbc, the throw included. unique_ptr
// skips the deleter for a null pointer, so a failed EVP_CIPHER_CTX_new needs no case of its own.
struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string openssl_message() {
  // Takes the oldest entry off the calling thread's own error queue, so errors of other threads
  // never show up here. Code 0 means that the queue was empty.
  const unsigned long code = ERR_get_error();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return code == 0 ? "unknown error" : text;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports failure as 0 or -1, hence the comparison with 1. For n == 0 the call is
  // skipped and the result is empty.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random number generator failed");
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  // Built with len, not as a C string, because a digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  return hex_encode(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, int iterations,
                               size_t key_bytes) {
  std::string key(key_bytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes_of(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1)
    throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
  return key;
}

std::string aes_256_cbc(std::string_view plain, std::string_view key, std::string_view iv) {
  const std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  // Padding adds 1 to 16 bytes, so 16 more than the input is enough: 15 bytes become 16, and 16
  // become 32.
  std::string out(plain.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // Update writes the whole blocks and Final the padded last one behind them. For 20 bytes of
  // input, written and last are both 16, and out shrinks from 36 to 32.
  int written = 0;
  int last = 0;
  // PKCS#7 padding is EVP's default.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes_of(key), bytes_of(iv)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), dst, &written, bytes_of(plain), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), dst + written, &last) == 1;
  if (!ok) throw std::runtime_error("AES-256-CBC failed: " + openssl_message());
  out.resize(static_cast<size_t>(written + last));
  return out;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 bytes need 4 * 2 + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes),
                                static_cast<int>(bytes.size()));
  // n does not count the NUL, so this cuts it off.
  out.resize(static_cast<size_t>(n));
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The sizes must match first, since CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tintora
