// The final document of a job: the selected pages of its files in one PDF, the one that is printed.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/config.h"
#include "core/job.h"

namespace tintora {

/// The pages per sheet a job's stored setting prints with: 1 when none is stored. Throws
/// std::invalid_argument "Invalid pages per sheet value: <text>" for a value other than 1, 2, 4, 6, 9, 16
/// (a job stored before such values were refused, or a cloud job's).
int pages_per_sheet_of(const WholeSetting& setting);

/// "{safe_file_name(job_id)}_final.pdf": an identifier holding "/" or ".." still names a file directly
/// inside output_dir(); this system's identifiers come out unchanged.
std::string final_pdf_name(const std::string& job_id);

/// Writes output_dir()/final_pdf_name(job_id) (the folder is made when missing) and returns its full
/// path: for each file in order, the pages selected under the key of its index in decimal ("0", "1",
/// ...) in ascending order, a page listed twice printed twice; a missing key, null or an empty list
/// selects every page, false none (the file is left out, file_left_out in core/job.h: it adds no page
/// and no blank); keys that match no file are ignored. With duplex exactly "DOUBLE", a file that
/// gave an odd number of pages is followed by one blank page of BLANK_PAGE_WIDTH x BLANK_PAGE_HEIGHT
/// points. Pages are copied with their annotations as merge_pdf_pages says. A file of the same name is
/// replaced.
///
/// With pages_per_sheet above 1 (2, 4, 6, 9 or 16), each file's selected pages are laid out that many
/// to a sheet instead (merge_pdf_pages with MergeSource::per_sheet): in reading order on portrait sheets
/// of the size of the file's first page, each page scaled to fit its cell and centred, 2 and 6 per sheet
/// standing across the sheet; with "DOUBLE", a file that gave an odd number of sheets is followed by one
/// blank sheet, so the document holds ceil(pages / pages_per_sheet) sides per file plus that padding.
///
/// Failure: throws std::invalid_argument when pages_per_sheet is not one of 1, 2, 4, 6, 9, 16, when
/// selected_pages_map is neither null nor an object, or a
/// selection is neither null, false nor an array of integers (or holds a number past int), and PageLimitError
/// (core/page_limits.h) when one selection lists more than MAX_PAGES_PER_JOB pages, before any file is
/// opened; std::filesystem::filesystem_error when output_dir() cannot be made; otherwise what
/// merge_pdf_pages throws (a file that cannot be opened, a page number outside its file, a document that
/// cannot be written). A failure leaves no output and an existing output of the same name as it was.
///
/// Keeps nothing between calls and holds no lock: safe from any thread, also for two calls that write the
/// same name at once (the file is then one of the two documents, never a mixture).
std::string render_final_pdf(const std::string& job_id, const std::vector<std::string>& file_paths,
                             const nlohmann::json& selected_pages_map, const std::string& duplex,
                             int pages_per_sheet = 1);

/// A document written for the printer: its path and its sides (pages), blank ones included.
struct PrintedDocument {
  std::string path;
  int sides = 0;
};

/// The sheets one copy of a document of `sides` sides comes out on: the sides, or with duplex exactly
/// "DOUBLE" half of them, rounded up.
int sheets_per_copy(int sides, const std::string& duplex);

/// render_final_pdf for the printer: a document without pages (a damaged file whose page tree is gone,
/// a job without files) is refused with std::runtime_error "the document would have no pages: ..." and
/// nothing is written, so that printing nothing never passes for a print.
PrintedDocument render_printed_pdf(const std::string& job_id, const std::vector<std::string>& file_paths,
                                   const nlohmann::json& selected_pages_map, const std::string& duplex,
                                   int pages_per_sheet = 1);

}  // namespace tintora
