// Small text helpers shared by every layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tintora {

/// s without leading and trailing white space (blank, tab, CR, LF, VT, FF).
std::string trim(std::string_view s);

/// Lowercase hexadecimal of every byte.
std::string hex_encode(std::string_view bytes);

/// The bytes of an even-length hex text; throws std::invalid_argument on anything else.
std::string hex_decode(std::string_view hex);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

/// s cut at every occurrence of sep (an empty s gives one empty piece).
std::vector<std::string> split(std::string_view s, char sep);

/// The code point that starts at s[i] (i < s.size()), advancing i past it. No value for an invalid sequence
/// (anything but the shortest form of a scalar value: no overlong forms, no surrogates, nothing above
/// U+10FFFF); i then advances past its longest valid start, or one byte, as decoders that replace do.
std::optional<char32_t> next_code_point(std::string_view s, size_t& i);

/// Outside text (a program's message) as one line a page can show: invalid UTF-8 replaced by U+FFFD,
/// control characters and runs of white space by one blank, no blank at either end, and, when longer than
/// max_bytes, cut at a character's start and ended with "…" within max_bytes (max_bytes >= 3).
std::string one_line(std::string_view s, size_t max_bytes);

/// "['a', 'b']": identifiers each between single quotes, comma-separated, in square brackets.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace tintora
