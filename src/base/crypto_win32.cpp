// The Windows side of crypto.h, on the system's CNG (bcrypt) so that no OpenSSL ships with the program.
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#include <wincrypt.h>

#include <stdexcept>

#include "base/crypto.h"
#include "base/text.h"

namespace tintora {
namespace {

// Success and informational codes are zero or positive as a signed NTSTATUS; warnings and errors
// have the top bit set and so are negative.
bool ok(NTSTATUS status) {
  return status >= 0;
}

// CNG takes non-const pointers even for input it only reads. The functions below also pass their
// own output strings through here; do so only with a buffer the function owns, never with a
// caller's view.
PUCHAR bytes_of(std::string_view s) {
  return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data()));
}

ULONG size_of(std::string_view s) {
  return static_cast<ULONG>(s.size());
}

// Owns one provider handle, and copying is barred so that it is closed once. Callers declare it
// before the hash or key made from it and destroy that by hand, so the provider is closed last.
class Algorithm {
 public:
  Algorithm(LPCWSTR name, ULONG flags) {
    if (!ok(BCryptOpenAlgorithmProvider(&handle_, name, nullptr, flags)))
      throw std::runtime_error("CNG has no algorithm provider for this digest or cipher");
  }
  ~Algorithm() { BCryptCloseAlgorithmProvider(handle_, 0); }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// The HMAC flag at opening is what makes the hash a keyed one, so the key is passed only along
// with it. The name in what goes into the exception text.
std::string sha256_or_hmac(std::string_view key, std::string_view message, bool hmac, const char* what) {
  const Algorithm alg(BCRYPT_SHA256_ALGORITHM, hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
  BCRYPT_HASH_HANDLE hash = nullptr;
  // BCryptFinishHash wants a buffer of exactly the digest's length, 32 bytes for SHA-256.
  std::string out(32, '\0');
  const bool done = ok(BCryptCreateHash(alg.get(), &hash, nullptr, 0, hmac ? bytes_of(key) : nullptr,
                                        hmac ? size_of(key) : 0, 0)) &&
                    ok(BCryptHashData(hash, bytes_of(message), size_of(message), 0)) &&
                    ok(BCryptFinishHash(hash, bytes_of(out), size_of(out), 0));
  // The outcome is held in done so that the hash is destroyed before the throw. The handle is
  // still null when creating it failed.
  if (hash) BCryptDestroyHash(hash);
  if (!done) throw std::runtime_error(std::string(what) + " failed");
  return out;
}

}  // namespace

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // A null algorithm handle is allowed only together with the system-preferred flag.
  if (n && !ok(BCryptGenRandom(nullptr, bytes_of(out), size_of(out), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    throw std::runtime_error("random number generator failed");
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  return sha256_or_hmac(key, message, true, "HMAC-SHA256");
}

std::string sha256_hex(std::string_view bytes) {
  return hex_encode(sha256_or_hmac({}, bytes, false, "SHA-256"));
}

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, int iterations,
                               size_t key_bytes) {
  // PBKDF2 runs on the provider's HMAC, so the provider must be opened with the HMAC flag.
  const Algorithm alg(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  std::string key(key_bytes, '\0');
  // Checked before the cast, which would turn -1 into an enormous unsigned count.
  if (iterations < 1 || !ok(BCryptDeriveKeyPBKDF2(
                            alg.get(), bytes_of(password), size_of(password), bytes_of(salt), size_of(salt),
                            static_cast<ULONGLONG>(iterations), bytes_of(key), size_of(key), 0)))
    throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
  return key;
}

std::string aes_256_cbc(std::string_view plain, std::string_view key, std::string_view iv) {
  const Algorithm alg(BCRYPT_AES_ALGORITHM, 0);
  const std::wstring mode = BCRYPT_CHAIN_MODE_CBC;
  // The mode is set on the provider before the key is made, because the key takes it over from
  // there. The length is in bytes and includes the terminator: 15 characters give (15 + 1) * 2 =
  // 32.
  if (!ok(BCryptSetProperty(alg.get(), BCRYPT_CHAINING_MODE,
                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode.c_str())),
                            static_cast<ULONG>((mode.size() + 1) * sizeof(wchar_t)), 0)))
    throw std::runtime_error("AES-256-CBC failed: the CBC mode is not available");
  BCRYPT_KEY_HANDLE handle = nullptr;
  if (!ok(BCryptGenerateSymmetricKey(alg.get(), &handle, nullptr, 0, bytes_of(key), size_of(key), 0)))
    throw std::runtime_error("AES-256-CBC failed: the key is not 32 bytes");
  std::string vector(iv);  // CNG overwrites the vector it is given
  // Room for the 1 to 16 bytes of padding: 20 bytes of input get a buffer of 36, of which 32 are
  // written.
  std::string out(plain.size() + 16, '\0');
  ULONG written = 0;
  const NTSTATUS status =
      BCryptEncrypt(handle, bytes_of(plain), size_of(plain), nullptr, bytes_of(vector), size_of(vector),
                    bytes_of(out), size_of(out), &written, BCRYPT_BLOCK_PADDING);
  // Destroyed before the status is looked at, so a failed encryption does not leak the key handle.
  BCryptDestroyKey(handle);
  if (!ok(status)) throw std::runtime_error("AES-256-CBC failed: status " + std::to_string(status));
  out.resize(written);
  return out;
}

std::string base64(std::string_view bytes) {
  if (bytes.empty()) return "";
  // Without NOCRLF the API would break the text into lines, which crypto.h rules out.
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD n = 0;
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  // With no buffer, the call only sets n to the size needed, terminating NUL included. The second
  // call sets n to the length without it: for 3 bytes first 5, then 4.
  if (!CryptBinaryToStringA(data, size_of(bytes), flags, nullptr, &n))
    throw std::runtime_error("Base64 encoding failed");
  std::string out(n, '\0');
  if (!CryptBinaryToStringA(data, size_of(bytes), flags, out.data(), &n))
    throw std::runtime_error("Base64 encoding failed");
  out.resize(n);
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered over the whole length instead of returning at the first one, so the
  // time does not tell where the texts differ. volatile keeps the compiler from shortening the
  // loop.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace tintora
