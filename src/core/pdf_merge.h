// Building one PDF from pages of others with MuPDF: chosen pages copied in order, blank pages between
// files, and the pages' annotations (comments, stamps, filled-in form fields) kept. The only file that
// includes MuPDF's headers for this; callers see paths and page numbers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tintora {

/// A blank page has MuPDF's default size for a new page, A4 portrait in points.
constexpr double BLANK_PAGE_WIDTH = 595;
constexpr double BLANK_PAGE_HEIGHT = 842;

/// One file's share of the merged document.
struct MergeSource {
  std::string path;
  /// Page numbers from 0, in the order they are to appear; a number may repeat. No value: every page
  /// of the file in order. An empty list contributes no page.
  std::optional<std::vector<int>> pages;
  /// When the file contributed an odd number of pages, one blank page follows them, so that printed
  /// double-sided the next file begins on a new sheet.
  bool pad_to_even = false;
  /// Pages per sheet (1, 2, 4, 6, 9 or 16: is_pages_per_sheet, core/sheet_layout.h). Above 1 the pages are
  /// not copied but drawn N-up onto sheets as append_sheets (core/pdf_sheets.h) says, pad_to_even then adding
  /// a blank sheet after an odd number of sheets.
  int per_sheet = 1;
};

/// Writes out_path: the pages of every source, in source order, each page copied by itself. A page
/// listed twice shares its contents and resources in the output (one copy per file of every object).
/// A file's pages are those its page tree holds, in order (the /Count it states is not trusted); a page
/// keeps its contents, resources, page boxes, rotation, /UserUnit and transparency /Group, the ones it
/// inherits from the page tree included.
///
/// Annotations: every annotation of a copied page comes along except pop-up windows (/Popup) and links
/// (/Link, whose targets would pull other pages in). An annotation keeps its appearance and every key
/// except its page (/P, set to the new page), its pop-up and its field parent; a key whose value leads
/// to a page, the page tree or the catalog of the source file (a reply's /IRT, a GoTo action) is left
/// out, so no page that was not chosen, and nothing of the source's structure, ends up in the output.
/// A form field's widget becomes a field of its own in the output's /AcroForm: the field values and
/// settings it inherited from its parents (/FT, /V, /DA, /Ff, ...) are copied onto it, /T becomes the
/// full name, and the source form's default resources (/DR) and /NeedAppearances come along, so a
/// viewer that draws the field itself shows the same value as in the source. A signature keeps its value
/// (without its /Reference), so the field still counts as signed and viewers draw its appearance; the
/// signature no longer matches the output's bytes.
///
/// The document is written to "<out_path>.tmp.<pid>.<n>" in the same folder and renamed over out_path,
/// so a reader (or a second call writing the same out_path at the same moment) never sees a mixture,
/// and a failure leaves no temporary file and an existing out_path as it was.
///
/// Memory: the output is built in memory; a source file of up to 64 MiB is read whole while its pages
/// are copied (MuPDF reads larger ones through its own small buffer).
///
/// Limits: a source whose page tree holds more than MAX_PAGES_PER_FILE pages, or an output of more than
/// MAX_PAGES_PER_JOB pages (sheets), is refused with PageLimitError (core/page_limits.h) before anything is
/// written. With refuse_empty, an output without pages is refused with std::runtime_error "the document would
/// have no pages: ..." naming the files, and nothing is written.
///
/// A per_sheet that is_pages_per_sheet refuses is refused with std::invalid_argument.
///
/// Returns the number of pages (sheets) written. Safe from any thread; every call has its own MuPDF context.
/// Throws std::runtime_error: "cannot open <path> as a PDF document: <MuPDF's message>"; "cannot read
/// the page tree of <path>: ..." when it is cyclic, deeper than 64 levels or larger than about a million
/// nodes; "page N is outside <path>, which has M pages (counted from 0)" for a page number that is
/// negative or too large (checked before anything is copied from that file); "cannot copy page N of
/// <path>: ..."; "cannot write <out_path>: ..." when the document cannot be saved or renamed.
int merge_pdf_pages(const std::vector<MergeSource>& sources, const std::string& out_path,
                    bool refuse_empty = false);

}  // namespace tintora
