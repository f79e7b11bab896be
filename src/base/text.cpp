/*
 * Helpers that trim, split, quote and hex-encode byte strings and turn outside text into one
 * bounded line of valid UTF-8. They keep no state between calls. Most work byte by byte; one_line
 * instead reads characters through next_code_point, which moves the caller's index forward by at
 * least one byte even on invalid input, so such a loop always ends.
 */
#include "base/text.h"

#include <stdexcept>

namespace tintora {

std::string trim(std::string_view s) {
  constexpr std::string_view WS = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(WS);
  // Empty or all white space. Past this point find_last_not_of is sure to find something.
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(WS);
  return std::string(s.substr(first, last - first + 1));
}

std::string hex_encode(std::string_view bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up.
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
  // Checked first, because the loop reads hex[i + 1] with each hex[i].
  if (hex.size() % 2) throw std::invalid_argument("odd number of hexadecimal digits");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1])));
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr stops at the end of s, so a shorter s simply compares unequal. ends_with needs its size
  // test, since there the subtraction would wrap around.
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    // Without a further separator pos is npos and the count is huge, which substr cuts to the rest
    // of s. A separator at the very end therefore yields a last empty piece.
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

std::optional<char32_t> next_code_point(std::string_view s, size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // Stays 0 for a byte that cannot start a character; the loop below is then skipped and just that
  // byte is consumed.
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the next byte
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  }
  size_t j = i + 1;
  while (j < s.size() && j - i < length) {
    const auto next = static_cast<unsigned char>(s[j]);
    // The offending byte is not consumed, so it starts the next character: in E2 82 41 the index
    // ends on 41, the "A".
    if (next < low || next > high) break;
    // Each further byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    code = (code << 6) | (next & 0x3F);
    // Only the byte right after the lead has a narrowed range.
    low = 0x80, high = 0xBF;
    ++j;
  }
  const bool whole = length != 0 && j - i == length;
  i = j;
  if (!whole) return std::nullopt;
  return code;
}

std::string one_line(std::string_view s, size_t max_bytes) {
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD", ELLIPSIS = "\xE2\x80\xA6";
  std::string out;
  size_t fits = 0;  // the length of out that still leaves room for the ellipsis
  bool blank = false;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const std::optional<char32_t> c = next_code_point(s, i);
    // C0, DEL, C1 and the Unicode line and paragraph separators end a line somewhere: a blank here.
    if (c && (*c < 0x20 || (*c >= 0x7F && *c < 0xA0) || *c == 0x2028 || *c == 0x2029 || *c == ' ')) {
      // The blank is only remembered and written before the next visible character. Runs thus
      // shrink to one, and none appears at either end.
      blank = !out.empty();
      continue;
    }
    const std::string_view piece = c ? s.substr(start, i - start) : REPLACEMENT;
    if (blank) out += ' ';
    blank = false;
    out += piece;
    // Cutting waits until the limit is really passed, so a text of exactly max_bytes stays whole.
    // "abcdefghijk" with a limit of 10 goes back to fits = 7 and ends as "abcdefg" plus the 3-byte
    // ellipsis.
    if (out.size() > max_bytes) {
      out.resize(fits);
      while (!out.empty() && out.back() == ' ') out.pop_back();
      return out + std::string(ELLIPSIS);
    }
    // Updated only after a whole character, so the cut never falls inside one.
    if (out.size() + ELLIPSIS.size() <= max_bytes) fits = out.size();
  }
  return out;
}

}  // namespace tintora
