// The WhatsApp intake and the bridge relays, through the application's dispatch with a real database and
// a fake bridge on loopback.
#include "app/routes_whatsapp.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/admin_accounts.h"
#include "app/admin_session.h"
#include "base/text.h"
#include "core/image_test_fixtures.h"
#include "core/job_manager.h"
#include "core/pdf_test_fixtures.h"
#include "core/whatsapp_bridge.h"
#include "database/db.h"
#include "database/migrate.h"
#include "database/models.h"
#include "platform/mutex.h"
#include "test_support.h"
#include "web/loopback_test_server.h"
#include "web/session.h"
#include "web/web_app.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_support::SOURCE_RESOURCES;
// The application is built with this secret and the relay tests sign their cookies with it, so a
// session is accepted only while both use the same value.
const std::string SECRET = "whatsapp-test-secret";
// Many files share these bytes under different names, so in the grouping tests only the path tells
// one file from another.
const std::string PDF = test_support::pdf_file(1);

TEST(LoopbackAddress, OnlyTheLoopbackNetwork) {
  struct Case {
    std::string address;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.1.2.3", true},        {"::1", true},
      {"::ffff:127.0.0.1", true}, {"::FFFF:127.0.0.5", true}, {"0:0:0:0:0:0:0:1", true},
      {"192.168.1.20", false},    {"10.0.0.1", false},        {"::ffff:192.168.1.2", false},
      {"127.0.0.256", false},     {"127.0.0", false},         {"127.0.0.1.5", false},
      {"1127.0.0.1", false},      {"fe80::1", false},         {"", false},
      {"localhost", false},       {"127.0.0.1 ", false},      {"::2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(c.want, is_loopback_address(c.address));
  }
}

// Gives each test its own installation, database and application. Requests go through
// WebApp::handle without a socket, so the peer address is whatever the test writes into the
// request.
class WhatsAppIntake : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    // The tables and migrations have to be in place before the first request, because the intake
    // reads and writes the jobs table.
    create_tables();
    run_pending_migrations(test_support::SHIPPED_MIGRATIONS);
    app_ = std::make_unique<WebApp>(SOURCE_RESOURCES, SECRET);
    // Building the routes also creates the uploads folder. The tests rely on that: fs::is_empty
    // and directory_iterator throw when the folder does not exist, even if no image was ever
    // converted.
    app_->add_routes(whatsapp_routes());
    // The media folder lies below the data folder, so files saved here pass the route's location
    // check unless a test bends the path.
    media_ = paths().data_dir / "whatsapp_media";
    fs::create_directories(media_);
  }

  // A file as the bridge saves it, inside the data folder.
  fs::path saved(const std::string& name, const std::string& bytes) const {
    const fs::path p = media_ / name;
    test_support::write_file(p, bytes);
    return p;
  }
  // A complete, valid notification. The file name defaults to the last part of the path. The size
  // is fixed at 1234 whatever the file holds, which lets the log test see that the line repeats
  // the size as announced.
  static json notification(const std::string& phone, const fs::path& file, const std::string& mime = "",
                           std::optional<std::string> filename = std::nullopt) {
    return {{"phone", phone},
            {"filename", filename.value_or(file.filename().string())},
            {"filepath", file.string()},
            {"mimetype", mime},
            {"timestamp", "2026-01-01T10:00:00Z"},
            {"filesize", 1234}};
  }
  Response receive(const json& body, const std::string& peer = "127.0.0.1") const {
    Request req = json_request("POST", "/api/whatsapp/receive", body);
    // Set after the request is built, so one test can pose as a machine on the network while the
    // others keep the loopback default.
    req.remote_addr = peer;
    return app_->handle(req);
  }
  // For bodies that json_request could not produce: broken JSON, or JSON sent under another
  // content type. The peer stays as make_request leaves it.
  Response receive_raw(const std::string& body, const std::string& content_type) const {
    Request req = make_request("POST", "/api/whatsapp/receive", {{"Content-Type", content_type}}, body);
    return app_->handle(req);
  }
  static json body_of(const Response& r) { return json::parse(r.body_text()); }
  static std::size_t job_count() {
    // COUNT(*) gives exactly one row with a number even for an empty table, so neither the index
    // nor the dereference can miss.
    return static_cast<std::size_t>(*execute_query("SELECT COUNT(*) AS n FROM jobs")[0].integer("n"));
  }
  static std::vector<std::string> files_of(const std::string& job_id) {
    // The file_paths column holds a JSON array as text. The job must exist, since the row is
    // dereferenced unchecked.
    return json::parse(*test_support::job_row(job_id)->text("file_paths")).get<std::vector<std::string>>();
  }
  // As if the order had last changed that many seconds ago.
  static void age(const std::string& job_id, int seconds) {
    // The grouping window is measured from updated_at, so moving that column back replaces a real
    // wait of up to two minutes.
    execute_query("UPDATE jobs SET updated_at = ? WHERE job_id = ?",
                  {utc_timestamp(std::chrono::system_clock::now() - std::chrono::seconds(seconds)), job_id},
                  true);
  }

  std::unique_ptr<WebApp> app_;
  fs::path media_;
};

// Each way to be turned away is tried against one installation, and the counts at the end cover
// them together: a single refusal that left a job or an upload behind would fail the test.
TEST_F(WhatsAppIntake, RefusalsAnswerAndCreateNothing) {
  const fs::path pdf = saved("doc.pdf", PDF);
  const fs::path outside = base() / "outside.pdf";
  test_support::write_file(outside, PDF);
  // The link itself sits in the media folder and only its target is outside, so a check of the
  // path's text would accept it. It is refused only because links are resolved first.
  fs::create_symlink(outside, media_ / "link.pdf");
  const std::string missing = (media_ / "gone.pdf").string();
  struct Case {
    const char* name;
    // A function rather than a finished response, so that the request runs inside the loop, under
    // that case's own log capture, and not while the table is being built.
    std::function<Response()> send;
    int status;
    json want;  // null: only the status and an "error" text are checked
  };
  // The body is captured by value because the returned function runs long after this parameter is
  // gone.
  const auto with = [&](json body) { return [this, body] { return receive(body); }; };
  // Starts from a valid notification and replaces one member, so the refusal can only be due to
  // that member.
  const auto patched = [&](const char* key, json value) {
    json body = notification("15550001", pdf);
    body[key] = value;
    return with(body);
  };
  const json missing_fields = {{"error", "Missing required fields: phone, filepath"}};
  const json no_payload = {{"error", "No JSON payload"}};
  // Three groups of answers. Empty JSON values (null, false, 0, "", [], {}) count as no payload
  // and give 400, while a non-empty value that is no object gives 500. A path outside the data
  // folder gives 403, and so does the data folder itself, since only what lies below it is inside.
  // A path inside that names no regular file gives 400. In the NUL case the text before the NUL is
  // the valid doc.pdf, so a check that stopped there would let it through.
  const Case cases[] = {
      {"peer on the network", [&] { return receive(notification("15550001", pdf), "192.168.1.20"); }, 403,
       nullptr},
      {"not declared as JSON", [&] { return receive_raw(notification("1", pdf).dump(), "text/plain"); }, 500,
       nullptr},
      {"not JSON", [&] { return receive_raw("{phone:", "application/json"); }, 500, nullptr},
      {"null", with(nullptr), 400, no_payload},
      {"false", with(false), 400, no_payload},
      {"zero", with(0), 400, no_payload},
      {"empty text", with(""), 400, no_payload},
      {"empty list", with(json::array()), 400, no_payload},
      {"empty object", with(json::object()), 400, no_payload},
      {"a list", with(json::array({1})), 500, nullptr},
      {"a number", with(5), 500, nullptr},
      {"no phone", patched("phone", "  "), 400, missing_fields},
      {"empty filepath", patched("filepath", ""), 400, missing_fields},
      {"phone is null", patched("phone", nullptr), 500, {{"error", "Member 'phone' is not text"}}},
      {"filepath is a number", patched("filepath", 7), 500, {{"error", "Member 'filepath' is not text"}}},
      {"outside the data folder", patched("filepath", outside.string()), 403, nullptr},
      {"climbs out with ..", patched("filepath", (media_ / ".." / ".." / "outside.pdf").string()), 403,
       nullptr},
      {"a link that leads out", patched("filepath", (media_ / "link.pdf").string()), 403, nullptr},
      {"the data folder itself", patched("filepath", paths().data_dir.string()), 403, nullptr},
      {"relative to the server's folder", patched("filepath", "data/whatsapp_media/doc.pdf"), 403, nullptr},
      {"a NUL inside", patched("filepath", pdf.string() + std::string(1, '\0') + "/../x"), 403, nullptr},
      {"no such file", patched("filepath", missing), 400, {{"error", "File not found on disk"}}},
      {"a folder", patched("filepath", media_.string()), 400, {{"error", "File not found on disk"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so at(0) below is this case's first error and not one left by
    // an earlier case.
    test_support::LogCapture log;
    const Response r = c.send();
    EXPECT_EQ(c.status, r.status);
    const json answer = body_of(r);
    if (c.want.is_null()) {
      EXPECT_TRUE(answer["error"].is_string()) << answer;
    } else {
      EXPECT_EQ(c.want, answer);
    }
    // An unexpected failure is logged with the same detail that the sender receives, so the two
    // texts can be matched to each other.
    if (c.status == 500) {
      EXPECT_EQ("Error processing WhatsApp file: " + answer["error"].get<std::string>(),
                log.messages(LogLevel::ERROR).at(0));
    }
  }
  // Checked once after the loop, as nothing in between clears the database or the folder.
  EXPECT_EQ(0u, job_count());
  EXPECT_TRUE(fs::exists(pdf));
  EXPECT_TRUE(fs::is_empty(uploads_dir()));
}

TEST_F(WhatsAppIntake, MissingFileIsLoggedWithThePathAsSent) {
  test_support::LogCapture log;
  const std::string path = (media_ / "gone.pdf").string();
  EXPECT_EQ(400, receive(notification("1", path)).status);
  // The whole list is compared, so a second error line would fail the test as well as a resolved
  // or shortened path.
  EXPECT_EQ(std::vector<std::string>{"WhatsApp file not found at: " + path}, log.messages(LogLevel::ERROR));
}

TEST_F(WhatsAppIntake, ImagesByNameOrTypeBecomePdfsCheckedPdfsJoinUnchanged) {
  const std::string jpeg = test_support::jpeg_file(40, 30, 3, {200, 10, 10});
  struct Case {
    const char* name;
    fs::path file;
    std::string mime;
    bool converted;
  };
  // Either sign of an image is enough. photo.jpg is converted despite its general MIME type,
  // IMG-0001 has no extension and is converted for image/jpeg, and scan.PNG shows that the
  // extension's case does not matter. DOC-0001 has neither sign and is accepted for its content.
  const Case cases[] = {
      {"image by extension", saved("photo.jpg", jpeg), "application/octet-stream", true},
      {"image by MIME type", saved("IMG-0001", jpeg), "image/jpeg", true},
      {"PNG by extension", saved("scan.PNG", test_support::png_file(2, 2, 2, std::string(12, '\x7f'))), "",
       true},
      {"a PDF", saved("doc.pdf", PDF), "application/pdf", false},
      {"a PDF known by its bytes alone", saved("DOC-0001", PDF), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index makes the number, 15550 to 15554. With one shared number the second file
    // would join the first order within the window and "grouped" would be true.
    const std::string phone = std::string("1555") + std::to_string(&c - cases);
    test_support::LogCapture log;
    const Response r = receive(notification(phone, c.file, c.mime));
    ASSERT_EQ(200, r.status) << r.body_text();
    const json answer = body_of(r);
    EXPECT_EQ(true, answer["success"]);
    EXPECT_EQ(false, answer["grouped"]);
    const std::string id = answer["order_id"];
    const auto job = test_support::job_row(id);
    // Stops here when the row is missing, as the lines below dereference it.
    ASSERT_TRUE(job);
    EXPECT_EQ("WhatsApp +" + phone, job->text("customer_name"));
    EXPECT_EQ("WHATSAPP", job->text("source"));
    EXPECT_EQ(phone, job->text("customer_phone"));
    EXPECT_EQ("PENDING_APPROVAL", job->text("status"));  // even with auto-approve on
    EXPECT_EQ(1, job->integer("copies"));
    const std::vector<std::string> files = files_of(id);
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(fs::exists(c.file)) << "the bridge's file stays";
    // Pages name the file as its sender did, not as it was converted.
    EXPECT_EQ(std::vector<std::string>{c.file.filename().string()}, job_from_row(*job).file_names());
    // The order of the lines matters: the receipt comes first, then for images the start and end
    // of the conversion at 1 and 2, and the new order last. The last one is read with back()
    // because its position depends on the case.
    const auto infos = log.messages(LogLevel::INFO);
    EXPECT_EQ("WhatsApp file received: phone=" + phone + ", file=" + c.file.filename().string() +
                  ", size=1234, mime=" + c.mime,
              infos.at(0));
    EXPECT_EQ("Created new WhatsApp order: " + id + " for phone +" + phone, infos.back());
    if (c.converted) {
      const fs::path pdf = files[0];
      EXPECT_EQ(uploads_dir(), pdf.parent_path());
      // The text form of a UUID has 36 characters and the suffix 17, so the whole name has 53.
      EXPECT_EQ(36u + std::string("_wa_converted.pdf").size(), pdf.filename().string().size());
      EXPECT_TRUE(ends_with(pdf.filename().string(), "_wa_converted.pdf")) << pdf;
      // rfind with start 0 can match only at the very beginning, so a result of 0 means "starts
      // with". The same test is used for prefixes further down.
      EXPECT_EQ(0u, test_support::read_file(pdf).rfind("%PDF-", 0));
      EXPECT_EQ("Converting WhatsApp image to PDF: " + c.file.filename().string(), infos.at(1));
      EXPECT_EQ("WhatsApp image converted: " + c.file.filename().string() + " -> " + pdf.filename().string(),
                infos.at(2));
    } else {
      // The job stores the resolved path. The temporary folder may itself be reached through a
      // link, so the expected path has to be resolved too.
      EXPECT_EQ(fs::canonical(c.file).string(), files[0]);
    }
  }
  // One PDF for each of the three images. A copy of an unconverted PDF or a leftover temporary
  // file would raise the count.
  EXPECT_EQ(3, std::distance(fs::directory_iterator(uploads_dir()), fs::directory_iterator{}));
}

// The checks of every other channel: a file the shop could not print never becomes an order.
TEST_F(WhatsAppIntake, FilesTheShopCannotPrintAreRefused) {
  struct Case {
    const char* name;
    fs::path file;
    std::string mime;
    std::string error;
    std::string logged_prefix;
  };
  // The answer and the log word the same refusal differently: the sender reads "Invalid PDF: the
  // file is empty (0 bytes)" while the log names the file and gives the checker's own text. Only
  // the start of the log line is compared where the rest is technical detail. broken.pdf begins
  // like a PDF but holds no objects, so its first bytes alone do not get it accepted.
  const Case cases[] = {
      // Office documents are taken only while LibreOffice converts them (off in this test).
      {"a word document", saved("notes.docx", "PK\x03\x04 not really"), "application/msword",
       "Unsupported file type: it is not a PDF, a PNG or JPEG image that the shop prints",
       "WhatsApp file refused: notes.docx: "},
      {"a sound", saved("voice.mp3", "ID3 some sound"), "audio/mpeg",
       "Unsupported file type: it is not a PDF, a PNG or JPEG image that the shop prints",
       "WhatsApp file refused: voice.mp3: "},
      {"a PDF that does not open", saved("broken.pdf", "%PDF-1.4\n%%EOF\n"), "application/pdf",
       "Invalid PDF: it could not be opened as a PDF; it may be damaged, or not really a PDF",
       "WhatsApp file refused: broken.pdf: "},
      {"an empty PDF", saved("empty.pdf", ""), "", "Invalid PDF: the file is empty (0 bytes)",
       "WhatsApp file refused: empty.pdf: File is empty (0 bytes)"},
      {"a PDF past the page limit", saved("listing.pdf", test_support::nested_pages_pdf(4, 1)), "",
       "Too many pages: it has more than 5000 pages; a file may have at most 5000",
       "WhatsApp file refused: listing.pdf: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    const Response r = receive(notification("1555", c.file, c.mime));
    EXPECT_EQ(400, r.status);
    EXPECT_EQ(json({{"error", c.error}}), body_of(r));
    const auto errors = log.messages(LogLevel::ERROR);
    ASSERT_FALSE(errors.empty());
    // Other errors may be logged before the refusal, so the last line is the one compared. The
    // assertion above keeps back() off an empty list.
    EXPECT_EQ(0u, errors.back().rfind(c.logged_prefix, 0)) << errors.back();
    EXPECT_TRUE(fs::exists(c.file));
  }
  EXPECT_EQ(0u, job_count());
  EXPECT_TRUE(fs::is_empty(uploads_dir()));
}

// The two cases fail at different stages. Plain text named .jpg is stopped by the validation, the
// sender's fault, with 400. The JPEG with a zero resolution passes the validation and fails during
// conversion, which answers 500 and keeps the detail for the log.
TEST_F(WhatsAppIntake, BadImagesAreRefusedAndTheSourceKept) {
  struct Case {
    const char* name;
    fs::path file;
    int status;
    std::string error_prefix;
    std::string logged_prefix;
  };
  const Case cases[] = {
      {"not an image", saved("photo.jpg", "plain text\n"), 400,
       "Invalid image: Invalid image file: ", "WhatsApp image validation failed: Invalid image file: "},
      {"zero dots per inch", saved("flat.jpg", test_support::jpeg_file(8, 8, 3, {1, 2, 3}, {1, 0, 0})), 500,
       "Image conversion failed", "WhatsApp image conversion failed: Failed to convert image: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    const Response r = receive(notification("1555", c.file, "image/jpeg"));
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(0u, body_of(r)["error"].get<std::string>().rfind(c.error_prefix, 0)) << r.body_text();
    const auto errors = log.messages(LogLevel::ERROR);
    // The wanted line may stand anywhere among the errors, since a failing conversion can log more
    // than one.
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [&](const std::string& e) { return e.rfind(c.logged_prefix, 0) == 0; }));
    EXPECT_TRUE(fs::exists(c.file));
  }
  EXPECT_EQ(0u, job_count());
  EXPECT_TRUE(fs::is_empty(uploads_dir())) << "no half-written PDF is left";
}

// The window runs from the order's last change, not from its start: the third file arrives 210 s
// after the first and still joins, because only 110 s have passed since the second.
TEST_F(WhatsAppIntake, FilesJoinTheOpenOrderWhileTheyComeWithinTwoMinutes) {
  struct Step {
    int seconds_since_last_change;  // how long ago the order last changed when the file arrives
    bool grouped;
  };
  // Arrivals at 0 s, 100 s, 210 s join one order; one at 340 s, 130 s after the last, starts another.
  const Step steps[] = {{0, false}, {100, true}, {110, true}, {130, false}};
  std::string first_order, last_order;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.seconds_since_last_change);
    // Skipped for the first file, when there is no order yet to make older.
    if (!last_order.empty()) age(last_order, s.seconds_since_last_change);
    const fs::path file =
        saved("f" + std::to_string(job_count()) + std::to_string(s.seconds_since_last_change) + ".pdf", PDF);
    test_support::LogCapture log;
    const json answer = body_of(receive(notification("4479001", file)));
    EXPECT_EQ(s.grouped, answer["grouped"]) << answer;
    const std::string order = answer["order_id"];
    if (first_order.empty()) first_order = order;
    if (s.grouped) {
      EXPECT_EQ(last_order, order);
      EXPECT_EQ("Appended file to existing WhatsApp order: " + order, log.messages(LogLevel::INFO).back());
    }
    last_order = order;
  }
  // The files of the first three steps. The list of names shown to people must grow together with
  // the list of paths.
  EXPECT_EQ(3u, files_of(first_order).size());
  EXPECT_EQ(3u, get_job(first_order)->file_names().size());
  EXPECT_NE(first_order, last_order);
  EXPECT_EQ(1u, files_of(last_order).size());
}

TEST_F(WhatsAppIntake, AnOrderTheOwnerSettledTakesNoMoreFiles) {
  const json first = body_of(receive(notification("4479002", saved("a.pdf", PDF))));
  // Both later files arrive well within the window, so here the status alone, no longer
  // PENDING_APPROVAL, keeps the second file out.
  execute_query("UPDATE jobs SET status = 'QUEUED' WHERE job_id = ?", {first["order_id"].get<std::string>()},
                true);
  const json second = body_of(receive(notification("4479002", saved("b.pdf", PDF))));
  EXPECT_EQ(false, second["grouped"]);
  EXPECT_NE(first["order_id"], second["order_id"]);
  // Another sender never joins it either.
  const json other = body_of(receive(notification("4479003", saved("c.pdf", PDF))));
  EXPECT_EQ(false, other["grouped"]);
}

// Without one-at-a-time grouping, two requests could both find no open order and create two, or
// both read the same file list and the later write would drop the other's file. The counts below
// catch either outcome.
TEST_F(WhatsAppIntake, SimultaneousNotificationsOfOneSenderKeepEveryFileInOneOrder) {
  constexpr int N = 24;
  std::vector<std::string> sent;
  for (int i = 0; i < N; ++i)
    sent.push_back(fs::canonical(saved("page" + std::to_string(i) + ".pdf", PDF)).string());
  // Sized in advance, so each thread writes its own element without a lock and the vector never
  // reallocates under them.
  std::vector<json> answers(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] { answers[i] = body_of(receive(notification("4479010", sent[i]))); });
  // Joined before the first assertion: a failed ASSERT returns at once, and destroying a thread
  // that is still joinable ends the program.
  for (auto& t : threads) t.join();
  std::set<std::string> orders;
  int created = 0;
  for (const json& a : answers) {
    ASSERT_EQ(true, a["success"]) << a;
    orders.insert(a["order_id"].get<std::string>());
    // The comparison adds 1 for each answer that reports a new order, so exactly one of the 24 may
    // do so.
    created += a["grouped"] == false;
  }
  EXPECT_EQ(1u, orders.size());
  EXPECT_EQ(1, created);
  std::vector<std::string> files = files_of(*orders.begin());
  // The threads reach the intake in no fixed order, so both lists are sorted and only their
  // content is compared. A lost or doubled path would still show.
  std::sort(files.begin(), files.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, files);
  // The count is a column of its own and must keep step with the list of paths.
  EXPECT_EQ(N, test_support::job_row(*orders.begin())->integer("file_count"));
}

// A stand-in for the bridge's HTTP side: fixed bodies per path, and a record of what was asked.
class FakeBridge {
 public:
  int port() const { return server_.port(); }
  // Replaces an earlier body for the same path, so a test can change the bridge's answer between
  // two requests.
  void answer(const std::string& path, const std::string& body) {
    MutexLock lock(mutex_);
    bodies_[path] = body;
  }
  std::vector<std::string> calls() {
    // Returns a copy made under the lock, as the requests are recorded on the server's side while
    // the test reads.
    MutexLock lock(mutex_);
    return calls_;
  }
  /// The Authorization header of each call.
  std::vector<std::string> authorizations() {
    MutexLock lock(mutex_);
    return authorizations_;
  }
  /// Body and content type of each POST, as "body|type".
  std::vector<std::string> posted() {
    MutexLock lock(mutex_);
    return posted_;
  }

 private:
  std::vector<Route> routes() {
    std::vector<Route> table;
    for (const char* path : {"/status", "/qr", "/logout", "/clear-session", "/settings"}) {
      // Each path takes both methods, so a relay that used the wrong one would show in calls() and
      // not just get an error. The captured path points to a string literal and stays valid after
      // the loop.
      table.push_back({path, {"GET", "POST"}, [this, path](Request& req) {
                         MutexLock lock(mutex_);
                         calls_.push_back(req.method + " " + path);
                         // A missing header is recorded as an empty text, so this list keeps one
                         // entry for each call.
                         authorizations_.push_back(req.header("Authorization").value_or(""));
                         if (req.method == "POST")
                           posted_.push_back(req.body + "|" + req.header("Content-Type").value_or(""));
                         Response r = text_response(bodies_[path], 503);  // the status is never looked at
                         r.content_type = "application/json";
                         return r;
                       }});
    }
    return table;
  }

  Mutex mutex_;
  std::map<std::string, std::string> bodies_ GUARDED_BY(mutex_);
  std::vector<std::string> calls_ GUARDED_BY(mutex_);
  std::vector<std::string> authorizations_ GUARDED_BY(mutex_);
  std::vector<std::string> posted_ GUARDED_BY(mutex_);
  // Declared last on purpose of order: the handlers use the mutex and the containers above, which
  // must exist before the server starts and are destroyed only after it.
  test_support::LoopbackServer server_{routes()};
};

using test_support::closed_loopback_port;

// Takes over the intake's setup and helpers. The intake's own tests are not run again, since each
// TEST_F belongs to the fixture it names.
class WhatsAppRelays : public WhatsAppIntake {
 protected:
  void use_port(int port) {
    // Overwrites a port that is already set. A test may call this again halfway, and the same
    // application then asks the new port.
    execute_query("INSERT OR REPLACE INTO settings (key, value) VALUES ('whatsapp_bridge_port', ?)",
                  {std::to_string(port)}, true);
  }
  Response call(const std::string& method, const std::string& target, bool admin = true) const {
    Fields headers;
    // A signed-in page of the dashboard sends both: the cookie names the session, and the fetch
    // header says that the request comes from the same origin. Without admin neither is sent.
    if (admin) headers = {{"Cookie", admin_cookie_header(SECRET)}, {"Sec-Fetch-Site", "same-origin"}};
    Request req = make_request(method, target, headers);
    return app_->handle(req);
  }
  json answer(const std::string& method, const std::string& target) const {
    const Response r = call(method, target);
    // Holds for the offline and error forms too: the relays report the bridge's trouble in the
    // body, not in the status.
    EXPECT_EQ(200, r.status) << target;
    return body_of(r);
  }
};

// The status answer here lacks initState and sessionExists and gets "unknown" and false; the QR
// answer gets elapsedSec 0. Members that the bridge did send keep their values. Logout and
// clear-session are passed on as they are, even when the answer is a list.
TEST_F(WhatsAppRelays, BridgeAnswersAreRelayedWithTheMissingMembersAdded) {
  FakeBridge bridge;
  use_port(bridge.port());
  bridge.answer("/status", R"({"connected": true, "phone": "4479001", "elapsedSec": 42})");
  bridge.answer("/qr", R"({"qr": "2@abc,def", "initState": "qr"})");
  bridge.answer("/logout", R"({"success": true, "message": "Logged out"})");
  bridge.answer("/clear-session", R"(["whatever", "the", "bridge", "says"])");
  EXPECT_EQ(json({{"connected", true},
                  {"phone", "4479001"},
                  {"elapsedSec", 42},
                  {"initState", "unknown"},
                  {"sessionExists", false},
                  {"bridge_running", true}}),
            answer("GET", "/api/whatsapp/status"));
  EXPECT_EQ(json({{"qr", "2@abc,def"}, {"initState", "qr"}, {"elapsedSec", 0}, {"sessionExists", false}}),
            answer("GET", "/api/whatsapp/qr"));
  EXPECT_EQ(json({{"success", true}, {"message", "Logged out"}}), answer("POST", "/api/whatsapp/logout"));
  EXPECT_EQ(json({"whatever", "the", "bridge", "says"}), answer("POST", "/api/whatsapp/clear-session"));
  EXPECT_EQ((std::vector<std::string>{"GET /status", "GET /qr", "POST /logout", "POST /clear-session"}),
            bridge.calls());
  EXPECT_EQ((std::vector<std::string>{"|", "|"}), bridge.posted());  // both without a body
}

// Any page in the shop's browser can send requests to the bridge's port; only the server knows its secret.
TEST_F(WhatsAppRelays, EveryRelayCarriesTheBridgesSecret) {
  FakeBridge bridge;
  use_port(bridge.port());
  for (const char* path : {"/status", "/qr", "/logout", "/clear-session", "/settings"})
    bridge.answer(path, "{}");
  answer("GET", "/api/whatsapp/status");
  answer("GET", "/api/whatsapp/qr");
  answer("POST", "/api/whatsapp/logout");
  answer("POST", "/api/whatsapp/clear-session");
  // Built by hand because call() sends neither a body nor a content type, and the settings route
  // needs both.
  Request settings = make_request("POST", "/api/whatsapp/settings",
                                  {{"Cookie", admin_cookie_header(SECRET)},
                                   {"Sec-Fetch-Site", "same-origin"},
                                   {"Content-Type", "application/json"}},
                                  R"({"replyToSender": true})");
  EXPECT_EQ(200, app_->handle(settings).status);

  // This is the whole header line, while the fake bridge records only the value after the header's
  // name, so the name is cut off before comparing.
  const std::string line = bridge_authorization();
  ASSERT_EQ(0u, line.rfind("Authorization: Bearer ", 0));
  const std::string secret = line.substr(std::string("Authorization: Bearer ").size());
  // 64 lower-case hex digits stand for 32 bytes.
  EXPECT_EQ(64u, secret.size());
  EXPECT_EQ(std::string::npos, secret.find_first_not_of("0123456789abcdef"));
  // One equal entry for each of the five requests. A relay that left the header out would put an
  // empty text in its place.
  EXPECT_EQ(std::vector<std::string>(5, "Bearer " + secret), bridge.authorizations());
  EXPECT_EQ(line, bridge_authorization()) << "the same secret until the next launch";
}

TEST_F(WhatsAppRelays, AbsentBridgeGivesTheOfflineForms) {
  use_port(closed_loopback_port());
  // The dashboard gets the members it reads even without a bridge, with explicit nulls for the
  // phone and the QR code. hasQR belongs to this form and is absent from the error form.
  EXPECT_EQ(json({{"connected", false},
                  {"phone", nullptr},
                  {"hasQR", false},
                  {"bridge_running", false},
                  {"initState", "offline"},
                  {"elapsedSec", 0},
                  {"sessionExists", false}}),
            answer("GET", "/api/whatsapp/status"));
  EXPECT_EQ(json({{"connected", false},
                  {"qr", nullptr},
                  {"initState", "offline"},
                  {"elapsedSec", 0},
                  {"sessionExists", false},
                  {"message", "WhatsApp bridge is not running. Start it first."}}),
            answer("GET", "/api/whatsapp/qr"));
  const json offline = {{"success", false}, {"message", "WhatsApp bridge is not running."}};
  EXPECT_EQ(offline, answer("POST", "/api/whatsapp/logout"));
  EXPECT_EQ(offline, answer("POST", "/api/whatsapp/clear-session"));
}

TEST_F(WhatsAppRelays, BridgeSettingsAreCheckedThenHandedToTheBridge) {
  FakeBridge bridge;
  use_port(bridge.port());
  bridge.answer("/settings", R"({"success": true, "settings": {"replyToSender": true}})");
  const Fields admin = {{"Cookie", admin_cookie_header(SECRET)},
                        {"Sec-Fetch-Site", "same-origin"},
                        {"Content-Type", "application/json"}};
  struct Case {
    std::string body;
    int status;
    json want;
  };
  const json refused = {{"error", "Expected a JSON object {\"replyToSender\": true or false}"}};
  // The body must be an object with this one member and a real boolean. A text, an extra member, a
  // list, broken JSON and an empty body all get the same 400.
  const Case cases[] = {
      {R"({"replyToSender": true})", 200, {{"success", true}, {"settings", {{"replyToSender", true}}}}},
      {R"({"replyToSender": "yes"})", 400, refused},
      {R"({"replyToSender": true, "other": 1})", 400, refused},
      {R"([true])", 400, refused},
      {"{oops", 400, refused},
      {"", 400, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Request req = make_request("POST", "/api/whatsapp/settings", admin, c.body);
    const Response r = app_->handle(req);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.want, body_of(r));
  }
  // A page of another origin cannot change the setting for the signed-in owner.
  for (const char* path : {"/api/whatsapp/settings", "/api/whatsapp/logout", "/api/whatsapp/clear-session"}) {
    Request foreign = make_request("POST", path,
                                   {{"Cookie", admin_cookie_header(SECRET)},
                                    {"Sec-Fetch-Site", "same-site"},
                                    {"Content-Type", "application/json"}},
                                   R"({"replyToSender": false})");
    EXPECT_EQ(403, app_->handle(foreign).status) << path;
  }
  // One entry in total, so neither the refused bodies nor the foreign requests reached the bridge.
  // The space after the colon is gone because the checked JSON is written anew, not forwarded byte
  // for byte.
  EXPECT_EQ((std::vector<std::string>{R"({"replyToSender":true}|application/json)"}), bridge.posted());
  EXPECT_EQ(401, call("POST", "/api/whatsapp/settings", false).status);

  // From here the bridge is unreachable, and a valid setting gets the same offline form as a
  // logout.
  use_port(closed_loopback_port());
  Request req = make_request("POST", "/api/whatsapp/settings", admin, R"({"replyToSender": false})");
  EXPECT_EQ(json({{"success", false}, {"message", "WhatsApp bridge is not running."}}),
            body_of(app_->handle(req)));
}

TEST_F(WhatsAppRelays, GarbageFromTheBridgeGivesTheErrorForms) {
  FakeBridge bridge;
  use_port(bridge.port());
  for (const char* path : {"/status", "/qr", "/logout", "/clear-session"})
    bridge.answer(path, "<html>oops</html>");
  struct Case {
    std::string method, target;
    json fixed;          // every member but the detail
    std::string detail;  // the member that carries it
    std::string prefix;  // what the detail begins with
  };
  // The HTML page fails in the JSON parser, whose message begins with
  // "[json.exception.parse_error". Status carries it bare under "error"; the other three put
  // "Error: " in front and use "message".
  const Case cases[] = {
      {"GET",
       "/api/whatsapp/status",
       {{"connected", false},
        {"phone", nullptr},
        {"bridge_running", false},
        {"initState", "error"},
        {"elapsedSec", 0},
        {"sessionExists", false}},
       "error",
       "[json.exception.parse_error"},
      {"GET",
       "/api/whatsapp/qr",
       {{"connected", false},
        {"qr", nullptr},
        {"initState", "error"},
        {"elapsedSec", 0},
        {"sessionExists", false}},
       "message",
       "Error: [json.exception.parse_error"},
      {"POST", "/api/whatsapp/logout", {{"success", false}}, "message", "Error: [json.exception.parse_error"},
      {"POST",
       "/api/whatsapp/clear-session",
       {{"success", false}},
       "message",
       "Error: [json.exception.parse_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    json got = answer(c.method, c.target);
    const std::string detail = got[c.detail];
    EXPECT_EQ(0u, detail.rfind(c.prefix, 0)) << detail;
    // The rest of the parser's text is left to the library, so the detail is checked by its
    // beginning and removed. What remains must match exactly, which also rules out extra members.
    got.erase(c.detail);
    EXPECT_EQ(c.fixed, got);
  }
  // JSON, but no object where one is needed.
  bridge.answer("/status", "[1, 2]");
  bridge.answer("/qr", "\"text\"");
  EXPECT_EQ("error", answer("GET", "/api/whatsapp/status")["initState"]);
  EXPECT_EQ("error", answer("GET", "/api/whatsapp/qr")["initState"]);
}

TEST_F(WhatsAppRelays, WithoutTheAdminSessionNothingReachesTheBridge) {
  FakeBridge bridge;
  use_port(bridge.port());
  const std::pair<std::string, std::string> routes[] = {{"GET", "/api/whatsapp/status"},
                                                        {"GET", "/api/whatsapp/qr"},
                                                        {"POST", "/api/whatsapp/logout"},
                                                        {"POST", "/api/whatsapp/clear-session"}};
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(target);
    const Response r = call(method, target, /*admin=*/false);
    EXPECT_EQ(401, r.status);
    EXPECT_EQ(json({{"error", "unauthorized"}}), body_of(r));
  }
  // A session signed with another secret is no session.
  Request forged =
      make_request("POST", "/api/whatsapp/logout",
                   {{"Cookie", session_cookie_header({{"sid", create_admin_session(0)}}, "other")}});
  EXPECT_EQ(401, app_->handle(forged).status);
  // Checked after all five attempts, so one early request to the bridge from any of them would
  // show here.
  EXPECT_TRUE(bridge.calls().empty());
}

// Counter staff see whether WhatsApp is linked; linking (the QR code), unlinking and the settings are the
// owner's, refused before the bridge hears of them.
TEST_F(WhatsAppRelays, StaffSeeTheLinkAndChangeNothing) {
  FakeBridge bridge;
  use_port(bridge.port());
  // The session cookie is made directly for this account, so the password hash plays no part in
  // the test.
  ASSERT_TRUE(add_staff_account("asha", "pbkdf2_sha256$1$00$00", 1));
  // Each request carries a valid settings body and the same-origin header. A refusal can then come
  // only from the account's role, not from a bad body or a foreign page.
  const auto as_staff = [this](const std::string& method, const std::string& target) {
    Request req =
        json_request(method, target, {{"replyToSender", true}},
                     {{"Cookie", admin_cookie_header(SECRET, "asha")}, {"Sec-Fetch-Site", "same-origin"}});
    return app_->handle(req);
  };
  const std::pair<std::string, std::string> owner_only[] = {{"GET", "/api/whatsapp/qr"},
                                                            {"POST", "/api/whatsapp/logout"},
                                                            {"POST", "/api/whatsapp/clear-session"},
                                                            {"POST", "/api/whatsapp/settings"}};
  for (const auto& [method, target] : owner_only) {
    SCOPED_TRACE(target);
    const Response r = as_staff(method, target);
    // 403 and not 401: the staff session is valid, but its role does not reach this far.
    EXPECT_EQ(403, r.status);
    EXPECT_EQ(json({{"error", "Only the shop owner may do this: sign in with the owner's account"}}),
              body_of(r));
  }
  // Has to come before the status request below, which does reach the bridge and makes the list
  // one entry long.
  EXPECT_TRUE(bridge.calls().empty());
  EXPECT_EQ(200, as_staff("GET", "/api/whatsapp/status").status);
  EXPECT_EQ(1u, bridge.calls().size());
}

}  // namespace
}  // namespace tintora
