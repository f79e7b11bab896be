// Several pages of a PDF drawn onto each sheet of another (N-up), with MuPDF: each page becomes a form
// XObject, placed where core/sheet_layout says. Included only by core/pdf_merge, which opens the files.
#pragma once

#include <string>
#include <vector>

#include "core/mupdf_support.h"

namespace tintora {

/// One source file's part of the output, as pdf_merge has it read.
struct SheetSource {
  pdf_document* src;
  pdf_graft_map* map;           ///< the file's graft map into dst: what pages share is copied once
  std::vector<pdf_obj*> pages;  ///< the file's pages in order
  std::vector<int> chosen;      ///< page numbers (checked to be in pages) in print order
  const std::string* path;      ///< for messages
};

/// Appends to dst ceil(chosen / per_sheet) portrait sheets of the size of the file's first page (as
/// shown, its /Rotate applied), then one blank sheet when pad_to_even and that count is odd. Each sheet
/// holds the next per_sheet chosen pages in reading order, each page (its crop box, as shown) scaled to
/// fit its cell and centred; a page listed twice is one XObject drawn twice. What the page's
/// annotations show in print (those flagged to print and not hidden, by their normal appearance) is
/// drawn over the page; links, pop-ups and form fields do not stay live. Returns the sheets added.
///
/// Throws std::runtime_error "cannot place page N of <path>: ..." or "cannot add a sheet: ...".
int append_sheets(fz_context* ctx, pdf_document* dst, const SheetSource& source, int per_sheet,
                  bool pad_to_even);

}  // namespace tintora
