// The day's takings (page and JSON) and the transactions export (CSV).
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <variant>

#include "app/admin_handlers.h"
#include "app/admin_session.h"
#include "app/pages.h"
#include "core/job_manager.h"
#include "core/pricing.h"
#include "platform/system.h"

namespace tintora {
namespace {

using nlohmann::json;
using namespace std::chrono;

// "YYYY-MM-DD" of a real calendar day, else no value.
std::optional<sys_days> read_day(const std::string& text) {
  // Checking the length and both dashes first makes the fixed offsets below valid: "2027-1-05" has
  // nine characters and stops here.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // std::stoi would take a sign or a leading space, so each remaining place must be a digit:
  // "2027-+1-05" passes the test above and fails here. It also means std::stoi finds a number in
  // each part and cannot throw.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const year_month_day date{year{std::stoi(text.substr(0, 4))},
                            month{static_cast<unsigned>(std::stoi(text.substr(5, 2)))},
                            day{static_cast<unsigned>(std::stoi(text.substr(8, 2)))}};
  // Without this test 2027-02-30 would turn into 2 March in the conversion to sys_days instead of
  // being refused.
  if (!date.ok()) return std::nullopt;
  return sys_days{date};
}

// The inverse of read_day for four-digit years: the zero padding gives the ten characters read_day
// insists on.
std::string day_text(sys_days d) {
  const year_month_day date{d};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// The shop computer's today.
sys_days local_today() {
  const std::tm now = local_time(system_clock::to_time_t(system_clock::now()));
  // std::tm counts years from 1900 and months from 0: 31 January 2027 arrives as 127, 0 and 31,
  // hence the two additions.
  return sys_days{year_month_day{year{now.tm_year + 1900}, month{static_cast<unsigned>(now.tm_mon + 1)},
                                 day{static_cast<unsigned>(now.tm_mday)}}};
}

// The parameter as a day, today when it is absent or empty; else the refusal's text.
std::variant<sys_days, std::string> day_param(const Request& req, const char* name) {
  const auto text = req.query_value(name);
  if (!text || text->empty()) return local_today();
  if (const auto d = read_day(*text)) return *d;
  // The string alternative marks a refusal, so callers test for it before they take the day. The
  // parameter's name leads the text, which tells a bad "from" from a bad "to".
  return std::string(name) + " must be a date written YYYY-MM-DD, such as 2027-01-31";
}

Response refusal(const Request& req, const AdminContext& ctx, const std::string& reason, bool as_json) {
  if (as_json) return json_response({{"error", reason}}, 400);
  (void)req;
  return owner_message_page(ctx, 400, "No report for that day", reason,
                            "Nothing was changed. Go back and choose the day again.");
}

json mode_json(const ModeFigures& m) {
  return {{"mode", m.key}, {"amount", m.amount}, {"count", m.count}};
}

json report_json(const std::string& day, const DayFigures& f) {
  // Created as arrays so that a day without bookings gives [] and not null.
  json modes = json::array(), channels = json::array();
  for (const ModeFigures& m : f.by_mode) modes.push_back(mode_json(m));
  for (const ModeFigures& c : f.by_channel)
    channels.push_back(
        {{"source", c.key}, {"label", channel_label(c.key)}, {"amount", c.amount}, {"count", c.count}});
  return {{"day", day},
          {"orders", f.orders},
          {"prints", f.prints},
          {"sides", f.sides},
          {"takings", f.takings},
          {"by_mode", modes},
          {"unpaid", {{"amount", f.unpaid.amount}, {"count", f.unpaid.count}}},
          {"by_channel", channels},
          {"currency", get_currency()}};
}

// The page's figures: the JSON's with the amounts in the shop's currency.
json report_page(json data) {
  const std::string currency = data["currency"];
  const auto money = [&](const json& v) { return format_money(v.get<double>(), currency); };
  data["takings_text"] = money(data["takings"]);
  data["unpaid_text"] = money(data["unpaid"]["amount"]);
  for (json& m : data["by_mode"]) m["amount_text"] = money(m["amount"]);
  for (json& c : data["by_channel"]) c["amount_text"] = money(c["amount"]);
  // Judged by the prints, not the takings: a day whose bookings are all still unpaid has takings
  // of 0 and yet has bookings.
  data["has_bookings"] = data["prints"] != 0;
  // Dereferenced unchecked because report_json's day was written by day_text. Any other caller
  // must pass a valid day too.
  const sys_days d = *read_day(data["day"]);
  // Counted in days, not in the text's parts, so months and years roll over: the day before
  // 2027-03-01 is 2027-02-28.
  data["previous_day"] = day_text(d - days{1});
  data["next_day"] = day_text(d + days{1});
  return data;
}

// A field as RFC 4180 writes it: quoted when it holds a comma, a quote or a line break, quotes doubled. A
// text a spreadsheet would run as a formula (=, +, -, @, tab, CR first) gets a leading ' so it stays text.
std::string csv_field(std::string value, bool text) {
  // Done before the quoting test, so the apostrophe ends up inside the quotes: =HYPERLINK("x")
  // becomes "'=HYPERLINK(""x"")".
  if (text && !value.empty() && std::string("=+-@\t\r").find(value[0]) != std::string::npos)
    value.insert(0, "'");
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string csv_line(const BookingLine& b) {
  char amount[40];
  std::snprintf(amount, sizeof amount, "%.2f", b.amount);
  // Only the job and the customer are passed as text and can get the apostrophe. Unknown sides
  // leave the field empty, which keeps them apart from a 0.
  return csv_field(b.time, false) + "," + csv_field(b.job_id, true) + "," + csv_field(b.customer, true) +
         "," + csv_field(b.channel, false) + "," + (b.sides ? std::to_string(*b.sides) : "") + "," + amount +
         "," + csv_field(b.mode, false) + "\r\n";
}

}  // namespace

Response day_report(Request& req, const AdminContext& ctx) {
  const bool as_json = req.query_value("format") == "json";
  const auto day = day_param(req, "day");
  // Has to come before std::get below, which throws when the variant holds the reason.
  if (const auto* reason = std::get_if<std::string>(&day)) return refusal(req, ctx, *reason, as_json);
  // Written back from the parsed day, so a missing parameter and today's date typed out give the
  // same report.
  const std::string text = day_text(std::get<sys_days>(day));
  json data = report_json(text, day_figures(text));
  if (as_json) return json_response(data);
  return ctx.render_page("admin_report.html", report_page(std::move(data)));
}

Response export_transactions(Request& req, const AdminContext& ctx) {
  // Each end defaults to today by itself: "from" alone exports from that day up to today. When
  // both are bad, the reason for "from" is the one shown.
  const auto from = day_param(req, "from");
  const auto to = day_param(req, "to");
  std::optional<std::string> reason;
  if (const auto* r = std::get_if<std::string>(&from)) reason = *r;
  if (const auto* r = std::get_if<std::string>(&to); !reason && r) reason = *r;
  if (!reason) {
    // Both ends count: the same day twice is 1, 2026-01-02 to 2027-01-02 is 365 + 1 = 366, and an
    // end one day before the start is 0.
    const auto span = (std::get<sys_days>(to) - std::get<sys_days>(from)).count() + 1;
    if (span < 1) reason = "from must not be after to";
    if (span > MAX_EXPORT_DAYS)
      reason = "At most " + std::to_string(MAX_EXPORT_DAYS) +
               " days can be exported at once; this asks for " + std::to_string(span);
  }
  if (reason) {
    if (is_script_request(req)) return json_response({{"error", *reason}}, 400);
    return owner_message_page(
        ctx, 400, "Nothing exported", *reason,
        "Nothing was changed. Choose a shorter span of days, from the earlier to the later.");
  }
  // The stream below captures both texts by value because it is still to run when this function
  // has returned and its locals are gone.
  const std::string first = day_text(std::get<sys_days>(from)), last = day_text(std::get<sys_days>(to));
  Response res{200, "text/csv; charset=utf-8", "", {}, {}, {}};
  res.set_header("Content-Disposition",
                 "attachment; filename=\"transactions-" + first + "-to-" + last + ".csv\"");
  // Up to a year of bookings: written as they are read, never whole in memory.
  res.stream = [first, last](const BodyWriter& write) {
    // The header line waits in the buffer with the rows, so a span without bookings still yields
    // it through the last write.
    std::string buffer = "time,job,customer,channel,sides,amount,mode\r\n";
    bool client_here = true;
    for_each_booking(first, last, [&](const BookingLine& b) {
      buffer += csv_line(b);
      // Rows gather to about 64 KiB a write, which bounds the memory used whatever the span and
      // avoids a write for each row.
      if (buffer.size() >= 64 * 1024) {
        client_here = write(buffer);
        buffer.clear();
      }
      // Hands the last write's result to for_each_booking after each row; it stays true until a
      // write fails.
      return client_here;
    });
    // Sends what is left below the 64 KiB mark, unless an earlier write failed.
    return client_here && write(buffer);
  };
  return res;
}

}  // namespace tintora
