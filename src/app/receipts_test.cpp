// The receipt as a customer downloads it (through the tracking routes) and as the owner's "Print receipt"
// hands it to the main printer, each read back with MuPDF's text extractor.
#include "app/receipts.h"

#include <time.h>

#include <filesystem>

#include "app/admin_test_support.h"
#include "app/routes_job.h"
#include "app/throttle.h"
#include "base/crypto.h"
#include "core/image_test_fixtures.h"
#include "core/job_manager.h"
#include "core/shop_settings.h"
#include "database/models.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using test_support::pdf_page_sizes;
using test_support::pdf_text_lines;

// Stored times are UTC; the receipt says them in the shop's time, here five and a half hours ahead.
class ShopTime {
 public:
  // The old value is copied because getenv's pointer may not survive setenv. No value records that
  // TZ was not set at all, which the destructor restores by unsetting it.
  ShopTime() : saved_(std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt) {
    // POSIX counts the offset westwards, so -5:30 is a zone ahead of UTC: a stored 09:05 reads
    // 14:35.
    setenv("TZ", "<+0530>-5:30", 1);
    // The C library's zone data is only sure to follow the new TZ after tzset, here and in the
    // destructor.
    tzset();
  }
  ~ShopTime() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ShopTime(const ShopTime&) = delete;
  ShopTime& operator=(const ShopTime&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A shop with the main printer Front_Desk, the name Ganesh Xerox and the currency INR. Orders get
// fixed settings, price and times, so the receipt's words can be compared exactly; order returns
// the job id, which goes into both the address and the expected text.
class Receipts : public test_support::AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    // The routes added here belong to the app that the renderer inside them points back to, so a
    // plain pointer is enough: it is used only while that app answers.
    const WebApp* web = app_.get();
    app_->add_routes(tracking_routes(
        [web](const std::string& n, const nlohmann::json& d) { return web->render_page(n, d); }));
    configure("Front_Desk");
    execute_query("UPDATE shop_profile SET shop_id = 'Ganesh Xerox'", {}, true);
    store_currency("INR");
  }
  // A job of the given files (name -> pages), settings stored as the preview page sends them.
  std::string order(const std::vector<std::pair<std::string, int>>& files, const std::string& customer) {
    std::vector<std::string> paths;
    // Stored as uploads are, under a prefix that keeps names apart; the customer's name is what follows.
    for (const auto& [name, pages] : files) paths.push_back(write_pdf(uuid4() + "_" + name, pages));
    const std::string id = make_job(paths, customer);
    // Written straight to the row so that nothing depends on the clock or on pricing: cost 12 must
    // show as "INR 12", and 09:05 UTC as 14:35 under ShopTime.
    execute_query(
        "UPDATE jobs SET copies = 2, duplex = 'DOUBLE', color_mode = 'BW', pages_per_sheet = 1, cost = 12, "
        "created_at = '2027-01-02 09:05:00', updated_at = '2027-01-02 09:06:00' WHERE job_id = ?",
        {id}, true);
    return id;
  }
  // The extractor helpers take a path, so the bytes go to a file; the counter gives each document
  // its own name and keeps an earlier one from being overwritten.
  std::string save(const std::string& bytes) {
    const fs::path pdf = base() / ("got" + std::to_string(++files_) + ".pdf");
    test_support::write_file(pdf, bytes);
    return pdf.string();
  }
  int files_ = 0;
};

// Each row stores an order, downloads its receipt and compares all extracted lines in order, so an
// extra, missing or moved line fails as well as a wrong word. The rows differ in payment, paper,
// number of files, page selection and the script of the names.
TEST_F(Receipts, TheDownloadSaysWhatTheOrderIs) {
  const ShopTime shop_time;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> files;
    std::string customer;
    const char* paid_by;  // "" unpaid
    const char* query;
    std::vector<std::string> want;  // the lines after the order code and time
    // The start of the page size in points: A6 is 105 by 148 mm, so 297.64 x 419.53, and 80 mm is
    // 226.77. Rows for the roll stop after the width, which leaves the height open.
    const char* size;
    std::string selection = "";  // the stored page selection, when not every page
  };
  const std::vector<std::string> settings = {"Copies", "2 copies",     "Colour", "Black & white",
                                             "Sides",  "Double-sided", "Layout", "1 page per sheet",
                                             "Total",  "INR 12"};
  // Puts a row's customer and file lines ahead of the settings and total that all rows share; the
  // payment comes last, as on the receipt.
  const auto lines = [&](std::vector<std::string> head, const std::string& payment) {
    head.insert(head.end(), settings.begin(), settings.end());
    head.push_back(payment);
    return head;
  };
  const Case cases[] = {
      {"unpaid, A6",
       {{"report.pdf", 3}},
       "Asha Rao",
       "",
       "",
       lines({"Customer: Asha Rao", "Files", "report.pdf", "3 pages"}, "UNPAID"),
       "297.64 x 419.53"},
      {"paid by UPI, roll",
       {{"report.pdf", 3}},
       "Asha Rao",
       "UPI",
       "?width=80mm",
       lines({"Customer: Asha Rao", "Files", "report.pdf", "3 pages"}, "PAID (UPI, 2 Jan 2027, 14:40)"),
       "226.77 x "},
      {"paid in cash, several files",
       {{"a.pdf", 1}, {"b, c.pdf", 2}, {"d.pdf", 4}},
       "Ann",
       "CASH",
       "",
       lines({"Customer: Ann", "Files", "a.pdf", "1 page", "b, c.pdf", "2 pages", "d.pdf", "4 pages"},
             "PAID (Cash, 2 Jan 2027, 14:40)"),
       "297.64 x 419.53"},
      {"paid by card",
       {{"a.pdf", 1}},
       "Ann",
       "CARD",
       "",
       lines({"Customer: Ann", "Files", "a.pdf", "1 page"}, "PAID (Card, 2 Jan 2027, 14:40)"),
       "297.64 x "},
      {"some pages, a file left out",
       {{"a.pdf", 4}, {"b.pdf", 2}},
       "Ann",
       "",
       "",
       lines({"Customer: Ann", "Files", "a.pdf", "2 pages", "b.pdf", "left out, not printed"}, "UNPAID"),
       "297.64 x 419.53",
       R"({"0": [0, 3], "1": false})"},
      {"awkward names",
       {{"\u0930\u093f\u092a\u094b\u0930\u094d\u091f.pdf", 2}, {"Caf\u00e9 \U0001F600.pdf", 1}},
       "\u0906\u0936\u093e \"A&B\" <M\u00fcller>",
       "",
       "?width=80mm",
       lines({"Customer: \u0906\u0936\u093e \"A&B\" <M\u00fcller>", "Files",
              "\u0930\u093f\u092a\u094b\u0930\u094d\u091f.pdf", "2 pages", "Caf\u00e9 \U0001F600.pdf",
              "1 page"},
             "UNPAID"),
       "226.77 x "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = order(c.files, c.customer);
    // In the one row that has a selection, file 0 keeps pages 0 and 3 of its four, which makes "2
    // pages", and file 1 is false, which leaves it out.
    if (!c.selection.empty())
      execute_query("UPDATE jobs SET selected_pages = ? WHERE job_id = ?", {c.selection, id}, true);
    // mark_paid goes first to record the mode; paid_at is then overwritten with a fixed time,
    // 09:10 UTC, which the receipt must show as 14:40.
    if (*c.paid_by) {
      mark_paid(id, *payment_mode_of(c.paid_by));
      execute_query("UPDATE jobs SET paid_at = '2027-01-02 09:10:00' WHERE job_id = ?", {id}, true);
    }
    const Response r = get("/receipt/" + id + ".pdf" + c.query);
    ASSERT_EQ(200, r.status) << r.body_text();
    EXPECT_EQ("application/pdf", r.content_type);
    const std::string pdf = save(r.body_text());
    std::vector<std::string> want = {"Ganesh Xerox", "Order code", id, "Ordered 2 Jan 2027, 14:35"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(want, pdf_text_lines(pdf));
    const auto sizes = pdf_page_sizes(pdf);
    ASSERT_EQ(1u, sizes.size());
    EXPECT_EQ(0u, sizes[0].find(c.size)) << sizes[0];
  }
}

// The two orders take different branches of total_text: a NULL cost counts as 0 and so as no
// price, while the rejected order still has its cost of 12 and is caught by its status first.
TEST_F(Receipts, TotalsOfOrdersWithoutAPrice) {
  const std::string unpriced = order({{"a.pdf", 1}}, "Ann");
  execute_query("UPDATE jobs SET cost = NULL WHERE job_id = ?", {unpriced}, true);
  const std::string rejected = order({{"a.pdf", 1}}, "Ann");
  set_status(rejected, "REJECTED");
  for (const auto& [id, total] :
       {std::pair{unpriced, "Not priced yet"}, std::pair{rejected, "Nothing to pay"}}) {
    SCOPED_TRACE(total);
    const auto got = pdf_text_lines(save(get("/receipt/" + id + ".pdf").body_text()));
    ASSERT_GE(got.size(), 3u);
    // The payment line is the last one, and the total's value stands just before it.
    EXPECT_EQ(total, got[got.size() - 2]);
  }
}

// Pins the order of the checks: a name that gives no job is a 404, and only an existing order gets
// as far as its width. Widths are compared exactly, so a bare 80, capitals and an empty value are
// all refused.
TEST_F(Receipts, RefusalsSayWhy) {
  const std::string id = order({{"a.pdf", 1}}, "Ann");
  struct Case {
    std::string target;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"/receipt/nosuchjob.pdf", 404, "There is no order with this code"},
      {"/receipt/" + id, 404, "There is no order with this code"},  // no ".pdf"
      {"/receipt/" + id + ".png", 404, "There is no order with this code"},
      {"/receipt/.pdf", 404, "There is no order with this code"},
      {"/receipt/" + id + ".pdf?width=58mm", 400, "no other width"},
      {"/receipt/" + id + ".pdf?width=80", 400, "no other width"},
      {"/receipt/" + id + ".pdf?width=80MM", 400, "no other width"},
      {"/receipt/" + id + ".pdf?width=", 400, "no other width"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = get(c.target);
    EXPECT_EQ(c.status, r.status);
    EXPECT_NE(std::string::npos, r.body_text().find(c.says)) << r.body_text();
    EXPECT_NE("application/pdf", r.content_type);
  }
}

// The tracking page and the owner's view of the job link the receipt.
TEST_F(Receipts, PagesLinkTheReceipt) {
  const std::string id = order({{"a.pdf", 1}}, "Ann");
  const std::string track = get("/track/" + id).body_text();
  EXPECT_NE(std::string::npos, track.find("href=\"/receipt/" + id + ".pdf\""));
  EXPECT_NE(std::string::npos, track.find("href=\"/receipt/" + id + ".pdf?width=80mm\""));
  const std::string view = get("/admin/view_job/" + id, signed_in()).body_text();
  EXPECT_NE(std::string::npos, view.find("href=\"/receipt/" + id + ".pdf\""));
  EXPECT_NE(std::string::npos, view.find("action=\"/admin/print_receipt/" + id + "\""));
  // The note belongs to ?receipt=printed, the address a successful print redirects to; a plain
  // view must not claim that a receipt was printed.
  EXPECT_EQ(std::string::npos, view.find("id=\"receipt-note\""));
  EXPECT_NE(
      std::string::npos,
      get("/admin/view_job/" + id + "?receipt=printed", signed_in()).body_text().find("id=\"receipt-note\""));
}

// "Print receipt" hands the A6 receipt to the main printer under a title of its own; the order stays as
// it was: no job, no booking, no status change, and no file left behind.
TEST_F(Receipts, PrintReceiptGoesToTheMainPrinterAndBooksNothing) {
  const std::string id = order({{"a.pdf", 1}}, "Ann");
  set_status(id, "COMPLETED");
  const auto jobs = count("jobs");
  // The same action is asked for twice: a form post is redirected back to the job, a script's post
  // gets JSON, and each prints once.
  Response r = post_form("/admin/print_receipt/" + id, {}, signed_in());
  EXPECT_EQ(302, r.status);
  EXPECT_EQ("/admin/view_job/" + id + "?receipt=printed", r.header("Location").value_or(""));
  r = post_form("/admin/print_receipt/" + id, {}, signed_in({{"X-Requested-With", "XMLHttpRequest"}}));
  EXPECT_EQ(200, r.status);
  EXPECT_EQ((nlohmann::json{{"success", true}, {"job_id", id}, {"printer", "Front_Desk"}}),
            nlohmann::json::parse(r.body_text()));
  ASSERT_EQ(2u, outside_.printed.size());
  for (const auto& p : outside_.printed) {
    EXPECT_EQ("Front_Desk", p.printer);
    EXPECT_EQ("receipt-" + id, p.title);
    const std::string pdf = save(p.pdf);
    const auto text = pdf_text_lines(pdf);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(id, text[2]);
    EXPECT_EQ("UNPAID", text.back());
    EXPECT_EQ(std::vector<std::string>{"297.64 x 419.53"}, pdf_page_sizes(pdf));
  }
  EXPECT_EQ(jobs, count("jobs"));
  EXPECT_EQ(0, count("transactions"));
  EXPECT_EQ("COMPLETED", status_of(id));
  EXPECT_TRUE(queue_.get_queue_snapshot().empty());
  EXPECT_TRUE(!fs::exists(output_dir()) || fs::is_empty(output_dir()));
}

// The rows cover an unknown job, a missing printer, a print system that refuses, and the checks
// admin_routes makes before the handler: without a session the answer is a redirect, and a session
// cookie on a cross-site request gets a 403. In none of them may anything be printed.
TEST_F(Receipts, PrintReceiptRefusals) {
  const std::string id = order({{"a.pdf", 1}}, "Ann");
  const Fields script = signed_in({{"X-Requested-With", "XMLHttpRequest"}});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string target;
    Fields headers;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"unknown job", [] {}, "/admin/print_receipt/nosuchjob", signed_in(), 404, "Job not found"},
      {"unknown job, script", [] {}, "/admin/print_receipt/nosuchjob", script, 404, "Job not found"},
      {"no main printer", [] { set_setting("selected_printer", ""); }, "/admin/print_receipt/" + id,
       signed_in(), 409, "No main printer is chosen"},
      {"the print system refuses",
       [this] { outside_.print_refusal = "lp: The printer or class does not exist."; },
       "/admin/print_receipt/" + id, script, 502, "did not take the receipt"},
      {"no session", [] {}, "/admin/print_receipt/" + id, {}, 302, ""},
      {"another site",
       [] {},
       "/admin/print_receipt/" + id,
       {{"Cookie", admin_cookie_header(test_support::TEST_SECRET)}, {"Sec-Fetch-Site", "cross-site"}},
       403,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows clear the printer or make the print system refuse, so the set-up is restored
    // each time and the rows do not depend on their order.
    configure("Front_Desk");
    execute_query("UPDATE shop_profile SET shop_id = 'Ganesh Xerox'", {}, true);
    outside_.print_refusal.clear();
    c.arrange();
    const Response r = post_form(c.target, {}, c.headers);
    EXPECT_EQ(c.status, r.status);
    // An empty text is found in any body, so the rows with "" check the status alone.
    EXPECT_NE(std::string::npos, r.body_text().find(c.says)) << r.body_text();
    EXPECT_TRUE(outside_.printed.empty());
  }
  EXPECT_TRUE(!fs::exists(output_dir()) || fs::is_empty(output_dir()));
}

}  // namespace
}  // namespace tintora
