/*
 * Turns a job's files, page selection and print settings into a price, or into a sentence saying
 * why it cannot be priced. Selections become sorted page lists, lists become printed sides, and
 * sides are multiplied by the black-and-white or colour price and by the copies. Quotes for
 * settings as sent and costs of stored jobs both pass through quote_settings, so the same checks
 * and arithmetic apply to both. Page counting and colour detection come in as callables, and the
 * stored_ functions supply the ones that record_shop_cost uses.
 */
#include "core/pricing.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/colour_pages.h"
#include "core/job_manager.h"
#include "core/pdf_document.h"
#include "core/shop_settings.h"

namespace tintora {
namespace {

using nlohmann::json;

// Black-and-white price first, then colour, each for one printed side.
constexpr Pricing DEFAULT_PRICING{2.0, 10.0};

// A whole number in [low, high]: a JSON integer, or a real that is whole (2.0).
std::optional<std::int64_t> whole_in(const json& v, std::int64_t low, std::int64_t high) {
  std::int64_t n = 0;
  if (v.is_number_integer()) {
    // Compared while still unsigned: a value above the signed 64-bit range, such as 2^64 - 1,
    // would turn into -1 in the conversion below.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(high))
      return std::nullopt;
    n = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // The range must be settled before the cast, since casting a double that does not fit the
    // integer type is undefined. With limits 1 to 999, 2.0 passes and 2.5 does not.
    if (!(d >= static_cast<double>(low) && d <= static_cast<double>(high)) || std::floor(d) != d)
      return std::nullopt;
    n = static_cast<std::int64_t>(d);
  } else {
    return std::nullopt;
  }
  if (n < low || n > high) return std::nullopt;
  return n;
}

// Also serves as a marker: missing_page compares a refusal with this text to tell "could not
// count" from a refusal worth reporting.
const std::string UNCOUNTED = "The selected pages of the job's files could not be counted";
const std::string EVERY_FILE_LEFT_OUT = "Every file is left out: choose at least one page to print";

// The pages the final document takes from file index i, as render_final_pdf reads the selection, or the
// reason it cannot take them: a page the file does not have would be charged and then fail the print.
std::variant<std::vector<std::int64_t>, std::string> pages_of(const json& map, std::size_t i,
                                                              const std::string& path,
                                                              const PageCounter& count_pages) {
  const auto it = map.find(std::to_string(i));
  std::vector<std::int64_t> pages;
  if (it != map.end() && file_left_out(*it)) return pages;
  // No entry, null and an empty array all mean the whole file, so an empty array does not leave a
  // file out. A failure to count here is not caught, because there are no listed pages to fall
  // back on; page_lists turns it into UNCOUNTED.
  if (it == map.end() || it->is_null() || (it->is_array() && it->empty())) {
    const int count = count_pages(path);
    for (int p = 0; p < count; ++p) pages.push_back(p);
    return pages;
  }
  if (!it->is_array()) return UNCOUNTED;
  for (const json& page : *it) {
    // Stricter than whole_in: a page written as 2.0 is refused.
    if (!page.is_number_integer()) return UNCOUNTED;
    pages.push_back(page.get<std::int64_t>());
  }
  // The final document takes a file's selected pages in page order, as listed repeats included.
  std::sort(pages.begin(), pages.end());
  // A file that cannot be opened is priced by its listed pages; its print says what is wrong.
  std::int64_t count = 0;
  try {
    count = count_pages(path);
  } catch (const std::exception&) {
    return pages;
  }
  // After the sort the smallest and largest page stand for the rest, and the list cannot be empty
  // here because an empty array was handled above. With 3 pages in the first file, a selection of
  // 0 and 3 gives "Page 3 is not in file 1, which has 3 pages".
  for (const std::int64_t page : {pages.front(), pages.back()})
    if (page < 0 || page >= count)
      return "Page " + std::to_string(page) + " is not in file " + std::to_string(i + 1) + ", which has " +
             std::to_string(count) + " pages (counted from 0)";
  return pages;
}

using PageLists = std::vector<std::vector<std::int64_t>>;

// Gives one list per file, in file order, or the first refusal met. Callers rely on list i
// belonging to files[i]. Exceptions from JSON access or from counting end as UNCOUNTED, so they do
// not reach the caller.
std::variant<PageLists, std::string> page_lists(const json& files, const json& selection,
                                                const PageCounter& count_pages) {
  try {
    if (!files.is_array() || !(selection.is_object() || selection.is_null())) return UNCOUNTED;
    const json map = selection.is_null() ? json::object() : selection;
    PageLists lists;
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto pages = pages_of(map, i, files[i].get<std::string>(), count_pages);
      if (auto* refusal = std::get_if<std::string>(&pages)) return std::move(*refusal);
      lists.push_back(std::get<std::vector<std::int64_t>>(std::move(pages)));
    }
    // Only leaving files out empties a list; with every file left out there is nothing to print or charge.
    if (!lists.empty() && std::all_of(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); }))
      return EVERY_FILE_LEFT_OUT;
    return lists;
  } catch (const std::exception&) {
    return UNCOUNTED;
  }
}

// The sides of the job's files that hold colour; every side of a file that cannot be looked at.
std::int64_t sides_with_colour(const json& files, const std::vector<std::vector<std::int64_t>>& lists,
                               std::int64_t per_sheet, const PageColours& colours) {
  std::int64_t sides = 0;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    std::vector<bool> colour;
    try {
      // Without a colour finder the vector stays empty, and colour_sides_of then takes each side
      // as colour.
      if (colours) colour = colours(files[i].get<std::string>());
    } catch (const std::exception&) {
      colour.clear();
    }
    sides += colour_sides_of(lists[i], colour, per_sheet);
  }
  return sides;
}

}  // namespace

// The two prices fall back separately: a shop that has set only its colour price keeps 2.0 for
// black and white.
Pricing get_pricing() {
  const auto prices = shop_prices();
  Pricing p = DEFAULT_PRICING;
  if (prices) p = {prices->bw.value_or(DEFAULT_PRICING.bw), prices->color.value_or(DEFAULT_PRICING.color)};
  p.colour_pricing = colour_pricing();
  return p;
}

std::string get_currency() {
  return get_setting("currency").value_or("");
}

// Checks the settings in a fixed order and reports only the first problem. A missing key reads as
// null, which fails its check, so nothing is filled in by default.
std::variant<PrintChoice, std::string> read_print_choice(const json& settings) {
  if (!settings.is_object()) return std::string("The print settings are not a JSON object");
  const auto field = [&](const char* key) {
    const auto it = settings.find(key);
    return it == settings.end() ? json() : *it;
  };
  PrintChoice choice;
  const auto copies = whole_in(field("copies"), 1, 999);
  if (!copies) return std::string("Copies must be a whole number from 1 to 999");
  choice.copies = *copies;
  const auto per_sheet = whole_in(field("pages_per_sheet"), 1, 16);
  if (!per_sheet || std::find(std::begin(PAGES_PER_SHEET_CHOICES), std::end(PAGES_PER_SHEET_CHOICES),
                              *per_sheet) == std::end(PAGES_PER_SHEET_CHOICES))
    return std::string("Pages per sheet must be 1, 2, 4, 6, 9 or 16");
  choice.pages_per_sheet = *per_sheet;
  const json mode = field("color_mode");
  if (mode != "BW" && mode != "COLOR") return std::string("The colour mode must be \"BW\" or \"COLOR\"");
  choice.colour = mode == "COLOR";
  const json duplex = field("duplex");
  if (duplex != "SINGLE" && duplex != "DOUBLE") return std::string("Sides must be \"SINGLE\" or \"DOUBLE\"");
  choice.double_sided = duplex == "DOUBLE";
  return choice;
}

// Sides are rounded up per file, so two files do not share a side: 5 and 3 pages at 2 per side
// make 3 + 2 = 5 sides. With 2 of them in colour at 10 and the other 3 at 2, one copy costs 26 and
// three copies 78. Double-sided printing does not change the cost, which counts sides and not
// sheets.
Quote price_job(const std::vector<std::int64_t>& selected_pages, const PrintChoice& choice,
                const Pricing& prices, std::optional<std::int64_t> sides_with_colour) {
  Quote q;
  for (const std::int64_t pages : selected_pages)
    q.sides += (pages + choice.pages_per_sheet - 1) / choice.pages_per_sheet;
  q.colour_sides = choice.colour ? q.sides : 0;
  // Replaces the full colour count only when the shop charges per page and a count was supplied.
  // The clamp keeps the black-and-white remainder below from going negative.
  if (choice.colour && sides_with_colour && prices.colour_pricing == ColourPricing::per_page)
    q.colour_sides = std::clamp<std::int64_t>(*sides_with_colour, 0, q.sides);
  const double per_copy = static_cast<double>(q.colour_sides) * prices.color +
                          static_cast<double>(q.sides - q.colour_sides) * prices.bw;
  q.cost = std::round(per_copy * static_cast<double>(choice.copies) * 100) / 100;
  return q;
}

// Cuts the sorted list into runs of per_sheet pages and counts the runs with at least one colour
// page. Pages 0 to 4 at 2 per side form {0,1}, {2,3} and {4}; if only page 1 has colour, the
// result is 1. A page outside the colour vector counts as colour.
std::int64_t colour_sides_of(const std::vector<std::int64_t>& pages, const std::vector<bool>& colour,
                             std::int64_t per_sheet) {
  const auto holds_colour = [&](std::int64_t page) {
    return page < 0 || static_cast<std::uint64_t>(page) >= colour.size() || colour[page];
  };
  // At least 1, or the loop below would not advance for a per_sheet of 0.
  const std::size_t step = static_cast<std::size_t>(std::max<std::int64_t>(1, per_sheet));
  std::int64_t sides = 0;
  for (std::size_t first = 0; first < pages.size(); first += step) {
    const auto end = pages.begin() + static_cast<std::ptrdiff_t>(std::min(pages.size(), first + step));
    sides += std::any_of(pages.begin() + static_cast<std::ptrdiff_t>(first), end, holds_colour);
  }
  return sides;
}

std::optional<std::vector<std::vector<std::int64_t>>> selected_page_lists(const json& files,
                                                                          const json& selection,
                                                                          const PageCounter& count_pages) {
  auto lists = page_lists(files, selection, count_pages);
  if (auto* taken = std::get_if<PageLists>(&lists)) return std::move(*taken);
  return std::nullopt;
}

// No value means either that the selection is fine or that it could not be counted, so it is no
// proof of a valid selection. Besides a missing page, the refusal for leaving out all files is
// returned here.
std::optional<std::string> missing_page(const json& files, const json& selection,
                                        const PageCounter& count_pages) {
  auto lists = page_lists(files, selection, count_pages);
  const auto* refusal = std::get_if<std::string>(&lists);
  if (!refusal || *refusal == UNCOUNTED) return std::nullopt;
  return *refusal;
}

std::optional<std::vector<std::int64_t>> selected_page_counts(const json& files, const json& selection,
                                                              const PageCounter& count_pages) {
  const auto lists = selected_page_lists(files, selection, count_pages);
  if (!lists) return std::nullopt;
  std::vector<std::int64_t> counts;
  for (const auto& pages : *lists) counts.push_back(static_cast<std::int64_t>(pages.size()));
  return counts;
}

std::variant<Quote, std::string> quote_settings(const json& files, const json& settings,
                                                const Pricing& prices, const PageCounter& count_pages,
                                                const PageColours& colours) {
  auto choice = read_print_choice(settings);
  if (auto* refusal = std::get_if<std::string>(&choice)) return *refusal;
  const PrintChoice& chosen = std::get<PrintChoice>(choice);
  const auto it = settings.find("selected_pages_map");
  const auto taken = page_lists(files, it == settings.end() ? json() : *it, count_pages);
  if (const auto* refusal = std::get_if<std::string>(&taken)) return *refusal;
  const PageLists& lists = std::get<PageLists>(taken);
  std::vector<std::int64_t> counts;
  for (const auto& pages : lists) counts.push_back(static_cast<std::int64_t>(pages.size()));
  std::optional<std::int64_t> with_colour;
  // Pages are examined for colour only when the answer can change the price.
  if (chosen.colour && prices.colour_pricing == ColourPricing::per_page)
    with_colour = sides_with_colour(files, lists, chosen.pages_per_sheet, colours);
  return price_job(counts, chosen, prices, with_colour);
}

int stored_page_count(const std::string& path) {
  return count_pages(path);
}

std::vector<bool> stored_page_colours(const std::string& path) {
  return colour_pages(path);
}

// Rebuilds the settings JSON from the stored job and quotes it like a new request. Any refusal or
// exception becomes no value, so a caller cannot learn the reason from here.
std::optional<double> shop_cost(const Job& job, const Pricing& prices, const PageCounter& count_pages,
                                const PageColours& colours) {
  try {
    if (!job.file_list_readable) return std::nullopt;
    const PrintSettings& stored = job.settings;
    // An absent number becomes null, which read_print_choice refuses, so such a job gets no cost.
    const auto whole = [](const WholeSetting& v) { return v.value ? json(*v.value) : json(); };
    json settings = {{"copies", whole(stored.copies)},
                     {"pages_per_sheet", whole(stored.pages_per_sheet)},
                     {"color_mode", stored.color_mode},
                     {"duplex", stored.duplex.empty() ? "SINGLE" : stored.duplex},
                     {"selected_pages_map", stored.selected_pages}};
    const auto q = quote_settings(json(job.paths()), settings, prices, count_pages, colours);
    if (const auto* quote = std::get_if<Quote>(&q)) return quote->cost;
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void record_shop_cost(const std::string& job_id) {
  const auto job = get_job(job_id);
  if (!job) return;
  // A cost that could not be worked out is passed on as no value, not skipped.
  store_shop_cost(job_id, shop_cost(*job, get_pricing(), stored_page_count, stored_page_colours));
}

// Accepts plain digits with an optional point, after trimming spaces and tabs. Signs, exponents
// and decimal commas are refused, so "1e5" and "0,50" fail.
std::variant<double, std::string> read_price(const std::string& text, const std::string& what) {
  const auto first = text.find_first_not_of(" \t");
  const std::string t =
      first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t") - first + 1);
  const auto refusal = [&] {
    return what + " must be a number from 0 to 100000 with at most 2 decimals, such as 2 or 0.50";
  };
  const auto dot = t.find('.');
  const std::string whole = t.substr(0, dot), fraction = dot == std::string::npos ? "" : t.substr(dot + 1);
  const auto digits = [](const std::string& d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The digit test passes on empty text, hence the separate checks that refuse ".5" and "2.". At
  // most 6 whole digits reach the conversion, so it cannot overflow.
  if (whole.empty() || whole.size() > 6 || !digits(whole) || !digits(fraction) || fraction.size() > 2 ||
      (dot != std::string::npos && fraction.empty()))
    return refusal();
  // The fraction is scaled by its own length: "2.5" adds 5/10 and "2.05" adds 5/100.
  const double value =
      std::stod(whole) + (fraction.empty() ? 0 : std::stod(fraction) / std::pow(10, fraction.size()));
  if (value > MAX_PRICE) return refusal();
  return std::round(value * 100) / 100;
}

// Half of the smallest price step, so binary rounding noise does not count as a difference while
// 26.00 and 26.01 do differ.
bool costs_differ(double customer, double shop) {
  return std::fabs(customer - shop) >= 0.005;
}

}  // namespace tintora
