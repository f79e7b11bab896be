#include "core/pricing.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <variant>

#include "core/job_manager.h"
#include "core/shop_settings.h"
#include "database/db.h"
#include "database/models.h"
#include "test_support.h"

namespace tintora {
namespace {

// The tables are made anew for each test, on top of the temporary install the base class sets up.
class PricingTest : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    create_tables();
  }
};

TEST_F(PricingTest, FirstShopProfileRowOrDefaults) {
  struct Case {
    const char* name;
    std::vector<std::string> inserts;
    double bw, color;
  };
  const Case cases[] = {
      {"no row", {}, 2, 10},
      {"one row", {"('s1', 1.5, 7)"}, 1.5, 7},
      {"first row wins", {"('s1', 3, 12)", "('s2', 4, 20)"}, 3, 12},
      {"null price", {"('s1', NULL, 6)"}, 2, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    execute_query("DELETE FROM shop_profile", {}, true);
    for (const auto& values : c.inserts)
      execute_query("INSERT INTO shop_profile (shop_id, bw_price, color_price) VALUES " + values, {}, true);
    const Pricing p = get_pricing();
    EXPECT_EQ(c.bw, p.bw);
    EXPECT_EQ(c.color, p.color);
    EXPECT_EQ(ColourPricing::per_job, p.colour_pricing);
  }
  // The setting: per_page only when it says so, anything else is per_job.
  for (const auto& [stored, want] :
       {std::pair{"per_page", ColourPricing::per_page}, std::pair{"per_job", ColourPricing::per_job},
        std::pair{"PER_PAGE", ColourPricing::per_job}}) {
    SCOPED_TRACE(stored);
    store_setting("colour_pricing", stored);
    EXPECT_EQ(want, get_pricing().colour_pricing);
  }
  store_colour_pricing(ColourPricing::per_page);
  EXPECT_EQ(ColourPricing::per_page, colour_pricing());
}

// The shop's figure from stored settings: each file's pages selected (all of a file without a
// selection) over pages per sheet rounded up, summed, times copies, times the price, to the cent.
TEST(ShopCost, FromTheStoredSettings) {
  const std::map<std::string, int> pages = {{"/u/three.pdf", 3}, {"/u/one.pdf", 1}};
  const PageCounter counter = [&](const std::string& path) {
    if (!pages.count(path)) throw std::runtime_error("cannot open " + path);
    return pages.at(path);
  };
  const std::string both = R"(["/u/three.pdf", "/u/one.pdf"])";
  struct Case {
    DbValue copies, per_sheet;
    std::string mode, files, selection;
    Pricing prices;
    std::optional<double> want;
  };
  const Case cases[] = {
      {std::int64_t{1}, std::int64_t{1}, "BW", both, "{}", {2, 10}, 8},  // every page of both
      {std::int64_t{2}, std::int64_t{1}, "COLOR", both, R"({"0": [0, 2], "1": [0]})", {2, 10}, 60},
      {std::int64_t{1}, std::int64_t{4}, "BW", both, "{}", {2, 10}, 4},  // 3 + 1 pages: a side each
      {std::int64_t{3}, std::int64_t{2}, "BW", both, R"({"0": [1]})", {2, 10}, 12},    // 1 + 1 pages, 2 sides
      {std::int64_t{1}, std::int64_t{2}, "BW", both, R"({"0": [0, 1]})", {2, 10}, 4},  // 2 + 1 pages
      {std::int64_t{1}, std::int64_t{1}, "BW", both, R"({"0": [], "1": null})", {2, 10}, 8},
      {std::int64_t{1}, std::int64_t{1}, "BW", both, R"({"0": [0, 0, 0]})", {2, 10}, 8},  // printed thrice
      {std::int64_t{1}, std::int64_t{1}, "BW", both, R"({"7": [0]})", {2, 10}, 8},  // no such file: ignored
      {std::int64_t{7}, std::int64_t{6}, "COLOR", both, "{}", {0.35, 1.15}, 16.1},  // to the cent
      {std::int64_t{3}, std::int64_t{1}, "BW", both, R"({"0": [0]})", {0.1, 1}, 0.6},
      {2.0, 1.0, "BW", both, "{}", {2, 10}, 16},  // whole reals are whole numbers
      {std::int64_t{1}, std::int64_t{1}, "BW", "[]", "{}", {2, 10}, 0},
      {std::int64_t{0}, std::int64_t{1}, "BW", both, "{}", {2, 10}, std::nullopt},
      {2.5, std::int64_t{1}, "BW", both, "{}", {2, 10}, std::nullopt},
      {std::string("2"), std::int64_t{1}, "BW", both, "{}", {2, 10}, std::nullopt},
      {std::int64_t{1}, std::int64_t{0}, "BW", both, "{}", {2, 10}, std::nullopt},
      {std::int64_t{1}, std::int64_t{3}, "BW", both, "{}", {2, 10}, std::nullopt},  // no such layout
      {std::int64_t{1000}, std::int64_t{1}, "BW", both, "{}", {2, 10}, std::nullopt},
      {std::int64_t{1}, std::int64_t{1}, "colour", both, "{}", {2, 10}, std::nullopt},
      {std::int64_t{1}, std::int64_t{1}, "BW", both, R"({"0": "all"})", {2, 10}, std::nullopt},
      {std::int64_t{1}, std::int64_t{1}, "BW", both, R"({"0": [0.5]})", {2, 10}, std::nullopt},
      {std::int64_t{1}, std::int64_t{1}, "BW", both, "not json", {2, 10}, std::nullopt},
      {std::int64_t{1}, std::int64_t{1}, "BW", R"(["/u/gone.pdf"])", "{}", {2, 10}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Row job({"copies", "pages_per_sheet", "color_mode", "file_paths", "selected_pages"},
                  {c.copies, c.per_sheet, c.mode, c.files, c.selection});
    SCOPED_TRACE(c.mode + " " + c.files + " " + c.selection);
    EXPECT_EQ(c.want, shop_cost(job_from_row(job), c.prices, counter));
  }
}

// The refusals of point choices the pages never send, each with its reason; whole reals pass.
TEST(PrintChoice, RefusedWithTheReason) {
  const nlohmann::json good = {
      {"copies", 2}, {"pages_per_sheet", 4}, {"color_mode", "COLOR"}, {"duplex", "DOUBLE"}};
  struct Case {
    const char* key;
    nlohmann::json value;
    const char* reason;  ///< a word of the reason; nullptr: accepted
  };
  const Case cases[] = {
      {"copies", 0, "Copies"},
      {"copies", 1000, "Copies"},
      {"copies", 2.5, "Copies"},
      {"copies", "2", "Copies"},
      {"copies", nullptr, "Copies"},
      {"copies", 999, nullptr},
      {"copies", 3.0, nullptr},
      {"pages_per_sheet", 3, "Pages per sheet"},
      {"pages_per_sheet", 0, "Pages per sheet"},
      {"pages_per_sheet", 32, "Pages per sheet"},
      {"pages_per_sheet", 16, nullptr},
      {"pages_per_sheet", 6, nullptr},
      {"color_mode", "colour", "colour mode"},
      {"color_mode", nullptr, "colour mode"},
      {"duplex", "BOTH", "Sides"},
      {"duplex", true, "Sides"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    nlohmann::json settings = good;
    settings[c.key] = c.value;
    const auto choice = read_print_choice(settings);
    if (c.reason) {
      ASSERT_TRUE(std::holds_alternative<std::string>(choice));
      EXPECT_NE(std::string::npos, std::get<std::string>(choice).find(c.reason));
    } else {
      EXPECT_TRUE(std::holds_alternative<PrintChoice>(choice));
    }
  }
  nlohmann::json missing = good;
  missing.erase("duplex");
  EXPECT_TRUE(std::holds_alternative<std::string>(read_print_choice(missing)));
  const auto read = std::get<PrintChoice>(read_print_choice(good));
  EXPECT_EQ(2, read.copies);
  EXPECT_EQ(4, read.pages_per_sheet);
  EXPECT_TRUE(read.colour);
  EXPECT_TRUE(read.double_sided);
}

// sides = sum over files of ceil(pages / N); cost = sides x copies x price; duplex costs the same per side.
TEST(PriceJob, SidesOfEachFileTimesCopiesTimesPrice) {
  struct Case {
    std::vector<std::int64_t> pages;
    PrintChoice choice;
    std::int64_t sides, colour_sides;
    double cost;
  };
  const Pricing prices{2, 10};
  const Case cases[] = {
      {{6}, {1, 2, false, false}, 3, 0, 6},    {{4}, {1, 2, false, true}, 2, 0, 4},
      {{9}, {1, 4, false, true}, 3, 0, 6},     {{9}, {3, 4, true, false}, 3, 3, 90},
      {{3, 1}, {1, 4, false, false}, 2, 0, 4}, {{5, 5, 5}, {2, 6, true, true}, 3, 3, 60},
      {{17}, {1, 16, false, false}, 2, 0, 4},  {{10}, {1, 9, false, false}, 2, 0, 4},
      {{}, {5, 1, true, false}, 0, 0, 0},      {{0, 7}, {1, 1, false, false}, 7, 0, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pages) + " per sheet " + std::to_string(c.choice.pages_per_sheet));
    const Quote q = price_job(c.pages, c.choice, prices);
    EXPECT_EQ(c.sides, q.sides);
    EXPECT_EQ(c.colour_sides, q.colour_sides);
    EXPECT_DOUBLE_EQ(c.cost, q.cost);
  }
  EXPECT_DOUBLE_EQ(8.05, price_job({6}, {7, 6, true, false}, {0.35, 1.15}).cost);  // to the cent
}

// A side holds colour when any page laid out on it does, in the order the pages are printed.
TEST(PriceJob, ASideHoldsColourWhenAnyOfItsPagesDoes) {
  const std::vector<bool> brgb = {false, true, false, true};  // black, red, grey, blue
  struct Case {
    std::vector<std::int64_t> pages;
    std::int64_t per_sheet, want;
  };
  const Case cases[] = {
      {{0, 1, 2, 3}, 1, 2}, {{0, 1, 2, 3}, 2, 2},  // black+red, grey+blue
      {{0, 2, 1, 3}, 2, 1},                        // black+grey, red+blue
      {{0, 1, 2, 3}, 4, 1}, {{0, 2, 0, 2}, 2, 0},  // repeats of black-and-white pages only
      {{1, 1, 1}, 1, 3},    {{0, 2, 3}, 16, 1},
      {{0, 7}, 1, 1},  // a page the scan does not cover counts as colour
      {{}, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pages) + " per sheet " + std::to_string(c.per_sheet));
    EXPECT_EQ(c.want, colour_sides_of(c.pages, brgb, c.per_sheet));
  }
  EXPECT_EQ(2, colour_sides_of({0, 1}, {}, 1));  // nothing known: all colour
}

// per_page charges a colour job's colour sides at the colour price and the rest at the black-and-white
// one; per_job, a black-and-white job or a file whose colour cannot be known charge as before.
TEST(PriceJob, ColourPerPageChargesTheSidesThatHoldColour) {
  const std::map<std::string, std::vector<bool>> colour = {{"/u/four.pdf", {false, true, false, true}},
                                                           {"/u/grey.pdf", {false, false}}};
  const PageCounter counter = [&](const std::string& path) {
    if (!colour.count(path)) throw std::runtime_error("cannot open " + path);
    return static_cast<int>(colour.at(path).size());
  };
  const PageColours colours = [&](const std::string& path) {
    if (path == "/u/grey.pdf") return colour.at(path);
    if (path == "/u/four.pdf") return colour.at(path);
    throw std::runtime_error("cannot render " + path);
  };
  const Pricing per_page{2, 10, ColourPricing::per_page}, per_job{2, 10, ColourPricing::per_job};
  struct Case {
    const char* name;
    nlohmann::json files, settings;
    Pricing prices;
    std::int64_t sides, colour_sides;
    double cost;
  };
  const nlohmann::json four = {"/u/four.pdf"}, both = {"/u/four.pdf", "/u/grey.pdf"};
  const auto settings = [](const char* mode, int per_sheet, int copies, nlohmann::json selection) {
    return nlohmann::json{{"copies", copies},
                          {"duplex", "DOUBLE"},
                          {"pages_per_sheet", per_sheet},
                          {"color_mode", mode},
                          {"selected_pages_map", std::move(selection)}};
  };
  const Case cases[] = {
      {"2 black + 2 colour sides", four, settings("COLOR", 1, 1, {}), per_page, 4, 2, 24},
      {"per job", four, settings("COLOR", 1, 1, {}), per_job, 4, 4, 40},
      {"black and white", four, settings("BW", 1, 1, {}), per_page, 4, 0, 8},
      {"2 per sheet", four, settings("COLOR", 2, 3, {}), per_page, 2, 2, 60},
      {"selection", four, settings("COLOR", 1, 1, {{"0", {0, 2, 2}}}), per_page, 3, 0, 6},
      // printed in page order: black+red, grey+blue, not black+grey, red+blue
      {"unsorted selection", four, settings("COLOR", 2, 1, {{"0", {0, 2, 1, 3}}}), per_page, 2, 2, 20},
      {"2 files", both, settings("COLOR", 1, 1, {{"0", {3}}}), per_page, 3, 1, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = quote_settings(c.files, c.settings, c.prices, counter, colours);
    ASSERT_TRUE(std::holds_alternative<Quote>(q)) << std::get<std::string>(q);
    EXPECT_EQ(c.sides, std::get<Quote>(q).sides);
    EXPECT_EQ(c.colour_sides, std::get<Quote>(q).colour_sides);
    EXPECT_DOUBLE_EQ(c.cost, std::get<Quote>(q).cost);
  }
  const nlohmann::json colour_job = settings("COLOR", 1, 1, {});
  const PageColours failing = [](const std::string&) -> std::vector<bool> { throw std::runtime_error("no"); };
  EXPECT_EQ(4, std::get<Quote>(quote_settings(four, colour_job, per_page, counter, failing)).colour_sides);
  EXPECT_EQ(4, std::get<Quote>(quote_settings(four, colour_job, per_page, counter)).colour_sides);
}

// A selected page the file does not have is refused with the reason (it would be charged, then fail the
// print); pages are counted from 0, and repeats of pages it has are printed as often as listed.
// A file whose entry is false is left out: none of its pages is charged (nor opened), and leaving every
// file out is refused at the quote, and by missing_page for the owner's own price.
TEST(PriceJob, ALeftOutFileIsNotCharged) {
  const PageCounter counter = [](const std::string& path) {
    if (path == "/u/gone.pdf") throw std::runtime_error("cannot open " + path);
    return path == "/u/three.pdf" ? 3 : 5;
  };
  struct Case {
    nlohmann::json selection;
    std::int64_t sides;  ///< -1: refused as leaving every file out
  };
  const Case cases[] = {
      {nlohmann::json::object(), 8},
      {{{"1", false}}, 3},
      {{{"0", false}, {"1", {0, 4}}}, 2},
      {{{"0", false}, {"1", nlohmann::json::array()}}, 5},  // an empty list still prints every page
      {{{"0", false}, {"1", false}}, -1},
      {{{"0", false}, {"1", false}, {"2", {0}}}, -1},  // no third file to print
  };
  const nlohmann::json files = {"/u/three.pdf", "/u/five.pdf"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection.dump());
    const nlohmann::json settings = {{"copies", 2},
                                     {"duplex", "DOUBLE"},
                                     {"pages_per_sheet", 1},
                                     {"color_mode", "BW"},
                                     {"selected_pages_map", c.selection}};
    const auto q = quote_settings(files, settings, {2, 10}, counter);
    const auto missing = missing_page(files, c.selection, counter);
    if (c.sides < 0) {
      ASSERT_TRUE(std::holds_alternative<std::string>(q));
      EXPECT_EQ("Every file is left out: choose at least one page to print", std::get<std::string>(q));
      EXPECT_EQ(std::get<std::string>(q), missing.value_or(""));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Quote>(q)) << std::get<std::string>(q);
    EXPECT_EQ(c.sides, std::get<Quote>(q).sides);
    EXPECT_EQ(c.sides * 2 * 2, std::get<Quote>(q).cost);
    EXPECT_FALSE(missing.has_value());
  }
  // A left-out file is never opened: one that cannot be is no reason to refuse the others.
  const auto kept = quote_settings(nlohmann::json{"/u/gone.pdf", "/u/three.pdf"},
                                   {{"copies", 1},
                                    {"duplex", "SINGLE"},
                                    {"pages_per_sheet", 1},
                                    {"color_mode", "BW"},
                                    {"selected_pages_map", {{"0", false}}}},
                                   {2, 10}, counter);
  ASSERT_TRUE(std::holds_alternative<Quote>(kept));
  EXPECT_EQ(3, std::get<Quote>(kept).sides);
}

TEST(PriceJob, PagesAFileDoesNotHaveAreRefused) {
  const PageCounter counter = [](const std::string& path) {
    if (path != "/u/three.pdf") throw std::runtime_error("cannot open " + path);
    return 3;
  };
  struct Case {
    nlohmann::json selection;
    const char* reason;  ///< a part of the reason; nullptr: accepted
    std::int64_t sides;
  };
  const Case cases[] = {
      {{{"0", {0, 1, 2}}}, nullptr, 3},
      {{{"0", {2, 0, 2}}}, nullptr, 3},
      {{{"0", {3}}}, "Page 3 is not in file 1, which has 3 pages", 0},
      {{{"0", {1, 7}}}, "Page 7 ", 0},
      {{{"0", {-1, 2}}}, "Page -1 ", 0},
      {{{"0", {2, 3, 2}}}, "Page 3 ", 0},
      {{{"0", {0}}, {"1", {5}}}, nullptr, 1},  // no second file: nothing taken from it
  };
  const nlohmann::json files = {"/u/three.pdf"};
  // A file that cannot be opened is priced by the pages listed, as before.
  EXPECT_EQ((std::vector<std::vector<std::int64_t>>{{4, 9}}),
            selected_page_lists(nlohmann::json{"/u/gone.pdf"}, {{"0", {9, 4}}}, counter));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection.dump());
    const nlohmann::json settings = {{"copies", 1},
                                     {"duplex", "SINGLE"},
                                     {"pages_per_sheet", 1},
                                     {"color_mode", "COLOR"},
                                     {"selected_pages_map", c.selection}};
    const auto q =
        quote_settings(files, settings, {2, 10, ColourPricing::per_page}, counter, [](const std::string&) {
          return std::vector<bool>{false, false, false};
        });
    if (c.reason) {
      ASSERT_TRUE(std::holds_alternative<std::string>(q));
      EXPECT_NE(std::string::npos, std::get<std::string>(q).find(c.reason)) << std::get<std::string>(q);
      EXPECT_FALSE(selected_page_lists(files, c.selection, counter).has_value());
    } else {
      ASSERT_TRUE(std::holds_alternative<Quote>(q)) << std::get<std::string>(q);
      EXPECT_EQ(c.sides, std::get<Quote>(q).sides);
      EXPECT_EQ(0, std::get<Quote>(q).colour_sides);
    }
  }
}

TEST(ReadPrice, DecimalsFromZeroToAHundredThousand) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"2", 2},
      {"0", 0},
      {"0.5", 0.5},
      {"12.25", 12.25},
      {" 3.10 ", 3.1},
      {"100000", 100000},
      {"100000.00", 100000},
      {"100000.01", std::nullopt},
      {"123456", std::nullopt},
      {"1.234", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {"1,5", std::nullopt},
      {"NaN", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto price = read_price(c.text, "The colour price");
    if (c.want) {
      ASSERT_TRUE(std::holds_alternative<double>(price)) << std::get<std::string>(price);
      EXPECT_DOUBLE_EQ(*c.want, std::get<double>(price));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(price));
      EXPECT_EQ(0u, std::get<std::string>(price).find("The colour price must be a number"));
    }
  }
}

TEST(ShopCost, DifferByACent) {
  EXPECT_FALSE(costs_differ(8.05, 8.05));
  // The gap here is far under half a cent, the kind that arithmetic in doubles leaves behind.
  EXPECT_FALSE(costs_differ(8.05, 8.0500000001));
  EXPECT_TRUE(costs_differ(8.05, 8.04));
  EXPECT_TRUE(costs_differ(0, 40));
}

}  // namespace
}  // namespace tintora
