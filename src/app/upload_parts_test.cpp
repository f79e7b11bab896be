// The upload intake shared by the walk-in and app routes, through the dispatch with a real database.
#include "app/upload_parts.h"

#include <filesystem>
#include <thread>

#include "app/routes_app.h"
#include "app/routes_local.h"
#include "base/text.h"
#include "core/image_test_fixtures.h"
#include "core/pdf_test_fixtures.h"
#include "core/shop_settings.h"
#include "database/db.h"
#include "database/migrate.h"
#include "database/models.h"
#include "test_support.h"
#include "web/web_app.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::jpeg_file;
using test_support::png_file;

using test_support::SOURCE_RESOURCES;

// Content comes before the type here, while the struct takes the type first. The tests leave the
// type at its default for PDFs and images alike, so the answers they expect cannot hang on what
// the client declares.
UploadedFile file_part(std::string field, std::string filename, std::string content,
                       std::string type = "application/octet-stream") {
  return {std::move(field), std::move(filename), std::move(type), std::move(content)};
}
// Name and type both stay empty. A file part sent with an empty name still carries a type, so the
// type is what sets the two apart.
UploadedFile text_part(std::string field, std::string value) {
  return {std::move(field), "", "", std::move(value)};
}

// One set of bytes for every good PDF, so a stored copy can be compared with it byte for byte. It
// has to stay small, since several parts must fit a body of 4096 bytes.
const std::string PDF = test_support::pdf_file({test_support::PdfPage{}});

// Each test drives the real routes in process and then looks at three things: the answer, the rows
// in jobs and the files in the uploads folder.
class Uploads : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    // The tables must exist before the migrations run, and both before a request can make a job.
    create_tables();
    run_pending_migrations(test_support::SHIPPED_MIGRATIONS);
    app_ = std::make_unique<WebApp>(SOURCE_RESOURCES, "test-secret");
    app_->set_max_body_bytes(4096);
    // The page renderer borrows the app through this raw pointer. A test that replaces app_ must
    // take the pointer again and register the routes anew, or the renderer would reach a destroyed
    // app.
    const WebApp* pages = app_.get();
    app_->add_routes(local_routes(
        [pages](const std::string& n, const nlohmann::json& d) { return pages->render_page(n, d); }, 4096));
    // The prefix turns the app's own paths into /app/..., which is why the cases post to
    // /app/upload.
    app_->add_routes(app_routes(4096), "/app");
  }

  // Takes the parts by value, so a constant table of cases keeps its own copy. Each call builds
  // its own request and shares only app_, which lets several threads call it at once.
  Response post(const std::string& target, std::vector<UploadedFile> parts) {
    Request req = multipart_request("POST", target, std::move(parts));
    return app_->handle(req);
  }
  // An answer that is not JSON makes the parse throw, which fails the test.
  static json body(const Response& r) { return json::parse(r.body_text()); }
  // Sorted because a directory is listed in no fixed order. The folder itself must exist, or the
  // iterator throws.
  static std::vector<std::string> uploads() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(uploads_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Needs the id of an existing job whose name is not null, as the first row and its value are
  // taken without a check. Call it after the answer was seen to be 200.
  static std::string customer_of(const std::string& job_id) {
    return *execute_query("SELECT customer_name FROM jobs WHERE job_id = ?", {job_id})[0].text(
        "customer_name");
  }
  // COUNT(*) gives one row even for an empty table, so the first row is there to read.
  static std::int64_t job_count() { return *execute_query("SELECT COUNT(*) AS n FROM jobs")[0].integer("n"); }

  // Held by pointer so that a test can put an app with other limits in its place.
  std::unique_ptr<WebApp> app_;
};

// The cases share one installation, which works because a refusal must leave nothing behind: each
// case starts from the empty state the one before it was checked for.
TEST_F(Uploads, RefusalsLeaveNoFileAndNoJob) {
  const std::string empty_jpeg;
  // This picture passes the image check and fails only in the conversion, so it reaches the later
  // of the two image refusals.
  const std::string zero_dpi_jpeg = jpeg_file(8, 8, 3, {10, 20, 30}, {1, 0, 0});
  struct Case {
    const char* name;
    std::string target;
    std::vector<UploadedFile> parts;
    json want;  // members the answer must have
  };
  // Several cases put a good PDF before the bad file, so a file already stored has to be removed
  // again; "zero dpi jpeg" has the bad one first. In "files past the job's page limit" the three
  // equal files make 12000 pages, 4000 each: each is under the 5000 a file may have, two make
  // 8000, and the third passes 10000, so c.pdf is the one named. Every body must stay under 4096
  // bytes, or the answer would be 413 instead of 400.
  const Case cases[] = {
      {"no files part",
       "/local_upload",
       {text_part("customer_name", "Ann")},
       {{"error", "No files provided"}}},
      {"only an empty name",
       "/local_upload",
       {file_part("files", "", "")},
       {{"error", "No valid files to process"}}},
      {"third file unsupported",
       "/local_upload",
       {file_part("files", "a.pdf", PDF),
        file_part("files", "b.png", png_file(2, 2, 2, std::string(12, '\x7f'))),
        file_part("files", "notes.docx", "PK")},
       {{"error", "Unsupported file type"},
        {"error_code", "UNSUPPORTED_FILE_TYPE"},
        {"file_name", "notes.docx"},
        {"details",
         "File 'notes.docx' has an unsupported extension. Supported formats: PDF, PNG, JPG, JPEG"}}},
      {"empty jpeg",
       "/local_upload",
       {file_part("files", "a.pdf", PDF), file_part("files", "photo.jpg", empty_jpeg)},
       {{"error", "Invalid image file"},
        {"error_code", "IMAGE_VALIDATION_FAILED"},
        {"details", "File is empty (0 bytes)"},
        {"file_name", "photo.jpg"}}},
      {"zero dpi jpeg",
       "/local_upload",
       {file_part("files", "scan.jpeg", zero_dpi_jpeg), file_part("files", "later.pdf", PDF)},
       {{"error", "Image conversion failed"},
        {"error_code", "IMAGE_CONVERSION_FAILED"},
        {"file_name", "scan.jpeg"}}},
      {"empty pdf",
       "/local_upload",
       {file_part("files", "a.pdf", PDF), file_part("files", "empty.pdf", "")},
       {{"error", "Invalid PDF file"},
        {"error_code", "PDF_VALIDATION_FAILED"},
        {"file_name", "empty.pdf"},
        {"details", "File is empty (0 bytes)"}}},
      {"pdf that does not open",
       "/local_upload",
       {file_part("files", "report.pdf", "%PDF-1.4\nnot really\n")},
       {{"error", "Invalid PDF file"},
        {"error_code", "PDF_VALIDATION_FAILED"},
        {"details", "This file could not be opened as a PDF. It may be damaged, or not really a PDF."}}},
      {"pdf without pages",
       "/local_upload",
       {file_part("files", "blank.pdf",
                  test_support::pdf_of_objects({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                                {2, "<< /Type /Pages /Kids [] /Count 0 >>"}}))},
       {{"error_code", "PDF_VALIDATION_FAILED"}, {"details", "This PDF has no pages to print."}}},
      {"damaged png",
       "/local_upload",
       {file_part("files", "fake.png", "not an image at all")},
       {{"error", "Invalid image file"},
        {"error_code", "IMAGE_VALIDATION_FAILED"},
        {"details",
         "Invalid image file: This image could not be read. It may be damaged or not really a PNG."}}},
      {"jpeg past the scan limit",
       "/app/upload",
       {file_part("file", "x.jpg", test_support::jpeg_with_scans(16, 16, 301))},
       {{"error", "Invalid image file"},
        {"error_code", "IMAGE_VALIDATION_FAILED"},
        {"details",
         "Invalid image file: This JPEG is stored in 301 scans; a JPEG may have at most 300. Save it again "
         "as an ordinary (baseline) JPEG."}}},
      {"app damaged jpeg",
       "/app/upload",
       {file_part("file", "x.JPG", "not an image at all")},
       {{"details",
         "Invalid image file: This image could not be read. It may be damaged or not really a JPEG."}}},
      {"app empty pdf",
       "/app/upload",
       {file_part("file", "x.pdf", "")},
       {{"error_code", "PDF_VALIDATION_FAILED"}}},
      {"a file past the page limit",
       "/local_upload",
       {file_part("files", "a.pdf", PDF),
        file_part("files", "listing.pdf", test_support::nested_pages_pdf(4, 1))},
       {{"error", "Too many pages"},
        {"error_code", "TOO_MANY_PAGES"},
        {"file_name", "listing.pdf"},
        {"details", "File 'listing.pdf' has more than 5000 pages; a file may have at most 5000"}}},
      {"files past the job's page limit",
       "/local_upload",
       {file_part("files", "a.pdf", test_support::nested_pages_pdf(3, 4)),
        file_part("files", "b.pdf", test_support::nested_pages_pdf(3, 4)),
        file_part("files", "c.pdf", test_support::nested_pages_pdf(3, 4))},
       {{"error", "Too many pages"},
        {"error_code", "TOO_MANY_PAGES"},
        {"file_name", "c.pdf"},
        {"details", "The files have 12000 pages or more; a job may have at most 10000"}}},
      {"app without file", "/app/upload", {file_part("files", "a.pdf", PDF)}, {{"error", "No file"}}},
      {"app file past the page limit",
       "/app/upload",
       {file_part("file", "listing.pdf", test_support::nested_pages_pdf(5, 1))},
       {{"error_code", "TOO_MANY_PAGES"},
        {"details", "File 'listing.pdf' has more than 5000 pages; a file may have at most 5000"}}},
      {"app empty name",
       "/app/upload",
       {file_part("file", "", PDF)},
       {{"error_code", "UNSUPPORTED_FILE_TYPE"},
        {"file_name", ""},
        {"details", "File '' has an unsupported extension. Supported formats: PDF, PNG, JPG, JPEG"}}},
      {"app empty jpeg",
       "/app/upload",
       {file_part("file", "x.jpg", empty_jpeg)},
       {{"error_code", "IMAGE_VALIDATION_FAILED"}, {"details", "File is empty (0 bytes)"}}},
      {"app zero dpi jpeg",
       "/app/upload",
       {file_part("file", "x.jpg", zero_dpi_jpeg)},
       {{"error_code", "IMAGE_CONVERSION_FAILED"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = post(c.target, c.parts);
    EXPECT_EQ(400, r.status);
    const json got = body(r);
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(value, got[key]) << key;
    // There are two shapes of refusal: one about a file has exactly error, details, error_code and
    // file_name, and one about the request has error alone. Counting the members catches an extra
    // one that the wanted list would miss.
    if (got.contains("error_code")) {
      EXPECT_EQ(4u, got.size()) << got.dump();
    } else {
      EXPECT_EQ(1u, got.size()) << got.dump();
    }
    if (got.value("error_code", "") == "IMAGE_CONVERSION_FAILED") {
      // A result of 0 means the text starts with this prefix. Only the prefix is compared, since
      // what follows depends on why the conversion failed.
      EXPECT_EQ(0u, got["details"].get<std::string>().rfind("Failed to convert image: ", 0)) << got.dump();
    }
    // The customer never reads where the shop keeps files or which library failed.
    for (const char* internal : {"/", "vips", "VipsForeign", "MuPDF", "mupdf", "cannot open", "exception"})
      EXPECT_EQ(std::string::npos, got.value("details", "").find(internal)) << internal << ": " << got.dump();
    // Checked inside the loop, so that the trace names the case that left something behind.
    EXPECT_EQ(std::vector<std::string>{}, uploads());
    EXPECT_EQ(0, job_count());
  }
}

// One PDF and one PNG go in together. The job must list two PDFs in sending order, while the
// folder also keeps the PNG that the second was made from.
TEST_F(Uploads, WalkInJobListsPdfsInOrderAndKeepsImagesBeside) {
  // Has to exist before the request, as the log lines checked at the end are written while it is
  // handled.
  test_support::LogCapture log;
  const Response r =
      post("/local_upload", {text_part("customer_name", "Ann"), file_part("files", "../../a b.pdf", PDF),
                             file_part("files", "pic.png", png_file(2, 2, 2, std::string(12, 'x')))});
  ASSERT_EQ(200, r.status) << r.body_text();
  const json answer = body(r);
  EXPECT_EQ("Job created", answer["message"]);
  const auto job =
      execute_query("SELECT * FROM jobs WHERE job_id = ?", {answer["job_id"].get<std::string>()});
  ASSERT_EQ(1u, job.size());
  EXPECT_EQ("Ann", job[0].text("customer_name"));
  EXPECT_EQ("LOCAL", job[0].text("source"));
  EXPECT_EQ("PENDING_APPROVAL", job[0].text("status"));
  // The column holds a JSON array as text, one path for each file to print.
  const json files = json::parse(*job[0].text("file_paths"));
  ASSERT_EQ(2u, files.size());
  const fs::path first = files[0].get<std::string>(), second = files[1].get<std::string>();
  EXPECT_EQ(uploads_dir(), first.parent_path());  // directory parts never leave the folder
  // From "../../a b.pdf" the directory parts are dropped and the space becomes an underscore. Only
  // the end is compared, because a fresh uuid stands in front.
  EXPECT_TRUE(ends_with(first.filename().string(), "_a_b.pdf")) << first;
  EXPECT_TRUE(ends_with(second.filename().string(), "_converted.pdf")) << second;
  EXPECT_EQ(PDF, test_support::read_file(first));
  EXPECT_EQ(3u, uploads().size());  // the PDF, the PNG and its converted PDF
  // The count of 2 covers the file parts alone; the customer_name part is not in it.
  const auto infos = log.messages(LogLevel::INFO);
  EXPECT_NE(infos.end(), std::find(infos.begin(), infos.end(), "Upload request received. Files count: 2"));
  EXPECT_NE(infos.end(),
            std::find(infos.begin(), infos.end(), "Creating job with 2 files for customer: Ann"));
}

// The job keeps what the customer sent beside what it prints, so the pages can name a photo as they did.
TEST_F(Uploads, JobsKeepTheFilesAsSent) {
  const std::string png = png_file(2, 2, 2, std::string(12, 'x'));
  struct Case {
    std::string target;
    std::vector<UploadedFile> parts;
    std::vector<std::string> want_suffixes;  // of original_file_paths, in file order
  };
  // The first case sends three parts and expects two originals: the part with no name is passed
  // over in both lists, so they stay in step.
  const Case cases[] = {
      {"/local_upload",
       {file_part("files", "a.pdf", PDF), file_part("files", "", ""), file_part("files", "holiday.png", png)},
       {"_a.pdf", "_holiday.png"}},
      {"/app/upload", {file_part("file", "IMG_0001.png", png)}, {"_IMG_0001.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = post(c.target, c.parts);
    ASSERT_EQ(200, r.status) << r.body_text();
    const auto job = execute_query("SELECT file_paths, original_file_paths FROM jobs WHERE job_id = ?",
                                   {body(r)["job_id"].get<std::string>()});
    const json files = json::parse(*job[0].text("file_paths"));
    // A null column becomes the JSON null, whose size is 0, so the size check below fails with a
    // message instead of an empty value being read.
    const json originals = json::parse(job[0].text("original_file_paths").value_or("null"));
    ASSERT_EQ(c.want_suffixes.size(), originals.size()) << originals.dump();
    // The lists are paired by index: the original at place i is what the printed file at place i
    // came from.
    ASSERT_EQ(files.size(), originals.size());
    for (std::size_t i = 0; i < originals.size(); ++i) {
      EXPECT_TRUE(ends_with(originals[i].get<std::string>(), c.want_suffixes[i])) << originals[i];
      // The picture must outlive its conversion, not just be named in the row.
      EXPECT_TRUE(fs::exists(originals[i].get<std::string>())) << originals[i];
    }
  }
}

TEST_F(Uploads, CustomerNames) {
  struct Case {
    std::string target;
    std::vector<UploadedFile> extra;
    std::string want;
  };
  // The routes differ on an empty name: the walk-in route uses "Guest" only when the field is
  // absent and keeps an empty one as sent, while the app route answers both with "App User".
  const Case cases[] = {
      {"/local_upload", {}, "Guest"},
      {"/local_upload", {text_part("customer_name", "")}, ""},
      {"/app/upload", {}, "App User"},
      {"/app/upload", {text_part("customer_name", "")}, "App User"},
      {"/app/upload", {text_part("customer_name", "Bo")}, "Bo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.want);
    auto parts = c.extra;
    // The walk-in route reads the field "files" and the app route "file"; under the wrong one the
    // upload would be refused as having no file.
    parts.push_back(file_part(c.target == "/app/upload" ? "file" : "files", "doc.pdf", PDF));
    const Response r = post(c.target, parts);
    ASSERT_EQ(200, r.status) << r.body_text();
    const std::string id = body(r)["job_id"];
    EXPECT_EQ(c.want, customer_of(id));
    if (c.target == "/app/upload") {
      EXPECT_EQ("/preview/" + id, body(r)["preview_url"]);
    }
  }
}

// Eight uploads of one name must not overwrite each other; the uuid before each stored name keeps
// them apart.
TEST_F(Uploads, SimultaneousEqualNamesGiveTwoJobs) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and no lock is needed. The
  // index is captured by value, because the loop goes on changing it.
  std::vector<int> status(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back(
        [&, i] { status[i] = post("/local_upload", {file_part("files", "same.pdf", PDF)}).status; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::vector<int>(8, 200), status);
  EXPECT_EQ(8, job_count());
  // A PDF is stored as it came, with no converted copy, so eight jobs mean eight files.
  EXPECT_EQ(8u, uploads().size());
}

TEST_F(Uploads, OversizedBodyIsRefusedWithNothingKept) {
  const std::string big(5000, 'x');  // the routes above allow 4096 bytes
  // With its length declared, this request can be refused before any of the body is read.
  Request declared = multipart_request("POST", "/local_upload", {file_part("files", "big.pdf", big)});
  Response r = app_->handle(declared);
  EXPECT_EQ(413, r.status);
  EXPECT_TRUE(body(r).contains("error"));

  // A body that does not declare its length is counted as it arrives.
  Request counted = multipart_request("POST", "/app/upload", {file_part("file", "big.pdf", big)});
  std::erase_if(counted.headers, [](const auto& h) { return same_header_name(h.first, "Content-Length"); });
  // Chunked encoding marks a body whose length is not given beforehand, so the limit can only be
  // noticed while reading.
  counted.headers.emplace_back("Transfer-Encoding", "chunked");
  r = app_->handle(counted);
  EXPECT_EQ(413, r.status);
  EXPECT_EQ(std::vector<std::string>{}, uploads());
  EXPECT_EQ(0, job_count());
}

// One request used to put every text field into one log line: 3,000 fields of 64 KB added 186 MB.
TEST_F(Uploads, FilesAndFieldsPerRequestAreLimited) {
  // The fixture's limit of 4096 bytes would refuse these bodies for their size, so a larger app
  // takes its place. The biggest case, 300 fields of 65536 bytes, is 19660800 bytes of text, far
  // below 512 MiB, so its 413 must come from the number of fields.
  app_ = std::make_unique<WebApp>(SOURCE_RESOURCES, "test-secret");
  const WebApp* pages = app_.get();
  const std::uint64_t limit = 512ull * 1024 * 1024;
  app_->set_max_body_bytes(limit);
  app_->add_routes(local_routes(
      [pages](const std::string& n, const nlohmann::json& d) { return pages->render_page(n, d); }, limit));
  app_->add_routes(app_routes(limit), "/app");
  const auto files = [](std::size_t n, const std::string& field) {
    std::vector<UploadedFile> parts;
    for (std::size_t i = 0; i < n; ++i)
      parts.push_back(file_part(field, "f" + std::to_string(i) + ".pdf", PDF));
    return parts;
  };
  // Starts with one PDF because a job needs a file. That part does not count as a text field, so
  // 100 fields beside it are still accepted.
  const auto fields = [](std::size_t n, std::size_t bytes) {
    std::vector<UploadedFile> parts{file_part("files", "a.pdf", PDF)};
    for (std::size_t i = 0; i < n; ++i)
      parts.push_back(text_part("note" + std::to_string(i), std::string(bytes, 'v')));
    return parts;
  };
  struct Case {
    const char* name;
    std::string target;
    std::vector<UploadedFile> parts;
    int status;
  };
  const Case cases[] = {
      {"files at the limit", "/local_upload", files(MAX_FILES_PER_UPLOAD, "files"), 200},
      {"one file too many", "/local_upload", files(MAX_FILES_PER_UPLOAD + 1, "files"), 413},
      {"app: one file too many", "/app/upload", files(MAX_FILES_PER_UPLOAD + 1, "file"), 413},
      {"fields at the limit", "/local_upload", fields(MAX_TEXT_FIELDS_PER_UPLOAD, 16), 200},
      {"one field too many", "/local_upload", fields(MAX_TEXT_FIELDS_PER_UPLOAD + 1, 16), 413},
      {"300 fields of 64 KB", "/local_upload", fields(300, 64 * 1024), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    // Accepted cases leave their jobs in the shared database, so a refusal is measured against the
    // count just before it and not against 0.
    const std::int64_t jobs_before = job_count();
    const Response r = post(c.target, c.parts);
    EXPECT_EQ(c.status, r.status) << r.body_text();
    if (c.status == 413) {
      // One text serves both limits because both are 100; a change to either constant has to be
      // followed here.
      EXPECT_NE(std::string::npos, body(r)["error"].get<std::string>().find("at most 100")) << r.body_text();
      EXPECT_EQ(jobs_before, job_count());
    }
    std::size_t logged = 0;
    for (const std::string& line : log.lines()) logged += line.size();
    // Logging the values would break this even if reading stopped at the limit: 100 fields of
    // 65536 bytes are 6553600 bytes, over the 2097152 allowed.
    EXPECT_LT(logged, 2u * 1024 * 1024);
  }
}

TEST_F(Uploads, UploadPageIsServed) {
  Request req = make_request("GET", "/");
  const Response r = app_->handle(req);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(HTML_TYPE, r.content_type);
  EXPECT_NE(std::string::npos, r.body_text().find("/static/upload.js"));
  // The shop's prices, with its currency, before anything is uploaded.
  execute_query("INSERT INTO shop_profile (shop_id, bw_price, color_price) VALUES ('s', 1.5, 8)", {}, true);
  store_currency("KES");
  // The same app must show prices stored after it was built, so they have to be read for each
  // request and not once at the start. The whole price 8 is written without decimals.
  Request again = make_request("GET", "/");
  EXPECT_NE(std::string::npos,
            app_->handle(again).body_text().find("Black &amp; white KES 1.5 a side, colour KES 8 a side."));
}

}  // namespace
}  // namespace tintora
