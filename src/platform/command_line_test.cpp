#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace tintora {
namespace {

TEST(CommandLine, QuoteWindowsArgument) {
  struct Case {
    std::string arg;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {R"(C:\Tools\SumatraPDF.exe)", R"(C:\Tools\SumatraPDF.exe)"},  // backslashes alone are literal
      {"", R"("")"},                                                 // an empty argument must not vanish
      {"Front Desk", R"("Front Desk")"},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},    // backslash before a quote is doubled, quote escaped
      {R"(a\\b c)", R"("a\\b c")"},  // backslashes not before a quote stay as they are
      {R"(C:\Program Files\)",
       R"("C:\Program Files\\")"},  // trailing backslash would escape the closing quote
      {R"(C:\My Dir\\)", R"("C:\My Dir\\\\")"},
      {R"(")", R"("\"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(c.want, quote_windows_argument(c.arg));
  }
}

TEST(CommandLine, JoinsQuotedArgumentsWithBlanks) {
  EXPECT_EQ(R"("C:\Program Files\SumatraPDF\SumatraPDF.exe" -print-to "Front Desk" "" x.pdf)",
            windows_command_line(
                {R"(C:\Program Files\SumatraPDF\SumatraPDF.exe)", "-print-to", "Front Desk", "", "x.pdf"}));
  EXPECT_EQ("", windows_command_line({}));
}

}  // namespace
}  // namespace tintora
