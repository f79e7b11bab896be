/*
 * Checks the cookie format from the bytes up: the encoding against fixed texts, then signing and
 * reading back, refusal of altered values, the search through a Cookie header, and the Set-Cookie
 * text. The tests share only SECRET and build their cookies with encode_session, so a format
 * change shows mainly in the literal base64url and header strings.
 */
#include "web/session.h"

#include <gtest/gtest.h>

namespace tintora {
namespace {

const std::string SECRET = "secret-one";

TEST(WebSession, Base64url) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The lengths leave zero, one and two bytes after the last group of three. "\xfb\xff" splits
  // into 62, 63 and 60, so it covers both characters in which the URL alphabet differs from plain
  // base64.
  const Case cases[] = {{"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
                        {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, base64url_encode(c.bytes));
    EXPECT_EQ(c.bytes, base64url_decode(c.text));
  }
  EXPECT_EQ(std::nullopt, base64url_decode("Zm9v+"));  // '+' is not in the URL alphabet
  EXPECT_EQ(std::nullopt, base64url_decode("Zm9vY"));  // no whole byte in the last character
}

TEST(WebSession, RoundTrip) {
  const nlohmann::json values = {{"admin_logged_in", true}, {"name", "Ünïcode <b>"}};
  const std::string cookie = encode_session(values, SECRET);
  // The JSON holds quotes, spaces, angle brackets and non-ASCII letters; none may reach the cookie
  // unencoded.
  EXPECT_EQ(std::string::npos,
            cookie.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."));
  EXPECT_EQ(values, decode_session(cookie, SECRET));
}

TEST(WebSession, RefusesForgedAndMalformedValues) {
  const std::string good = encode_session({{"admin_logged_in", true}}, SECRET);
  const std::string forged_payload = base64url_encode(R"({"admin_logged_in":true,"x":1})");
  const std::string signature = good.substr(good.find('.') + 1);
  const std::string not_object = base64url_encode("[1,2]");
  struct Case {
    const char* why;
    std::string value;
  };
  // Most of these fail at the signature or the missing dot. "signed non-object" carries a valid
  // signature and gets as far as the object check, so it alone proves that check.
  const Case cases[] = {
      {"other secret", encode_session({{"admin_logged_in", true}}, "secret-two")},
      {"payload swapped", forged_payload + "." + signature},
      {"signature cut", good.substr(0, good.size() - 1)},
      {"no signature", good.substr(0, good.find('.'))},
      {"empty", ""},
      {"garbage", "%%%.###"},
      {"signed non-object", encode_session(nlohmann::json::array({1, 2}), SECRET)},
      {"unsigned non-object", not_object + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(std::nullopt, decode_session(c.value, SECRET));
    EXPECT_TRUE(session_from_cookie_header(std::string(SESSION_COOKIE_NAME) + "=" + c.value, SECRET).empty());
  }
}

TEST(WebSession, FindsItsCookieAmongOthers) {
  const std::string value = encode_session({{"admin_logged_in", true}}, SECRET);
  // The last header puts a forged cookie of the same name first: the search has to go on to the
  // valid one.
  const std::string headers[] = {
      "theme=dark; tintora_session=" + value + "; lang=en",
      "tintora_session=\"" + value + "\"",
      "tintora_session=forged.value; tintora_session=" + value,
  };
  for (const std::string& header : headers) {
    SCOPED_TRACE(header);
    Session s = session_from_cookie_header(header, SECRET);
    EXPECT_TRUE(s.flag("admin_logged_in"));
    EXPECT_FALSE(s.modified());
  }
  // The name must match as a whole, not as the end of a longer one.
  EXPECT_TRUE(session_from_cookie_header("xtintora_session=" + value, SECRET).empty());
}

TEST(WebSession, ModifiedOnlyByChanges) {
  Session s(nlohmann::json{{"admin_logged_in", true}});
  s.set("admin_logged_in", true);
  s.erase("missing");
  EXPECT_FALSE(s.modified());
  // The string "true" differs from the boolean true in JSON, so this counts as a change.
  s.set("admin_logged_in", "true");
  EXPECT_TRUE(s.modified());
  EXPECT_FALSE(s.flag("admin_logged_in"));  // only the boolean counts
}

TEST(WebSession, SetCookieAttributes) {
  Session s;
  s.set("admin_logged_in", true);
  const std::string header = session_set_cookie(s, SECRET);
  const std::string value = encode_session(s.values(), SECRET);
  EXPECT_EQ("tintora_session=" + value + "; HttpOnly; SameSite=Strict; Path=/", header);
  // Erasing the last value leaves the session empty, which switches the answer from storing the
  // cookie to removing it.
  s.erase("admin_logged_in");
  EXPECT_EQ(
      "tintora_session=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; SameSite=Strict; Path=/",
      session_set_cookie(s, SECRET));
}

}  // namespace
}  // namespace tintora
