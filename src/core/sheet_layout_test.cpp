#include "core/sheet_layout.h"

#include <gtest/gtest.h>

#include "core/pricing.h"

namespace tintora {
namespace {

TEST(SheetLayout, GridsOfTheOfferedCounts) {
  struct Case {
    int per_sheet;
    std::optional<SheetGrid> want;
  };
  const Case cases[] = {
      {1, SheetGrid{1, 1, false}}, {2, SheetGrid{2, 1, true}},  {4, SheetGrid{2, 2, false}},
      {6, SheetGrid{3, 2, true}},  {9, SheetGrid{3, 3, false}}, {16, SheetGrid{4, 4, false}},
      {0, std::nullopt},           {3, std::nullopt},           {8, std::nullopt},
      {-2, std::nullopt},          {32, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.per_sheet);
    const std::optional<SheetGrid> grid = sheet_grid(c.per_sheet);
    EXPECT_EQ(c.want.has_value(), is_pages_per_sheet(c.per_sheet));
    ASSERT_EQ(c.want.has_value(), grid.has_value());
    if (!grid) continue;
    EXPECT_EQ(c.want->columns, grid->columns);
    EXPECT_EQ(c.want->rows, grid->rows);
    EXPECT_EQ(c.want->turned, grid->turned);
  }
}

// What the price offers, the layout prints.
TEST(SheetLayout, EveryChoiceThePriceOffersHasAGrid) {
  for (const std::int64_t n : PAGES_PER_SHEET_CHOICES) {
    EXPECT_TRUE(is_pages_per_sheet(n)) << n;
    EXPECT_TRUE(sheet_grid(static_cast<int>(n)).has_value()) << n;
  }
}

TEST(SheetLayout, TheSheetIsPortrait) {
  for (const auto& [w, h] : {std::pair{600.0, 800.0}, std::pair{800.0, 600.0}}) {
    const Box sheet = sheet_for(w, h);
    EXPECT_EQ(600, sheet.width);
    EXPECT_EQ(800, sheet.height);
  }
}

// Where the corners of the page as shown (its top left and bottom right) land on a 600 x 800 sheet,
// worked out by hand from the cell, the fitting scale and the centring.
TEST(SheetLayout, PagesAreScaledIntoTheirCellsAndCentred) {
  struct Case {
    const char* name;
    int per_sheet, cell;
    Box box;
    int rotate;
    Point from_top_left, from_bottom_right;  // points of the page's own coordinates
    Point top_left, bottom_right;            // where they land on the sheet
  };
  const Box portrait{0, 0, 600, 800}, landscape{0, 0, 800, 600};
  const Case cases[] = {
      {"one per sheet", 1, 0, portrait, 0, {0, 800}, {600, 0}, {0, 800}, {600, 0}},
      {"box away from the origin", 1, 0, {100, 50, 600, 800}, 0, {100, 850}, {700, 50}, {0, 800}, {600, 0}},
      {"4: first cell", 4, 0, portrait, 0, {0, 800}, {600, 0}, {0, 800}, {300, 400}},
      {"4: last cell", 4, 3, portrait, 0, {0, 800}, {600, 0}, {300, 400}, {600, 0}},
      {"9: centre", 9, 4, portrait, 0, {0, 800}, {600, 0}, {200, 1600.0 / 3}, {400, 800.0 / 3}},
      {"16: second row, second column", 16, 5, portrait, 0, {0, 800}, {600, 0}, {150, 600}, {300, 400}},
      {"4: a landscape page centred upright",
       4,
       0,
       landscape,
       0,
       {0, 600},
       {800, 0},
       {0, 712.5},
       {300, 487.5}},
      // Turned: the cells run down the sheet and the page's top lies along the sheet's right edge.
      {"2: upper half", 2, 0, portrait, 0, {0, 800}, {600, 0}, {1700.0 / 3, 800}, {100.0 / 3, 400}},
      {"2: lower half", 2, 1, portrait, 0, {0, 800}, {600, 0}, {1700.0 / 3, 400}, {100.0 / 3, 0}},
      {"6: first cell", 6, 0, portrait, 0, {0, 800}, {600, 0}, {600, 800 - 62.5 / 3}, {300, 800 - 737.5 / 3}},
      {"6: last cell", 6, 5, portrait, 0, {0, 800}, {600, 0}, {300, 800 - 1662.5 / 3}, {0, 800 - 2337.5 / 3}},
      // /Rotate: the page is shown turned clockwise, its shown top left is another corner of its box.
      {"rotated 90", 4, 0, landscape, 90, {0, 0}, {800, 600}, {0, 800}, {300, 400}},
      {"rotated 180", 4, 0, portrait, 180, {600, 0}, {0, 800}, {0, 800}, {300, 400}},
      {"rotated 270", 4, 0, landscape, 270, {800, 600}, {0, 0}, {0, 800}, {300, 400}},
      {"rotated -90 is 270", 4, 0, landscape, -90, {800, 600}, {0, 0}, {0, 800}, {300, 400}},
      {"rotated 45 counts as 0", 4, 0, portrait, 45, {0, 800}, {600, 0}, {0, 800}, {300, 400}},
  };
  const Box sheet{0, 0, 600, 800};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transform t = place_in_cell(*sheet_grid(c.per_sheet), sheet, c.cell, c.box, c.rotate);
    const Point tl = apply(t, c.from_top_left), br = apply(t, c.from_bottom_right);
    EXPECT_NEAR(c.top_left.x, tl.x, 1e-6);
    EXPECT_NEAR(c.top_left.y, tl.y, 1e-6);
    EXPECT_NEAR(c.bottom_right.x, br.x, 1e-6);
    EXPECT_NEAR(c.bottom_right.y, br.y, 1e-6);
  }
}

TEST(SheetLayout, APageWithoutAreaDrawsNothing) {
  const Transform t = place_in_cell(*sheet_grid(4), {0, 0, 600, 800}, 0, {0, 0, 0, 800}, 0);
  const Point p = apply(t, {10, 10});
  EXPECT_EQ(0, p.x);
  EXPECT_EQ(0, p.y);
}

}  // namespace
}  // namespace tintora
