// The day's takings and the transactions export: their figures, the CSV's quoting and every refusal.
#include <gtest/gtest.h>

#include "app/admin_handlers.h"
#include "app/admin_test_support.h"
#include "core/job_manager.h"

namespace tintora {
namespace {

using nlohmann::json;

class AdminReport : public test_support::AdminFixture {
 protected:
  // The shop computer's day, `offset` days from today, as the server reads it.
  static std::string local_day(int offset = 0) {
    return *execute_query("SELECT date('now', 'localtime', ? || ' days') AS d", {std::to_string(offset)})[0]
                .text("d");
  }
  // A job of that channel and cost, printed (booked) `days_ago` days back at the local noon.
  static std::string printed(const std::string& name, const std::string& source, double cost,
                             std::optional<std::int64_t> sides, int days_ago = 0) {
    const std::string id = make_job({}, name);
    execute_query(
        "UPDATE jobs SET source = ?, cost = ?, printed_sides = ?, status = 'COMPLETED' WHERE job_id = ?",
        {source, cost, sides ? DbValue(*sides) : DbValue(nullptr), id}, true);
    book_at(id, days_ago);
    return id;
  }
  static void book_at(const std::string& id, int days_ago) {
    book_transaction(id);
    execute_query(
        "UPDATE transactions SET created_at = datetime(date('now', 'localtime', ? || ' days'), '12:00', "
        "'utc') "
        "WHERE id = (SELECT MAX(id) FROM transactions)",
        {std::to_string(-days_ago)}, true);
  }
  json report(const std::string& query) {
    const Response r = get("/admin/report?format=json" + query, signed_in());
    EXPECT_EQ(200, r.status) << r.body_text();
    return json::parse(r.body_text());
  }
};

// Orders that came in, prints with their sides, takings by mode (paid jobs, and deleted jobs by their
// booked mode), the unpaid bookings apart, and the channels; another day's bookings stay out.
TEST_F(AdminReport, TheDaysFiguresByModeUnpaidAndChannel) {
  configure();
  const std::string cash = printed("A", "LOCAL", 10, 4), upi = printed("B", "WHATSAPP", 5, 2);
  printed("C", "LOCAL", 7, std::nullopt);  // not paid yet; its sides unknown (printed by hand)
  const std::string gone = printed("D", "APP", 3, 1);
  mark_paid(cash, PaymentMode::cash);
  mark_paid(upi, PaymentMode::upi);
  mark_paid(gone, PaymentMode::cash);
  erase_job(gone);
  const std::string old = printed("E", "CLOUD", 100, 9, 3);
  mark_paid(old, PaymentMode::online);
  execute_query("UPDATE jobs SET created_at = ? WHERE job_id = ?",
                {utc_timestamp(std::chrono::system_clock::now() - std::chrono::hours(96)), old}, true);

  const json today = report("");
  EXPECT_EQ(json({{"day", local_day()},
                  {"orders", 3},  // A, B, C: D is deleted, E came days ago
                  {"prints", 4},
                  {"sides", 6},
                  {"takings", 25.0},
                  {"by_mode",
                   {{{"mode", "CASH"}, {"amount", 13.0}, {"count", 2}},
                    {{"mode", "UPI"}, {"amount", 5.0}, {"count", 1}}}},
                  {"unpaid", {{"amount", 7.0}, {"count", 1}}},
                  {"by_channel",
                   {{{"source", "LOCAL"}, {"label", "Walk-in"}, {"amount", 17.0}, {"count", 2}},
                    {{"source", "WHATSAPP"}, {"label", "WhatsApp"}, {"amount", 5.0}, {"count", 1}},
                    {{"source", ""}, {"label", "Deleted jobs"}, {"amount", 3.0}, {"count", 1}}}},
                  {"currency", ""}}),
            today);
  EXPECT_EQ(today, report("&day=" + local_day()));
  const json earlier = report("&day=" + local_day(-3));
  EXPECT_EQ(1, earlier["prints"]);
  EXPECT_EQ(json({{{"mode", "ONLINE"}, {"amount", 100.0}, {"count", 1}}}), earlier["by_mode"]);
  EXPECT_EQ(0, report("&day=" + local_day(-1))["prints"]);

  const Response page = get("/admin/report", signed_in());
  EXPECT_EQ(200, page.status);
  EXPECT_NE(std::string::npos, page.body_text().find("<dd id=\"report-takings\">25</dd>"));
  EXPECT_NE(std::string::npos, page.body_text().find("<dd id=\"report-unpaid\">7 (1)</dd>"));
  EXPECT_NE(std::string::npos, page.body_text().find("<td>Deleted jobs</td>"));
}

// A day that is no date is refused with the reason, as a page or as JSON; the export refuses a bad,
// reversed or too long span the same way, and 366 days are still one export.
TEST_F(AdminReport, BadDaysAndSpansAreRefused) {
  configure();
  struct Case {
    std::string target;
    int status;
    std::string says;
  };
  const std::string today = local_day();
  const Case cases[] = {
      {"/admin/report?day=2027-02-30", 400, "day must be a date written YYYY-MM-DD"},
      {"/admin/report?day=yesterday&format=json", 400, "{\"error\":\"day must be a date"},
      {"/admin/report?day=2027-1-05", 400, "YYYY-MM-DD"},
      {"/admin/report?day=%2B2027-01-0", 400, "YYYY-MM-DD"},
      {"/admin/report?day=", 200, "Takings of"},  // empty: today
      {"/admin/export/transactions.csv?from=2027-13-01", 400, "from must be a date"},
      {"/admin/export/transactions.csv?to=31.01.2027", 400, "to must be a date"},
      {"/admin/export/transactions.csv?from=2027-01-02&to=2027-01-01", 400, "from must not be after to"},
      {"/admin/export/transactions.csv?from=2026-01-01&to=2027-01-02", 400,
       "At most 366 days can be exported at once; this asks for 367"},
      {"/admin/export/transactions.csv?from=2026-01-02&to=2027-01-02", 200, "time,job,customer"},
      {"/admin/export/transactions.csv", 200, "time,job,customer"},  // today
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = get(c.target, signed_in());
    EXPECT_EQ(c.status, r.status);
    EXPECT_NE(std::string::npos, r.body_text().find(c.says)) << r.body_text();
  }
  // Without the session: the sign-in page, and nothing is read.
  EXPECT_EQ("/admin/login", get("/admin/export/transactions.csv").header("Location"));
  EXPECT_EQ("/admin/login", get("/admin/report?format=json").header("Location"));
}

// One row a booking, oldest first, under a header line; RFC 4180 quoting for commas, quotes and line
// breaks, UTF-8 as stored, and a text a spreadsheet would run as a formula kept as text.
TEST_F(AdminReport, TheExportQuotesAwkwardNames) {
  configure();
  struct Case {
    std::string name, field;
  };
  const Case cases[] = {
      {"Ann", "Ann"},
      {"Ann, Bo", "\"Ann, Bo\""},
      {"Say \"hi\"", "\"Say \"\"hi\"\"\""},
      {"line1\nline2", "\"line1\nline2\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"Dükkân दस्तावेज़", "Dükkân दस्तावेज़"},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1 555", "'+1 555"},
      {"", ""},
  };
  std::string want = "time,job,customer,channel,sides,amount,mode\r\n";
  for (const Case& c : cases) {
    const std::string id = printed(c.name, "LOCAL", 2.5, 3);
    const std::string time =
        *execute_query("SELECT datetime(created_at, 'localtime') AS t FROM transactions WHERE job_id = ?",
                       {id})[0]
             .text("t");
    want += time + "," + id + "," + c.field + ",LOCAL,3,2.50,UNPAID\r\n";
  }
  const std::string paid = printed("Paid", "WHATSAPP", 4, std::nullopt);
  mark_paid(paid, PaymentMode::upi);
  want += *execute_query("SELECT datetime(created_at, 'localtime') AS t FROM transactions WHERE job_id = ?",
                         {paid})[0]
               .text("t") +
          "," + paid + ",Paid,WHATSAPP,,4.00,UPI\r\n";
  printed("Yesterday", "LOCAL", 9, 1, 1);  // outside the span

  const Response r =
      get("/admin/export/transactions.csv?from=" + local_day() + "&to=" + local_day(), signed_in());
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("text/csv; charset=utf-8", r.content_type);
  EXPECT_EQ("attachment; filename=\"transactions-" + local_day() + "-to-" + local_day() + ".csv\"",
            r.header("Content-Disposition"));
  EXPECT_TRUE(r.stream) << "a year of bookings is written as it is read";
  EXPECT_EQ(want, r.body_text());
}

}  // namespace
}  // namespace tintora
