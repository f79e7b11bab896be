// "Print receipt" on the owner's view of a job: the order's A6 receipt handed to the main printer. The
// receipt is no job: it is not queued, not followed and books nothing.
#include <filesystem>
#include <fstream>

#include "app/admin_handlers.h"
#include "app/admin_session.h"
#include "app/receipts.h"
#include "base/config.h"
#include "base/crypto.h"
#include "base/logging.h"
#include "base/text.h"
#include "core/shop_settings.h"

namespace tintora {
namespace {

using nlohmann::json;

const Logger LOG("app.receipts");

Response not_printed(const Request& req, const AdminContext& ctx, int status, const std::string& message,
                     const std::string& advice, const std::string& detail = "") {
  if (is_script_request(req)) return json_response({{"error", message}, {"details", detail}}, status);
  return owner_message_page(ctx, status, "Receipt not printed", message, advice, detail);
}

// The receipt's file for the hand-off, under a name of its own so that two prints never share one.
std::filesystem::path write_receipt(const std::string& pdf) {
  std::filesystem::create_directories(output_dir());
  const auto path = output_dir() / ("receipt_" + uuid4() + ".pdf");
  std::ofstream out(path, std::ios::binary);
  out << pdf;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

}  // namespace

Response print_receipt(Request& req, const AdminContext& ctx) {
  const std::string job_id = req.param("job_id");
  const auto job = get_job(job_id);
  if (!job) {
    if (is_script_request(req)) return json_response({{"error", "Job not found"}}, 404);
    return job_not_found_page(ctx);
  }
  const std::string printer = trim(get_setting("selected_printer").value_or(""));
  if (printer.empty())
    return not_printed(req, ctx, 409, "No main printer is chosen, so the receipt has nowhere to go.",
                       "Choose the main printer on the dashboard, then print the receipt again.");
  const auto path = write_receipt(create_receipt_pdf(receipt_text(*job), ReceiptPaper::a6));
  std::string refusal;
  try {
    ctx.deps.print_file(path.string(), printer, "receipt-" + job_id);
  } catch (const std::runtime_error& e) {
    refusal = e.what();
  }
  // The print system holds its own copy once it has answered.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!refusal.empty()) {
    LOG.error("The receipt of job " + job_id + " was not printed on " + printer + ": " + refusal);
    return not_printed(req, ctx, 502, "The printer " + printer + " did not take the receipt.",
                       "Check that the printer is on and has paper, then print the receipt again.", refusal);
  }
  LOG.info("Receipt of job " + job_id + " sent to " + printer);
  if (is_script_request(req))
    return json_response({{"success", true}, {"job_id", job_id}, {"printer", printer}});
  return redirect_response("/admin/view_job/" + url_encode(job_id) + "?receipt=printed");
}

}  // namespace tintora
