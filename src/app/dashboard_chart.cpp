// The dashboard's chart: revenue and prints per day over the last 30 days and by channel, from the
// transactions the print worker and manual printing book.
#include <map>
#include <string>

#include "app/admin_handlers.h"
#include "core/pricing.h"
#include "database/db.h"

namespace tintora {
namespace {

using nlohmann::json;

// The channel in the owner's words; a transaction whose job was deleted has none.
std::string channel_label(const std::string& source) {
  static const std::map<std::string, std::string> WORDS = {
      {"LOCAL", "Walk-in"}, {"APP", "App"}, {"WHATSAPP", "WhatsApp"}, {"CLOUD", "Online"}};
  const auto it = WORDS.find(source);
  return it != WORDS.end() ? it->second : source.empty() ? "Deleted jobs" : source;
}

}  // namespace

json chart_figures() {
  // The shop's own days: times are stored in UTC, and the server runs on the shop's computer, whose
  // local time is the shop's. Every one of the 30 days is there, days without prints at 0.
  const auto days = execute_query(
      "WITH RECURSIVE span(n, day) AS (SELECT 0, date('now', 'localtime', '-29 days') UNION ALL "
      "SELECT n + 1, date(day, '+1 day') FROM span WHERE n < 29) "
      "SELECT span.day AS day, COALESCE(SUM(t.amount), 0) AS revenue, COUNT(t.id) AS prints FROM span "
      "LEFT JOIN transactions t ON date(t.created_at, 'localtime') = span.day GROUP BY span.day ORDER BY "
      "span.day");
  json per_day = json::array();
  for (const Row& r : days)
    per_day.push_back({{"date", r.text("day").value_or("")},
                       {"revenue", r.real("revenue").value_or(0)},
                       {"prints", r.integer("prints").value_or(0)}});
  const auto channels = execute_query(
      "SELECT COALESCE(j.source, '') AS source, COALESCE(SUM(t.amount), 0) AS revenue, COUNT(*) AS prints "
      "FROM transactions t LEFT JOIN jobs j ON j.job_id = t.job_id "
      "WHERE date(t.created_at, 'localtime') >= date('now', 'localtime', '-29 days') GROUP BY "
      "COALESCE(j.source, '') ORDER BY revenue "
      "DESC");
  json per_channel = json::array();
  for (const Row& r : channels) {
    const std::string source = r.text("source").value_or("");
    per_channel.push_back({{"source", source},
                           {"label", channel_label(source)},
                           {"revenue", r.real("revenue").value_or(0)},
                           {"prints", r.integer("prints").value_or(0)}});
  }
  return {{"days", per_day}, {"channels", per_channel}, {"currency", get_currency()}};
}

Response chart_data(Request&, const AdminContext&) {
  return json_response(chart_figures());
}

}  // namespace tintora
