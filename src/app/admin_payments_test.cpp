// Paid or not: marking a job paid and unpaid, its refusals, and what the dashboard shows of it.
#include <gtest/gtest.h>

#include "app/admin_handlers.h"
#include "app/admin_test_support.h"
#include "core/job_manager.h"

namespace tintora {
namespace {

using nlohmann::json;

class AdminPayments : public test_support::AdminFixture {
 protected:
  static std::optional<std::string> paid_at(const std::string& id) {
    return test_support::job_row(id)->text("paid_at");
  }
  static std::string mode_of(const std::string& id) {
    return test_support::job_row(id)->text("payment_mode").value_or("NULL");
  }
  Response post_json(const std::string& target, const json& body, bool script = true) {
    Fields headers = signed_in();
    if (script) headers.push_back({"X-Requested-With", "XMLHttpRequest"});
    return send(json_request("POST", target, body, headers));
  }
  static Fields script() { return signed_in({{"X-Requested-With", "XMLHttpRequest"}}); }
};

// A form or a JSON body marks the job paid; the first time is kept when the owner corrects the mode,
// the printed job's booking follows, and a form goes back where it came from.
TEST_F(AdminPayments, MarkingPaidStoresTheModeAndKeepsTheFirstTime) {
  configure();
  const std::string id = make_job();
  set_status(id, "COMPLETED");
  execute_query("UPDATE jobs SET cost = 6 WHERE job_id = ?", {id}, true);
  book_transaction(id);

  Response r = post_form("/admin/mark_paid/" + id, {{"mode", "CASH"}}, signed_in());
  EXPECT_EQ(302, r.status);
  EXPECT_EQ("/admin/dashboard", r.header("Location"));
  const auto first = paid_at(id);
  ASSERT_TRUE(first);
  EXPECT_EQ("CASH", mode_of(id));

  r = post_json("/admin/mark_paid/" + id, {{"mode", "UPI"}});
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(json({{"success", true}, {"job_id", id}, {"payment_mode", "UPI"}, {"paid_at", *first}}),
            json::parse(r.body_text()));
  // A JSON body without the script header is answered in JSON too.
  r = post_json("/admin/mark_paid/" + id, {{"mode", "CARD"}}, false);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("CARD", json::parse(r.body_text())["payment_mode"]);
  EXPECT_EQ(first, paid_at(id));
  EXPECT_EQ("CARD", execute_query("SELECT payment_mode FROM transactions")[0].text("payment_mode"));

  r = post_form("/admin/mark_paid/" + id, {{"mode", "UPI"}, {"back", "view"}}, signed_in());
  EXPECT_EQ("/admin/view_job/" + id, r.header("Location"));

  r = post_form("/admin/mark_unpaid/" + id, {}, signed_in());
  EXPECT_EQ(302, r.status);
  EXPECT_EQ(std::nullopt, paid_at(id));
  EXPECT_EQ("CASH", execute_query("SELECT payment_mode FROM transactions")[0].text("payment_mode"));
  r = send(form_request("POST", "/admin/mark_unpaid/" + id, {}, script()));
  EXPECT_EQ(json({{"success", true}, {"job_id", id}, {"payment_mode", "CASH"}, {"paid_at", nullptr}}),
            json::parse(r.body_text()));
}

// Every refusal says why, in the request's own form, and changes nothing.
TEST_F(AdminPayments, UnknownJobsAndBadModesAreRefusedAndChangeNothing) {
  configure();
  const std::string id = make_job();
  mark_paid(id, PaymentMode::upi);
  const auto before = paid_at(id);
  struct Case {
    std::string target;
    std::optional<Fields> form;  // else the JSON body
    json body;
    bool script;
    int status;
    std::string says;
  };
  const std::string paid = "/admin/mark_paid/" + id;
  const Case cases[] = {
      {"/admin/mark_paid/nosuchjob", Fields{{"mode", "CASH"}}, nullptr, false, 404, "Job not found"},
      {"/admin/mark_paid/nosuchjob", std::nullopt, {{"mode", "CASH"}}, true, 404, "Job not found"},
      {"/admin/mark_unpaid/nosuchjob", Fields{}, nullptr, false, 404, "Job not found"},
      {"/admin/mark_unpaid/nosuchjob", Fields{}, nullptr, true, 404, "Job not found"},
      {paid, Fields{}, nullptr, false, 400, "CASH, UPI or CARD"},  // no mode at all
      {paid, Fields{{"mode", "cash"}}, nullptr, false, 400, "CASH, UPI or CARD"},
      {paid, Fields{{"mode", "ONLINE"}}, nullptr, false, 400, "CASH, UPI or CARD"},  // the cloud's alone
      {paid, Fields{{"mode", "BITCOIN"}}, nullptr, true, 400, "CASH, UPI or CARD"},
      {paid, std::nullopt, {{"mode", 1}}, true, 400, "CASH, UPI or CARD"},
      {paid, std::nullopt, json::array({"CASH"}), true, 400, "CASH, UPI or CARD"},
      {paid, std::nullopt, {{"payment_mode", "CASH"}}, true, 400, "CASH, UPI or CARD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.form ? " form" : " " + c.body.dump()));
    Fields headers = c.script ? script() : signed_in();
    const Response r = send(c.form ? form_request("POST", c.target, *c.form, headers)
                                   : json_request("POST", c.target, c.body, headers));
    EXPECT_EQ(c.status, r.status);
    EXPECT_NE(std::string::npos, r.body_text().find(c.says)) << r.body_text();
    const bool json_answer = c.script || !c.form;
    EXPECT_EQ(json_answer, r.content_type.rfind("application/json", 0) == 0) << r.content_type;
    EXPECT_EQ(before, paid_at(id));
    EXPECT_EQ("UPI", mode_of(id));
  }
  // A body that is no JSON at all is a bad mode too, not a server error.
  Request broken = json_request("POST", paid, nullptr, script());
  broken.body = "{\"mode\": ";
  EXPECT_EQ(400, send(std::move(broken)).status);
  EXPECT_EQ(before, paid_at(id));
}

// Each job says Paid (how) or Unpaid; a finished job still unpaid offers the counter's two buttons,
// which work without the script; the "Unpaid" filter leaves the paid ones out, in the page and its twin.
TEST_F(AdminPayments, DashboardShowsPaidOrNotAndFiltersTheUnpaid) {
  configure();
  const std::string done = make_job({}, "Done"), paid = make_job({}, "Paid"), waiting = make_job({}, "Wait");
  set_status(done, "COMPLETED");
  set_status(paid, "COMPLETED");
  mark_paid(paid, PaymentMode::upi);

  const std::string page = get("/admin/dashboard", signed_in()).body_text();
  const auto row = [&](const std::string& id) {
    const auto at = page.find("data-job-id=\"" + id + "\"");
    EXPECT_NE(std::string::npos, at) << id;
    return page.substr(at, page.find("</tr>", at) - at);
  };
  EXPECT_NE(std::string::npos, row(done).find("Unpaid"));
  EXPECT_NE(std::string::npos,
            row(done).find("action=\"/admin/mark_paid/" + done +
                           "\"><input type=\"hidden\" name=\"mode\" value=\"CASH\"><button "
                           "class=\"action pay\" type=\"submit\">Paid: cash</button>"));
  EXPECT_NE(std::string::npos,
            row(done).find("value=\"UPI\"><button class=\"action pay\" type=\"submit\">Paid: UPI"));
  EXPECT_NE(std::string::npos, row(paid).find("Paid · UPI"));
  EXPECT_EQ(std::string::npos, row(paid).find("mark_paid"));
  EXPECT_NE(std::string::npos, row(waiting).find("Unpaid"));
  EXPECT_EQ(std::string::npos, row(waiting).find("mark_paid"));  // not handed over yet

  get("/admin/dashboard?payment=unpaid", signed_in());
  const json shown = last_page("admin_dashboard.html");
  EXPECT_EQ(true, shown["filter_unpaid"]);
  std::set<std::string> ids;
  for (const json& j : shown["jobs"]) ids.insert(j["job_id"].get<std::string>());
  EXPECT_EQ((std::set<std::string>{done, waiting}), ids);

  Response twin = get("/admin/api/dashboard_data?payment=unpaid", script());
  const json twin_data = json::parse(twin.body_text());
  ids.clear();
  for (const json& j : twin_data["jobs"]) {
    ids.insert(j["job_id"].get<std::string>());
    EXPECT_TRUE(j["paid_at"].is_null());
  }
  EXPECT_EQ((std::set<std::string>{done, waiting}), ids);
  twin = get("/admin/api/dashboard_data?payment=paid", script());
  EXPECT_EQ(400, twin.status);
  EXPECT_NE(std::string::npos, twin.body_text().find("payment must be unpaid"));
}

}  // namespace
}  // namespace tintora
