// Where the pages of an N-up sheet go: the grid for each number of pages per sheet, and the transform
// that scales a page into its cell. Pure arithmetic in PDF coordinates (points, y upwards); the MuPDF
// side (core/pdf_merge) draws the pages where this says.
#pragma once

#include <optional>

namespace tintora {

/// Whether n is a number of pages per sheet the shop offers (PAGES_PER_SHEET_CHOICES, core/pricing.h).
bool is_pages_per_sheet(long long n);

/// An affine transform as a PDF "cm" operator takes it: a point (x, y) goes to
/// (a x + c y + e, b x + d y + f).
struct Transform {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

/// `first` applied, then `then`.
Transform then_apply(const Transform& first, const Transform& then);

struct Point {
  double x = 0, y = 0;
};
Point apply(const Transform& t, Point p);

/// A rectangle by its lower left corner and size.
struct Box {
  double x = 0, y = 0, width = 0, height = 0;
};

/// The grid of a sheet: `columns` x `rows` cells on the sheet turned a quarter (landscape) when
/// `turned`, read left to right, top to bottom in that view.
struct SheetGrid {
  int columns = 1, rows = 1;
  bool turned = false;
};

/// The grid for per_sheet pages per sheet; no value for a number is_pages_per_sheet refuses.
/// 2 and 6 are 2 x 1 and 3 x 2 on the turned sheet (the pages then stand across the portrait sheet),
/// 4, 9 and 16 square grids on the portrait sheet.
std::optional<SheetGrid> sheet_grid(int per_sheet);

/// The portrait sheet for a file whose first page shows width x height (after its rotation): the same
/// two sides, the shorter across.
Box sheet_for(double width, double height);

/// The transform that draws a page into cell `index` (from 0, in reading order) of the grid on `sheet`
/// (a portrait Box at the origin): `box` is the page's visible box in its own coordinates and `rotate`
/// its /Rotate (a multiple of 90; others count as 0), so the page stands as a viewer shows it, scaled
/// by the largest factor that fits its cell and centred there. On a turned sheet the view is turned a
/// quarter clockwise onto the sheet: its left edge lies along the sheet's top, so the first cell is at
/// the top of the portrait sheet and the pages are read with the sheet turned anticlockwise.
/// A box without area gets the identity scaled by 0 (draws nothing).
Transform place_in_cell(const SheetGrid& grid, const Box& sheet, int index, const Box& box, int rotate);

}  // namespace tintora
