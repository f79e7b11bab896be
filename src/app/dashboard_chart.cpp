// The dashboard's chart: revenue and prints per day over the last 30 days and by channel, from the
// transactions the print worker and manual printing book.
#include <map>
#include <string>

#include "app/admin_handlers.h"
#include "core/job_manager.h"
#include "core/pricing.h"

namespace tintora {

using nlohmann::json;

std::string channel_label(const std::string& source) {
  static const std::map<std::string, std::string> WORDS = {
      {"LOCAL", "Walk-in"}, {"APP", "App"}, {"WHATSAPP", "WhatsApp"}, {"CLOUD", "Online"}};
  const auto it = WORDS.find(source);
  return it != WORDS.end() ? it->second : source.empty() ? "Deleted jobs" : source;
}

json chart_figures() {
  // The shop's own days (bookings_per_day); every one of the 30 is there, days without prints at 0.
  json per_day = json::array();
  for (const BookedFigures& d : bookings_per_day())
    per_day.push_back({{"date", d.key}, {"revenue", d.revenue}, {"prints", d.prints}});
  json per_channel = json::array();
  for (const BookedFigures& c : bookings_per_source())
    per_channel.push_back(
        {{"source", c.key}, {"label", channel_label(c.key)}, {"revenue", c.revenue}, {"prints", c.prints}});
  return {{"days", per_day}, {"channels", per_channel}, {"currency", get_currency()}};
}

Response chart_data(Request&, const AdminContext&) {
  return json_response(chart_figures());
}

}  // namespace tintora
