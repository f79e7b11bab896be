/*
 * Pins, with tables of cases, how a name and a MIME type choose the office extension, and how
 * stored content is then held against that extension. The first test passes plain strings. The
 * second builds small documents in memory, some by cutting or extending what the fixture builders
 * return, stores each one and compares the verdict and the start of the message. Rewording the
 * start of a refusal therefore means changing the second table too.
 */
#include "core/office_formats.h"

#include <gtest/gtest.h>

#include "core/office_test_fixtures.h"
#include "test_support.h"

namespace tintora {
namespace {

using test_support::TempDir;

TEST(OfficeFormats, NamesAndMimeTypesDecideTheExtension) {
  struct Case {
    const char* filename;
    const char* mime_type;
    const char* want;
  };
  const Case cases[] = {
      {"Report.DOCX", "", ".docx"},
      {"sheet.xls", "application/octet-stream", ".xls"},  // the name wins
      {"slides.odp", "application/pdf", ".odp"},
      {"notes.txt", "", ".txt"},
      {"document", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
      {"letter", "text/rtf", ".rtf"},
      {"photo.jpg", "image/jpeg", ""},
      {"scan.pdf", "", ""},
      {"archive.zip", "application/zip", ""},
      {".docx", "", ""},  // no extension at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    EXPECT_EQ(c.want, office_extension(c.filename, c.mime_type));
  }
  for (const char* name : {"a.doc", "a.docx", "a.odt", "a.rtf", "a.txt", "a.xls", "a.xlsx", "a.ods", "a.ppt",
                           "a.pptx", "a.odp", "A.PPTX"})
    EXPECT_TRUE(is_office_file(name)) << name;
  // Only the last extension counts, so "a.docx.exe" is no office file, and "docx" without a dot is
  // a bare name.
  for (const char* name : {"a.pdf", "a.png", "a.docm", "a.zip", "docx", "a.docx.exe"})
    EXPECT_FALSE(is_office_file(name)) << name;
}

class OfficeContent : public TempDir {};

TEST_F(OfficeContent, ContentMustMatchTheExtension) {
  using test_support::docx_of;
  using test_support::odt_of;
  using test_support::zip_of;
  const std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  // The stream name is UTF-16, 16 letters of two bytes each. The length 32 is passed because a
  // plain C string would end at the first NUL, after "E".
  const std::string encrypted_ooxml =
      ole + std::string("E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32);
  const std::string encrypted_odt =
      odt_of("secret", "", {},
             R"(<manifest:file-entry manifest:full-path="styles.xml" manifest:media-type="text/xml">)"
             R"(<manifest:encryption-data manifest:checksum-type="SHA1/1K"/></manifest:file-entry>)");
  // The end record takes 22 bytes, so cutting 30 removes it and the last 8 bytes of the final
  // directory entry, while every part's content stays intact.
  std::string cut_docx = docx_of({"one"});
  cut_docx.resize(cut_docx.size() - 30);  // the end of the zip directory is gone
  struct Case {
    const char* name;
    std::string content;
    const char* extension;
    bool ok;
    const char* message_start;
  };
  const Case cases[] = {
      {"a Word package", docx_of({"one"}), ".docx", true, ""},
      {"an OpenDocument text", odt_of("one"), ".odt", true, ""},
      {"a legacy Word file", ole, ".doc", true, ""},
      {"RTF saved as .doc", "{\\rtf1 hello}", ".doc", true, ""},
      {"RTF", "{\\rtf1 hello}", ".rtf", true, ""},
      {"UTF-8 text", "Grüße\nline two\n", ".txt", true, ""},
      {"UTF-16 text", std::string("\xFF\xFEh\0i\0", 6), ".txt", true, ""},
      {"text named .docx", "just some words", ".docx", false, "The file is not a real Word document"},
      {"a plain zip named .docx", zip_of({{"photo.txt", "not a document"}}), ".docx", false,
       "The file is not a real Word document"},
      {"a damaged Word package", cut_docx, ".docx", false, "The file is not a real Word document"},
      {"a Word package named .odt", docx_of({"one"}), ".odt", false,
       "The file is not a real OpenDocument text"},
      {"a zip named .xls", docx_of({"one"}), ".xls", false, "The file is not a real Excel workbook"},
      {"binary named .txt", std::string("PK\x03\x04\0\0", 6), ".txt", false,
       "The file is not a real text file"},
      {"a password-protected Word file", encrypted_ooxml, ".docx", false,
       "The file is protected by a password"},
      {"a password-protected OpenDocument", encrypted_odt, ".odt", false,
       "The file is protected by a password"},
      {"an empty file", "", ".docx", false, "File is empty (0 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is stored as "doc", without an extension, so the kind expected comes from the
    // argument alone.
    const ValidationResult r = check_office_file(file("doc", c.content), c.extension);
    EXPECT_EQ(c.ok, r.ok) << r.message;
    // An empty message_start matches any message, so the accepted rows really test only r.ok.
    EXPECT_TRUE(r.message.starts_with(c.message_start)) << r.message;
  }
  EXPECT_EQ("File does not exist", check_office_file(path("missing.docx"), ".docx").message);
}

}  // namespace
}  // namespace tintora
