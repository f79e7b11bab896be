// What crypto.h builds alike on every platform, over random_bytes.
#include "base/crypto.h"

#include <string>

#include "base/text.h"

namespace tintora {

std::string uuid4() {
  std::string b = random_bytes(16);
  // Keeps the low four bits and sets the high four to 4: 0xab becomes 0x4b, so the third group
  // starts with '4'.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  // Forces the top two bits to 10, so 0xff becomes 0xbf and the fourth group starts with 8, 9, a
  // or b.
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

}  // namespace tintora
