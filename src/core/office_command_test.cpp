// The office converter's file URLs and command lines, on every platform (office_converter_test.cpp
// converts with the real LibreOffice and needs POSIX fixtures).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/paths.h"
#include "core/office_converter.h"

namespace tintora {
namespace {

TEST(OfficeConverter, FileUrls) {
  struct Case {
    const char* path;  // UTF-8
    const char* want;
  };
  const Case cases[] = {
      {"/tmp/profile", "file:///tmp/profile"},
      {"/tmp/a b/c#d%e", "file:///tmp/a%20b/c%23d%25e"},
      {"/tmp/Grüße", "file:///tmp/Gr%C3%BC%C3%9Fe"},
      {"C:/Users/x", "file:///C:/Users/x"},
      {"C:/Shop/दस्तावेज़",
       "file:///C:/Shop/%E0%A4%A6%E0%A4%B8%E0%A5%8D%E0%A4%A4%E0%A4%BE%E0%A4%B5%E0%A5%87%E0%A4%9C%E0%A4%BC"},
  };
  // file_url returns a std::string, so this compares text, not pointers.
  for (const Case& c : cases) EXPECT_EQ(c.want, file_url(utf8_path(c.path))) << c.path;
}

TEST(OfficeConverter, CommandExportsOnePagePastTheLimit) {
  // The limit of 500 becomes the range 1-501: a 501st page in the PDF is how convert recognises a
  // document that is too long. The extra parentheses keep the macro from splitting the braced list
  // at its commas.
  EXPECT_EQ(
      (std::vector<std::string>{"/usr/bin/soffice", "-env:UserInstallation=file:///p", "--headless",
                                "--invisible", "--nologo", "--norestore", "--nodefault", "--nolockcheck",
                                "--convert-to",
                                R"(pdf:calc_pdf_Export:{"PageRange":{"type":"string","value":"1-501"}})",
                                "--outdir", "/w/out", "/w/document.xlsx"}),
      office_command("/usr/bin/soffice", "file:///p", "calc_pdf_Export", "/w/document.xlsx", "/w/out", 500));
}

}  // namespace
}  // namespace tintora
