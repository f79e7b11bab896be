#include "base/text.h"

#include <gtest/gtest.h>

namespace tintora {

TEST(Text, HexRoundTripAndErrors) {
  // The length is given because the text starts with a NUL.
  EXPECT_EQ("00ff10", hex_encode(std::string("\x00\xff\x10", 3)));
  EXPECT_EQ(std::string("\x00\xff\x10", 3), hex_decode("00FF10"));
  EXPECT_THROW(hex_decode("abc"), std::invalid_argument);
  EXPECT_THROW(hex_decode("zz"), std::invalid_argument);
}

TEST(Text, TrimSplitQuote) {
  EXPECT_EQ("a b", trim(" \t a b\r\n"));
  EXPECT_EQ("", trim(" \n"));
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), split("a//b", '/'));
  EXPECT_EQ((std::vector<std::string>{""}), split("", '/'));
  EXPECT_EQ("[]", quoted_list({}));
  EXPECT_EQ("['a1', 'b2']", quoted_list({"a1", "b2"}));
}

// A message from outside as one line of bounded length, whatever bytes it came in.
TEST(Text, OneLine) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"lp: Error - The printer or class does not exist.", 60,
       "lp: Error - The printer or class does not exist."},
      {"  paper\r\n\tjam \x1B[31m  ", 40, "paper jam [31m"},   // control characters and runs are one blank
      {"tray\xC2\x85one\xE2\x80\xA8two", 40, "tray one two"},  // NEL and LINE SEPARATOR end lines too
      {"bad \xFF byte", 40, "bad \xEF\xBF\xBD byte"},
      {"abcdefghij", 10, "abcdefghij"},                       // exactly the bound
      {"abcdefghijk", 10, "abcdefg\xE2\x80\xA6"},             // cut, the ellipsis within the bound
      {"abcdef \xC3\xA9\xC3\xA9", 10, "abcdef\xE2\x80\xA6"},  // never inside a character, no blank left
      {"\n\t ", 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = one_line(c.in, c.max);
    EXPECT_EQ(c.want, got);
    EXPECT_LE(got.size(), c.max);
  }
}

TEST(Text, NextCodePoint) {
  struct Case {
    std::string bytes;
    std::optional<char32_t> want;
    size_t end;  // where the next character starts
  };
  // E2 82 is a valid start and is skipped as two bytes, while 80 may not follow E0, so there just
  // the lead is skipped. The literal before "A" is split because A would otherwise be read as a
  // further hex digit of the escape.
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xC0\x80", std::nullopt, 1},          // overlong NUL: C0 starts nothing
      {"\xE0\x80\x80", std::nullopt, 1},      // overlong three-byte form
      {"\xED\xA0\x80", std::nullopt, 1},      // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt, 1},  // above U+10FFFF
      {"\xE2\x82", std::nullopt, 2},          // cut short: the valid start is skipped as one
      {"\xE2\x82"
       "A",
       std::nullopt, 2},
      {"\x80", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    // Shown as hex, since several cases are not valid UTF-8.
    SCOPED_TRACE(hex_encode(c.bytes));
    size_t i = 0;
    EXPECT_EQ(c.want, next_code_point(c.bytes, i));
    EXPECT_EQ(c.end, i);
  }
}

}  // namespace tintora
