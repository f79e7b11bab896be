/*
 * Turns a job's files, page selection, duplex text and pages per sheet into one PDF in the output
 * folder. Both public render functions go through one shared routine, which first builds a plan
 * with an entry per file, then makes the folder, then hands plan and path to merge_pdf_pages. They
 * differ in whether a document without pages is refused and in whether the caller gets the side
 * count. No state is kept between calls.
 */
#include "core/render_engine.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "base/paths.h"
#include "core/file_utils.h"
#include "core/job.h"
#include "core/page_limits.h"
#include "core/pdf_merge.h"
#include "core/sheet_layout.h"

namespace tintora {
namespace {

constexpr const char* DUPLEX_DOUBLE = "DOUBLE";

std::invalid_argument bad_selection(const std::string& key, const nlohmann::json& value) {
  return std::invalid_argument("the page selection of file " + key + " must be a list of page numbers, not " +
                               value.dump());
}

// Sorted ascending, duplicates kept; no value for every page.
std::optional<std::vector<int>> selection_of(const nlohmann::json& map, std::size_t index) {
  // Plain decimal without leading zeros, so a key such as "00" matches no file and is never looked
  // at.
  const std::string key = std::to_string(index);
  if (map.is_null() || !map.contains(key)) return std::nullopt;
  const nlohmann::json& value = map.at(key);
  // Must come before the array check, which would refuse false as a bad selection. The empty
  // vector means no pages, while nullopt means all of them.
  if (file_left_out(value)) return std::vector<int>{};
  if (value.is_null() || (value.is_array() && value.empty())) return std::nullopt;
  if (!value.is_array()) throw bad_selection(key, value);
  // Checked on the list's length, before any entry is copied or sorted. It limits one selection
  // only: two files with 6000 entries each both get through here.
  if (value.size() > static_cast<std::size_t>(MAX_PAGES_PER_JOB))
    throw PageLimitError("the page selection of file " + key + " lists " + std::to_string(value.size()) +
                         " pages; a job may have at most " + std::to_string(MAX_PAGES_PER_JOB));
  std::vector<int> pages;
  for (const nlohmann::json& page : value) {
    if (!page.is_number_integer()) throw bad_selection(key, value);
    // Past int, a number names no page of any file.
    if (page.is_number_unsigned() ? page.get<std::uint64_t>() > INT_MAX
                                  : page.get<std::int64_t>() < INT_MIN || page.get<std::int64_t>() > INT_MAX)
      throw std::invalid_argument("page " + page.dump() + " in the page selection of file " + key +
                                  " is not a page number");
    // The range check keeps this narrowing exact; without it 4294967296 could wrap to 0 and select
    // the first page. Page numbers count from 0, and -1 still passes here because the file's page
    // count is not known yet.
    pages.push_back(page.get<int>());
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

std::vector<MergeSource> merge_plan(const std::vector<std::string>& file_paths, const nlohmann::json& map,
                                    const std::string& duplex, int pages_per_sheet) {
  if (!is_pages_per_sheet(pages_per_sheet))
    throw std::invalid_argument(std::to_string(pages_per_sheet) + " pages per sheet is not offered");
  if (!map.is_null() && !map.is_object())
    throw std::invalid_argument("the page selection must map file indexes to page lists, not " + map.dump());
  std::vector<MergeSource> plan;
  // The position in file_paths is also the selection key, so a file listed twice can have a
  // different selection each time.
  for (std::size_t i = 0; i < file_paths.size(); ++i)
    plan.push_back({file_paths[i], selection_of(map, i), duplex == DUPLEX_DOUBLE, pages_per_sheet});
  return plan;
}

}  // namespace

int pages_per_sheet_of(const WholeSetting& setting) {
  if (setting.text == "NULL") return 1;
  // The empty value is tested first because the second test dereferences it.
  if (!setting.value || !is_pages_per_sheet(*setting.value))
    throw std::invalid_argument("Invalid pages per sheet value: " + setting.text);
  return static_cast<int>(*setting.value);
}

std::string final_pdf_name(const std::string& job_id) {
  return safe_file_name(job_id) + "_final.pdf";
}

namespace {

PrintedDocument render(const std::string& job_id, const std::vector<std::string>& file_paths,
                       const nlohmann::json& selected_pages_map, const std::string& duplex,
                       int pages_per_sheet, bool refuse_empty) {
  // Planned before the folder is made, so a refused setting or selection touches nothing on disk.
  const std::vector<MergeSource> plan = merge_plan(file_paths, selected_pages_map, duplex, pages_per_sheet);
  std::filesystem::create_directories(output_dir());
  const std::string out_path = utf8_text(output_dir() / final_pdf_name(job_id));
  const int sides = merge_pdf_pages(plan, out_path, refuse_empty);
  return {out_path, sides};
}

}  // namespace

std::string render_final_pdf(const std::string& job_id, const std::vector<std::string>& file_paths,
                             const nlohmann::json& selected_pages_map, const std::string& duplex,
                             int pages_per_sheet) {
  return render(job_id, file_paths, selected_pages_map, duplex, pages_per_sheet, false).path;
}

// Adding 1 before the integer division rounds up: 5 sides give 6 / 2 = 3 sheets, 6 give 7 / 2 = 3,
// and 0 stay 0.
int sheets_per_copy(int sides, const std::string& duplex) {
  return duplex == DUPLEX_DOUBLE ? (sides + 1) / 2 : sides;
}

PrintedDocument render_printed_pdf(const std::string& job_id, const std::vector<std::string>& file_paths,
                                   const nlohmann::json& selected_pages_map, const std::string& duplex,
                                   int pages_per_sheet) {
  return render(job_id, file_paths, selected_pages_map, duplex, pages_per_sheet, true);
}

}  // namespace tintora
