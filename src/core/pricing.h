// The shop's per-page prices, and the shop's own figure for a job worked out from them.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/job.h"
#include "core/shop_settings.h"

namespace tintora {

struct Pricing {
  double bw;     ///< black-and-white price per page
  double color;  ///< colour price per page
  ColourPricing colour_pricing = ColourPricing::per_job;
};

/// bw_price and color_price of the first shop_profile row; (2, 10) when there is no row, and the same
/// default for a price that is NULL; with the colour_pricing setting. Safe from any thread (two
/// statements). Throws DatabaseError, and std::invalid_argument for a stored price that is text and no
/// number.
Pricing get_pricing();

/// The sign or code that the pages show with prices (the "currency" setting, set on the setup page), or
/// "" when the shop has set none: prices are then plain numbers. Throws DatabaseError.
std::string get_currency();

/// The page count of a stored file; throws when the file cannot be read as a PDF.
using PageCounter = std::function<int(const std::string& path)>;

/// Which pages of a stored file hold colour, page 0 first; throws when the file cannot be read.
using PageColours = std::function<std::vector<bool>(const std::string& path)>;

/// The pages per sheet a job may choose; the final document lays its pages out that many to a side.
inline constexpr std::int64_t PAGES_PER_SHEET_CHOICES[] = {1, 2, 4, 6, 9, 16};

/// What the customer chose that decides the price.
struct PrintChoice {
  std::int64_t copies = 1;
  std::int64_t pages_per_sheet = 1;
  bool colour = false;
  bool double_sided = false;
};

/// The choice in settings' "copies" (a whole number 1 to 999), "pages_per_sheet" (one of
/// PAGES_PER_SHEET_CHOICES), "color_mode" ("BW" or "COLOR") and "duplex" ("SINGLE" or "DOUBLE"), or the
/// reason in plain words for the first one that is missing or none of these. Never throws.
std::variant<PrintChoice, std::string> read_print_choice(const nlohmann::json& settings);

/// The shop's figure for a job.
struct Quote {
  double cost = 0;
  std::int64_t sides = 0;         ///< printed sides of one copy
  std::int64_t colour_sides = 0;  ///< of them, charged at the colour price
};

/// sides = each file's selected pages over pages per sheet, rounded up, summed; cost = sides x copies x
/// the price of the mode, rounded to the cent. Double-sided costs the same per side. A colour job pays the
/// colour price for every side, or, given sides_with_colour and with per_page colour pricing, for that
/// many sides and the black-and-white price for the others.
Quote price_job(const std::vector<std::int64_t>& selected_pages, const PrintChoice& choice,
                const Pricing& prices, std::optional<std::int64_t> sides_with_colour = std::nullopt);

/// Of the sides that one file's pages (0-based, in the order printed) fill, per_sheet to a side, how many
/// hold a page with colour. A page that `colour` does not cover counts as colour.
std::int64_t colour_sides_of(const std::vector<std::int64_t>& pages, const std::vector<bool>& colour,
                             std::int64_t per_sheet);

/// The pages the final document takes from each file of files, in the order printed (page order, repeats
/// kept), as selected_page_counts reads the selection (a file printing all its pages lists them all).
/// No value as there, or when a listed page is not in its file (a file that cannot be opened is taken
/// as listed). Never throws.
std::optional<std::vector<std::vector<std::int64_t>>> selected_page_lists(const nlohmann::json& files,
                                                                          const nlohmann::json& selection,
                                                                          const PageCounter& count_pages);

/// The reason a page of selection is refused because its file does not have it, or because the
/// selection leaves every file out, else no value (also for a selection or files that cannot be read).
/// Never throws.
std::optional<std::string> missing_page(const nlohmann::json& files, const nlohmann::json& selection,
                                        const PageCounter& count_pages);

/// How many pages the final document takes from each file of files (a JSON list of paths) under
/// selection (file index -> page list; a file without a key, with null or an empty list prints all its
/// pages, each listed page as often as listed; one whose entry is false is left out and prints none).
/// No value for a selection that is no map of page lists, one that leaves every file out, or a file
/// that cannot be counted. Never throws.
std::optional<std::vector<std::int64_t>> selected_page_counts(const nlohmann::json& files,
                                                              const nlohmann::json& selection,
                                                              const PageCounter& count_pages);

/// The quote for a job's files under settings (the body of /start_print; its "cost" is not read), or
/// the reason it has none: a refused choice, a selected page its file does not have (pages counted
/// from 0), every file left out, or files that cannot be counted. A colour job under per_page
/// colour pricing asks `colours` about each file (without it, or when a file cannot be looked at, every
/// page counts as colour). Never throws.
std::variant<Quote, std::string> quote_settings(const nlohmann::json& files, const nlohmann::json& settings,
                                                const Pricing& prices, const PageCounter& count_pages,
                                                const PageColours& colours = {});

/// price_job's cost of a stored job (no sides stored read as single-sided), as quote_settings works it
/// out. No value when its settings are refused by read_print_choice, its selection is no map of page
/// lists, its file list cannot be read, or a file cannot be counted. Never throws.
std::optional<double> shop_cost(const Job& job, const Pricing& prices, const PageCounter& count_pages,
                                const PageColours& colours = {});

/// The server's own readers of stored files: count_pages and colour_pages.
int stored_page_count(const std::string& path);
std::vector<bool> stored_page_colours(const std::string& path);

/// Works out shop_cost for the stored job with the current prices and stores it in its shop_cost column
/// (NULL when there is no figure). Does nothing for an unknown job. Throws what execute_query throws.
void record_shop_cost(const std::string& job_id);

/// The highest price the owner may set.
inline constexpr double MAX_PRICE = 100000;

/// A price the owner typed (blanks around it allowed): a decimal number from 0 to MAX_PRICE with at most
/// 2 decimals ("2", "0.5", "12.25"), or the reason in plain words naming what (e.g. "The black-and-white
/// price"). Never throws.
std::variant<double, std::string> read_price(const std::string& text, const std::string& what);

/// The two figures differ by a cent or more.
bool costs_differ(double customer, double shop);

}  // namespace tintora
