/*
 * Reads the shop's prices and works out a job's cost from its stored row. record_shop_cost() loads
 * the row, passes it with get_pricing() and the real page counter to shop_cost(), and stores the
 * answer, empty or not. shop_cost() itself touches no database, and every value it cannot use
 * leads to no figure rather than a guess.
 */
#include "core/pricing.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/job_manager.h"
#include "core/pdf_document.h"
#include "core/shop_settings.h"

namespace tintora {
namespace {

using nlohmann::json;

constexpr Pricing DEFAULT_PRICING{2.0, 10.0};

// A stored number may come back as an integer or a real; text and NULL give no value.
std::optional<std::int64_t> positive_whole(const DbValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i > 0 ? std::optional(*i) : std::nullopt;
  // The range is tested before the cast, which would be undefined for a huge real; NaN fails the
  // comparisons too.
  if (const auto* d = std::get_if<double>(&v))
    if (*d >= 1 && *d <= 1e9 && std::floor(*d) == *d) return static_cast<std::int64_t>(*d);
  return std::nullopt;
}

// The pages the final document takes from file index i, as render_final_pdf reads the selection.
std::optional<std::int64_t> pages_of(const json& map, std::size_t i, const std::string& path,
                                     const PageCounter& count_pages) {
  const auto it = map.find(std::to_string(i));
  if (it == map.end() || it->is_null() || (it->is_array() && it->empty())) return count_pages(path);
  if (!it->is_array()) return std::nullopt;
  // Page numbers are not compared with the file's length, and repeats count: [0, 0, 0] is three
  // pages.
  for (const json& page : *it)
    if (!page.is_number_integer()) return std::nullopt;
  return static_cast<std::int64_t>(it->size());
}

}  // namespace

Pricing get_pricing() {
  const auto prices = shop_prices();
  if (!prices) return DEFAULT_PRICING;
  // Each price falls back by itself, so one missing price does not discard the other.
  return {prices->bw.value_or(DEFAULT_PRICING.bw), prices->color.value_or(DEFAULT_PRICING.color)};
}

std::string get_currency() {
  return get_setting("currency").value_or("");
}

std::optional<double> shop_cost(const Row& job, const Pricing& prices, const PageCounter& count_pages) {
  try {
    const auto copies = positive_whole(job["copies"]);
    const auto per_sheet = positive_whole(job["pages_per_sheet"]);
    const std::string mode = job.text("color_mode").value_or("");
    if (!copies || !per_sheet || (mode != "BW" && mode != "COLOR")) return std::nullopt;
    const json files = json::parse(job.text("file_paths").value_or("[]"));
    const json map = json::parse(job.text("selected_pages").value_or("{}"));
    // A selection that is JSON null passes here and is read below as an empty map.
    if (!files.is_array() || !(map.is_object() || map.is_null())) return std::nullopt;
    std::int64_t pages = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto n =
          pages_of(map.is_null() ? json::object() : map, i, files[i].get<std::string>(), count_pages);
      if (!n) return std::nullopt;
      pages += *n;
    }
    // Whole-number rounding up: 5 pages at 4 per sheet give (5 + 3) / 4 = 2 sheets.
    const std::int64_t sheets = (pages + *per_sheet - 1) / *per_sheet;
    const double price = mode == "COLOR" ? prices.color : prices.bw;
    // The page's own arithmetic, in its order: Math.round(sheets * copies * price * 100) / 100.
    return std::round(static_cast<double>(sheets) * static_cast<double>(*copies) * price * 100) / 100;
  } catch (const std::exception&) {
    // Reached by malformed JSON, a file entry that is not a string, and a counter that throws.
    return std::nullopt;
  }
}

void record_shop_cost(const std::string& job_id) {
  const auto job = get_job(job_id);
  if (!job) return;
  store_shop_cost(job_id,
                  shop_cost(*job, get_pricing(), [](const std::string& path) { return count_pages(path); }));
}

bool costs_differ(double customer, double shop) {
  // Half a cent is the limit, so floating-point noise between equal amounts passes while a real
  // cent, 0.01, is caught.
  return std::fabs(customer - shop) >= 0.005;
}

}  // namespace tintora
