/*
 * Sends small files built in memory through kind_of, kind_by_name and accept, and looks at the
 * kind, the refusal or the accepted PDF that comes back. The fixture keeps two folders apart:
 * received files go into one and conversions into uploads_dir(), so counting the second shows what
 * the intake left behind. Whether office documents are a kind is a shared setting, which tests
 * switch with office() before they ask and which TearDown puts back.
 */
#include "core/intake.h"

#include <filesystem>

#include "base/config.h"
#include "base/crypto.h"
#include "core/image_test_fixtures.h"
#include "core/office_converter.h"
#include "core/page_limits.h"
#include "core/pdf_document.h"
#include "core/pdf_test_fixtures.h"
#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string PDF = test_support::pdf_file(1);
const std::string PNG = test_support::png_file(2, 2, 2, std::string(12, '\x7f'));

class Intake : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    fs::create_directories(uploads_dir());
    fs::create_directories(base() / "received");
    saved_ = office_settings();
  }
  // The settings go back before the base class ends, in the reverse order of SetUp; otherwise an
  // office(true) could carry over into the next test.
  void TearDown() override {
    set_office_settings(saved_);
    TempInstall::TearDown();
  }
  // Office documents are a kind only while a soffice is set; none runs in these tests.
  static void office(bool on) {
    OfficeSettings s;
    if (on) s.program = "/nonexistent/soffice";
    set_office_settings(s);
  }
  // The uuid in front lets one test store several files named a.pdf, while the IntakeFile keeps
  // the plain name by which the kind is judged.
  IntakeFile received(const std::string& name, const std::string& bytes, const std::string& mime = "") {
    // Stored as the channels store them, under a name made unique.
    const fs::path p = base() / "received" / (uuid4() + "_" + name);
    test_support::write_file(p, bytes);
    return {p, name, mime};
  }
  static std::size_t uploads() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(uploads_dir()), fs::directory_iterator{}));
  }

 private:
  OfficeSettings saved_;
};

TEST_F(Intake, KindByNameThenDeclaredTypeThenBytes) {
  struct Case {
    std::string name, mime, bytes;
    bool office_on;
    std::optional<FileKind> want;
  };
  // The RIFF rows need the s suffix: as plain literals they would end at the first zero byte,
  // after 5 bytes, and lose the WEBP or WAVE at byte 8 that tells them apart. The empty upload has
  // no telling name, type or bytes and so no kind.
  const Case cases[] = {
      {"a.pdf", "", PDF, false, FileKind::pdf},
      {"A.PDF", "", "anything", false, FileKind::pdf},  // the name decides; the check comes later
      {"photo.jpg", "application/octet-stream", PNG, false, FileKind::image},
      {"a.pdf", "image/png", PNG, false, FileKind::pdf},  // a name of a kind beats the declared type
      {"IMG-0001", "image/jpeg", "anything", false, FileKind::image},
      {"DOC-0001", "application/pdf", "anything", false, FileKind::pdf},
      {"DOC-0001", "", PDF, false, FileKind::pdf},
      {"upload", "", PNG, false, FileKind::image},
      {"upload", "", "GIF89a......", false, FileKind::image},
      {"upload", "", "RIFF\x10\0\0\0WEBPVP8 "s, false, FileKind::image},
      {"upload", "", "RIFF\x10\0\0\0WAVEfmt "s, false, std::nullopt},
      {"upload", "", "", false, std::nullopt},
      {"notes.docx", "", "PK\x03\x04", false, std::nullopt},  // LibreOffice is off
      {"notes.docx", "", "PK\x03\x04", true, FileKind::office},
      {"scan", "application/msword", "", true, FileKind::office},
      {"scan", "application/msword", "", false, std::nullopt},
      {"archive", "", "PK\x03\x04", true, std::nullopt},  // a zip alone does not say which document
      {"voice.mp3", "audio/mpeg", "ID3", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.mime);
    // Set for each row, because the setting stays as the row before left it; notes.docx is asked
    // both ways.
    office(c.office_on);
    EXPECT_EQ(c.want, kind_of(received(c.name, c.bytes, c.mime)));
  }
}

// Capitals in the extension do not matter. IMG-0001 has none, so it has no kind by name, although
// kind_of finds one once a type is declared with it.
TEST_F(Intake, KindByNameJudgesTheNameOnly) {
  office(false);
  EXPECT_EQ(FileKind::pdf, kind_by_name("Report.Pdf"));
  EXPECT_EQ(FileKind::image, kind_by_name("x.jpeg"));
  EXPECT_EQ(std::nullopt, kind_by_name("x.docx"));
  EXPECT_EQ(std::nullopt, kind_by_name("IMG-0001"));
  office(true);
  EXPECT_EQ(FileKind::office, kind_by_name("x.docx"));
}

TEST_F(Intake, RefusalsSayWhyAndLeaveNothing) {
  // With office off, a.docx would be refused as unsupported and without a kind, instead of as an
  // unreadable office document.
  office(true);
  struct Case {
    const char* name;
    IntakeFile file;
    RefusalReason reason;
    std::optional<FileKind> kind;
  };
  // The rows stop accept at different stages: song.mp3 when the kind is told, the empty files, the
  // damaged image and the false document at the check, the image at zero dpi in the conversion,
  // and the PDFs that do not open, have no page or are too long at the page count.
  const Case cases[] = {
      {"unsupported", received("song.mp3", "ID3"), RefusalReason::unsupported, std::nullopt},
      {"empty pdf", received("a.pdf", ""), RefusalReason::empty, FileKind::pdf},
      {"pdf that does not open", received("a.pdf", "%PDF-1.4\n%%EOF\n"), RefusalReason::unreadable,
       FileKind::pdf},
      {"pdf without pages",
       received("a.pdf", test_support::pdf_of_objects({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                                       {2, "<< /Type /Pages /Kids [] /Count 0 >>"}})),
       RefusalReason::no_pages, FileKind::pdf},
      {"pdf past the file limit", received("a.pdf", test_support::nested_pages_pdf(4, 1)),
       RefusalReason::file_too_long, FileKind::pdf},
      {"empty image", received("a.png", ""), RefusalReason::empty, FileKind::image},
      {"damaged image", received("a.png", "not an image"), RefusalReason::unreadable, FileKind::image},
      {"image at zero dpi", received("a.jpg", test_support::jpeg_file(8, 8, 3, {1, 2, 3}, {1, 0, 0})),
       RefusalReason::conversion_failed, FileKind::image},
      {"document that is none", received("a.docx", "PK\x03\x04 not really"), RefusalReason::unreadable,
       FileKind::office},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long long job_pages = 0;
    const IntakeResult got = accept(c.file, job_pages);
    const auto* refusal = std::get_if<Refusal>(&got);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(c.reason, refusal->reason);
    EXPECT_EQ(c.kind, refusal->kind);
    EXPECT_FALSE(refusal_text(*refusal).empty());
    EXPECT_EQ(0u, uploads()) << "no conversion is left behind";
    EXPECT_TRUE(fs::exists(c.file.path)) << "the received file is the channel's";
  }
}

TEST_F(Intake, PdfsArePrintedAsTheyAreAndImagesBecomeOnePagePdfs) {
  office(false);
  // Carried through both calls of accept: 3 pages of the PDF and 1 of the photo make the 4
  // expected below.
  long long job_pages = 0;
  const IntakeFile pdf = received("Report.pdf", test_support::pdf_file(3));
  const IntakeResult first = accept(pdf, job_pages);
  ASSERT_TRUE(std::holds_alternative<Accepted>(first));
  const Accepted& taken = std::get<Accepted>(first);
  // Equal paths show that the job prints the received PDF where it lies, without a copy in the
  // uploads folder.
  EXPECT_EQ(pdf.path.string(), taken.file.path);
  EXPECT_EQ(FileKind::pdf, taken.kind);
  EXPECT_EQ(3, taken.pages);
  EXPECT_EQ(3, job_pages);

  std::vector<std::string> heard;
  IntakeChannel channel;
  channel.converted_suffix = "_test.pdf";
  channel.checking = [&](FileKind) { heard.push_back("checking"); };
  channel.converting = [&](FileKind) { heard.push_back("converting"); };
  channel.converted = [&](FileKind, const fs::path& out, int pages) {
    // The last number is 1 when the PDF is already on disk as the hook runs, so "converted 1 1"
    // means one page and a file that exists.
    heard.push_back("converted " + std::to_string(pages) + " " + std::to_string(fs::exists(out)));
  };
  const IntakeResult second = accept(received("photo.png", PNG), job_pages, channel);
  ASSERT_TRUE(std::holds_alternative<Accepted>(second));
  const Accepted& photo = std::get<Accepted>(second);
  EXPECT_EQ(uploads_dir(), fs::path(photo.file.path).parent_path());
  EXPECT_TRUE(photo.file.path.ends_with("_test.pdf")) << photo.file.path;
  EXPECT_EQ(1, count_pages(photo.file.path));
  // The stored file's name begins with a uuid, which must not show in the name displayed.
  EXPECT_EQ("photo.png", photo.file.display_name);
  EXPECT_EQ(FileKind::image, photo.kind);
  EXPECT_EQ(4, job_pages);  // an image is one page of the job
  EXPECT_EQ((std::vector<std::string>{"checking", "converting", "converted 1 1"}), heard);
}

TEST_F(Intake, TheJobsPagesTogetherMeetTheJobLimit) {
  long long job_pages = MAX_PAGES_PER_JOB - 1;
  const IntakeResult over = accept(received("a.pdf", test_support::pdf_file(2)), job_pages);
  const auto* refusal = std::get_if<Refusal>(&over);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(RefusalReason::job_too_long, refusal->reason);
  EXPECT_EQ(MAX_PAGES_PER_JOB + 1, refusal->job_pages);
  EXPECT_EQ("the job's files have 10001 pages or more; a job may have at most 10000", refusal_text(*refusal));

  // Set back because the refused call left 10001 in the counter. One photo now reaches 10000
  // exactly, which is still allowed; the next makes it 10001 and is refused.
  job_pages = MAX_PAGES_PER_JOB - 1;
  const IntakeResult photo = accept(received("a.png", PNG), job_pages);
  EXPECT_TRUE(std::holds_alternative<Accepted>(photo));
  EXPECT_EQ(MAX_PAGES_PER_JOB, job_pages);
  const IntakeResult another = accept(received("b.png", PNG), job_pages);
  ASSERT_TRUE(std::holds_alternative<Refusal>(another));
  // The PDF refused at the start of the test adds nothing to this count, since PDFs are not
  // converted.
  EXPECT_EQ(1u, uploads()) << "the refused photo's PDF is removed, the taken one's stays";
}

}  // namespace
}  // namespace tintora
