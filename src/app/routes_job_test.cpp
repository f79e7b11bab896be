// Previews, submission, queue status and tracking through the application's dispatch.
#include "app/routes_job.h"

#include <filesystem>

#include "app/admin_handlers.h"
#include "app/admin_session.h"
#include "app/routes_data.h"
#include "app/throttle.h"
#include "app/upi.h"
#include "core/image_test_fixtures.h"
#include "core/job_manager.h"
#include "core/lifecycle.h"
#include "core/pdf_test_fixtures.h"
#include "core/pdf_writer.h"
#include "core/preview_progress.h"
#include "core/print_room.h"
#include "core/render_engine.h"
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

using test_support::SOURCE_RESOURCES;

class CustomerRoutes : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    create_tables();
    run_pending_migrations(test_support::SHIPPED_MIGRATIONS);
    clear_queue();
    app_ = std::make_unique<WebApp>(SOURCE_RESOURCES, "test-secret");
    const WebApp* web = app_.get();
    const RenderPage pages = [web](const std::string& n, const json& d) { return web->render_page(n, d); };
    app_->add_routes(queue_routes(rooms_, [this] { return printer_problems_; }));
    app_->add_routes(preview_routes(pages));
    app_->add_routes(print_routes(rooms_));
    app_->add_routes(tracking_routes(pages));
    app_->add_routes(data_routes());
    lookup_throttle.clear();
  }
  void TearDown() override {
    set_query_fault("");
    clear_queue();
    TempInstall::TearDown();
  }
  void clear_queue() {
    for (const std::string& id : queue().get_queue_snapshot()) queue().remove(id);
  }
  QueueManager& queue() { return rooms_.room_of("").queue(); }
  // The shop's one room, its workers not started, telling the cloud nothing.
  static PrintRoomDeps quiet_room() {
    PrintRoomDeps deps;
    deps.post_status = [](const std::string&, const std::string&) {};
    return deps;
  }
  static std::string make_job_file() {
    const fs::path three = paths().data_dir / "uploads" / "u0_three.pdf";
    fs::create_directories(three.parent_path());
    if (!fs::exists(three)) test_support::write_file(three, test_support::text_pdf(3));
    return three.string();
  }
  // A job of one 3-page file unless files are given.
  static std::string make_job(std::vector<std::string> files = {}) {
    if (files.empty()) files = {make_job_file()};
    NewJob job;
    job.customer_name = "Ann";
    job.source = JobSource::local;
    job.file_paths = std::move(files);
    return create_job(job);
  }
  static void set_status(const std::string& id, const std::string& status) {
    execute_query("UPDATE jobs SET status = ? WHERE job_id = ?", {status, id}, true);
  }
  static std::string status_of(const std::string& id) { return *test_support::job_row(id)->text("status"); }

  Response post_json(const std::string& target, const json& body) {
    Request req = json_request("POST", target, body);
    return app_->handle(req);
  }
  Response get(const std::string& target) {
    Request req = make_request("GET", target);
    return app_->handle(req);
  }
  // A complete submission. Pages are counted from 0 under the file's index, so {0, 2} selects
  // pages 1 and 3 of the first file. The cost fits a colour price of 10: 2 pages x 2 copies x 10 =
  // 40. Two copies differ from a new job's one, so a test can tell whether the settings were
  // written.
  static json settings(const std::string& id) {
    return {{"job_id", id},
            {"copies", 2},
            {"duplex", "DOUBLE"},
            {"pages_per_sheet", 1},
            {"color_mode", "COLOR"},
            {"cost", 40.0},
            {"selected_pages_map", {{"0", {0, 2}}}}};
  }

  PrintRooms rooms_{quiet_room()};
  std::unique_ptr<WebApp> app_;
  std::map<std::string, std::vector<std::string>> printer_problems_;  ///< what the fake follower reports
};

TEST_F(CustomerRoutes, SubmissionQueuesWithAutoApprove) {
  const std::string id = make_job();
  const Response r = post_json("/start_print", settings(id));
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(json({{"message", "Job submitted"}}), json::parse(r.body_text()));
  EXPECT_EQ("QUEUED", status_of(id));
  EXPECT_EQ(std::vector<std::string>{id}, queue().get_queue_snapshot());
  const auto job = test_support::job_row(id);
  EXPECT_EQ(2, job->integer("copies"));
  EXPECT_EQ("COLOR", job->text("color_mode"));
  EXPECT_EQ(40.0, job->real("cost"));
  EXPECT_EQ(json({{"0", {0, 2}}}), json::parse(*job->text("selected_pages")));
}

TEST_F(CustomerRoutes, SubmissionRulesInOrder) {
  struct Case {
    const char* name;
    std::string status;  // of the job before; "" for no job
    json body;           // job_id is filled in for a job
    int want_status;
    json want_body;
    std::string want_job_status;  // after
    bool queued;
  };
  const json no_settings = json::object();
  const Case cases[] = {
      {"completed wins over missing keys",
       "COMPLETED",
       no_settings,
       200,
       {{"message", "Already submitted"}},
       "COMPLETED",
       false},
      {"printing", "PRINTING", no_settings, 200, {{"message", "Already submitted"}}, "PRINTING", false},
      {"queued", "QUEUED", no_settings, 200, {{"message", "Already submitted"}}, "QUEUED", false},
      {"failed is queued again", "FAILED", settings(""), 200, {{"message", "Job submitted"}}, "QUEUED", true},
      {"rejected is queued again",
       "REJECTED",
       settings(""),
       200,
       {{"message", "Job submitted"}},
       "QUEUED",
       true},
      {"missing key is refused before any write",
       "PENDING_APPROVAL",
       {{"copies", 3}},
       400,
       nullptr,
       "PENDING_APPROVAL",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_queue();
    const std::string id = make_job();
    set_status(id, c.status);
    json body = c.body;
    body["job_id"] = id;
    const Response r = post_json("/start_print", body);
    EXPECT_EQ(c.want_status, r.status);
    if (!c.want_body.is_null()) {
      EXPECT_EQ(c.want_body, json::parse(r.body_text()));
    }
    EXPECT_EQ(c.want_job_status, status_of(id));
    EXPECT_EQ(c.queued, queue().get_position(id).has_value());
    if (c.want_status == 400) {
      EXPECT_EQ(1, test_support::job_row(id)->integer("copies"));
    }
  }
}

TEST_F(CustomerRoutes, MissingJobIdAndUnknownJobs) {
  Response r = post_json("/start_print", {{"copies", 1}});
  EXPECT_EQ(400, r.status);
  EXPECT_EQ(json({{"error", "Missing job_id"}}), json::parse(r.body_text()));
  r = post_json("/start_print", {{"job_id", ""}});
  EXPECT_EQ(400, r.status);
  // An identifier that names no job is accepted and queued; the print engine drops it later.
  json body = settings("");
  body["job_id"] = "ghost";
  r = post_json("/start_print", body);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(1, queue().get_position("ghost"));
  // Not a JSON object: the error handler's business.
  Request bad = make_request("POST", "/start_print", {{"Content-Type", "application/json"}}, "[1, 2]");
  EXPECT_EQ(500, app_->handle(bad).status);
}

TEST_F(CustomerRoutes, AutoApproveOffOrMissingRow) {
  set_setting("auto_approve", "false");
  std::string id = make_job();
  EXPECT_EQ(200, post_json("/start_print", settings(id)).status);
  EXPECT_EQ("PENDING_APPROVAL", status_of(id));
  EXPECT_TRUE(queue().get_queue_snapshot().empty());

  set_setting("auto_approve", "TRUE");  // only exactly "true" is on
  id = make_job();
  post_json("/start_print", settings(id));
  EXPECT_EQ("PENDING_APPROVAL", status_of(id));

  execute_query("DELETE FROM settings WHERE key = 'auto_approve'", {}, true);
  id = make_job();
  post_json("/start_print", settings(id));
  EXPECT_EQ("QUEUED", status_of(id));
}

TEST_F(CustomerRoutes, FailedQueueAdditionLeavesQueuedStatusAndAnswers500) {
  const std::string id = make_job();
  set_query_fault("UPDATE jobs SET status = ? WHERE job_id = ?", "disk I/O error");
  const Response r = post_json("/start_print", settings(id));
  EXPECT_EQ(500, r.status);
  set_query_fault("");
  EXPECT_TRUE(queue().get_queue_snapshot().empty());
}

TEST_F(CustomerRoutes, QueueStatusFields) {
  const std::string a = make_job(), b = make_job(), c = make_job();
  rooms_.room_of(a).lifecycle().approve(a);
  rooms_.room_of(b).lifecycle().approve(b);
  json got = json::parse(get("/queue_status/" + b).body_text());
  EXPECT_EQ(json({{"job_id", b},
                  {"status", "QUEUED"},
                  {"position", 2},
                  {"jobs_ahead", 1},
                  {"total_jobs", 2},
                  {"printer_problem", nullptr},
                  {"paid", false},
                  {"waiting_for_print_system", false}}),
            got);
  // Issue 22: a hand-off that cannot reach the print system waits, and the customer is told.
  rooms_.room_of(a).follower().set_waiting(a, true);
  EXPECT_EQ(true, json::parse(get("/queue_status/" + a).body_text())["waiting_for_print_system"]);
  rooms_.room_of(a).follower().set_waiting(a, false);
  got = json::parse(get("/queue_status/" + a).body_text());
  EXPECT_EQ(1, got["position"]);
  EXPECT_EQ(0, got["jobs_ahead"]);
  got = json::parse(get("/queue_status/" + c).body_text());
  EXPECT_EQ(json({{"job_id", c},
                  {"status", "PENDING_APPROVAL"},
                  {"position", nullptr},
                  {"jobs_ahead", 0},
                  {"total_jobs", 2},
                  {"printer_problem", nullptr},
                  {"paid", false},
                  {"waiting_for_print_system", false}}),
            got);
  mark_paid(c, PaymentMode::upi);  // the page stops asking for the money
  EXPECT_EQ(true, json::parse(get("/queue_status/" + c).body_text())["paid"]);
  const Response missing = get("/queue_status/nope");
  EXPECT_EQ(404, missing.status);
  EXPECT_EQ(json({{"error", "Job not found"}}), json::parse(missing.body_text()));
}

// A job waiting on a printer that reports a problem carries the problem, so its customer is not told
// the pages are coming out; other jobs, and jobs on a sound printer, carry null.
TEST_F(CustomerRoutes, QueueStatusCarriesThePrintersProblem) {
  execute_query(
      "INSERT OR REPLACE INTO settings (key, value) VALUES ('selected_printer', 'Front'), "
      "('color_printer', 'Colour')",
      {}, true);
  printer_problems_ = {{"Front", {"Paper jam", "Door open"}}, {"Colour", {"Out of toner"}}};
  struct Case {
    const char* status;
    const char* color_mode;
    const char* spooler_printer;  // "" when not handed over yet
    json want;
  };
  const Case cases[] = {
      {"PRINTING", "BW", "Front", "Paper jam, Door open"},
      {"PRINTING", "BW", "", "Paper jam, Door open"},  // not handed over yet: the printer it goes to
      {"PRINTING", "COLOR", "", "Out of toner"},
      {"PRINTING", "BW", "Back", nullptr},  // handed to a printer without problems
      {"QUEUED", "BW", "", "Paper jam, Door open"},
      {"PENDING_APPROVAL", "BW", "", nullptr},
      {"COMPLETED", "BW", "Front", nullptr},
      {"FAILED", "BW", "Front", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.color_mode + " " + c.spooler_printer);
    const std::string id = make_job();
    execute_query(
        "UPDATE jobs SET status = ?, color_mode = ?, spooler_printer = nullif(?, '') WHERE job_id = ?",
        {std::string(c.status), std::string(c.color_mode), std::string(c.spooler_printer), id}, true);
    EXPECT_EQ(c.want, json::parse(get("/queue_status/" + id).body_text())["printer_problem"]);
  }
}

// Looks for fragments of the rendered pages, mainly the data attributes that carry the job and the
// prices, so other changes to the markup do not break the test.
TEST_F(CustomerRoutes, PagesRenderWithTheirValues) {
  execute_query("INSERT INTO shop_profile (shop_id, bw_price, color_price) VALUES ('s', 2.5, 12)", {}, true);
  const std::string id = make_job();
  Response r = get("/preview/" + id);
  EXPECT_EQ(200, r.status);
  EXPECT_NE(std::string::npos, r.body_text().find("data-bw-price=\"2.5\""));
  // A whole price has to appear as 12 and not as 12.0.
  EXPECT_NE(std::string::npos, r.body_text().find("data-color-price=\"12\""));
  EXPECT_NE(std::string::npos, r.body_text().find("data-job-id=\"" + id + "\""));
  r = get("/preview/nope");
  EXPECT_EQ(404, r.status);
  // A page of its own, in the shop's language, with a way back.
  EXPECT_NE(std::string::npos, r.body_text().find("<title>Job not found</title>"));
  EXPECT_NE(std::string::npos, r.body_text().find("<html lang=\"en\">"));
  EXPECT_NE(std::string::npos, r.body_text().find("href=\"/\""));
  // The tracking page is the customer's receipt: files as sent with their pages, settings, amount.
  const fs::path four = paths().data_dir / "uploads" / "u4_four.pdf";
  fs::create_directories(four.parent_path());
  test_support::write_file(four, test_support::text_pdf(4, 612, 792));
  // The same four-page file is listed twice, so the two entries can differ only by their
  // selection. File 0 has none and shows all 4 pages; file 1 has [0] and shows 1 page, in the
  // singular.
  const std::string receipt_id = make_job({four.string(), four.string()});
  execute_query(
      "UPDATE jobs SET copies = 2, duplex = 'DOUBLE', color_mode = 'COLOR', cost = 12.5, selected_pages = "
      "'{\"1\": [0]}' WHERE job_id = ?",
      {receipt_id}, true);
  r = get("/track/" + receipt_id);
  EXPECT_EQ(200, r.status);
  for (const char* want :
       {"u4_four.pdf</span> <span class=\"muted\">4 pages", "<span class=\"muted\">1 page<", "2 copies",
        "Double-sided", "Colour", "data-amount=\"12.5\"",
        "data-sent=\"false\""})  // the settings were never sent by the customer
    EXPECT_NE(std::string::npos, r.body_text().find(want)) << want;
  // The same settings as in the row, now stored through the job manager. This call is what marks
  // them as sent; the direct UPDATE above left data-sent at false.
  update_job_settings(
      receipt_id,
      {{"copies", 2}, {"duplex", "DOUBLE"}, {"pages_per_sheet", 1}, {"color_mode", "COLOR"}, {"cost", 12.5}});
  EXPECT_NE(std::string::npos, get("/track/" + receipt_id).body_text().find("data-sent=\"true\""));

  // Tracking renders for any identifier, escaped.
  r = get("/track/%3Cb%3Ex");
  EXPECT_EQ(200, r.status);
  EXPECT_NE(std::string::npos, r.body_text().find("&lt;b&gt;x"));
  EXPECT_EQ(std::string::npos, r.body_text().find("<b>x"));
}

// The receipt says what is true in each state: no amount to pay for an order turned away or failed, no
// price before one was chosen, and how far the order has come.
TEST_F(CustomerRoutes, TheReceiptTellsOnlyWhatHolds) {
  execute_query("INSERT INTO shop_profile (shop_id) VALUES ('Corner Copies')", {}, true);
  execute_query("INSERT OR REPLACE INTO settings (key, value) VALUES ('currency', 'KES')", {}, true);
  struct Case {
    const char* status;
    double cost;
    const char* shown;    // the one total line not hidden
    const char* current;  // the step marked current, "" when none is shown
  };
  const Case cases[] = {
      {"PENDING_APPROVAL", 0, "total-unpriced", "received"},
      {"PENDING_APPROVAL", 12, "total-pay", "received"},
      {"QUEUED", 12, "total-pay", "approved"},
      {"PRINTING", 12, "total-pay", "printing"},
      {"COMPLETED", 12, "total-pay", "ready"},
      {"REJECTED", 12, "total-nothing", ""},
      {"FAILED", 12, "total-nothing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + std::to_string(c.cost));
    const std::string id = make_job();
    execute_query("UPDATE jobs SET status = ?, cost = ?, created_at = '2027-01-01 09:05:00' WHERE job_id = ?",
                  {std::string(c.status), c.cost, id}, true);
    const std::string page = get("/track/" + id).body_text();
    for (const char* line : {"total-pay", "total-unpriced", "total-nothing"})
      EXPECT_EQ(std::string(line) == c.shown,
                page.find("id=\"" + std::string(line) + "\">") != std::string::npos)
          << line;
    // The step marked current is the last one named before the mark.
    const auto mark = page.find("aria-current=\"step\"");
    const auto named = page.rfind("data-step=\"", mark);
    EXPECT_EQ(c.current, mark == std::string::npos
                             ? ""
                             : page.substr(named + 11, page.find('"', named + 11) - named - 11));
    EXPECT_NE(std::string::npos, page.find("Corner Copies"));
    EXPECT_NE(std::string::npos, page.find("datetime=\"2027-01-01 09:05:00\""));
    EXPECT_NE(std::string::npos, page.find(">KES " + std::string(c.cost ? "12" : "0") + "<"));
  }
}

// The code is drawn into the page for an order still to be paid in rupees, and only then.
TEST_F(CustomerRoutes, TheTrackingPageOffersUpiForAPricedRupeeOrder) {
  execute_query("INSERT INTO shop_profile (shop_id) VALUES ('Ram & Sons')", {}, true);
  struct Case {
    const char* currency;
    const char* upi_id;  // "" stores none
    const char* status;
    double cost;
    bool shown;
    const char* paid_by = "";  // "" leaves the order unpaid
  };
  const Case cases[] = {
      {"INR", "ram@okaxis", "PENDING_APPROVAL", 12.5, true},
      {"\u20B9", "ram@okaxis", "COMPLETED", 12.5, true},
      {"INR", "ram@okaxis", "COMPLETED", 12.5, false, "UPI"},  // paid: nothing more to ask
      {"INR", "ram@okaxis", "PENDING_APPROVAL", 12.5, false, "ONLINE"},
      {"KES", "ram@okaxis", "PENDING_APPROVAL", 12.5, false},
      {"", "ram@okaxis", "PENDING_APPROVAL", 12.5, false},
      {"INR", "", "PENDING_APPROVAL", 12.5, false},
      {"INR", "ram@okaxis", "PENDING_APPROVAL", 0, false},  // not priced yet
      {"INR", "ram@okaxis", "REJECTED", 12.5, false},
      {"INR", "ram@okaxis", "FAILED", 12.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.currency) + " " + c.upi_id + " " + c.status + " " + std::to_string(c.cost));
    store_currency(c.currency);
    store_upi_settings(c.upi_id, "");
    const std::string id = make_job();
    execute_query("UPDATE jobs SET status = ?, cost = ? WHERE job_id = ?",
                  {std::string(c.status), c.cost, id}, true);
    const bool paid = *c.paid_by != 0;
    if (paid) mark_paid(id, *payment_mode_of(c.paid_by));
    const std::string page = get("/track/" + id).body_text();
    EXPECT_EQ(c.shown, page.find("id=\"upi-pay\"") != std::string::npos);
    // The amount is asked for until it is paid, then shown as paid.
    if (paid) {
      EXPECT_NE(std::string::npos, page.find("id=\"total-pay\" hidden"));
    }
    EXPECT_EQ(paid, page.find("<p class=\"receipt-total\" id=\"total-paid\">Paid") != std::string::npos);
    // A completed order says it is ready in the page itself, whatever the script does.
    EXPECT_EQ(
        std::string(c.status) == "COMPLETED",
        page.find("<p id=\"status-text\" class=\"status-text\">Ready to collect</p>") != std::string::npos);
    EXPECT_EQ(c.shown, page.find("src=\"data:image/png;base64,iVBORw0KGgo") != std::string::npos);
    if (c.shown) {
      EXPECT_NE(
          std::string::npos,
          page.find(
              "href=\"upi://pay?pa=ram%40okaxis&amp;pn=Ram%20%26%20Sons&amp;am=12.50&amp;cu=INR&amp;tn=" +
              id + "\""));
    }
  }
}

TEST_F(CustomerRoutes, GeneratePreviewListsEveryPage) {
  const fs::path three = paths().data_dir / "uploads" / "u1_three.pdf";
  const fs::path one = paths().data_dir / "uploads" / "u2_one.pdf";
  fs::create_directories(three.parent_path());
  test_support::write_file(three, test_support::text_pdf(3, 612, 792));
  test_support::write_file(one, test_support::text_pdf(1, 595, 842));
  const std::string id = make_job({three.string(), one.string()});
  const Response r = post_json("/generate_preview", {{"job_id", id}});
  ASSERT_EQ(200, r.status) << r.body_text();
  const json files = json::parse(r.body_text())["files"];
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(0, files[0]["file_index"]);
  EXPECT_EQ("u1_three.pdf", files[0]["file_name"]);
  EXPECT_EQ(3, files[0]["total_pages"]);
  EXPECT_EQ(json({"/data/previews/" + id + "_f1_p0.png"}), files[1]["pages"]);
  EXPECT_EQ("u1_three.pdf", files[0]["display_name"]);  // no files as sent recorded: the stored name

  // A photo is shown under the name the customer gave it, not as its converted PDF.
  NewJob photo;
  photo.customer_name = "Ann";
  photo.source = JobSource::app;
  photo.file_paths = {one.string()};
  photo.original_file_paths = std::vector<std::string>{
      (one.parent_path() / "12345678-1234-1234-1234-123456789abc_beach.jpg").string()};
  const Response shown = post_json("/generate_preview", {{"job_id", create_job(photo)}});
  ASSERT_EQ(200, shown.status) << shown.body_text();
  EXPECT_EQ("beach.jpg", json::parse(shown.body_text())["files"][0]["display_name"]);
  EXPECT_EQ("u2_one.pdf", json::parse(shown.body_text())["files"][0]["file_name"]);
  for (const char* name : {"_f0_p0.png", "_f0_p1.png", "_f0_p2.png", "_f1_p0.png"})
    EXPECT_TRUE(fs::exists(previews_dir() / (id + name))) << name;

  EXPECT_EQ(404, post_json("/generate_preview", {{"job_id", "nope"}}).status);
  EXPECT_EQ(404, post_json("/generate_preview", json::object()).status);
  // A missing or damaged file: 500, naming the customer's file but not where the shop keeps it.
  const fs::path damaged = paths().data_dir / "uploads" / "12345678-1234-1234-1234-123456789abc_notes.pdf";
  test_support::write_file(damaged, "%PDF-1.4 garbage");
  for (const fs::path& bad : {paths().data_dir / "uploads" / "gone.pdf", damaged}) {
    SCOPED_TRACE(bad);
    const Response failed =
        post_json("/generate_preview", {{"job_id", make_job({one.string(), bad.string()})}});
    EXPECT_EQ(500, failed.status);
    const json answer = json::parse(failed.body_text());
    EXPECT_EQ("Internal server error", answer["error"]);
    const std::string message = answer["message"];
    EXPECT_NE(std::string::npos, message.find("(" + display_file_name(bad.string()) + ")")) << message;
    EXPECT_EQ(std::string::npos, message.find(paths().data_dir.string())) << message;
  }
}

// The preview page lays every page out in its shape before anything is rendered; each page's thumbnail
// is rendered when the grid asks for it, and the full-size images stay those of /generate_preview.
TEST_F(CustomerRoutes, ThumbnailsComeWhenAskedForAndThePageLaysOutEveryPage) {
  const fs::path three = paths().data_dir / "uploads" / "u1_three.pdf";
  const fs::path wide = paths().data_dir / "uploads" / "u2_wide.pdf";
  fs::create_directories(three.parent_path());
  test_support::write_file(three, test_support::text_pdf(3, 612, 792));
  test_support::write_file(wide, test_support::text_pdf(1, 842, 595));
  const std::string id = make_job({three.string(), wide.string()});
  const std::string page = get("/preview/" + id).body_text();
  EXPECT_NE(std::string::npos, page.find("&quot;sizes&quot;:[[612,792],[612,792],[612,792]]")) << page;
  EXPECT_NE(std::string::npos, page.find("&quot;sizes&quot;:[[842,595]]")) << page;
  EXPECT_NE(std::string::npos,
            page.find("<link rel=\"preload\" as=\"image\" href=\"/preview/" + id + "/thumb/0/0\">"));

  const Response thumb = get("/preview/" + id + "/thumb/1/0");
  ASSERT_EQ(200, thumb.status) << thumb.body_text();
  EXPECT_EQ("image/png", thumb.content_type);
  EXPECT_TRUE(fs::exists(previews_dir() / (id + "_f1_p0_thumb")));
  const test_support::PngInfo png = test_support::read_png_info(previews_dir() / (id + "_f1_p0_thumb"));
  EXPECT_NEAR(400, png.width, 1);
  EXPECT_NEAR(283, png.height, 1);
  // What is not there, and what the identifier does not name.
  for (const char* path : {"/thumb/0/3", "/thumb/2/0", "/thumb/x/0", "/thumb/0/-1", "/thumb/0/99999999"})
    EXPECT_EQ(404, get("/preview/" + id + path).status) << path;
  EXPECT_EQ(404, get("/preview/nope/thumb/0/0").status);

  const json files = json::parse(post_json("/generate_preview", {{"job_id", id}}).body_text())["files"];
  EXPECT_EQ(json({"/preview/" + id + "/thumb/0/0", "/preview/" + id + "/thumb/0/1",
                  "/preview/" + id + "/thumb/0/2"}),
            files[0]["thumbnails"]);
  EXPECT_EQ(json({"/data/previews/" + id + "_f1_p0.png"}), files[1]["pages"]);

  // A damaged file: no picture, and the page lays out only the files before it.
  test_support::write_file(wide, "%PDF-1.4 garbage");
  const std::string damaged_id = make_job({three.string(), wide.string()});
  EXPECT_EQ(500, get("/preview/" + damaged_id + "/thumb/1/0").status);
  const std::string laid_out = get("/preview/" + damaged_id).body_text();
  EXPECT_NE(std::string::npos, laid_out.find("u1_three.pdf"));
  EXPECT_EQ(std::string::npos, laid_out.find("u2_wide.pdf"));
}

// A finished job whose documents the retention removed: the customer's page and its thumbnails say so,
// as printing it does, instead of failing as a damaged file would.
TEST_F(CustomerRoutes, PreviewsOfAJobWhoseDocumentsWereRemovedSaySo) {
  const fs::path file = paths().data_dir / "uploads" / "u1_gone.pdf";
  fs::create_directories(file.parent_path());
  test_support::write_file(file, test_support::text_pdf(2));
  const std::string id = make_job({file.string()});
  set_status(id, "FAILED");  // a finished job the customer could send again
  execute_query("UPDATE jobs SET file_deleted = 1 WHERE job_id = ?", {id}, true);
  fs::remove(file);
  struct Case {
    const char* what;
    Response answer;
  };
  const Case cases[] = {
      {"thumbnail", get("/preview/" + id + "/thumb/0/0")},
      {"thumbnail past the pages", get("/preview/" + id + "/thumb/0/5")},
      {"generate_preview", post_json("/generate_preview", {{"job_id", id}})},
      {"start_print", post_json("/start_print", settings(id))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(410, c.answer.status);
    const json answer = json::parse(c.answer.body_text(), nullptr, false);
    EXPECT_EQ("Documents removed", answer.value("error", ""));
    EXPECT_EQ(DOCUMENTS_REMOVED_MESSAGE, answer.value("message", ""));
  }
  EXPECT_EQ("FAILED", status_of(id));
  EXPECT_TRUE(queue().get_queue_snapshot().empty());
}

// What the page polls while /generate_preview renders: nothing outside a render, then each file's entry
// with the images of its first written pages, under the name the customer gave the file.
TEST_F(CustomerRoutes, PreviewProgressShowsTheWrittenFirstPages) {
  NewJob photo;
  photo.customer_name = "Ann";
  photo.source = JobSource::app;
  photo.file_paths = {"/nowhere/u1_converted.pdf"};
  photo.original_file_paths =
      std::vector<std::string>{"/nowhere/12345678-1234-1234-1234-123456789abc_beach.jpg"};
  const std::string id = create_job(photo);
  const auto answer = [&] {
    const Response r = get("/preview/" + id + "/progress");
    EXPECT_EQ(200, r.status) << r.body_text();
    return json::parse(r.body_text());
  };
  EXPECT_EQ(json({{"rendering", false}, {"files", json::array()}}), answer());
  {
    const auto tracking = preview_progress().track(id);
    EXPECT_EQ(json({{"rendering", true}, {"files", json::array()}}), answer());
    PreviewFile file{0, "u1_converted.pdf", 3, {}, {}};
    for (int p = 0; p < 3; ++p) file.pages.push_back("/data/previews/" + preview_image_name(id, 0, p));
    tracking->observer()->listed({file});
    tracking->observer()->written(0, 0);
    tracking->observer()->written(0, 2);
    EXPECT_EQ(json({{"rendering", true},
                    {"files",
                     {{{"file_index", 0},
                       {"file_name", "u1_converted.pdf"},
                       {"display_name", "beach.jpg"},
                       {"total_pages", 3},
                       {"ready", 1},
                       {"pages", {file.pages[0]}},
                       {"thumbnails",
                        {"/preview/" + id + "/thumb/0/0", "/preview/" + id + "/thumb/0/1",
                         "/preview/" + id + "/thumb/0/2"}}}}}}),
              answer());
  }
  EXPECT_FALSE(answer()["rendering"]);
  const Response unknown = get("/preview/nope/progress");
  EXPECT_EQ(404, unknown.status);
  EXPECT_EQ(json({{"error", "Job not found"}}), json::parse(unknown.body_text()));
}

// Past the page limits, a clear refusal instead of minutes of the preview workers' time or a print of
// 300,000 pages; the job keeps its settings and stays out of the queue.
TEST_F(CustomerRoutes, PageLimitsAreRefusedWithTheirReason) {
  const fs::path listing = paths().data_dir / "uploads" / "u1_listing.pdf";
  fs::create_directories(listing.parent_path());
  test_support::write_file(
      listing,
      test_support::pdf_of_objects(
          {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
           {2, "<< /Type /Pages /Kids [" + test_support::repeated_reference(3, 100000) + "] /Count 1 >>"},
           {3, test_support::sized_page(20, 30)}}));
  const std::string id = make_job({listing.string()});
  Response r = post_json("/generate_preview", {{"job_id", id}});
  EXPECT_EQ(400, r.status);
  EXPECT_EQ(json({{"error", "u1_listing.pdf has more than 5000 pages; a file may have at most 5000"}}),
            json::parse(r.body_text()));
  EXPECT_TRUE(fs::is_empty(previews_dir()));

  struct Case {
    json selection;
    int want_status;
  };
  const Case cases[] = {
      {{{"0", std::vector<int>(300000, 0)}}, 400},
      {{{"0", std::vector<int>(6000, 0)}, {"1", std::vector<int>(4001, 1)}}, 400},
      {{{"0", std::vector<int>(6000, 0)}, {"1", std::vector<int>(4000, 1)}}, 200},  // at the limit
  };
  for (const Case& c : cases) {
    const std::string job = make_job();
    json body = settings(job);
    body["selected_pages_map"] = c.selection;
    r = post_json("/start_print", body);
    EXPECT_EQ(c.want_status, r.status) << r.body_text();
    if (c.want_status == 200) continue;
    EXPECT_NE(std::string::npos, r.body_text().find("pages; a job may have at most 10000")) << r.body_text();
    EXPECT_EQ("PENDING_APPROVAL", status_of(job));
    EXPECT_EQ("{}", test_support::job_row(job)->text("selected_pages"));
  }
  EXPECT_EQ(1u, queue().get_queue_snapshot().size());
}

// Guessing identifiers: ten lookups a minute that find no job, then every lookup of that address
// (one that would find a job too) answers 429 until the minute has passed; other addresses go on.
TEST_F(CustomerRoutes, GuessingIdentifiersIsThrottledPerAddress) {
  const std::string id = make_job({"/nowhere/a.pdf"});
  ThrottleClock::time_point now{};
  throttle_now = [&now] { return now; };
  const auto from = [this](const std::string& address, Request req) {
    req.remote_addr = address;
    return app_->handle(req);
  };
  struct Lookup {
    std::function<Request(const std::string& job_id)> make;
    int hit_status;
  };
  const Lookup lookups[] = {
      {[](const std::string& j) { return make_request("GET", "/queue_status/" + j); }, 200},
      {[](const std::string& j) { return make_request("GET", "/preview/" + j); }, 200},
      {[](const std::string& j) { return make_request("GET", "/preview/" + j + "/progress"); }, 200},
      {[](const std::string& j) {
         return json_request("POST", "/generate_preview", {{"job_id", j}});
       },
       500},
      {[](const std::string& j) { return make_request("GET", "/data/previews/" + j + "_f0_p0.png"); }, 404},
      {[](const std::string& j) { return json_request("POST", "/api/quote", settings(j)); }, 200},
      {[](const std::string& j) { return make_request("GET", "/receipt/" + j + ".pdf"); }, 200},
  };
  for (const Lookup& l : lookups) {
    lookup_throttle.clear();
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(404, from("10.0.0.7", l.make("0000000" + std::to_string(i))).status);
    const Response refused = from("10.0.0.7", l.make(id));
    EXPECT_EQ(429, refused.status) << refused.body_text();
    EXPECT_EQ("60", refused.header("Retry-After").value_or(""));
    EXPECT_EQ(l.hit_status, from("10.0.0.8", l.make(id)).status);
    now += std::chrono::seconds(60);
    EXPECT_EQ(l.hit_status, from("10.0.0.7", l.make(id)).status);
  }
  // A submission for an unknown identifier keeps its answer but counts as a guess as well.
  lookup_throttle.clear();
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(
        200,
        from("10.0.0.7", json_request("POST", "/start_print", settings("abc" + std::to_string(i)))).status);
  EXPECT_EQ(429, from("10.0.0.7", json_request("POST", "/start_print", settings(id))).status);
  EXPECT_EQ("PENDING_APPROVAL", status_of(id));
  EXPECT_EQ(1, test_support::job_row(id)->integer("copies"));
  // The tracking page looks nothing up.
  EXPECT_EQ(200, from("10.0.0.7", make_request("GET", "/track/" + id)).status);
  throttle_now = [] { return ThrottleClock::now(); };
}

// Under /data/ customers reach preview images only; the originals and the final documents need the
// owner's session, also through a link out of the previews folder.
TEST_F(CustomerRoutes, DataFilesBeyondPreviewsNeedTheOwner) {
  const fs::path data = paths().data_dir;
  for (const char* folder : {"previews", "uploads", "output", "merged"})
    fs::create_directories(data / folder);
  test_support::write_file(data / "previews" / "abcd1234_f0_p0.png", "png");
  test_support::write_file(data / "uploads" / "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed_Ann.pdf",
                           "%PDF original");
  test_support::write_file(data / "output" / "abcd1234_final.pdf", "%PDF final");
  // A link inside the open folder that leads to an original. Its path looks like a preview, so
  // only a check of the resolved file can tell the two apart.
  fs::create_symlink(data / "uploads" / "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed_Ann.pdf",
                     data / "previews" / "x.png");
  const Fields owner = {{"Cookie", admin_cookie_header("test-secret")}};
  struct Case {
    std::string path;
    int customer, admin;
  };
  // A customer gets 404, as for a file that does not exist, and not a hint that a session would
  // help. The owner may follow the link, but a path with ".." is refused even to the owner. No job
  // abcd1234 exists in the database; the image is served all the same.
  const Case cases[] = {
      {"/data/previews/abcd1234_f0_p0.png", 200, 200},
      {"/data/uploads/1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed_Ann.pdf", 404, 200},
      {"/data/output/abcd1234_final.pdf", 404, 200},
      {"/data/previews/x.png", 404, 200},
      {"/data/previews/../uploads/1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed_Ann.pdf", 404, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request customer = make_request("GET", c.path);
    EXPECT_EQ(c.customer, app_->handle(customer).status);
    Request admin = make_request("GET", c.path, owner);
    EXPECT_EQ(c.admin, app_->handle(admin).status);
  }
}

// The submission stores the shop's figure as the cost and keeps the page's beside it.
TEST_F(CustomerRoutes, SubmissionStoresTheShopsFigure) {
  const std::string id = make_job();
  execute_query("UPDATE settings SET value = 'false' WHERE key = 'auto_approve'", {}, true);
  struct Case {
    json changes;
    double cost;
  };
  const Case cases[] = {
      {{{"cost", 40.0}}, 40},  // honest: pages 1 and 3, two copies, colour at 10
      {{{"cost", 0.01}}, 40},
      {{{"cost", 0.5}, {"selected_pages_map", nullptr}}, 60},  // every page
      {{{"cost", 0.5}, {"pages_per_sheet", 2}, {"color_mode", "BW"}}, 4},
  };
  for (const Case& c : cases) {
    json body = settings(id);
    body.update(c.changes);
    SCOPED_TRACE(body.dump());
    ASSERT_EQ(200, post_json("/start_print", body).status);
    EXPECT_EQ(c.cost, test_support::job_row(id)->real("cost"));
    EXPECT_EQ(c.cost, test_support::job_row(id)->real("shop_cost"));
    EXPECT_EQ(body["cost"].get<double>(), test_support::job_row(id)->real("page_cost"));
  }
  json without = settings(id);
  without.erase("cost");
  ASSERT_EQ(200, post_json("/start_print", without).status);
  EXPECT_EQ(40, test_support::job_row(id)->real("cost"));
  EXPECT_FALSE(test_support::job_row(id)->real("page_cost"));
}

// The value of an attribute of the page, its HTML escapes undone.
std::string attribute(const std::string& page, const std::string& name) {
  const std::string start = name + "=\"";
  const auto at = page.find(start);
  if (at == std::string::npos) return "";
  std::string value = page.substr(at + start.size(), page.find('"', at + start.size()) - at - start.size());
  for (const auto& [escaped, plain] : {std::pair<std::string, std::string>{"&quot;", "\""},
                                       {"&#39;", "'"},
                                       {"&lt;", "<"},
                                       {"&gt;", ">"},
                                       {"&amp;", "&"}})
    for (auto p = value.find(escaped); p != std::string::npos; p = value.find(escaped, p + plain.size()))
      value.replace(p, escaped.size(), plain);
  return value;
}

// A file whose selection is false is left out: the order is charged and printed without it, the receipt
// says so and the preview opens again with it left out; leaving every file out is refused, storing
// nothing.
TEST_F(CustomerRoutes, ALeftOutFileIsNeitherPrintedNorCharged) {
  const fs::path five = paths().data_dir / "uploads" / "u5_five.pdf";
  fs::create_directories(five.parent_path());
  test_support::write_file(five, test_support::text_pdf(5));
  const std::string id = make_job({make_job_file(), five.string()});
  execute_query("UPDATE settings SET value = 'false' WHERE key = 'auto_approve'", {}, true);
  EXPECT_EQ(json({{"stored_at", get_job(id)->created_at}}),
            json::parse(attribute(get("/preview/" + id).body_text(), "data-chosen")));
  struct Case {
    json changes;
    double cost;          ///< two copies in colour at 10 a side
    int sides;            ///< of the document printed
    const char* receipt;  ///< the second file's line
  };
  const Case cases[] = {
      {{{"selected_pages_map", {{"1", false}}}, {"duplex", "SINGLE"}}, 60, 3, "left out, not printed"},
      {{{"selected_pages_map", {{"0", false}, {"1", {0, 2, 4}}}}, {"pages_per_sheet", 2}}, 40, 2, "3 pages"},
      {{{"selected_pages_map", {{"0", false}}}, {"duplex", "SINGLE"}}, 100, 5, "5 pages"},
  };
  for (const Case& c : cases) {
    json body = settings(id);
    body.update(c.changes);
    SCOPED_TRACE(body.dump());
    body["cost"] = 0.01;
    const Response q = post_json("/api/quote", body);
    ASSERT_EQ(200, q.status) << q.body_text();
    EXPECT_EQ(c.cost, json::parse(q.body_text())["cost"].get<double>());
    ASSERT_EQ(200, post_json("/start_print", body).status);
    EXPECT_EQ(c.cost, test_support::job_row(id)->real("cost"));
    EXPECT_EQ(c.cost, test_support::job_row(id)->real("shop_cost"));
    // What the print engine prints from the stored job is what was charged.
    const auto job = get_job(id);
    const PrintedDocument printed =
        render_printed_pdf(id, job->paths(), job->settings.selected_pages, job->settings.duplex,
                           static_cast<int>(job->settings.pages_per_sheet.value.value_or(1)));
    EXPECT_EQ(c.sides, printed.sides);
    EXPECT_NE(std::string::npos,
              get("/track/" + id)
                  .body_text()
                  .find("u5_five.pdf</span> <span class=\"muted\">" + std::string(c.receipt) + "<"));
    // Opened again, the preview starts from what was sent.
    const json chosen = json::parse(attribute(get("/preview/" + id).body_text(), "data-chosen"));
    EXPECT_EQ(body["selected_pages_map"], chosen["selected_pages_map"]);
    EXPECT_EQ(body["duplex"], chosen["duplex"]);
    EXPECT_EQ(body["pages_per_sheet"], chosen["pages_per_sheet"]);
    EXPECT_EQ(json(2), chosen["copies"]);
    EXPECT_EQ(json("COLOR"), chosen["color_mode"]);
    EXPECT_EQ(json(job->updated_at), chosen["stored_at"]);
  }
  json nothing = settings(id);
  nothing["selected_pages_map"] = {{"0", false}, {"1", false}};
  for (const char* target : {"/api/quote", "/start_print"}) {
    const Response r = post_json(target, nothing);
    EXPECT_EQ(400, r.status) << target;
    EXPECT_EQ(json({{"error", "Every file is left out: choose at least one page to print"}}),
              json::parse(r.body_text()));
  }
  EXPECT_EQ(json({{"0", false}}), get_job(id)->settings.selected_pages);
  EXPECT_EQ(100, test_support::job_row(id)->real("cost"));
}

// The quote is the shop's rule over the job's files and the settings sent; the same choices are refused
// with their reason at the quote and the submission, and a refused submission writes nothing.
TEST_F(CustomerRoutes, QuoteAndRefusedChoices) {
  const fs::path five = paths().data_dir / "uploads" / "u5_five.pdf";
  fs::create_directories(five.parent_path());
  test_support::write_file(five, test_support::text_pdf(5));
  const std::string id = make_job({make_job_file(), five.string()});
  struct Case {
    json changes;
    int status;
    json answer;  ///< the quote, or a word of the reason
  };
  const Case cases[] = {
      {{{"selected_pages_map", json::object()}}, 200, {{"cost", 160.0}, {"sides", 8}, {"colour_sides", 8}}},
      {{{"selected_pages_map", json::object()}, {"pages_per_sheet", 4}, {"color_mode", "BW"}, {"copies", 3}},
       200,
       {{"cost", 18.0}, {"sides", 3}, {"colour_sides", 0}}},  // 1 side of 3 pages, 2 of 5
      {{{"selected_pages_map", {{"1", {0, 1, 4}}}}, {"pages_per_sheet", 2}},
       200,
       {{"cost", 80.0}, {"sides", 4}, {"colour_sides", 4}}},  // 3 pages: 2 sides, and 2 of the other
      {{{"selected_pages_map", json::object()}, {"pages_per_sheet", 16}, {"copies", 1}, {"duplex", "SINGLE"}},
       200,
       {{"cost", 20.0}, {"sides", 2}, {"colour_sides", 2}}},
      {{{"pages_per_sheet", 3}}, 400, "Pages per sheet"},
      {{{"copies", 0}}, 400, "Copies"},
      {{{"copies", 1000}}, 400, "Copies"},
      {{{"color_mode", "SEPIA"}}, 400, "colour mode"},
      {{{"duplex", "TRIPLE"}}, 400, "Sides"},
      {{{"selected_pages_map", {{"1", {0, 5}}}}}, 400, "Page 5 is not in file 2, which has 5 pages"},
      {{{"selected_pages_map", {{"0", {-1, 0}}}}}, 400, "Page -1 is not in file 1"},
  };
  for (const Case& c : cases) {
    json body = settings(id);
    body.erase("cost");
    body.update(c.changes);
    SCOPED_TRACE(body.dump());
    const Response q = post_json("/api/quote", body);
    ASSERT_EQ(c.status, q.status) << q.body_text();
    if (c.status == 200) {
      EXPECT_EQ(c.answer, json::parse(q.body_text()));
      continue;
    }
    EXPECT_NE(std::string::npos,
              json::parse(q.body_text()).value("error", "").find(c.answer.get<std::string>()));
    body["cost"] = 1;
    const Response s = post_json("/start_print", body);
    EXPECT_EQ(400, s.status);
    EXPECT_EQ(q.body_text(), s.body_text());
    EXPECT_EQ("PENDING_APPROVAL", status_of(id));
    EXPECT_EQ(1, test_support::job_row(id)->integer("copies"));
  }
  json unknown = settings("nobody");
  EXPECT_EQ(404, post_json("/api/quote", unknown).status);
}

// With colour charged per page, a document of black, red, grey and blue pages is quoted 2 black-and-white
// and 2 colour sides, the preview lists its colour pages, and the submission stores that figure; per job,
// all 4 sides pay the colour price.
TEST_F(CustomerRoutes, ColourPerPageQuotesTheSidesThatHoldColour) {
  const fs::path four = paths().data_dir / "uploads" / "u6_four.pdf";
  fs::create_directories(four.parent_path());
  test_support::write_file(four, test_support::pdf_of_contents(test_support::black_red_grey_blue_pages()));
  const std::string id = make_job({four.string(), make_job_file()});
  execute_query("UPDATE settings SET value = 'false' WHERE key = 'auto_approve'", {}, true);
  json body = settings(id);
  body.erase("cost");
  body["copies"] = 1;
  body["selected_pages_map"] = {{"1", {0}}};  // the four pages, and one black page of the other file

  EXPECT_EQ(json({{"cost", 50.0}, {"sides", 5}, {"colour_sides", 5}}),
            json::parse(post_json("/api/quote", body).body_text()));
  store_colour_pricing(ColourPricing::per_page);
  EXPECT_EQ(json({{"cost", 26.0}, {"sides", 5}, {"colour_sides", 2}}),
            json::parse(post_json("/api/quote", body).body_text()));
  body["pages_per_sheet"] = 2;  // black+red, grey+blue; the other file's page alone
  EXPECT_EQ(json({{"cost", 22.0}, {"sides", 3}, {"colour_sides", 2}}),
            json::parse(post_json("/api/quote", body).body_text()));
  body["pages_per_sheet"] = 1;

  const Response preview = post_json("/generate_preview", {{"job_id", id}});
  ASSERT_EQ(200, preview.status) << preview.body_text();
  const json files = json::parse(preview.body_text())["files"];
  EXPECT_EQ(json({1, 3}), files[0]["colour_pages"]);
  EXPECT_EQ(json::array(), files[1]["colour_pages"]);

  body["cost"] = 50.0;
  ASSERT_EQ(200, post_json("/start_print", body).status);
  EXPECT_EQ(26, test_support::job_row(id)->real("cost"));
  EXPECT_EQ(50, test_support::job_row(id)->real("page_cost"));
}

}  // namespace
}  // namespace tintora
