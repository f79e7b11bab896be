/*
 * Formats numbers and money for display and builds small pieces of page data. Money goes through
 * the number format first, and the currency is then put in front.
 */
#include "app/pages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/pricing.h"

namespace tintora {

// 12.5 becomes "12.500000" and then "12.5". The decimal point stops the stripping, so 100 keeps
// its own zeros. A tiny negative value rounds to "-0" and is shown as "0".
std::string format_number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out == "-0" ? "0" : out;
}

nlohmann::json pages_per_sheet_options() {
  nlohmann::json options = nlohmann::json::array();
  for (const std::int64_t n : PAGES_PER_SHEET_CHOICES) options.push_back({{"value", n}});
  return options;
}

std::string format_money(double value, const std::string& currency) {
  const std::string number = format_number(value);
  if (currency.empty()) return number;
  // A currency made of letters is set apart by a space, "EUR 5", while a sign is not, "$5".
  const bool code =
      std::all_of(currency.begin(), currency.end(), [](unsigned char c) { return std::isalpha(c) != 0; });
  return currency + (code ? " " : "") + number;
}

nlohmann::json shown_text(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

Response not_found_page(const RenderPage& render_page) {
  Response page = render_page("message.html", {{"title", "Page not found"},
                                               {"message",
                                                "There is no page at this address. The link may be "
                                                "mistyped, or the page has moved."},
                                               {"back_url", "/"},
                                               {"back_text", "Go to the start page"}});
  page.status = 404;
  return page;
}

}  // namespace tintora
