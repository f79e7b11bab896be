// Small text helpers shared by every layer.
#pragma once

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

/// "['a', 'b']": identifiers each between single quotes, comma-separated, in square brackets.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace tintora
