#include "core/file_utils.h"

#include <filesystem>

#include "core/image_converter.h"
#include "core/image_test_fixtures.h"
#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;

TEST(FileUtils, ExtensionsDecideSupportAndImage) {
  struct Case {
    std::string name;
    std::string extension;
    bool supported;
    bool image;
  };
  const Case cases[] = {
      {"photo.JPG", ".jpg", true, true},
      {"scan.jpeg", ".jpeg", true, true},
      {"shot.png", ".png", true, true},
      {"scan.PDF", ".pdf", true, false},
      {"notes.docx", ".docx", false, false},
      {"README", "", false, false},
      {".png", "", false, false},   // a hidden file, not a PNG
      {"..png", "", false, false},  // only dots before the last one
      {"photo.", ".", false, false},
      {"archive.tar.PNG", ".png", true, true},
      {"a.png/notes", "", false, false},         // only the last component counts
      {"C:\\docs.pdf\\scan", "", false, false},  // so does a Windows path
      {"C:\\docs\\scan.pdf", ".pdf", true, false},
      {"", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.extension, file_extension(c.name));
    EXPECT_EQ(c.supported, is_supported_file(c.name));
    EXPECT_EQ(c.image, is_image_file(c.name));
  }
}

class Validation : public test_support::TempDir {};

TEST_F(Validation, MissingAndEmptyFilesAreRefusedWithoutALogLine) {
  LogCapture log;
  EXPECT_FALSE(validate_image_file((dir_ / "absent.png").string()).ok);
  EXPECT_EQ("File does not exist", validate_image_file((dir_ / "absent.png").string()).message);
  const std::string empty = file("empty.jpg", "");
  const ValidationResult result = validate_image_file(empty);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ("File is empty (0 bytes)", result.message);
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Validation, ImagesOfEveryOpenedFormatPassWhateverTheirName) {
  const std::string rgb = test_support::repeat_pixel(6, "\x10\x20\x30");
  const std::string files[] = {
      file("photo.png", test_support::png_file(3, 2, 2, rgb)),
      file("photo.jpg", test_support::jpeg_file(8, 8, 3, {200, 10, 10})),
      file("gif-named.png", test_support::gif_file({255, 0, 0})),
      // Only the header is read: damaged pixel data shows at conversion.
      file("truncated.png", test_support::png_file(3, 2, 2, rgb).substr(0, 45)),
  };
  LogCapture log;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const ValidationResult result = validate_image_file(path);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ("", result.message);
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Validation, InvalidFilesAreRefusedAndLoggedOnce) {
  std::string bad_crc = test_support::png_file(3, 2, 0, std::string(6, '\x80'));
  bad_crc[29] ^= 0x01;  // last byte of the IHDR checksum
  const std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string detail_part;  // a piece of the library's message, or the whole of a limit's plain words
    bool past_limit = false;
  };
  const Case cases[] = {
      {"photo.png", "just some text, not an image\n", "not a known file format"},
      {"damaged.png", bad_crc, "CRC error"},
      {"document.png", pdf, "operation is blocked"},  // libvips could, but must not, open PDFs
      // 400 megapixels declared: refused from the header, no pixel is decoded.
      {"huge.png", test_support::png_header_only(20000, 20000),
       "This image has 20000 x 20000 pixels; an image may have at most 200 million pixels.", true},
      {"scans.jpg", test_support::jpeg_with_scans(16, 16, 301),
       "This JPEG is stored in 301 scans; a JPEG may have at most 300. Save it again as an ordinary "
       "(baseline) JPEG.",
       true},
      // A progressive decoder holds every coefficient (14000 x 14000 x 3 x 2 bytes), besides some rows.
      {"bomb.jpg", test_support::progressive_jpeg_header(14000, 14000, 3),
       "This image is too large to be read within the server's memory limit: it needs 1178 MiB, and one "
       "image may take at most 512 MiB. Send it smaller.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name, c.bytes);
    LogCapture log;
    const ValidationResult result = validate_image_file(path);
    EXPECT_FALSE(result.ok);
    ASSERT_TRUE(result.message.starts_with("Invalid image file: ")) << result.message;
    const std::string detail = result.message.substr(std::string("Invalid image file: ").size());
    EXPECT_NE("", detail);
    EXPECT_NE(std::string::npos, detail.find(c.detail_part)) << detail;
    EXPECT_EQ(c.past_limit, result.past_limit);
    if (c.past_limit) {
      EXPECT_EQ(c.detail_part, detail);
    }
    const std::vector<std::string> want = {"ERROR core.file_utils Image validation failed for " + path +
                                           ": " + detail};
    EXPECT_EQ(want, log.lines());
    EXPECT_EQ(c.bytes, test_support::read_file(path));  // never changed
  }
}

TEST_F(Validation, ImagesJustInsideTheLimitsPass) {
  // 300 scans, and a progressive grey file of 392 MB of coefficients.
  for (const std::string& bytes :
       {test_support::jpeg_with_scans(16, 16, 300), test_support::progressive_jpeg_header(14000, 14000, 1)}) {
    const ValidationResult result = validate_image_file(file("fine.jpg", bytes));
    EXPECT_TRUE(result.ok) << result.message;
  }
}

TEST(SafeFileName, ReducesToAPlainName) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"report-2.pdf", "report-2.pdf"},  // allowed characters only: unchanged
      {"Scan_01.v2.JPG", "Scan_01.v2.JPG"},
      {"../../etc/passwd", "passwd"},
      {"/var/uploads/photo.png", "photo.png"},
      {"C:\\x\\y.pdf", "y.pdf"},
      {"C:y.pdf", "Cy.pdf"},  // no drive letter
      {"..\\..\\boot.ini", "boot.ini"},
      {"folder/", ""},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"my photo  1.jpg", "my_photo_1.jpg"},
      {"  padded .pdf ", "padded_.pdf"},
      {"tab\tnew\nline.png", "tab_new_line.png"},
      {"résumé.pdf", "rsum.pdf"},
      {"文件.pdf", "file.pdf"},  // a stem in another script is replaced, so the file keeps its extension
      {"फोटो.jpg", "file.jpg"},
      {".png", "png"},  // a hidden file has no stem to replace
      {"a<b>c:d|e?f*g\"h.pdf", "abcdefgh.pdf"},
      {std::string("nul\0byte.pdf", 12), "nulbyte.pdf"},
      {"...hidden", "hidden"},
      {"__init__.py", "init__.py"},
      {"_.-_.", "-"},
      {"name._", "name"},
      {"con.txt", "con_file.txt"},  // Windows devices, whatever the case and extension
      {"CON", "CON_file"},
      {"Nul.tar.gz", "Nul_file.tar.gz"},
      {"lpt9.pdf", "lpt9_file.pdf"},
      {"COM0", "COM0_file"},
      {"aux ", "aux_file"},  // trailing white space would be ignored by Windows
      {"_prn.pdf", "prn_file.pdf"},
      {"_prn_.pdf", "prn_.pdf"},  // "prn_" is no device
      {"../con.pdf", "con_file.pdf"},
      {"COM10.pdf", "COM10.pdf"},  // not devices
      {"console.pdf", "console.pdf"},
      {"con_file.txt", "con_file.txt"},
      // Long names are cut to 195 characters, so that a device suffix still fits in 200.
      {std::string(300, 'a') + ".pdf", std::string(191, 'a') + ".pdf"},
      {std::string(300, 'a'), std::string(195, 'a')},
      {std::string(250, 'a') + "." + std::string(20, 'b'), std::string(195, 'a')},  // no long extension kept
      {std::string(190, 'a') + "._.__" + std::string(10, 'c') + ".pdf",
       std::string(190, 'a') + ".pdf"},  // no dots or underscores left before the extension
      {std::string(200, 'a'), std::string(200, 'a')},
      // Found by fuzzing: the device suffix made a name too long; the cut shortened a stem to a device name.
      {"prn." + std::string(196, 'a'), "prn_file." + std::string(186, 'a')},
      {"prn" + std::string(250, '_') + "._d", "prn_file._d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string safe = safe_file_name(c.name);
    EXPECT_EQ(c.want, safe);
    EXPECT_EQ(safe, safe_file_name(safe));  // already safe: unchanged
    EXPECT_LE(safe.size(), MAX_SAFE_NAME_LENGTH);
  }
}

}  // namespace
}  // namespace tintora
