// Printing a job from the browser: its selected pages rendered into PDFs that a page of the console shows,
// and the owner's confirmation that completes the job.
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "app/admin_handlers.h"
#include "base/errors.h"
#include "base/logging.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/job_json.h"
#include "core/job_manager.h"
#include "core/lifecycle.h"
#include "core/pdf_document.h"
#include "core/pricing.h"
#include "core/render_engine.h"

namespace tintora {
namespace {

using nlohmann::json;

const Logger LOG("app.routes_admin");

struct PdfEntry {
  std::string label;
  std::string url;
  std::size_t file_index = 0;  ///< the job's file it shows, the first for a whole-job document
};

std::vector<std::string> stored_files(const Job& job) {
  if (!job.file_list_readable) throw std::invalid_argument("The job's file list cannot be read");
  return job.paths();
}

json stored_selection(const Job& job) {
  if (!job.settings.selected_pages.is_object())
    throw std::invalid_argument("The job's page selection is no JSON object");
  return job.settings.selected_pages;
}

std::string file_label(const std::string& path) {
  return utf8_text(utf8_path(path).filename());
}

PdfEntry render_entry(const std::string& rendering_id, const std::vector<std::string>& files,
                      const json& selection, const std::string& duplex, int per_sheet, std::string label) {
  const std::string pdf = render_final_pdf(rendering_id, files, selection, duplex, per_sheet);
  return {std::move(label), "/data/output/" + utf8_text(utf8_path(pdf).filename())};
}

// At most one file: one rendering over the whole job, the same file the print engine writes. More: one per
// file, each with its own part of the selection, so the owner can print them one by one.
std::vector<PdfEntry> render_for_printing(const std::string& job_id, const Job& job) {
  const std::vector<std::string> files = stored_files(job);
  const json selection = stored_selection(job);
  const std::string& duplex = job.settings.duplex;
  const int per_sheet = pages_per_sheet_of(job.settings.pages_per_sheet);
  if (files.size() <= 1)
    return {render_entry(job_id, files, selection, duplex, per_sheet,
                         files.empty() ? "Document" : file_label(files[0]))};
  std::vector<PdfEntry> entries;
  for (size_t idx = 0; idx < files.size(); ++idx) {
    const std::string key = std::to_string(idx);
    const json own = selection.contains(key) ? selection[key] : json::array();
    if (file_left_out(own)) continue;  // the customer prints none of it: no empty document to offer
    entries.push_back(render_entry(job_id + "_f" + key, {files[idx]}, {{"0", own}}, duplex, per_sheet,
                                   file_label(files[idx])));
    entries.back().file_index = idx;
  }
  if (entries.empty()) throw std::invalid_argument("the page choice leaves every file out");
  return entries;
}

// The customer's page worked the stored cost out; the shop's own figure beside it when they differ, so
// the owner charges the right amount. Null when they agree or there is no figure.
json cost_check(const Job& job) {
  const auto shop = shop_cost(job, get_pricing(), stored_page_count, stored_page_colours);
  const double cost = job.settings.cost.value_or(0);
  if (!shop || !costs_differ(cost, *shop)) return nullptr;
  const std::string currency = get_currency();
  return {{"cost_text", format_money(cost, currency)}, {"shop_cost_text", format_money(*shop, currency)}};
}

}  // namespace

Response manual_print(Request& req, const AdminContext& ctx) {
  const std::string job_id = req.param("job_id");
  const auto job = get_job(job_id);
  if (!job) return job_not_found_page(ctx);
  if (job->file_deleted)
    return owner_message_page(ctx, 410, "The documents were removed",
                              DOCUMENTS_REMOVED_MESSAGE + std::string("."),
                              "The job stays in the history with its payment.", "");
  std::vector<PdfEntry> entries;
  std::vector<std::string> urls;
  try {
    entries = render_for_printing(job_id, *job);
    for (const PdfEntry& e : entries) urls.push_back(e.url);
    LOG.info("Manual print PDF(s) rendered for job " + job_id + ": " + quoted_list(urls));
  } catch (...) {
    const std::string e = describe_error(std::current_exception()).message;
    LOG.error("Error rendering PDF for manual print job " + job_id + ": " + e);
    return owner_message_page(
        ctx, 500, "This job cannot be printed here",
        "Error rendering PDF: one of the job's files is missing, damaged, or its page choice cannot be read.",
        "Open the job to see its files and pages, or ask the customer to send the files again. A job that "
        "cannot be printed can be rejected or deleted from the dashboard.",
        e);
  }
  json list = json::array();
  const std::vector<std::string> names = job->file_names();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t file = entries[i].file_index;
    const std::string name = file < names.size() ? names[file] : display_file_name(entries[i].label);
    list.push_back({{"label", entries[i].label}, {"url", entries[i].url}, {"name", name}});
  }
  // Copies, sides and colour are not in the rendered files: the page tells the owner what to pick.
  return ctx.render_page("admin_manual_print.html",
                         {{"job", job_json(*job)},
                          {"pdf_url", urls.front()},
                          {"pdf_list", list},
                          {"one_copy", job->settings.copies.value.value_or(1) == 1},
                          {"sides_text", job->settings.duplex == "DOUBLE" ? "double-sided" : "single-sided"},
                          {"color_text", job->settings.color_mode == "COLOR" ? "colour" : "black & white"},
                          {"cost_check", cost_check(*job)}});
}

Response manual_print_complete(Request& req, const AdminContext& ctx) {
  const std::string job_id = req.param("job_id");
  try {
    ctx.deps.lifecycle(job_id).settle(job_id);
  } catch (...) {
    const std::string e = describe_error(std::current_exception()).message;
    LOG.error("Error completing manual print job " + job_id + ": " + e);
    return json_response({{"error", e}}, 500);
  }
  LOG.info("Job " + job_id + " marked as completed (manual print)");
  return json_response({{"success", true}});
}

}  // namespace tintora
