/*
 * Checks the price lookup against a temporary database and the cost formula against rows built in
 * memory. The lookup cases share one database and clear the profile table between them. The cost
 * cases need no database or PDF: a small map of page counts plays the counter, and a path outside
 * it throws as an unreadable file would. Expected costs are compared exactly, so a change in the
 * order of the arithmetic or the rounding can show up here.
 */
#include "core/pricing.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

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
    // Rows of the previous case would otherwise still be first and decide the price.
    execute_query("DELETE FROM shop_profile", {}, true);
    // One statement per row, in the listed order, so that "first row wins" has a definite first
    // row.
    for (const auto& values : c.inserts)
      execute_query("INSERT INTO shop_profile (shop_id, bw_price, color_price) VALUES " + values, {}, true);
    const Pricing p = get_pricing();
    EXPECT_EQ(c.bw, p.bw);
    EXPECT_EQ(c.color, p.color);
  }
}

// The shop's figure from stored settings, by the customer page's formula: pages selected (all of a file
// without a selection), over pages per sheet rounded up, times copies, times the price, to the cent.
TEST(ShopCost, FromTheStoredSettings) {
  // Together the two files have 4 pages, the base of most expected figures below.
  const std::map<std::string, int> pages = {{"/u/three.pdf", 3}, {"/u/one.pdf", 1}};
  const PageCounter counter = [&](const std::string& path) {
    if (!pages.count(path)) throw std::runtime_error("cannot open " + path);
    return pages.at(path);
  };
  const std::string both = R"(["/u/three.pdf", "/u/one.pdf"])";
  struct Case {
    // DbValue rather than int, so a case can store a real or text where a whole number belongs.
    DbValue copies, per_sheet;
    std::string mode, files, selection;
    Pricing prices;
    // No value means that shop_cost must refuse the job; this differs from 0, which is the right
    // cost for an empty file list.
    std::optional<double> want;
  };
  // Some figures traced: {"0": [0, 2], "1": [0]} is 3 pages, times 2 copies, times 10, so 60. In
  // the 8.05 case 4 pages at 6 per sheet fill one sheet, times 7 copies, times 1.15. In the 0.6
  // case page 0 of the first file and the whole second file make 2 sheets, times 3 copies, times
  // 0.1.
  const Case cases[] = {
      {std::int64_t{1}, std::int64_t{1}, "BW", both, "{}", {2, 10}, 8},  // every page of both
      {std::int64_t{2}, std::int64_t{1}, "COLOR", both, R"({"0": [0, 2], "1": [0]})", {2, 10}, 60},
      {std::int64_t{1}, std::int64_t{4}, "BW", both, "{}", {2, 10}, 2},             // 4 pages, one sheet
      {std::int64_t{3}, std::int64_t{2}, "BW", both, R"({"0": [1]})", {2, 10}, 6},  // 1 + 1 pages, 1 sheet
      {std::int64_t{1}, std::int64_t{1}, "BW", both, R"({"0": [], "1": null})", {2, 10}, 8},
      {std::int64_t{1}, std::int64_t{1}, "BW", both, R"({"0": [0, 0, 0]})", {2, 10}, 8},  // printed thrice
      {std::int64_t{1}, std::int64_t{1}, "BW", both, R"({"7": [0]})", {2, 10}, 8},  // no such file: ignored
      {std::int64_t{7}, std::int64_t{6}, "COLOR", both, "{}", {0.35, 1.15}, 8.05},  // rounded as the page
      {std::int64_t{3}, std::int64_t{1}, "BW", both, R"({"0": [0]})", {0.1, 1}, 0.6},
      {2.0, 1.0, "BW", both, "{}", {2, 10}, 16},  // whole reals are whole numbers
      {std::int64_t{1}, std::int64_t{1}, "BW", "[]", "{}", {2, 10}, 0},
      {std::int64_t{0}, std::int64_t{1}, "BW", both, "{}", {2, 10}, std::nullopt},
      {2.5, std::int64_t{1}, "BW", both, "{}", {2, 10}, std::nullopt},
      {std::string("2"), std::int64_t{1}, "BW", both, "{}", {2, 10}, std::nullopt},
      {std::int64_t{1}, std::int64_t{0}, "BW", both, "{}", {2, 10}, std::nullopt},
      {std::int64_t{1}, std::int64_t{1}, "colour", both, "{}", {2, 10}, std::nullopt},
      {std::int64_t{1}, std::int64_t{1}, "BW", both, R"({"0": "all"})", {2, 10}, std::nullopt},
      {std::int64_t{1}, std::int64_t{1}, "BW", both, R"({"0": [0.5]})", {2, 10}, std::nullopt},
      {std::int64_t{1}, std::int64_t{1}, "BW", both, "not json", {2, 10}, std::nullopt},
      {std::int64_t{1}, std::int64_t{1}, "BW", R"(["/u/gone.pdf"])", "{}", {2, 10}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Column names and values are matched by position, so the two lists must keep the same order.
    const Row job({"copies", "pages_per_sheet", "color_mode", "file_paths", "selected_pages"},
                  {c.copies, c.per_sheet, c.mode, c.files, c.selection});
    SCOPED_TRACE(c.mode + " " + c.files + " " + c.selection);
    EXPECT_EQ(c.want, shop_cost(job, c.prices, counter));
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
