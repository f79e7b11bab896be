/*
 * Computes where a page of an N-up sheet lands, as one affine matrix. The grid table turns a page
 * count into columns and rows, and place_in_cell chains small matrices through then_apply: move
 * the box to the origin, turn it upright, scale it, shift it into its cell, turn the view onto the
 * paper. The order matters, because each matrix works on the coordinates the one before it
 * produced.
 */
#include "core/sheet_layout.h"

#include <algorithm>

namespace tintora {
namespace {

struct GridChoice {
  int per_sheet;
  SheetGrid grid;
};

constexpr GridChoice GRIDS[] = {
    {1, {1, 1, false}}, {2, {2, 1, true}},  {4, {2, 2, false}},
    {6, {3, 2, true}},  {9, {3, 3, false}}, {16, {4, 4, false}},
};

Transform translation(double x, double y) {
  return {1, 0, 0, 1, x, y};
}

Transform scaling(double s) {
  return {s, 0, 0, s, 0, 0};
}

// A quarter turn clockwise of content `width` wide from the origin: its left edge ends on top.
Transform quarter_clockwise(double width) {
  // A point (x, y) goes to (y, width - x); without the shift by width the result would lie below
  // the x axis.
  return {0, -1, 1, 0, 0, width};
}

// /Rotate turns the page clockwise as shown; the result spans (0, 0) to the shown width and height.
Transform upright(int rotate, double width, double height) {
  switch (rotate) {
    case 90:
      return quarter_clockwise(width);
    case 180:
      return {-1, 0, 0, -1, width, height};
    case 270:
      return {0, 1, -1, 0, height, 0};
    default:
      return {};
  }
}

int normal_rotation(int rotate) {
  // The remainder keeps its sign in C++, so 360 is added: -90 stays -90, then becomes 270.
  const int r = ((rotate % 360) + 360) % 360;
  return r % 90 == 0 ? r : 0;
}

}  // namespace

bool is_pages_per_sheet(long long n) {
  return std::ranges::any_of(GRIDS, [n](const GridChoice& g) { return g.per_sheet == n; });
}

Transform then_apply(const Transform& first, const Transform& then) {
  return {first.a * then.a + first.b * then.c,          first.a * then.b + first.b * then.d,
          first.c * then.a + first.d * then.c,          first.c * then.b + first.d * then.d,
          first.e * then.a + first.f * then.c + then.e, first.e * then.b + first.f * then.d + then.f};
}

Point apply(const Transform& t, Point p) {
  return {t.a * p.x + t.c * p.y + t.e, t.b * p.x + t.d * p.y + t.f};
}

std::optional<SheetGrid> sheet_grid(int per_sheet) {
  for (const GridChoice& g : GRIDS)
    if (g.per_sheet == per_sheet) return g.grid;
  return std::nullopt;
}

Box sheet_for(double width, double height) {
  return {0, 0, std::min(width, height), std::max(width, height)};
}

Transform place_in_cell(const SheetGrid& grid, const Box& sheet, int index, const Box& box, int rotate) {
  const int r = normal_rotation(rotate);
  const bool sideways = r == 90 || r == 270;
  const double shown_width = sideways ? box.height : box.width;
  const double shown_height = sideways ? box.width : box.height;
  // Returning here also keeps zero out of the divisors of the scale below.
  if (shown_width <= 0 || shown_height <= 0) return scaling(0);
  // The view the grid is read in: the sheet itself, or the sheet turned to landscape.
  const double view_width = grid.turned ? sheet.height : sheet.width;
  const double view_height = grid.turned ? sheet.width : sheet.height;
  const double cell_width = view_width / grid.columns, cell_height = view_height / grid.rows;
  const int column = index % grid.columns, row = index / grid.columns;
  // The tighter side decides: an 800 x 600 page in a 300 x 400 cell gets min(0.375, 0.667), so it
  // is 300 x 225 with 87.5 spare above and below.
  const double scale = std::min(cell_width / shown_width, cell_height / shown_height);
  const double x = column * cell_width + (cell_width - scale * shown_width) / 2;
  // Rows count from the top but y grows upwards: on a view 800 high with two rows, row 0 starts at
  // 800 - 400 = 400.
  const double y = view_height - (row + 1) * cell_height + (cell_height - scale * shown_height) / 2;
  Transform t = then_apply(translation(-box.x, -box.y), upright(r, box.width, box.height));
  t = then_apply(t, scaling(scale));
  t = then_apply(t, translation(x, y));
  // The content spans the whole view by now, so the turn needs the view's width, not the page's.
  if (grid.turned) t = then_apply(t, quarter_clockwise(view_width));
  return then_apply(t, translation(sheet.x, sheet.y));
}

}  // namespace tintora
