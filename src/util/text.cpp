/*
 * Trims, hex-codes, compares, splits and quotes short texts; the functions keep no state, and the
 * text they return is a copy, not a view into the input.
 */
#include "util/text.h"

#include <stdexcept>

namespace tintora {

std::string trim(std::string_view s) {
  constexpr std::string_view WS = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(WS);
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(WS);
  // For " \t a b\r\n" first is 3 and last is 5, so three characters are kept.
  return std::string(s.substr(first, last - first + 1));
}

std::string hex_encode(std::string_view bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps bytes from 0x80 up non-negative; a signed 0xff would index before the
  // table.
  for (unsigned char c : bytes) {
    out.push_back(DIGITS[c >> 4]);
    out.push_back(DIGITS[c & 15]);
  }
  return out;
}

std::string hex_decode(std::string_view hex) {
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hexadecimal digit");
  };
  // Checked first, so that hex[i + 1] below stays in range.
  if (hex.size() % 2) throw std::invalid_argument("odd number of hexadecimal digits");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1])));
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr stops at the end of s, so a prefix longer than s compares unequal instead of failing.
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // Without the size test the subtraction would wrap round for a longer suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    // At the last piece pos is npos, and the huge length is cut to the rest of s.
    out.emplace_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

}  // namespace tintora
