// The shop's per-page prices, and the shop's own figure for a job worked out from them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "database/db.h"

namespace tintora {

struct Pricing {
  double bw;     ///< black-and-white price per page
  double color;  ///< colour price per page
};

/// bw_price and color_price of the first shop_profile row; (2, 10) when there is no row, and the same
/// default for a price that is NULL. Safe from any thread (one statement). Throws DatabaseError, and
/// std::invalid_argument for a stored price that is text and no number.
Pricing get_pricing();

/// The sign or code that the pages show with prices (the "currency" setting, set on the setup page), or
/// "" when the shop has set none: prices are then plain numbers. Throws DatabaseError.
std::string get_currency();

/// The page count of a stored file; throws when the file cannot be read as a PDF.
using PageCounter = std::function<int(const std::string& path)>;

/// The cost of a job row by the customer pages' own formula (static/pages.js), from what is stored: the
/// selected pages (each listed page counted as it is printed; a file without a key, with null or an empty
/// list counts all its pages), spread over pages_per_sheet and rounded up, times copies, times the price
/// of color_mode, rounded to cents exactly as the page rounds. No value when the settings are not ones a
/// page sends (copies or pages_per_sheet not a positive whole number, color_mode neither "BW" nor
/// "COLOR", a selection that is no map of page lists) or a file cannot be counted. Never throws.
std::optional<double> shop_cost(const Row& job, const Pricing& prices, const PageCounter& count_pages);

/// Works out shop_cost for the stored job with the current prices and stores it in its shop_cost column
/// (NULL when there is no figure). Does nothing for an unknown job. Throws what execute_query throws.
void record_shop_cost(const std::string& job_id);

/// The two figures differ by a cent or more.
bool costs_differ(double customer, double shop);

}  // namespace tintora
