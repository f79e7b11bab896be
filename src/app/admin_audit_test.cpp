// The audit log: a row for every change made in the console, with the account and the client's address;
// rows that stay as written; the owner's page with its filters and its CSV.
#include "app/admin_audit.h"

#include <set>
#include <string>

#include "app/admin_accounts.h"
#include "app/admin_test_support.h"
#include "app/password.h"
#include "core/audit_log.h"
#include "database/db.h"

namespace tintora {
namespace {

using nlohmann::json;

// Starts each test with both kinds of account, the owner with a password and the staff member
// asha, and an empty log: setting these up directly writes no audit row.
class AuditLog : public test_support::AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    configure();
    set_setting("admin_password", hash_password("owner-pass", test_support::TEST_ITERATIONS));
    add_staff_account("asha", hash_password("staff-pass", test_support::TEST_ITERATIONS), 1);
  }
  // Sends the request as that account from that address. An empty user adds no cookie, which is
  // how the sign-in cases arrive.
  Response as(const std::string& user, const std::string& address, Request req) {
    req.remote_addr = address;
    if (!user.empty()) {
      // A ready session cookie, so acting as someone needs no sign-in request, which would add a
      // row of its own.
      req.headers.push_back({"Cookie", admin_cookie_header(test_support::TEST_SECRET, user)});
      req.headers.push_back({"Sec-Fetch-Site", "same-origin"});
    }
    return send(std::move(req));
  }
  static std::vector<AuditRow> rows() { return audit_rows({}); }
};

// Each state-changing route, done by an account from an address, adds exactly one row naming them, the
// action and the job; what is refused or fails adds none (a failed sign-in excepted). The patterns are
// compared with the registered table, so a new route that changes something needs a row here.
TEST_F(AuditLog, EveryChangeWritesOneRowWithItsUserAndAddress) {
  // Job a is approved, printed, completed, reprinted and paid; job b is edited, rejected and
  // deleted. They are apart because b is gone by the end, while a is still opened below.
  const std::string a = make_job({write_pdf("a.pdf", 1)});
  const std::string b = make_job({write_pdf("b.pdf", 1)});
  const json settings = {
      {"copies", 2}, {"duplex", "SINGLE"}, {"pages_per_sheet", 1}, {"color_mode", "BW"}, {"cost", 4}};
  const Fields script = {{"X-Requested-With", "XMLHttpRequest"}};
  // One request and the row it must leave. detail need only occur in the row's text; pattern is
  // the route as registered, for the comparison at the end.
  struct Case {
    std::string pattern, user, address;
    Request req;
    std::string action, job, detail;  // action empty: no row
  };
  const auto form = [](const std::string& target, const Fields& fields, const Fields& headers = {}) {
    return form_request("POST", target, fields, headers);
  };
  const auto get_ = [](const std::string& target, const Fields& headers = {}) {
    return make_request("GET", target, headers);
  };
  // The order matters, as each case finds what the ones before it left: a is approved with "was
  // PENDING_APPROVAL", and the same request after its completion is a "reprint"; the account ravi
  // must be added before its password is reset and it is removed. Refused requests sit in between
  // to show that they leave no row.
  Case cases[] = {
      {"/admin/login", "", "10.0.0.5", form("/admin/login", {{"username", "asha"}, {"password", "nope"}}),
       "sign_in_failed", "", "wrong user name or password"},
      {"/admin/login", "", "10.0.0.5",
       form("/admin/login", {{"username", "asha"}, {"password", "staff-pass"}}), "sign_in", "", ""},
      {"/admin/login", "", "10.0.0.6", form("/admin/login", {{"password", "owner-pass"}}), "sign_in", "", ""},
      {"/admin/approve/<job_id>", "asha", "10.0.0.5", get_("/admin/approve/" + a), "approve", a,
       "was PENDING_APPROVAL"},
      {"/admin/manual_print/<job_id>", "asha", "10.0.0.5", get_("/admin/manual_print/" + a), "print_here", a,
       ""},
      {"/admin/manual_print_complete/<job_id>", "asha", "10.0.0.5",
       form("/admin/manual_print_complete/" + a, {}, script), "complete", a, ""},
      {"/admin/approve/<job_id>", "asha", "10.0.0.5", get_("/admin/approve/" + a), "reprint", a, ""},
      {"/admin/mark_paid/<job_id>", "asha", "10.0.0.5", form("/admin/mark_paid/" + a, {{"mode", "UPI"}}),
       "mark_paid", a, "mode UPI"},
      {"/admin/mark_paid/<job_id>", "asha", "10.0.0.5", form("/admin/mark_paid/" + a, {{"mode", "GOLD"}}), "",
       "", ""},  // refused: no row
      {"/admin/mark_unpaid/<job_id>", "owner", "10.0.0.6", form("/admin/mark_unpaid/" + a, {}), "mark_unpaid",
       a, ""},
      {"/admin/mark_unpaid/<job_id>", "asha", "10.0.0.5", form("/admin/mark_unpaid/" + a, {}), "", "",
       ""},  // staff may not
      {"/admin/print_receipt/<job_id>", "asha", "10.0.0.5", form("/admin/print_receipt/" + a, {}),
       "print_receipt", a, ""},
      {"/admin/print_receipt/<job_id>", "asha", "10.0.0.5", form("/admin/print_receipt/nosuchjob", {}), "",
       "", ""},  // refused: no row
      {"/admin/update_and_approve/<job_id>", "asha", "10.0.0.5",
       json_request("POST", "/admin/update_and_approve/" + b, settings), "approve", b, "\"copies\":2"},
      {"/admin/reject/<job_id>", "asha", "10.0.0.5", get_("/admin/reject/" + b), "reject", b, ""},
      {"/admin/delete/<job_id>", "asha", "10.0.0.5", make_request("DELETE", "/admin/delete/" + b, script), "",
       "", ""},
      {"/admin/delete/<job_id>", "owner", "10.0.0.6", make_request("DELETE", "/admin/delete/" + b, script),
       "delete", b, ""},
      {"/admin/prices", "owner", "10.0.0.6",
       form("/admin/prices", {{"bw_price", "3"}, {"color_price", "12"}}), "prices", "",
       "bw_price: 2 \u2192 3; color_price: 10 \u2192 12"},
      {"/admin/prices", "owner", "10.0.0.6",
       form("/admin/prices", {{"bw_price", "x"}, {"color_price", "12"}}), "", "", ""},
      {"/admin/toggle_auto", "owner", "10.0.0.6", form("/admin/toggle_auto", {{"auto", "off"}}), "settings",
       "", "auto_approve: true \u2192 false"},
      {"/admin/document_settings", "owner", "10.0.0.6",
       form("/admin/document_settings", {{"keep_documents_hours", "24"}, {"keep_unsent_days", "3"}}),
       "settings", "", "keep_documents_hours: (none) \u2192 24; keep_unsent_days: (none) \u2192 3"},
      {"/admin/document_settings", "owner", "10.0.0.6",
       form("/admin/document_settings", {{"keep_documents_hours", "0"}, {"keep_unsent_days", "3"}}), "", "",
       ""},
      {"/admin/notify_customers", "owner", "10.0.0.6",
       form("/admin/notify_customers", {{"notify_customers", "on"}}), "settings", "",
       "notify_customers: (none) \u2192 true"},
      {"/admin/notify_customers", "asha", "10.0.0.5",
       form("/admin/notify_customers", {{"notify_customers", "off"}}), "", "", ""},  // staff may not
      {"/admin/change_printer", "owner", "10.0.0.6",
       form("/admin/change_printer", {{"printer", "Colour_Laser"}}), "settings", "",
       "selected_printer: Front_Desk \u2192 Colour_Laser"},
      {"/admin/change_color_printer", "owner", "10.0.0.6",
       form("/admin/change_color_printer", {{"printer", "Colour_Laser"}}), "settings", "",
       "color_printer: (none) \u2192 Colour_Laser"},
      {"/admin/setup", "owner", "10.0.0.6",
       form("/admin/setup",
            {{"shop_id", "shop-2"}, {"printer", "Front_Desk"}, {"admin_password", "owner-new"}}),
       "setup", "", "shop_id: shop-1 \u2192 shop-2; new owner password"},
      {"/admin/accounts", "owner", "10.0.0.6",
       form("/admin/accounts", {{"action", "add"}, {"username", "ravi"}, {"password", "ravi-pass"}}),
       "account_added", "", "ravi"},
      {"/admin/accounts", "owner", "10.0.0.6",
       form("/admin/accounts", {{"action", "reset"}, {"username", "ravi"}, {"password", "ravi-new"}}),
       "password", "", "new password for ravi"},
      {"/admin/accounts", "owner", "10.0.0.6",
       form("/admin/accounts", {{"action", "remove"}, {"username", "ravi"}}), "account_removed", "", "ravi"},
      {"/admin/accounts", "owner", "10.0.0.6",
       form("/admin/accounts", {{"action", "remove"}, {"username", "x"}}), "", "", ""},
      {"/admin/export/transactions.csv", "owner", "10.0.0.6",
       get_("/admin/export/transactions.csv?from=2027-01-01&to=2027-01-02"), "export", "",
       "transactions from 2027-01-01 to 2027-01-02"},
      {"/admin/export/transactions.csv", "owner", "10.0.0.6",
       get_("/admin/export/transactions.csv?from=2027-01-03&to=2027-01-02"), "", "", ""},
  };
  std::set<std::string> covered;
  for (Case& c : cases) {
    SCOPED_TRACE(c.req.method + " " + c.req.target + " as " + c.user);
    covered.insert(c.pattern);
    // The rows are counted rather than cleared between cases, as the log refuses deletion.
    const std::size_t before = rows().size();
    // Failed sign-ins counted by an earlier case must not get a later one refused unchecked.
    login_throttle.clear();
    as(c.user, c.address, std::move(c.req));
    const auto now = rows();
    if (c.action.empty()) {
      EXPECT_EQ(before, now.size());
      continue;
    }
    // ASSERT, not EXPECT: without a new row, front() below would read an older row or an empty
    // list.
    ASSERT_EQ(before + 1, now.size());
    const AuditRow& row = now.front();  // newest first
    EXPECT_EQ(c.action, row.action);
    // A case without a session expects the name typed in the form, asha. The accepted sign-in that
    // typed none expects the owner; its client address tells it apart.
    EXPECT_EQ(c.user.empty() ? (c.action == "sign_in" && c.address == "10.0.0.6" ? "owner" : "asha") : c.user,
              row.username);
    EXPECT_EQ(c.address, row.address);
    EXPECT_EQ(c.job, row.job_id.value_or(""));
    // An empty detail is found in any text, so those cases leave the detail unchecked.
    EXPECT_NE(std::string::npos, row.detail.find(c.detail)) << row.detail;
    EXPECT_EQ(19u, row.at.size()) << row.at;  // "YYYY-MM-DD HH:MM:SS"
  }
  // The routes that change nothing write nothing.
  const std::size_t before = rows().size();
  // The account, setup and sign-in pages are here as well, since their patterns write a row for a
  // POST only.
  for (const char* target :
       {"/admin/dashboard", "/admin/api/dashboard_data", "/admin/api/chart_data", "/admin/audit",
        "/admin/accounts", "/admin/setup", "/admin/login", "/admin/report"})
    as("owner", "10.0.0.6", make_request("GET", target));
  as("owner", "10.0.0.6", make_request("GET", "/admin/view_job/" + a));
  // The confirmation page only asks; with action=reject it must not be recorded as a rejection.
  as("owner", "10.0.0.6", make_request("GET", "/admin/confirm/" + a + "?action=reject"));
  EXPECT_EQ(before, rows().size());
  std::set<std::string> registered;
  for (const Route& r : admin_routes(nullptr, fake_deps())) registered.insert(r.pattern);
  // Routes that only read are taken out by name. A new one must be added here, or the comparison
  // fails.
  for (const char* reads :
       {"/admin/dashboard", "/admin/api/dashboard_data", "/admin/api/chart_data", "/admin/view_job/<job_id>",
        "/admin/confirm/<job_id>", "/admin/audit", "/admin/report"})
    registered.erase(reads);
  // Equal both ways: a registered pattern without a case fails, and so does a case whose pattern
  // is no longer registered.
  EXPECT_EQ(registered, covered);
}

// The change is made before its row is worked out and written: when the database fails then, the
// answer stays the change's and the missing row is an ERROR line, not a 500 for a change that happened.
TEST_F(AuditLog, ARowThatCannotBeWrittenLeavesTheAnswerAndSaysSo) {
  const std::string job = make_job({write_pdf("a.pdf", 1)});
  struct Case {
    const char* pattern;
    Request req;
    const char* fault;  // the statement that fails once the handler is done
  };
  // The two failures strike at different points: the prices rule reads the settings again inside
  // after(), while the approval needs no second read and fails only at the insert in
  // record_admin_action.
  Case cases[] = {
      {"/admin/prices", form_request("POST", "/admin/prices", {{"bw_price", "3"}, {"color_price", "12"}}),
       "FROM settings"},  // reading what changed
      {"/admin/approve/<job_id>", make_request("GET", "/admin/approve/" + job), "INSERT INTO audit_log"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // No router runs here, so the job id that job_status_before reads from the path is filled in
    // by hand.
    if (std::string(c.pattern).find("<job_id>") != std::string::npos) c.req.path_params["job_id"] = job;
    // Taken before the fault is set: the old values must be readable, or before() itself would
    // throw.
    const RouteAudit audit = RouteAudit::before(c.pattern, c.req);
    Response answer;
    // Below 400, so both rules take the change as made and go on to their row.
    answer.status = 302;
    test_support::LogCapture log;
    set_query_fault(c.fault, "disk on fire");
    EXPECT_NO_THROW(audit.after(c.req, answer));
    // Lifted at once, because rows() below and the next case's before() use the database again.
    set_query_fault("");
    const auto errors = log.messages(LogLevel::ERROR);
    // One line, whichever catch took it: after() returns once it has logged, and
    // record_admin_action keeps its failure to itself.
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("was not written: disk on fire")) << errors[0];
    EXPECT_TRUE(rows().empty());
  }
}

// Both statements go straight to the database, so it is the database that refuses them and not the
// code above it.
TEST_F(AuditLog, RowsAreNeverChangedOrRemoved) {
  // The user name is given because a bare request has no session to take it from.
  record_admin_action(Request(), "sign_in", "", "", "owner");
  EXPECT_THROW(execute_query("UPDATE audit_log SET username = 'someone'", {}, true), DatabaseError);
  EXPECT_THROW(execute_query("DELETE FROM audit_log", {}, true), DatabaseError);
  ASSERT_EQ(1u, rows().size());
  EXPECT_EQ("owner", rows()[0].username);
}

// The owner's page: newest first, filtered by user, action and day; the CSV holds the same rows, with
// cells that a spreadsheet would run as a formula written as text.
TEST_F(AuditLog, ThePageFiltersAndExportsCsv) {
  // Goes past record_admin_action, which takes no time, so that each row has a fixed one for the
  // order and the day filter.
  const auto add = [](const std::string& at, const std::string& user, const std::string& action,
                      const std::string& detail) {
    append_audit_row({0, at, user, "10.0.0.9", action, std::nullopt, detail});
  };
  add("2027-01-01 09:00:00", "asha", "approve", "");
  add("2027-01-01 10:00:00", "owner", "prices", "bw_price: 2 \u2192 3");
  // One detail with all that the CSV must handle: a leading =, a comma and quotes.
  add("2027-01-02 08:00:00", "asha", "reject", "=HYPERLINK(\"x\"), said \"no\"");
  // Returns the actions on the page in its order, each followed by a blank: "reject prices approve
  // " for all three rows, empty text for none.
  const auto shown = [this](const std::string& query) {
    EXPECT_EQ(200, get("/admin/audit" + query, signed_in()).status);
    std::string actions;
    const json page = last_page("admin_audit.html");
    for (const auto& row : page["rows"]) actions += row["action"].get<std::string>() + " ";
    return actions;
  };
  EXPECT_EQ("reject prices approve ", shown(""));
  EXPECT_EQ("reject approve ", shown("?user=asha"));
  EXPECT_EQ("prices ", shown("?action=prices"));
  EXPECT_EQ("prices approve ", shown("?day=2027-01-01"));
  // Filters add up: each of these alone leaves two rows, both together one.
  EXPECT_EQ("approve ", shown("?user=asha&day=2027-01-01"));
  EXPECT_EQ("", shown("?user=nobody"));
  EXPECT_EQ("", shown("?user=%27%20OR%201%3D1%20--"));  // a value, never SQL

  const Response csv = get("/admin/audit?format=csv&user=asha", signed_in());
  EXPECT_EQ(200, csv.status);
  EXPECT_EQ("text/csv; charset=utf-8", csv.content_type);
  // The formula cell gets its apostrophe first, then, for the comma and the quotes, outer quotes
  // with the inner ones doubled. The missing job is an empty cell between two commas, and the
  // owner's row is left out by the filter.
  EXPECT_EQ(
      "time_utc,user,address,action,job_id,detail\r\n"
      "2027-01-02 08:00:00,asha,10.0.0.9,reject,,\"'=HYPERLINK(\"\"x\"\"), said \"\"no\"\"\"\r\n"
      "2027-01-01 09:00:00,asha,10.0.0.9,approve,,\r\n",
      csv.body_text());
}

}  // namespace
}  // namespace tintora
