/*
 * Checks the text helpers on small fixed inputs, including empty text and malformed hexadecimal.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace tintora {

TEST(Text, HexRoundTripAndErrors) {
  // The length 3 is given because the leading zero byte would otherwise end the string.
  EXPECT_EQ("00ff10", hex_encode(std::string("\x00\xff\x10", 3)));
  EXPECT_EQ(std::string("\x00\xff\x10", 3), hex_decode("00FF10"));
  // Odd length here; even length but no digits below.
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

}  // namespace tintora
