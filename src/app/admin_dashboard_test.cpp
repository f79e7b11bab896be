// The dashboard's data and page, the switch, the printer choice and delete.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "app/admin_handlers.h"
#include "app/admin_test_support.h"
#include "app/dashboard_jobs.h"
#include "base/text.h"
#include "core/job_json.h"
#include "core/pricing.h"
#include "core/shop_settings.h"
#include "database/backup.h"

namespace tintora {
namespace {

using nlohmann::json;

// Fixture for the dashboard's tests. The static helpers write straight to the database, so a test
// can set amounts, creation times and raw setting values that it could not choose through a route.
// ListChanges below derives from it to ask the same route for changes only.
class AdminDashboard : public test_support::AdminFixture {
 protected:
  // Asks for the unpaged answer, signed in, and parses it. The checks are EXPECT and not ASSERT
  // because the method returns a value and ASSERT needs a void function. A body that is not JSON
  // makes parse throw, which fails the calling test.
  json data() {
    const Response r = get("/admin/api/dashboard_data", signed_in());
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(JSON_TYPE, r.content_type);
    return json::parse(r.body_text());
  }
  // Every row gets the same job_id 'x', which no test gives a job, so these amounts count in the
  // totals without belonging to an order. created_at is left to the table, and the tests count
  // such a row as today's.
  static void add_transaction(double amount) {
    execute_query("INSERT INTO transactions (job_id, amount, payment_mode) VALUES ('x', ?, 'CASH')", {amount},
                  true);
  }
  // Overwrites the creation time with the text exactly as given. Jobs made in one test often fall
  // within the same second, so a test that checks the order sets the times itself.
  static void set_created(const std::string& id, const std::string& at) {
    execute_query("UPDATE jobs SET created_at = ? WHERE job_id = ?", {at, id}, true);
  }
  // Reads the raw value so that three states stay apart: a text, a null in an existing row, and no
  // row at all, which comes back as the text "<no row>".
  static DbValue setting_value(const std::string& key) {
    const auto rows = execute_query("SELECT value FROM settings WHERE key = ?", {key});
    return rows.empty() ? DbValue(std::string("<no row>")) : rows[0][0];
  }
};

// An empty transactions table must give 0 and not null, so the first read comes before any row is
// added. Then 30 + 12.5 = 42.5 over two rows, as a number in the data and as the text "42.5" on
// the page.
TEST_F(AdminDashboard, TotalsCountTransactions) {
  json d = data();
  EXPECT_EQ(0, d["total_revenue"]);
  EXPECT_EQ(0, d["total_prints"]);
  add_transaction(30.0);
  add_transaction(12.5);
  d = data();
  EXPECT_EQ(42.5, d["total_revenue"]);
  EXPECT_EQ(2, d["total_prints"]);
  get("/admin/dashboard", signed_in());
  // last_page gives the values the template was last drawn with, so the page has to be requested
  // just before it.
  EXPECT_EQ("42.5", last_page("admin_dashboard.html")["total_revenue_text"]);
}

// The top of the page: today's takings apart from the history, printers' problems with what to do, and
// the failed jobs and those waiting for the owner.
TEST_F(AdminDashboard, WhatNeedsTheOwnerComesFirst) {
  configure();
  add_transaction(30.0);
  execute_query(
      "INSERT INTO transactions (job_id, amount, payment_mode, created_at) VALUES ('y', 7, 'CASH', "
      "datetime('now', 'localtime', 'start of day', 'utc', '-1 minute'))",
      {}, true);
  // Front_Desk is set first, yet the answer below lists Back first, so the order of the alerts
  // does not follow the order of this assignment.
  outside_.printer_problems = {{"Front_Desk", {"Paper jam", "Out of paper"}}, {"Back", {"Stopped: service"}}};
  // This job is set to FAILED by its status alone, with no reason recorded. It stands for a
  // failure whose failure_reason is null, and its empty customer name is the other edge case.
  const std::string before_reasons = make_job({}, "");
  set_status(before_reasons, "FAILED");
  // Failed a minute before the other: within one second the order would be the job ids'.
  execute_query("UPDATE jobs SET finished_at = datetime('now', '-1 minute') WHERE job_id = ?",
                {before_reasons}, true);
  // The print system's words are outside text: the page shows them as text.
  const std::string refused = make_job({}, "Bo <i>");
  // Unlike set_status, fail_job stores the reason along with the failure. The tags in it are
  // checked twice below: raw in the JSON answer and escaped on the page.
  fail_job(refused, "The printer refused the job (lp: <b>no</b>)");
  const std::string waiting = make_job();
  // A job straight from make_job counts as not sent by its customer, as Uma and Una show in the
  // paging test. An updated_at later than the creation makes this one count as waiting for the
  // owner, so pending_count below is 1.
  execute_query("UPDATE jobs SET updated_at = datetime('now', '+1 minute') WHERE job_id = ?", {waiting},
                true);
  json d = data();
  // The second transaction is dated one minute before local midnight: the modifiers go to local
  // time, cut to the start of the day, return to UTC and step back a minute. So 7 belongs to
  // yesterday: today has 30 from one print, while the total is 30 + 7 = 37.
  EXPECT_EQ(30, d["today_revenue"]);
  EXPECT_EQ(1, d["today_prints"]);
  EXPECT_EQ(37, d["total_revenue"]);
  // One entry for each printer. Several problems are joined by a comma, and their advice follows
  // in the same order as sentences: the jam first, then the paper. JSON arrays compare in order,
  // so Back has to come first.
  EXPECT_EQ(json::array({{{"printer", "Back"},
                          {"problem", "Stopped: service"},
                          {"advice", "Resume the printer in the computer's printer settings."}},
                         {{"printer", "Front_Desk"},
                          {"problem", "Paper jam, Out of paper"},
                          {"advice",
                           "Open the printer and take out the jammed paper. Load paper: the job goes on "
                           "by itself."}}}),
            d["printer_alerts"]);
  // The latest failure comes first: refused failed just now, before_reasons was moved back a
  // minute. The JSON holds the name and the reason unescaped, an empty name as "" and an
  // unrecorded reason as null; escaping belongs to the page.
  EXPECT_EQ(json::array({{{"job_id", refused},
                          {"customer_name", "Bo <i>"},
                          {"failure_reason", "The printer refused the job (lp: <b>no</b>)"}},
                         {{"job_id", before_reasons}, {"customer_name", ""}, {"failure_reason", nullptr}}}),
            d["failed_jobs"]);
  get("/admin/dashboard", signed_in());
  // Copied into a value of its own because the page is requested again below for its HTML.
  const json page = last_page("admin_dashboard.html");
  EXPECT_EQ(2, page["failed_count"]);
  EXPECT_EQ(1, page["pending_count"]);
  EXPECT_EQ("30", page["today_revenue_text"]);
  const std::string body = get("/admin/dashboard", signed_in()).body_text();
  EXPECT_NE(std::string::npos,
            body.find("<strong>Front_Desk: Paper jam, Out of paper.</strong> Open the printer"));
  EXPECT_NE(std::string::npos, body.find("href=\"/admin/dashboard?status=PENDING_APPROVAL\""));
  const std::string reason = "The printer refused the job (lp: &lt;b&gt;no&lt;/b&gt;)";
  // The link text, the name and the reason are matched as one piece, so their order counts too.
  // Name and reason must both be escaped. The next check has no "of ..." between the link and
  // "failed:", because that job's customer name is empty.
  EXPECT_NE(std::string::npos,
            body.find("<a href=\"/admin/view_job/" + refused + "\">Job " + refused +
                      "</a> of Bo &lt;i&gt; failed:</strong> <span class=\"failure-reason\">" + reason +
                      "</span>"));
  EXPECT_NE(std::string::npos, body.find("Job " + before_reasons +
                                         "</a> failed:</strong> <span class=\"failure-reason\">No reason was "
                                         "recorded</span>"));
  // The same reason also stands in the job's own row, once in the title attribute and once as
  // text. Both places need the escaping, since an attribute can be broken by outside text as well.
  EXPECT_NE(std::string::npos, body.find("<span class=\"job-problem failure-reason\" title=\"" + reason +
                                         "\">" + reason + "</span>"));
  // Searches the whole page, so a further place that printed the reason raw would fail here too.
  EXPECT_EQ(std::string::npos, body.find("<b>no</b>"));
}

// The comparison is exact: "TRUE" and "True" count as off, and so do an empty text and a null.
// Only a deleted row falls back to on, which makes a null row and no row opposite cases.
TEST_F(AdminDashboard, AutoApproveIsTrueOnlyForExactlyTrueOrNoRow) {
  struct Case {
    // DbValue(nullptr) is a row that holds null, while an empty optional stands for no row. The
    // two must not be merged, because the expected answers differ.
    std::optional<DbValue> value;  // no value: the row is deleted
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {DbValue(std::string("true")), true},
      {DbValue(std::string("false")), false},
      {DbValue(std::string("TRUE")), false},
      {DbValue(std::string("True")), false},
      {DbValue(std::string("")), false},
      {DbValue(nullptr), false},
  };
  for (const Case& c : cases) {
    // Each case starts without the row, so the insert below adds the only one and the case with no
    // value is left with none.
    execute_query("DELETE FROM settings WHERE key = 'auto_approve'", {}, true);
    if (c.value)
      execute_query("INSERT INTO settings (key, value) VALUES ('auto_approve', ?)", {*c.value}, true);
    // The trace shows the value as JSON, so a failure tells null apart from the empty text "".
    SCOPED_TRACE(c.value ? json(db_value_json(*c.value)).dump() : "no row");
    EXPECT_EQ(c.want, data()["auto_approve"]);
  }
}

// Before configure nothing is chosen: both selections come as empty texts, the shop ID as "N/A"
// and the jobs as an empty array, not null. After it the same members carry the stored values.
TEST_F(AdminDashboard, DataCarriesPrintersSettingsShopAndJobsNewestFirst) {
  json d = data();
  EXPECT_EQ(json({"Front_Desk", "Colour_Laser"}), d["printers"]);
  EXPECT_EQ("", d["selected_printer"]);
  EXPECT_EQ("", d["selected_color_printer"]);
  EXPECT_EQ("N/A", d["shop_id"]);
  EXPECT_EQ(json::array(), d["jobs"]);

  configure();
  // Removes one row so that the next read shows a setting with no row as "". The end of the test
  // shows the other case: a row whose value is null gives null.
  execute_query("DELETE FROM settings WHERE key = 'color_printer'", {}, true);
  // Made in the order Old, New, Middle, but expected as New, Middle, Old. Neither the order of
  // creation nor its reverse gives that, so only sorting by created_at passes.
  const std::string old_job = make_job({}, "Old");
  const std::string new_job = make_job({}, "New");
  const std::string middle = make_job({}, "Middle");
  set_created(old_job, "2024-01-01 08:00:00");
  // The fraction of a second is checked again below: created_at has to come back as the text that
  // was stored, not reformatted.
  set_created(new_job, "2024-03-01 08:00:00.5");
  set_created(middle, "2024-02-01 08:00:00");
  d = data();
  EXPECT_EQ("Front_Desk", d["selected_printer"]);
  EXPECT_EQ("", d["selected_color_printer"]);  // the row is missing
  EXPECT_EQ("shop-1", d["shop_id"]);
  ASSERT_EQ(3u, d["jobs"].size());
  EXPECT_EQ(new_job, d["jobs"][0]["job_id"]);
  EXPECT_EQ(middle, d["jobs"][1]["job_id"]);
  EXPECT_EQ(old_job, d["jobs"][2]["job_id"]);
  // Values as stored: the file list and the selection stay JSON text, numbers stay numbers.
  const json& job = d["jobs"][0];
  EXPECT_EQ("New", job["customer_name"]);
  EXPECT_EQ("[]", job["file_paths"]);
  EXPECT_EQ("{}", job["selected_pages"]);
  EXPECT_EQ(1, job["copies"]);
  EXPECT_EQ(0.0, job["cost"]);
  EXPECT_TRUE(job["customer_phone"].is_null());
  EXPECT_EQ("2024-03-01 08:00:00.5", job["created_at"]);

  // A setting whose value is null is null in the answer.
  execute_query("UPDATE settings SET value = NULL WHERE key = 'selected_printer'", {}, true);
  EXPECT_TRUE(data()["selected_printer"].is_null());
}

// job_from_row copes with rows that have fewer columns than today's table. The rule is that a
// column which is absent gets a default, while a column which is present keeps its value, even
// when that value is null.
TEST_F(AdminDashboard, JobMapFillsColumnsAnOlderTableLacks) {
  const Row old_row({"job_id", "status", "copies"},
                    {std::string("ab12cd34"), std::string("QUEUED"), std::int64_t{2}});
  // The whole object is compared, so besides the three given columns exactly three are filled in:
  // customer_phone as null, source as LOCAL and cost as 0. Filling in one more column would fail
  // here.
  EXPECT_EQ(json({{"job_id", "ab12cd34"},
                  {"status", "QUEUED"},
                  {"copies", 2},
                  {"customer_phone", nullptr},
                  {"source", "LOCAL"},
                  {"cost", 0}}),
            job_json(job_from_row(old_row)));
  // A column that exists and holds null stays null.
  const Row with_nulls({"job_id", "customer_phone", "source", "cost"},
                       {std::string("ab12cd34"), nullptr, nullptr, nullptr});
  EXPECT_EQ(
      json({{"job_id", "ab12cd34"}, {"customer_phone", nullptr}, {"source", nullptr}, {"cost", nullptr}}),
      job_json(job_from_row(with_nulls)));
  // Stored values win over the defaults: 2.5 is not replaced by 0, nor APP by LOCAL.
  const Row stored({"cost", "source"}, {2.5, std::string("APP")});
  EXPECT_EQ(2.5, job_json(job_from_row(stored))["cost"]);
  EXPECT_EQ("APP", job_json(job_from_row(stored))["source"]);
}

TEST_F(AdminDashboard, PageEscapesWhatCustomersSent) {
  configure();
  // Covers three ways to break out into markup: a script element, quotes of both kinds, and a tag
  // with an event attribute. The file name below carries a fourth, an image tag with onerror.
  const std::string markup = "<script>alert('x')</script><b onmouseover=\"y\">";
  // The test writes no such file; only its name matters to the page. The name holds no slash,
  // which would split the path and cut the tag apart.
  make_job(
      {(uploads_dir() / "0c6d2c1e-5f0e-4e38-9d37-0a1b2c3d4e5f_<img src=x onerror=alert(1)>.pdf").string()},
      markup);
  const Response r = get("/admin/dashboard", signed_in());
  ASSERT_EQ(200, r.status);
  const std::string html = r.body_text();
  // The raw openings must be nowhere in the page, and the escaped forms must be there. Without the
  // second half, a page that simply left the customer's text out would pass.
  EXPECT_EQ(std::string::npos, html.find("<script>alert"));
  EXPECT_EQ(std::string::npos, html.find("<b onmouseover"));
  EXPECT_EQ(std::string::npos, html.find("<img src=x"));
  EXPECT_NE(std::string::npos, html.find("&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;"));
  EXPECT_NE(std::string::npos, html.find("&lt;img src=x onerror=alert(1)&gt;.pdf"));  // prefix dropped
}

// The newest daily backup's age decides the colour: red past two days or with none at all.
TEST_F(AdminDashboard, PageShowsTheLastBackupRedWhenOlderThanTwoDays) {
  configure();
  struct Case {
    // The trace's label, then the file's age in hours (no age means that there is no backup), then
    // the start of the chip's HTML. The dated chips end at the first digit of the year, so the
    // test does not depend on the day it runs.
    const char* what;
    std::optional<int> age_hours;
    const char* chip;
  };
  // The limit is two days, or 48 hours: 72 is past it and gives the "problem" class, 25 is within
  // it and gives "quiet". Having no backup counts as a problem too and shows "never".
  const Case cases[] = {
      {"none yet", std::nullopt,
       "<span class=\"chip problem\" id=\"last-backup\">Last backup <strong>never</strong>"},
      {"three days old", 72, "<span class=\"chip problem\" id=\"last-backup\">Last backup <strong>2"},
      {"a day old", 25, "<span class=\"chip quiet\" id=\"last-backup\">Last backup <strong>2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left. The folder itself goes as well, so the case without an age
    // also covers a backups folder that does not exist.
    std::filesystem::remove_all(backups_dir());
    if (c.age_hours) {
      std::filesystem::create_directories(backups_dir());
      // The name says 2020 in both dated cases, yet the one written 25 hours ago is shown as
      // quiet. So the age comes from the file's write time and not from the date in its name.
      const auto file = backups_dir() / "tintora-2020-01-01.db";
      test_support::write_file(file, "x");
      // The write time has to be set after the contents are written, since writing the file would
      // set it to now again.
      std::filesystem::last_write_time(
          file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(*c.age_hours));
    }
    const std::string html = get("/admin/dashboard", signed_in()).body_text();
    EXPECT_NE(std::string::npos, html.find(c.chip));
  }
}

TEST_F(AdminDashboard, PageOffersThePrintersWithTheStoredOnesChosen) {
  configure("Front_Desk");
  // Gone_Printer is not in the fake's list of printers, as happens when a printer is removed after
  // the owner chose it.
  set_setting("color_printer", "Gone_Printer");
  get("/admin/dashboard", signed_in());
  const json page = last_page("admin_dashboard.html");
  // The listed printers keep the list's order and carry no "missing" member. For the colour
  // printer a third option is added for the stored name, so that saving the form again does not
  // quietly choose another printer.
  EXPECT_EQ(
      json::parse(R"([{"name":"Front_Desk","selected":true},{"name":"Colour_Laser","selected":false}])"),
      page["printer_options"]);
  // A stored printer the system no longer lists is still shown, marked.
  EXPECT_EQ(json::parse(R"([{"name":"Front_Desk","selected":false},{"name":"Colour_Laser","selected":false},
                             {"name":"Gone_Printer","selected":true,"missing":true}])"),
            page["color_printer_options"]);
}

// Whatever is sent, the answer is a redirect to the dashboard. Only the exact text "on" stores
// "true"; other spellings, an empty value and no field at all store "false".
TEST_F(AdminDashboard, SwitchStoresTrueOnlyForOn) {
  struct Case {
    Fields form;
    const char* want;
  };
  // The cases share one database and run in order. The last repeats the first, so that the switch
  // is also seen going back to "true" after it was "false".
  const Case cases[] = {
      {{{"auto", "on"}}, "true"},
      {{{"auto", "On"}}, "false"},
      {{{"auto", "true"}}, "false"},
      {{{"auto", ""}}, "false"},
      {{}, "false"},
      {{{"auto", "on"}}, "true"},
  };
  for (const Case& c : cases) {
    // The form without fields needs its own label, because reading form[0] of an empty list is
    // undefined.
    SCOPED_TRACE(c.form.empty() ? "no field" : c.form[0].second);
    const Response r = post_form("/admin/toggle_auto", c.form, signed_in());
    EXPECT_EQ(302, r.status);
    EXPECT_EQ("/admin/dashboard", r.header("Location"));
    EXPECT_EQ(c.want, get_setting("auto_approve"));
  }
}

// The WhatsApp panel's switch: off until the owner turns it on with exactly "on"; the page draws it as
// stored, and the panel's script gets the stored value back.
TEST_F(AdminDashboard, NotifyCustomersSwitchStoresOnlyOnAndThePanelShowsIt) {
  configure();
  // Requests the page and cuts out the text from the switch's id to the end of its tag, then looks
  // for "checked" in that piece, so another ticked box cannot be mistaken for it. The attribute
  // has to stand after the id. Without the switch, substr throws and ends the test.
  const auto checked = [this] {
    const std::string body = get("/admin/dashboard", signed_in()).body_text();
    const auto at = body.find("id=\"wa-notify\"");
    EXPECT_NE(std::string::npos, at) << "the switch is on the panel";
    return body.substr(at, body.find('>', at) - at).find("checked") != std::string::npos;
  };
  EXPECT_FALSE(checked());
  EXPECT_EQ(false, last_page("admin_dashboard.html")["notify_customers"]);
  struct Case {
    Fields form;
    // Whether the request carries the X-Requested-With header. With it the answer is JSON holding
    // the new value, without it a redirect to the dashboard.
    bool script;
    bool want;
  };
  // The order matters: the switch starts off and each case turns it to the other state: on, off,
  // on, off. A handler that answered well but stored nothing would therefore fail at the very
  // first case.
  const Case cases[] = {
      {{{"notify_customers", "on"}}, false, true},
      {{{"notify_customers", "yes"}}, true, false},
      {{{"notify_customers", "on"}}, true, true},
      {{}, false, false},  // an unticked box sends nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.form) + (c.script ? " script" : " form"));
    Fields headers = signed_in();
    if (c.script) headers.push_back({"X-Requested-With", "XMLHttpRequest"});
    const Response r = post_form("/admin/notify_customers", c.form, headers);
    if (c.script) {
      EXPECT_EQ(200, r.status);
      EXPECT_EQ(json({{"success", true}, {"notify_customers", c.want}}), json::parse(r.body_text()));
    } else {
      EXPECT_EQ(302, r.status);
      EXPECT_EQ("/admin/dashboard", r.header("Location"));
    }
    // Checked in both places, since a stored value that the page draws wrongly would mislead the
    // owner.
    EXPECT_EQ(c.want, notify_customers_on());
    EXPECT_EQ(c.want, checked());
  }
}

// Both prices are stored together, or neither with the reason; the dashboard's form shows them.
TEST_F(AdminDashboard, PricesAreStoredOrRefusedWithTheReason) {
  configure();
  struct Case {
    Fields form;
    bool script;
    int status;
    const char* reason;  ///< of a refusal
    double bw, color;    ///< stored after
  };
  // Run in order on one database. The second case stores 3 and 100000, and the refusals after it
  // must leave exactly those. 3.333 has too many decimals, -2 is below the range, 100000 is still
  // accepted and 100000.5 is not, and an absent price is refused like a bad one. A refusal is 400
  // with or without the script header.
  const Case cases[] = {
      {{{"bw_price", "1.5"}, {"color_price", "7.25"}}, false, 302, nullptr, 1.5, 7.25},
      {{{"bw_price", "3"}, {"color_price", "100000"}}, true, 200, nullptr, 3, 100000},
      {{{"bw_price", "3.333"}, {"color_price", "1"}},
       false,
       400,
       "The black-and-white price must",
       3,
       100000},
      {{{"bw_price", "1"}, {"color_price", "-2"}}, true, 400, "The colour price must", 3, 100000},
      {{{"bw_price", "1"}}, true, 400, "The colour price must", 3, 100000},
      {{{"bw_price", "1"}, {"color_price", "100000.5"}}, false, 400, "The colour price must", 3, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form[0].second);
    Fields headers = signed_in();
    if (c.script) headers.push_back({"X-Requested-With", "XMLHttpRequest"});
    const Response r = post_form("/admin/prices", c.form, headers);
    EXPECT_EQ(c.status, r.status);
    // The reason names the price at fault, black-and-white or colour. It is checked for refusals
    // only, as the accepted cases have none.
    if (c.reason) {
      EXPECT_NE(std::string::npos, r.body_text().find(c.reason)) << r.body_text();
    }
    // The doubles are compared exactly. That works because the stored prices used here, such as
    // 1.5 and 7.25, have an exact binary form.
    EXPECT_EQ(c.bw, get_pricing().bw);
    EXPECT_EQ(c.color, get_pricing().color);
  }
  EXPECT_EQ(ColourPricing::per_job, colour_pricing());  // not sent: as it was
  // The colour pricing: stored when it is one of the two, else refused with nothing changed.
  const struct {
    const char* value;
    int status;
    ColourPricing after;
  } colour_cases[] = {
      {"per_page", 302, ColourPricing::per_page},
      {"per_sheet", 400, ColourPricing::per_page},
      {"", 400, ColourPricing::per_page},
      {"per_job", 302, ColourPricing::per_job},
  };
  for (const auto& c : colour_cases) {
    SCOPED_TRACE(c.value);
    const Response r = post_form(
        "/admin/prices", {{"bw_price", "4"}, {"color_price", "9"}, {"colour_pricing", c.value}}, signed_in());
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.after, colour_pricing());
    if (c.status == 400) {
      EXPECT_NE(std::string::npos, r.body_text().find("The colour pricing must be")) << r.body_text();
      EXPECT_EQ(4, get_pricing().bw);  // the prices sent with it are not stored either
    }
  }
  // Sets known values for the page. The cases above ended with per_job, so the "selected" found on
  // per_page below can only come from this call.
  store_prices(3, 100000);
  store_colour_pricing(ColourPricing::per_page);
  const Response page = get("/admin/dashboard", signed_in());
  EXPECT_EQ(200, page.status);
  EXPECT_NE(std::string::npos, page.body_text().find("<option value=\"per_page\" selected>"));
  EXPECT_NE(std::string::npos,
            page.body_text().find("name=\"color_price\" type=\"text\" inputmode=\"decimal\" "
                                  "autocomplete=\"off\" required value=\"100000\""));
  // The form gets the prices as texts without needless decimals: 3 as "3" and not as "3.0".
  EXPECT_EQ("3", last_page("admin_dashboard.html")["bw_price"]);
  EXPECT_EQ("100000", last_page("admin_dashboard.html")["color_price"]);
}

// The UPI ID and payee name are set on the prices form, checked with the prices: a refusal of any one
// changes none of them.
TEST_F(AdminDashboard, PricesFormStoresACheckedUpiIdAndRefusesABadOne) {
  configure();
  // The spaces around the UPI ID are trimmed before it is stored. The ampersand in the payee name
  // is stored as it is and escaped only when the page is drawn.
  Response r = post_form(
      "/admin/prices",
      {{"bw_price", "3"}, {"color_price", "12"}, {"upi_id", " shop.1@okaxis "}, {"payee_name", "A & B"}},
      signed_in());
  EXPECT_EQ(302, r.status);
  EXPECT_EQ("/admin/dashboard", r.header("Location"));
  EXPECT_EQ("shop.1@okaxis", get_setting("upi_id"));
  EXPECT_EQ("A & B", get_setting("payee_name"));
  const std::string page = get("/admin/dashboard", signed_in()).body_text();
  // Cuts the prices form out of the page, from its id to the closing tag. The values are then
  // searched in the form the owner edits, and not found by chance in another part of the page.
  const auto form = page.find("id=\"prices-form\"");
  ASSERT_NE(std::string::npos, form);
  const std::string prices_form = page.substr(form, page.find("</form>", form) - form);
  EXPECT_NE(std::string::npos, prices_form.find("value=\"shop.1@okaxis\""));
  EXPECT_NE(std::string::npos, prices_form.find("value=\"A &amp; B\""));

  const Fields prices = {{"bw_price", "5"}, {"color_price", "20"}};
  // Puts the UPI fields behind the two prices, so the first UPI field is at index 2, the one the
  // trace below reads. The prices sent here are 5 and 20, unlike the stored 3 and 12, which shows
  // whether a refused form stored them.
  const auto with = [&](Fields upi) {
    Fields form = prices;
    form.insert(form.end(), upi.begin(), upi.end());
    return form;
  };
  // Each form spoils one thing: "bank1" after the @, an ID with no @ at all, and a payee name with
  // a carriage return beside an ID that is meant to pass. The last shows that the name is checked
  // as well as the ID.
  for (const Fields& bad : {with({{"upi_id", "shop@bank1"}}), with({{"upi_id", "shop"}, {"payee_name", "X"}}),
                            with({{"upi_id", "ok@bank"}, {"payee_name", "a\rb"}})}) {
    SCOPED_TRACE(bad[2].second);
    r = post_form("/admin/prices", bad, signed_in());
    EXPECT_EQ(400, r.status);
    EXPECT_NE(std::string::npos, r.body_text().find("Nothing was changed"));
    EXPECT_EQ("shop.1@okaxis", get_setting("upi_id"));
    EXPECT_EQ("A & B", get_setting("payee_name"));
    EXPECT_EQ(3, get_pricing().bw);  // the good prices beside a bad UPI ID are not stored either
  }
  // Prices alone (setup's form, a script) leave UPI as it is; both emptied turn it off.
  EXPECT_EQ(302, post_form("/admin/prices", prices, signed_in()).status);
  // Leaving the fields out and sending them empty differ: without them the stored ID stays, while
  // two empty texts clear it.
  EXPECT_EQ("shop.1@okaxis", get_setting("upi_id"));
  EXPECT_EQ(302, post_form("/admin/prices", with({{"upi_id", ""}, {"payee_name", ""}}), signed_in()).status);
  EXPECT_EQ("", get_setting("upi_id"));
  // The two accepted requests did store their prices, so the black-and-white price is 5 now and no
  // longer 3.
  EXPECT_EQ(5, get_pricing().bw);
}

// Before anything is stored the form shows 72 hours and 7 days. Both times are stored together or
// not at all, and spaces around a number are accepted: " 24 " is kept as "24".
TEST_F(AdminDashboard, DocumentFormStoresBothTimesOrRefusesWithTheReason) {
  configure();
  std::string page = get("/admin/dashboard", signed_in()).body_text();
  EXPECT_NE(std::string::npos, page.find("name=\"keep_documents_hours\" value=\"72\""));
  EXPECT_NE(std::string::npos, page.find("name=\"keep_unsent_days\" value=\"7\""));
  Response r = post_form("/admin/document_settings",
                         {{"keep_documents_hours", " 24 "}, {"keep_unsent_days", "3"}}, signed_in());
  EXPECT_EQ(302, r.status);
  EXPECT_EQ("/admin/dashboard", r.header("Location"));
  page = get("/admin/dashboard", signed_in()).body_text();
  EXPECT_NE(std::string::npos, page.find("name=\"keep_documents_hours\" value=\"24\""));
  EXPECT_NE(std::string::npos, page.find("name=\"keep_unsent_days\" value=\"3\""));
  // The first form has an hour figure out of range, the second a text in place of a number, the
  // third no days at all. In the last two the hours are a good 12, so 24 still being stored
  // afterwards shows that the good half was not kept.
  for (const Fields& bad : {Fields{{"keep_documents_hours", "0"}, {"keep_unsent_days", "3"}},
                            Fields{{"keep_documents_hours", "12"}, {"keep_unsent_days", "a week"}},
                            Fields{{"keep_documents_hours", "12"}}}) {
    SCOPED_TRACE(bad.back().second);
    r = post_form("/admin/document_settings", bad, signed_in());
    EXPECT_EQ(400, r.status);
    EXPECT_NE(std::string::npos, r.body_text().find("must be a whole number")) << r.body_text();
    EXPECT_NE(std::string::npos, r.body_text().find("Nothing was changed"));
    EXPECT_EQ("24", get_setting("keep_documents_hours"));
    EXPECT_EQ("3", get_setting("keep_unsent_days"));
  }
}

// The handlers store the field as sent, or null when there is none. setting_value is used here
// because the test must tell null, a text and an absent row apart.
TEST_F(AdminDashboard, PrinterChoiceStoresTheFieldOrNull) {
  configure();
  // Works only because configure has made the settings rows: the handlers update a row and never
  // insert one, as the end of the test shows.
  EXPECT_EQ(302, post_form("/admin/change_color_printer", {{"printer", "Colour_Laser"}}, signed_in()).status);
  EXPECT_EQ(DbValue(std::string("Colour_Laser")), setting_value("color_printer"));
  EXPECT_EQ(302, post_form("/admin/change_printer", {{"printer", "Not Listed"}}, signed_in()).status);
  EXPECT_EQ(DbValue(std::string("Not Listed")), setting_value("selected_printer"));  // not checked
  EXPECT_EQ(302, post_form("/admin/change_color_printer", {}, signed_in()).status);
  EXPECT_EQ(DbValue(nullptr), setting_value("color_printer"));
  EXPECT_EQ(200, get("/").status);  // the colour printer plays no part in the gate

  const Response r = post_form("/admin/change_printer", {}, signed_in());
  EXPECT_EQ("/admin/dashboard", r.header("Location"));
  // Without a selected printer the shop is not set up, so the customer's page redirects to the
  // setup. That is the gate which the null colour printer above did not close.
  EXPECT_EQ(DbValue(nullptr), setting_value("selected_printer"));
  EXPECT_EQ("/admin/setup", get("/").header("Location"));
  // Only existing rows are updated.
  execute_query("DELETE FROM settings WHERE key = 'color_printer'", {}, true);
  // With the row deleted the choice is lost: the request changes nothing and adds no row.
  post_form("/admin/change_color_printer", {{"printer", "Colour_Laser"}}, signed_in());
  EXPECT_EQ(DbValue(std::string("<no row>")), setting_value("color_printer"));
}

// Deleting takes away the job's row and nothing else. Its place in the queue and its file stay, so
// code that reads the queue has to expect an id with no row behind it.
TEST_F(AdminDashboard, DeleteRemovesOnlyTheRow) {
  const std::string file = write_pdf("keep.pdf", 1);
  // Both jobs name the same file, so the check at the end covers it after the last job that used
  // it is gone.
  const std::string scripted = make_job({file});
  const std::string linked = make_job({file});
  queue_.add_to_queue(scripted);
  // The script's way: a DELETE with the X-Requested-With header is answered with JSON. The plain
  // GET further down also deletes, but answers with a redirect to the dashboard.
  const Response r = send(make_request("DELETE", "/admin/delete/" + scripted,
                                       signed_in({{"X-Requested-With", "XMLHttpRequest"}})));
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(json({{"success", true}, {"job_id", scripted}}), json::parse(r.body_text()));
  EXPECT_FALSE(test_support::job_row(scripted));
  EXPECT_EQ(std::vector<std::string>{scripted}, queue_.get_queue_snapshot());  // the queue keeps it

  const Response plain = get("/admin/delete/" + linked, signed_in());
  EXPECT_EQ(302, plain.status);
  EXPECT_EQ("/admin/dashboard", plain.header("Location"));
  EXPECT_FALSE(test_support::job_row(linked));
  // Neither delete removed the file, and the check after it shows that neither sent a post to the
  // outside either.
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(outside_.posts.empty());

  // An identifier with no row gets the same answers.
  const Response none =
      send(make_request("POST", "/admin/delete/nope", signed_in({{"X-Requested-With", "XMLHttpRequest"}})));
  // Deleting is repeatable: an id with no row is reported as a success, with the id echoed, so a
  // second click on the same button does not show an error.
  EXPECT_EQ(json({{"success", true}, {"job_id", "nope"}}), json::parse(none.body_text()));
  EXPECT_EQ(302, get("/admin/delete/nope", signed_in()).status);
}

// JobJsonWriter appends the JSON text directly, while job_json builds a value first. The two must
// agree for full rows, for rows lacking columns and for broken text, since the answers of one are
// read like those of the other.
TEST_F(AdminDashboard, JobWriterGivesTheSameMapAsTheJobDictionary) {
  // Rows of a current table and of an older one, with text beyond ASCII and bytes that are no UTF-8.
  const Row rows[] = {
      Row({"job_id", "customer_name", "cost", "copies", "customer_phone", "source"},
          {std::string("a1"), std::string("Zoë \"Q\" \\ \n\x01 ✓"), 2.5, std::int64_t{3}, nullptr,
           std::string("APP")}),
      Row({"job_id", "status", "customer_name"},
          {std::string("b2"), nullptr, std::string("bad \xff\xfe end")}),
      Row({"cost"}, {1.0}),
  };
  for (const Row& row : rows) {
    JobJsonWriter writer;
    std::string out;
    writer.append(out, job_from_row(row));
    SCOPED_TRACE(out);
    // The parse is a check in itself: the library refuses control characters left unescaped and
    // bytes that are not UTF-8, so the writer has to deal with both.
    const json parsed = json::parse(out);
    // The expected value is dumped and parsed again so that both sides have been through text. The
    // replace handler puts U+FFFD in place of the bad bytes \xff and \xfe; with the default
    // handler dump would throw on them. Comparing parsed values leaves the order of members and
    // the style of escapes aside.
    EXPECT_EQ(json::parse(job_json(job_from_row(row)).dump(-1, ' ', true, json::error_handler_t::replace)),
              parsed);
    // The comparison above cannot see this, because an escaped and a plain "ë" parse to the same
    // text. Hence the look at the raw output.
    EXPECT_EQ(std::string::npos, out.find("\\u00eb")) << "UTF-8 goes as it is";
  }
}

TEST_F(AdminDashboard, TwinWithoutParametersStreamsEveryJobAsTheDataSays) {
  configure();
  for (int i = 0; i < 120; ++i) {
    // The two bytes \xc3\xa9 are "é" in UTF-8, so each of the 120 rows carries text beyond ASCII
    // through the stream.
    const std::string id = make_job({}, "Cust\xc3\xa9 " + std::to_string(i));
    // The seconds are padded to two digits, since the times sort as text: 7 becomes "07". Jobs 7
    // and 67 both get 08:00:07, so each instant is shared by two jobs and the order among equals
    // is compared too.
    set_created(id, "2024-01-01 08:00:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60));
  }
  const Response r = get("/admin/api/dashboard_data", signed_in());
  ASSERT_EQ(200, r.status);
  EXPECT_TRUE(r.stream) << "an unpaged answer is streamed, not held whole";
  const json streamed = json::parse(r.body_text());
  // The streamed text must hold exactly what gather_dashboard_data returns as one value: the same
  // members, the same jobs and the same order.
  EXPECT_EQ(gather_dashboard_data(fake_deps()), streamed);
  EXPECT_EQ(120u, streamed["jobs"].size());
  EXPECT_FALSE(streamed.contains("next"));  // exactly the usual members
  EXPECT_EQ(14u, streamed.size());  // and the printers' problems with their alerts, today's figures, the
                                    // waiting jobs, the latest failures
}

// The open dashboard asks again every few seconds: while its page of the list is unchanged, the answer
// is 304 without a body.
TEST_F(AdminDashboard, TwinPageAnswersNotModifiedWhileUnchanged) {
  configure();
  const std::string id = make_job();
  // Asks for a page of the list. An empty tag means that no If-None-Match header is sent, as on a
  // browser's first request.
  const auto ask = [&](const std::string& tag) {
    Fields headers = signed_in();
    if (!tag.empty()) headers.push_back({"If-None-Match", tag});
    return get("/admin/api/dashboard_data?limit=50", headers);
  };
  const Response first = ask("");
  ASSERT_EQ(200, first.status);
  const std::string tag = first.header("ETag").value_or("");
  // An ASSERT, because with an empty tag the next question would go out without the header and
  // could never be answered with 304.
  ASSERT_FALSE(tag.empty());
  const Response again = ask(tag);
  EXPECT_EQ(304, again.status);
  EXPECT_EQ("", again.body_text());
  // The 304 repeats the tag, so the browser can go on using it. A tag the server did not give for
  // this state gets the whole answer with 200.
  EXPECT_EQ(tag, again.header("ETag"));
  EXPECT_EQ(200, ask("\"other\"").status);
  // Changing a job that is on the page must change the tag. Otherwise the open dashboard would go
  // on showing the old status.
  set_status(id, "QUEUED");
  const Response changed = ask(tag);
  EXPECT_EQ(200, changed.status);
  EXPECT_NE(tag, changed.header("ETag"));
  EXPECT_EQ("QUEUED", json::parse(changed.body_text())["jobs"][0]["status"]);
}

// An open dashboard asks for what changed since its last answer's cursor: the rows of jobs added or
// changed that its list holds, the jobs that left it, the figures only when they moved; a cursor it cannot
// answer from gets the whole list.
class ListChanges : public AdminDashboard {
 protected:
  // Asks with a cursor, where "0" means none yet, and records the size of the body. The cursor is
  // encoded here, but "more" is appended as it stands: the caller starts it with & and encodes its
  // values.
  json ask(const std::string& since, const std::string& more = "") {
    const Response r = get("/admin/api/dashboard_data?since=" + url_encode(since) + more, signed_in());
    EXPECT_EQ(200, r.status) << r.body_text();
    last_size_ = r.body_text().size();
    return json::parse(r.body_text());
  }
  // Takes both kinds of list in an answer: rows, which are objects with a job_id, and removed
  // jobs, which are bare ids.
  static std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const json& j : list) out.push_back(j.is_object() ? j["job_id"] : j);
    return out;
  }
  // The names of an answer's members, so a test can demand that nothing is sent beyond a given
  // set.
  static std::set<std::string> keys(const json& answer) {
    std::set<std::string> out;
    for (const auto& [key, value] : answer.items()) out.insert(key);
    return out;
  }
  // Bytes in the body of the latest ask. Each call overwrites it, so it has to be read before the
  // next one.
  size_t last_size_ = 0;
};

TEST_F(ListChanges, OnlyWhatChangedSinceTheCursor) {
  configure();
  const std::string a = make_job({}, "Ann"), b = make_job({}, "Bob"), c = make_job({}, "Cy");
  // Sets the order to a, b, c whatever their ids are, newest first. The steps below rely on it, as
  // does the last one, where c lies below b.
  set_created(a, "2024-01-03 10:00:00");
  set_created(b, "2024-01-02 10:00:00");
  set_created(c, "2024-01-01 10:00:00");
  const json whole = ask("0");
  EXPECT_EQ(true, whole["full"]);
  EXPECT_EQ((std::vector<std::string>{a, b, c}), ids(whole["jobs"]));
  json old_way = json::parse(get("/admin/api/dashboard_data?limit=50", signed_in()).body_text());
  EXPECT_EQ(old_way["jobs"], whole["jobs"]);
  EXPECT_FALSE(old_way.contains("cursor") || old_way.contains("full"));  // the old answer as it was
  // What an answer holds when the figures did not move. Both changed and removed are present even
  // when they are empty.
  const std::set<std::string> bare = {"changed", "cursor", "full", "removed"};
  // One change and what the next answer must say about it. "changed" holds the expected ids in the
  // list's order; the single entry "new" stands for a job whose id is known only once the step has
  // run.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> changed, removed;
    bool figures;  // the figures at the top come too
    std::string more = "";
  };
  // Each step builds on those before: c is QUEUED, then FAILED while a is QUEUED, then a is
  // deleted. Under status=FAILED, c therefore leaves the list when it is queued again, and b
  // enters it. In the last step the list ends at b, of 2 January, so a change to c, of 1 January,
  // is reported as removed. A name or the copies move no count, so the figures stay out.
  const Step steps[] = {
      {"nothing", [] {}, {}, {}, false},
      {"a name",
       [&] { execute_query("UPDATE jobs SET customer_name = 'Bo' WHERE job_id = ?", {b}, true); },
       {b},
       {},
       false},
      {"a status, so the counts", [&] { set_status(c, "QUEUED"); }, {c}, {}, true},
      {"two at once", [&] { set_status(a, "QUEUED"), set_status(c, "FAILED"); }, {a, c}, {}, true},
      {"deleted", [&] { post_form("/admin/delete/" + a, {}, signed_in()); }, {}, {a}, true},
      {"a new one", [&] { set_created(make_job({}, "Di"), "2024-01-04 10:00:00"); }, {"new"}, {}, true},
      {"out of the filter", [&] { set_status(c, "QUEUED"); }, {}, {c}, true, "&status=FAILED"},
      {"into the filter", [&] { set_status(b, "FAILED"); }, {b}, {}, true, "&status=FAILED"},
      {"below the oldest shown",
       [&] { execute_query("UPDATE jobs SET copies = 3 WHERE job_id = ?", {c}, true); },
       {},
       {c},
       false,
       "&oldest=2024-01-02%2010:00:00&oldest_id=" + b},
  };
  std::string cursor = whole["cursor"];
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The filter's own cursor: a list asks with the filter it was answered with.
    if (!step.more.empty()) cursor = ask("0", step.more)["cursor"];
    // The cursor must be taken before the change; one taken after it would already cover the
    // change, and the answer would be empty.
    step.change();
    const json delta = ask(cursor, step.more);
    EXPECT_EQ(false, delta["full"]);
    std::vector<std::string> changed = ids(delta["changed"]);
    if (step.changed == std::vector<std::string>{"new"}) {
      ASSERT_EQ(1u, changed.size());
      EXPECT_EQ("Di", delta["changed"][0]["customer_name"]);
    } else {
      EXPECT_EQ(step.changed, changed);
    }
    EXPECT_EQ(step.removed, ids(delta["removed"]));
    // status_counts stands for all the figures here: when they did not move, the whole set of
    // members is compared with bare just below.
    EXPECT_EQ(step.figures, delta.contains("status_counts"));
    if (!step.figures) {
      EXPECT_EQ(bare, keys(delta));
    }
    // Each row as the whole list has it.
    const json now = ask("0", step.more);
    for (const json& row : delta["changed"])
      EXPECT_NE(now["jobs"].end(), std::find(now["jobs"].begin(), now["jobs"].end(), row)) << row.dump();
    if (delta.contains("status_counts")) {
      EXPECT_EQ(now["status_counts"], delta["status_counts"]);
    }
    // The answer's own cursor is used for the next question. Asked at once, it must give two empty
    // lists and the same cursor; a cursor that moved by itself would make an idle dashboard look
    // busy.
    cursor = delta["cursor"];
    // Asked again at once: nothing, in a few bytes.
    const json again = ask(cursor, step.more);
    EXPECT_EQ(bare, keys(again));
    EXPECT_TRUE(again["changed"].empty() && again["removed"].empty());
    EXPECT_EQ(cursor, again["cursor"]);
    // last_size_ belongs to the ask just above. The bound keeps the answer to an idle dashboard
    // small, as it asks again every few seconds.
    EXPECT_LT(last_size_, 120u);
  }
}

// Facts beside the row change without it: a printer's problem, a hand-off waiting for the print system,
// files removed by hand. The jobs they concern come again.
TEST_F(ListChanges, JobsWhoseFactsChangedComeAgain) {
  configure();
  const std::string printing = make_job(), waiting = make_job(), done = make_job();
  const std::string file = write_pdf("one.pdf", 1);
  // The only job with a real file, which the last step removes. The others are made without files
  // and cannot be touched by it.
  const std::string queued = make_job({file});
  set_status(printing, "PRINTING");
  set_status(waiting, "PRINTING");
  set_status(queued, "QUEUED");
  set_status(done, "COMPLETED");
  // Ties this job to the printer that jams below. The waiting job is PRINTING too but names no
  // printer, so the jam is expected to bring back only this one.
  execute_query("UPDATE jobs SET spooler_printer = 'Front_Desk' WHERE job_id = ?", {printing}, true);
  // Taken after the setup, so that the status changes above do not count as changes in the first
  // step.
  std::string cursor = ask("0")["cursor"];
  struct Step {
    const char* what;
    std::function<void()> change;
    // Jobs that must be in the answer. Others may come along, since sending an unchanged row again
    // does no harm; only the finished job must stay out.
    std::vector<std::string> comes_again;
  };
  // None of these steps writes to the jobs table: they change the fake's printer problems, its
  // list of waiting jobs and the disk. A cursor that followed the table alone would miss all
  // three.
  const Step steps[] = {
      {"a jam",
       [&] {
         outside_.printer_problems = {{"Front_Desk", {"Paper jam"}}};
       },
       {printing}},
      {"waiting", [&] { outside_.waiting = {waiting}; }, {waiting}},
      {"files gone", [&] { std::filesystem::remove(file); }, {queued}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const json delta = ask(cursor);
    std::set<std::string> sent;
    for (const std::string& id : ids(delta["changed"])) sent.insert(id);
    for (const std::string& id : step.comes_again) EXPECT_TRUE(sent.count(id)) << id;
    EXPECT_FALSE(sent.count(done)) << "a finished job's facts do not move";
    const json now = ask("0");
    for (const json& row : delta["changed"])
      EXPECT_NE(now["jobs"].end(), std::find(now["jobs"].begin(), now["jobs"].end(), row)) << row.dump();
    cursor = delta["cursor"];
    // Having been told of a fact once, the dashboard is not told again while it stays the same,
    // although the jam is still there.
    EXPECT_TRUE(ask(cursor)["changed"].empty());
  }
}

TEST_F(ListChanges, ACursorItCannotAnswerFromGetsTheWholeListAndGarbageA400) {
  configure();
  make_job();
  const std::string cursor = ask("0")["cursor"];
  // A cursor has four parts with dots between them: the server's run, a number and two digests.
  // For "0123abcd.5.X.Y" this gives "0123abcd", and the next line finds the second dot and gives
  // ".X.Y" with its leading dot, ready to be put behind another run or number.
  const std::string run = cursor.substr(0, cursor.find('.'));
  const std::string digests = cursor.substr(cursor.find('.', run.size() + 1));
  // All of these are well formed, so they get 200 and the whole list, not an error. The dashboard
  // recovers by itself after a restart or a restored database.
  for (const std::string& whole : {run + ".999999" + digests,  // from the future (a restored database)
                                   "0123abcd.1" + digests,     // another run of the server
                                   std::string("0")}) {
    SCOPED_TRACE(whole);
    const json answer = ask(whole);
    EXPECT_EQ(true, answer["full"]);
    EXPECT_EQ(1u, answer["jobs"].size());
  }
  // Each breaks the form in one way: empty, a number other than the bare 0, plain text, digests
  // too short, capitals in the run, a negative number, and a fifth part.
  for (const char* bad :
       {"", "1", "abc", "0123abcd.1.2.3", "0123ABCD.1.0123456789abcdef.0123456789abcdef",
        "0123abcd.-1.0123456789abcdef.0123456789abcdef", "0123abcd.1.0123456789abcdef.0123456789abcdef.9"}) {
    SCOPED_TRACE(bad);
    const Response r = get("/admin/api/dashboard_data?since=" + url_encode(bad), signed_in());
    EXPECT_EQ(400, r.status);
    // The message has to name the parameter at fault.
    EXPECT_NE(std::string::npos, json::parse(r.body_text()).value("error", "").find("since"))
        << r.body_text();
  }
  // A time without oldest_id does not name one row, since several jobs can share an instant, so
  // half of the pair is refused.
  const Response half = get("/admin/api/dashboard_data?since=0&oldest=2024-01-01", signed_in());
  EXPECT_EQ(400, half.status);
}

// Answered whole, a list that showed jobs down to one (Load more) gets them all, and still its next page.
TEST_F(ListChanges, TheWholeListGoesDownToTheOldestRowShown) {
  configure();
  // Newest first: index 0 is 4 January and index 3 is 1 January. An index n as the oldest row
  // shown therefore means n + 1 rows.
  std::vector<std::string> made;
  for (const char* at : {"2024-01-04", "2024-01-03", "2024-01-02", "2024-01-01"}) {
    made.push_back(make_job());
    set_created(made.back(), at);
  }
  struct Case {
    size_t oldest;  // index of the oldest row shown
    size_t rows;
    bool more;
  };
  // limit=1 alone would give one row, but the list has to reach the oldest row shown: index 1
  // gives 2 rows and index 2 gives 3, each with more below. Index 3 is the last job, so all 4 come
  // and next is null.
  for (const Case& c : {Case{1, 2, true}, Case{2, 3, true}, Case{3, 4, false}}) {
    SCOPED_TRACE(c.oldest);
    const std::string at = test_support::job_row(made[c.oldest])->text("created_at").value_or("");
    const json whole = ask("0", "&limit=1&oldest=" + url_encode(at) + "&oldest_id=" + made[c.oldest]);
    EXPECT_EQ(c.rows, whole["jobs"].size());
    EXPECT_EQ(c.more, !whole["next"].is_null());
    if (c.more) {
      // The next page starts after the oldest row shown, not after the first row that the limit
      // allows, so no job comes twice and none is skipped.
      EXPECT_EQ(made[c.oldest], whole["next"]["before_id"]);
    }
  }
}

// The page carries the cursor of the rows it was drawn with, so the script's first question is a small one.
TEST_F(ListChanges, ThePageCarriesItsCursor) {
  configure();
  // Two more than a page holds, so that the page has a next one. With fewer jobs next_before would
  // be null, and reading it as a string below would throw.
  for (int i = 0; i < DEFAULT_PAGE_JOBS + 2; ++i) make_job();
  ASSERT_EQ(200, get("/admin/dashboard", signed_in()).status);
  const json page = last_page("admin_dashboard.html");
  // The page's place for its next rows is also the oldest row it shows, so the same pair tells the
  // server how far down the list goes.
  const std::string oldest = "&oldest=" + url_encode(page["next_before"].get<std::string>()) +
                             "&oldest_id=" + url_encode(page["next_before_id"].get<std::string>());
  // Nothing changed since the page was drawn, so its cursor gives an answer that is not full, with
  // no rows and no figures. Had the page and this route disagreed on the cursor, the whole list
  // would come instead.
  const json delta = ask(page["cursor"], oldest);
  EXPECT_EQ(false, delta["full"]);
  EXPECT_TRUE(delta["changed"].empty());
  EXPECT_FALSE(delta.contains("status_counts"));
}

TEST_F(AdminDashboard, TwinPagesNewestFirstWithFiltersAndSearch) {
  configure();
  struct Seed {
    const char* name;
    const char* status;
    const char* created;
  };
  const Seed seeds[] = {
      {"Ann", "QUEUED", "2024-01-05 10:00:00"},    {"Bob", "PENDING_APPROVAL", "2024-01-04 10:00:00"},
      {"Cy 50%", "QUEUED", "2024-01-03 10:00:00"}, {"ann lee", "COMPLETED", "2024-01-03 10:00:00"},
      {"Dee", "QUEUED", "2024-01-01 10:00:00"},
  };
  std::map<std::string, std::string> id_of;
  for (const Seed& s : seeds) {
    const std::string id = make_job({}, s.name);
    set_status(id, s.status);
    set_created(id, s.created);
    id_of[s.name] = id;
  }
  // The two jobs of the same instant come in job_id order, descending.
  const bool cy_first = id_of["Cy 50%"] > id_of["ann lee"];
  const std::vector<std::string> same_time = cy_first ? std::vector<std::string>{"Cy 50%", "ann lee"}
                                                      : std::vector<std::string>{"ann lee", "Cy 50%"};
  const auto names = [&](const json& d) {
    std::vector<std::string> out;
    for (const json& j : d["jobs"]) out.push_back(j["customer_name"]);
    return out;
  };
  struct Case {
    std::string query;
    std::vector<std::string> want;
    bool more;
  };
  // The query is sent as written, so %25 arrives as a plain %. Taken as a wildcard, "50%" would
  // also match longer texts. A filter with limit=1 still reports more, since three jobs are
  // QUEUED.
  const Case cases[] = {
      {"limit=2", {"Ann", "Bob"}, true},
      {"limit=10", {"Ann", "Bob", same_time[0], same_time[1], "Dee"}, false},
      {"status=QUEUED", {"Ann", "Cy 50%", "Dee"}, false},
      {"status=QUEUED&limit=1", {"Ann"}, true},
      {"q=ann", {"Ann", "ann lee"}, false},   // any case
      {"q=50%25", {"Cy 50%"}, false},         // '%' matches only itself
      {"q=" + id_of["Dee"], {"Dee"}, false},  // the order code
      {"q=nobody", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Response r = get("/admin/api/dashboard_data?" + c.query, signed_in());
    ASSERT_EQ(200, r.status);
    const json d = json::parse(r.body_text());
    EXPECT_EQ(c.want, names(d));
    EXPECT_EQ(c.more, !d["next"].is_null());
    // The counts cover the whole shop and ignore the filter, the search and the limit: 5 jobs in
    // all and 3 QUEUED in every case, even when the search finds nobody.
    EXPECT_EQ(5, d["status_counts"]["*"]);
    EXPECT_EQ(3, d["status_counts"]["QUEUED"]);
    EXPECT_EQ(json({"Front_Desk", "Colour_Laser"}), d["printers"]);
  }
  // Following the cursor walks every job once, in order, also across equal times.
  std::vector<std::string> walked;
  std::string query = "limit=2";
  // Five jobs at two a page take three pages. The bound of ten ends the loop should next never
  // become null, and the comparison below then fails instead of the test hanging.
  for (int pages = 0; pages < 10; ++pages) {
    const json d = json::parse(get("/admin/api/dashboard_data?" + query, signed_in()).body_text());
    for (const auto& n : names(d)) walked.push_back(n);
    if (d["next"].is_null()) break;
    // The time alone could not tell the two jobs of the same instant apart, so the cursor is the
    // time together with the id.
    query = "limit=2&before=" + url_encode(d["next"]["before"].get<std::string>()) +
            "&before_id=" + url_encode(d["next"]["before_id"].get<std::string>());
  }
  EXPECT_EQ((std::vector<std::string>{"Ann", "Bob", same_time[0], same_time[1], "Dee"}), walked);
}

TEST_F(AdminDashboard, TwinRefusesBadPagingAndThePageStartsAgain) {
  // Limits below and above the range, a limit that is no number, and a time without its before_id.
  // The JSON answer says what is wrong with 400, while the page redirects, so the owner with a
  // stale link sees the dashboard and not an error.
  for (const char* query : {"limit=0", "limit=501", "limit=ten", "before=2024-01-01"}) {
    SCOPED_TRACE(query);
    const Response r = get(std::string("/admin/api/dashboard_data?") + query, signed_in());
    EXPECT_EQ(400, r.status);
    EXPECT_TRUE(json::parse(r.body_text()).contains("error"));
    EXPECT_EQ(302, get(std::string("/admin/dashboard?") + query, signed_in()).status);
  }
}

TEST_F(AdminDashboard, PageShowsTheFirstJobsWithCountsAndTheNextPage) {
  configure();
  // Sent by their customers with auto-approve off: they wait for the owner.
  const json sent = {
      {"copies", 1}, {"duplex", "SINGLE"}, {"pages_per_sheet", 1}, {"color_mode", "BW"}, {"cost", 2}};
  // Three more than one page holds. Storing settings is what marks a job as sent by its customer,
  // and with auto-approve off it then waits for the owner.
  for (int i = 0; i < DEFAULT_PAGE_JOBS + 3; ++i)
    update_job_settings(make_job({}, "C" + std::to_string(i)), sent);
  // Two more that their customers never sent: shown apart, not waiting for the owner.
  const std::string unsent = make_job({}, "Uma");
  make_job({}, "Una");
  ASSERT_EQ(200, get("/admin/dashboard", signed_in()).status);
  json page = last_page("admin_dashboard.html");
  EXPECT_EQ(static_cast<size_t>(DEFAULT_PAGE_JOBS), page["jobs"].size());
  // The counts cover all jobs and not only the page's rows: the 3 beyond the page and the 2 unsent
  // give + 5. Of these only the sent ones, + 3, are pending, though the unsent ones have not been
  // approved either.
  EXPECT_EQ(DEFAULT_PAGE_JOBS + 5, page["job_count"]);
  EXPECT_EQ(DEFAULT_PAGE_JOBS + 3, page["pending_count"]);
  EXPECT_EQ(2, page["unsent_count"]);
  const json& first = page["jobs"][0];  // the newest
  EXPECT_EQ("Not sent by the customer yet", first["view"]["status_label"]);
  EXPECT_EQ(false, first["view"]["is_pending"]);
  EXPECT_EQ("Walk-in", first["view"]["source_text"]);
  EXPECT_EQ("Pending approval", page["jobs"][2]["view"]["status_label"]);
  EXPECT_EQ(2,
            json::parse(get("/admin/api/dashboard_data?limit=5", signed_in()).body_text())["unsent_count"]);
  EXPECT_TRUE(page["next_before_id"].is_string());
  // No job is QUEUED, so the list is empty, but no_jobs_at_all stays false: an empty filter must
  // not be shown as a shop without orders.
  ASSERT_EQ(200, get("/admin/dashboard?status=QUEUED", signed_in()).status);
  page = last_page("admin_dashboard.html");
  EXPECT_TRUE(page["jobs"].empty());
  EXPECT_FALSE(page["no_jobs_at_all"]);
  EXPECT_TRUE(page["next_before_id"].is_null());
}

// Issue 22: approving a printing job stranded it, so its row offers no Approve.
TEST_F(AdminDashboard, APrintingJobHasNoApproveButton) {
  configure();
  const std::string printing = make_job(), done = make_job();
  set_status(printing, "PRINTING");
  set_status(done, "COMPLETED");
  const std::string page = get("/admin/dashboard", signed_in()).body_text();
  // The address is searched without its quotes, so a link, a form or a script's attribute would
  // all be found. The COMPLETED job shows that the button is there for other states, so the first
  // check does not pass merely because the address changed.
  EXPECT_EQ(std::string::npos, page.find("/admin/approve/" + printing));
  EXPECT_NE(std::string::npos, page.find("data-action=\"/admin/approve/" + done + "\""));
}

// Issue 22: a hand-off while the scheduler is down waits, and the owner sees why.
TEST_F(AdminDashboard, APrintingJobWaitingForThePrintSystemSaysSo) {
  configure();
  const std::string waiting = make_job(), printing = make_job();
  set_status(waiting, "PRINTING");
  set_status(printing, "PRINTING");
  // "gone" has no job behind it, as when a job is deleted while its hand-off waits. It must
  // neither add a row nor upset the others.
  outside_.waiting = {waiting, "gone"};
  const json jobs = data()["jobs"];
  for (const json& job : jobs) {
    const bool is_waiting = job["job_id"] == waiting;
    // Both jobs are PRINTING, so the status alone cannot decide. The waiting one gets a list with
    // one problem, the other null and not an empty list.
    EXPECT_EQ(is_waiting, job["waiting_for_print_system"]);
    EXPECT_EQ(is_waiting ? json({"waiting for the print system"}) : json(nullptr), job["printer_problem"]);
  }
  EXPECT_NE(std::string::npos,
            get("/admin/dashboard", signed_in()).body_text().find("waiting for the print system"));
}

// The pages read whether an order is sent and what its files are called from the answer, never working
// either out of the stored columns themselves.
TEST_F(AdminDashboard, EveryAnswerSaysWhetherTheCustomerSentItAndNamesTheFiles) {
  configure();
  // The stored names start with a UUID and an underscore, which the names shown must not have.
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000_";
  NewJob photo;
  photo.customer_name = "Pia";
  photo.source = JobSource::app;
  // The first file was converted, so the path that is printed and the one the customer sent
  // differ. The customer knows the order as Holiday.jpg, so that name has to be shown and not
  // converted.pdf. The second file is the same in both lists.
  photo.file_paths = {"/u/" + uuid + "converted.pdf", "/u/" + uuid + "notes.pdf"};
  photo.original_file_paths =
      std::vector<std::string>{"/u/" + uuid + "Holiday.jpg", "/u/" + uuid + "notes.pdf"};
  const std::string unsent = create_job(photo);
  // Has no original paths, so its names come from file_paths instead.
  const std::string sent = make_job({"/u/" + uuid + "a.pdf"});
  update_job_settings(
      sent, {{"copies", 1}, {"duplex", "SINGLE"}, {"pages_per_sheet", 1}, {"color_mode", "BW"}, {"cost", 2}});
  struct Want {
    bool not_sent;
    json names;
  };
  const std::map<std::string, Want> want = {{unsent, {true, {"Holiday.jpg", "notes.pdf"}}},
                                            {sent, {false, {"a.pdf"}}}};
  // Without parameters the answer is streamed, with a limit it is built as a page. Both ways must
  // give the same two members.
  for (const char* path : {"/admin/api/dashboard_data", "/admin/api/dashboard_data?limit=5"}) {
    SCOPED_TRACE(path);
    const json jobs = json::parse(get(path, signed_in()).body_text())["jobs"];
    ASSERT_EQ(2u, jobs.size());
    for (const json& job : jobs) {
      const Want& w = want.at(job["job_id"].get<std::string>());
      EXPECT_EQ(w.not_sent, job["not_sent"]);
      EXPECT_EQ(w.names, job["file_names"]);
    }
  }
  ASSERT_EQ(200, get("/admin/dashboard", signed_in()).status);
  const json page = last_page("admin_dashboard.html");  // kept: the loop must not walk a destroyed value
  for (const json& job : page["jobs"])
    EXPECT_EQ(want.at(job["job_id"].get<std::string>()).names, job["view"]["files"]);
}

TEST_F(AdminDashboard, PrintersComeFromTheLastListWithItsAgeAndProblem) {
  configure("Front_Desk");
  const auto now = std::chrono::system_clock::now();
  // The list was taken two minutes ago and carries a problem. The old list is still offered, with
  // a note that gives its age as 120 s and the reason, so a print system that is down does not
  // empty the choice.
  outside_.printer_list =
      PrinterList{{"Old_Queue"}, now - std::chrono::minutes(2), "the print system is not answering"};
  EXPECT_EQ(json({"Old_Queue"}), data()["printers"]);
  get("/admin/dashboard", signed_in());
  const std::string note = last_page("admin_dashboard.html")["printers_note"];
  EXPECT_NE(std::string::npos, note.find("120 s ago")) << note;
  EXPECT_NE(std::string::npos, note.find("not answering")) << note;
  // A change of printer asks for a new list at once.
  const int before = outside_.printer_changes;
  post_form("/admin/change_printer", {{"printer", "Old_Queue"}}, signed_in());
  post_form("/admin/change_color_printer", {{"printer", "Old_Queue"}}, signed_in());
  EXPECT_EQ(before + 2, outside_.printer_changes);
}

TEST_F(AdminDashboard, DatabaseFailureReachesTheErrorHandler) {
  // Makes the query with this text fail. gather_dashboard_data must let the DatabaseError through
  // rather than return partial figures, and the route must turn it into a 500.
  set_query_fault("FROM booked_totals");
  EXPECT_THROW(gather_dashboard_data(fake_deps()), DatabaseError);
  EXPECT_EQ(500, get("/admin/api/dashboard_data", signed_in()).status);
}

// A hand-made submission can name any price: the shop's own figure from the job's settings and prices is
// stored beside it and shown on the dashboard, its JSON twin and the print page, only when they differ.
TEST_F(AdminDashboard, TheShopsOwnFigureBesideACostThatDiffers) {
  configure();
  const std::string id = make_job({write_pdf("three.pdf", 3)});
  // Submits the same order with a price of the caller's choice: pages 0 and 2 of the first file,
  // so 2 of its 3 pages, in two copies and in colour. Only the cost varies, so the shop's own
  // figure changes only with its prices.
  const auto submit = [&](double cost) {
    const json settings = {{"copies", 2},          {"duplex", "SINGLE"},
                           {"pages_per_sheet", 1}, {"color_mode", "COLOR"},
                           {"cost", cost},         {"selected_pages_map", {{"0", {0, 2}}}}};
    return send(json_request("POST", "/admin/update_and_approve/" + id, settings, signed_in())).status;
  };
  // Finds the job's row in the unpaged answer, or gives null. The answer is kept in a variable
  // because the loop would otherwise walk a member of a value that is already destroyed.
  const auto job_in_data = [&] {
    const json all = data();
    for (const json& j : all["jobs"])
      if (j["job_id"] == id) return j;
    return json(nullptr);
  };
  ASSERT_EQ(200, submit(1));
  const json forged = job_in_data();
  EXPECT_EQ(1, forged["cost"]);
  EXPECT_EQ(40, forged["shop_cost"]);  // 2 pages x 2 copies x 10
  std::string page = get("/admin/dashboard", signed_in()).body_text();
  EXPECT_NE(std::string::npos, page.find("shop: 40</span>")) << page;
  EXPECT_NE(
      std::string::npos,
      get("/admin/manual_print/" + id, signed_in()).body_text().find("<strong id=\"shop-cost\">40</strong>"));

  // The submitted cost now equals the shop's figure. The data still carries shop_cost, but the
  // dashboard and the print page leave the second figure out.
  ASSERT_EQ(200, submit(40));
  EXPECT_EQ(40, job_in_data()["shop_cost"]);
  page = get("/admin/dashboard", signed_in()).body_text();
  EXPECT_EQ(std::string::npos, page.find("shop-cost\"")) << "an honest cost shows one figure";
  EXPECT_EQ(std::string::npos, get("/admin/manual_print/" + id, signed_in()).body_text().find("shop-cost"));

  // New prices change the figure of the next submission, not the customer's stored cost.
  execute_query("UPDATE shop_profile SET color_price = 12", {}, true);
  // The shop's figure is worked out at submission with the prices of that moment: 2 pages x 2
  // copies x 12 = 48. The customer's 40 is kept beside it.
  ASSERT_EQ(200, submit(40));
  EXPECT_EQ(48, job_in_data()["shop_cost"]);
  EXPECT_EQ(40, job_in_data()["cost"]);

  // Both figures carry the shop's currency wherever the owner reads them.
  execute_query("INSERT OR REPLACE INTO settings (key, value) VALUES ('currency', 'KES')", {}, true);
  // A cost of 1 against 48 makes the two differ again, so both figures appear and both can be
  // checked for the currency.
  ASSERT_EQ(200, submit(1));
  EXPECT_NE(std::string::npos, get("/admin/dashboard", signed_in()).body_text().find("shop: KES 48</span>"));
  const std::string print_page = get("/admin/manual_print/" + id, signed_in()).body_text();
  EXPECT_NE(std::string::npos, print_page.find("<strong>KES 1</strong>")) << print_page;
  EXPECT_NE(std::string::npos, print_page.find("<strong id=\"shop-cost\">KES 48</strong>")) << print_page;
  EXPECT_NE(std::string::npos, get("/admin/view_job/" + id, signed_in()).body_text().find("<dd>KES 1</dd>"));
}

// The chart: 30 days, oldest first, with every day present; channels over the same days in words.
TEST_F(AdminDashboard, ChartFiguresPerDayAndChannel) {
  const std::string walk_in = make_job({}, "Ann");
  const std::string online = make_job({}, "Bob");
  execute_query("UPDATE jobs SET source = 'CLOUD' WHERE job_id = ?", {online}, true);
  // Books an amount for a job at a time relative to now; "when" is an SQLite modifier such as "-3
  // days". The job need not exist.
  const auto book = [](const std::string& job, double amount, const std::string& when) {
    execute_query(
        "INSERT INTO transactions (job_id, amount, payment_mode, created_at) VALUES (?, ?, 'CASH', "
        "datetime('now', ?))",
        {job, amount, when}, true);
  };
  book(walk_in, 4, "-0 days");
  book(walk_in, 2.5, "-0 days");
  book(online, 10, "-3 days");
  book("gone", 1, "-3 days");      // its job was deleted
  book(walk_in, 100, "-40 days");  // older than the chart
  const Response r = get("/admin/api/chart_data", signed_in());
  ASSERT_EQ(200, r.status);
  const json chart = json::parse(r.body_text());
  // The last entry is today, at index 29, so three days ago is index 26. Today holds 4 + 2.5 = 6.5
  // from two prints; index 26 holds 10 + 1 = 11, with the deleted job's amount still counted.
  ASSERT_EQ(30u, chart["days"].size());
  const json& today = chart["days"][29];
  EXPECT_EQ(6.5, today["revenue"]);
  EXPECT_EQ(2, today["prints"]);
  EXPECT_EQ(11.0, chart["days"][26]["revenue"]);
  // Index 0 is 29 days ago. No print was booked then, and the day is present with 0 instead of
  // being left out.
  EXPECT_EQ(0, chart["days"][0]["prints"]);
  EXPECT_LT(chart["days"][0]["date"].get<std::string>(), today["date"].get<std::string>());
  // The channels cover the same 30 days: Walk-in has 6.5 and not 106.5, as the 100 of 40 days ago
  // is left out. A transaction whose job is gone has no source, so it goes under the empty one.
  // Together 10 + 6.5 + 1 = 17.5 matches the sum of the days.
  const json want_channels = json::array({
      {{"source", "CLOUD"}, {"label", "Online"}, {"revenue", 10.0}, {"prints", 1}},
      {{"source", "LOCAL"}, {"label", "Walk-in"}, {"revenue", 6.5}, {"prints", 2}},
      {{"source", ""}, {"label", "Deleted jobs"}, {"revenue", 1.0}, {"prints", 1}},
  });
  EXPECT_EQ(want_channels, chart["channels"]);
  EXPECT_EQ(401, get("/admin/api/chart_data").status);
}

// Days are the shop's: ten hours ahead of UTC, a print a minute before local midnight and one a minute
// after fall on two days, although both are on one UTC day.
TEST_F(AdminDashboard, ChartDaysAreTheComputersLocalDays) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  const std::string old_tz = saved ? saved : "";
  // In POSIX the sign is the reverse of the usual one: <+10> is only the zone's name, and -10
  // means ten hours ahead of UTC. Local midnight is then 14:00 UTC, so the two prints fall at
  // 13:59 and 14:01 of a single UTC day.
  setenv("TZ", "<+10>-10", 1);
  // Makes the C library read TZ again, so that SQLite's 'localtime' follows the new zone.
  tzset();
  const std::string job = make_job({}, "Ann");
  for (const char* when : {"-1 minutes", "+1 minutes"})
    execute_query(
        "INSERT INTO transactions (job_id, amount, payment_mode, created_at) VALUES (?, 1, 'CASH', "
        "datetime('now', 'localtime', 'start of day', 'utc', ?))",
        {job, std::string(when)}, true);
  // The answer is taken while the zone is still set, because the days are worked out when the
  // chart is asked for.
  const json chart = json::parse(get("/admin/api/chart_data", signed_in()).body_text());
  // The zone is put back before the checks. A failing ASSERT leaves the test at once, and the
  // tests after it would otherwise run in the changed zone. A TZ that was not set is removed
  // again, since an empty one means something else.
  if (saved)
    setenv("TZ", old_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  ASSERT_EQ(30u, chart["days"].size());
  // The print a minute after midnight is today's, at index 29, and the one a minute before is
  // yesterday's, at index 28. Grouped by UTC day, both would fall on the same one.
  EXPECT_EQ(1, chart["days"][29]["prints"]);
  EXPECT_EQ(1, chart["days"][28]["prints"]);
}

}  // namespace
}  // namespace tintora
