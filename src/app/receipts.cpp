/*
 * Turns a stored job into the words of its receipt and serves them as a PDF. A request passes the
 * lookup throttle, has its file name cut down to a job code, and only then is the job read and the
 * paper chosen; each of these steps can end it with a refusal instead of the PDF. The wording
 * comes in two layers: order_summary puts files and settings into words, and receipt_text adds the
 * shop, times, total and payment.
 */
#include "app/receipts.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/pages.h"
#include "app/throttle.h"
#include "base/logging.h"
#include "core/job_manager.h"
#include "core/pdf_document.h"
#include "core/pricing.h"
#include "core/shop_settings.h"
#include "platform/system.h"

namespace tintora {
namespace {

using nlohmann::json;

const Logger LOG("app.receipts");

constexpr const char* PDF_SUFFIX = ".pdf";

// Pages of one file that the job prints: its selection, or every page when it has none. A file that
// cannot be read counts none (the receipt then shows no number for it).
std::optional<std::size_t> printed_pages(const std::string& path, const json& selection) {
  // A selection lists single pages, so its length is the count: [0, 3] prints 2. Anything else, a
  // missing entry (null) included, falls through to counting the document's own pages.
  if (selection.is_array() && !selection.empty()) return selection.size();
  try {
    return static_cast<std::size_t>(count_pages(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string counted(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// How the order was paid, as the receipt names it.
std::string mode_name(const std::string& mode) {
  if (mode == "CASH") return "Cash";
  if (mode == "UPI") return "UPI";
  if (mode == "CARD") return "Card";
  if (mode == "ONLINE") return "Online";
  return mode;
}

std::string total_text(const Job& job) {
  // Checked ahead of the cost, since an order turned away may still carry its price: a rejected
  // job with cost 12 owes nothing.
  if (job.status == JobStatus::failed || job.status == JobStatus::rejected) return "Nothing to pay";
  const double cost = job.settings.cost.value_or(0);
  // Nothing chosen yet leaves the price at 0, which is no price.
  if (cost <= 0) return "Not priced yet";
  return format_money(cost, get_currency());
}

Response refused(const RenderPage& render_page, int status, const std::string& title,
                 const std::string& message) {
  Response page = render_page(
      "message.html",
      {{"title", title}, {"message", message}, {"back_url", "/"}, {"back_text", "Go to the upload page"}});
  // render_page answers with status 200, so the refusal's own status has to be set afterwards.
  page.status = status;
  return page;
}

Response receipt_answer(Request& req, const RenderPage& render_page) {
  // Comes before the job is looked up, so a client over its limit does not learn whether a code
  // exists.
  if (auto refusal = lookup_refusal(req, false)) return *refusal;
  const std::string name = req.param("file");
  // The strict comparison needs at least one character ahead of the suffix: "abc.pdf" gives the
  // code "abc", while ".pdf" alone names no job.
  const bool is_pdf = name.size() > std::strlen(PDF_SUFFIX) && name.ends_with(PDF_SUFFIX);
  const std::string job_id = is_pdf ? name.substr(0, name.size() - std::strlen(PDF_SUFFIX)) : "";
  const auto job = is_pdf ? get_job(job_id) : std::nullopt;
  if (!job) {
    note_lookup_miss(req);
    return refused(render_page, 404, "Receipt not found",
                   "There is no order with this code, so there is no receipt for it. Check the code on your "
                   "order page, or ask at the counter.");
  }
  // Looked at only once the job is known, so a bad width on an existing order does not count as a
  // miss.
  const auto paper = receipt_paper(req.query_value("width"));
  if (!paper)
    return refused(render_page, 400, "Receipt width not known",
                   "The receipt comes on A6 paper, or 80 mm wide with ?width=80mm; no other width is made.");
  Response answer;
  answer.body = create_receipt_pdf(receipt_text(*job), *paper);
  answer.content_type = "application/pdf";
  answer.set_header("Content-Disposition", "inline; filename=\"receipt-" + job_id + ".pdf\"");
  LOG.info("Receipt of job " + job_id + " made");
  return answer;
}

}  // namespace

std::string local_time_text(const std::string& stored) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  // Reads up to the minutes and ignores what follows, so seconds and fractions may be there or
  // not. Fewer than five numbers means the text is no time.
  if (std::sscanf(stored.c_str(), "%4d-%2d-%2d %2d:%2d", &y, &mo, &d, &h, &mi) != 5) return "";
  using namespace std::chrono;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A day the calendar lacks would otherwise roll over: 2027-02-30 would come out as 2 March.
  if (!date.ok() || h > 23 || mi > 59) return "";
  const auto utc = sys_days{date} + hours{h} + minutes{mi};
  const std::tm local = local_time(system_clock::to_time_t(utc));
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%d %s %d, %02d:%02d", local.tm_mday, MONTHS[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min);
  return text;
}

OrderSummary order_summary(const Job& job) {
  const PrintSettings& settings = job.settings;
  // json::value throws on anything but an object, so a job whose selection is not one gets an
  // empty object and prints every page.
  const json selection = settings.selected_pages.is_object() ? settings.selected_pages : json::object();
  OrderSummary summary;
  for (std::size_t i = 0; i < job.files.size(); ++i) {
    std::string pages_text;
    const json own = selection.value(std::to_string(i), json());
    // Asked first because false is no array: printed_pages would take it for no selection and
    // count the whole file.
    if (file_left_out(own))
      pages_text = "left out, not printed";
    else if (const auto pages = printed_pages(job.files[i].path, own))
      pages_text = counted(static_cast<std::int64_t>(*pages), "page", "pages");
    summary.files.push_back({job.files[i].display_name, pages_text});
  }
  summary.copies_text = counted(settings.copies.value.value_or(1), "copy", "copies");
  summary.sides_text = settings.duplex == "DOUBLE" ? "Double-sided" : "Single-sided";
  summary.color_text = settings.color_mode == "COLOR" ? "Colour" : "Black & white";
  summary.per_sheet_text =
      counted(settings.pages_per_sheet.value.value_or(1), "page per sheet", "pages per sheet");
  return summary;
}

ReceiptText receipt_text(const Job& job) {
  const OrderSummary summary = order_summary(job);
  ReceiptText r;
  r.shop_name = get_shop_id().value_or("");
  r.order_code = job.id;
  r.ordered_at = local_time_text(job.created_at);
  r.customer = job.customer_name;
  for (const OrderSummary::File& f : summary.files) r.files.push_back({f.name, f.pages_text});
  r.settings = {{"Copies", summary.copies_text},
                {"Colour", summary.color_text},
                {"Sides", summary.sides_text},
                {"Layout", summary.per_sheet_text}};
  r.total = total_text(job);
  // paid_at alone decides between PAID and UNPAID; the payment mode only supplies a word inside
  // the brackets.
  r.payment = job.paid_at
                  ? "PAID (" + mode_name(job.payment_mode) + ", " + local_time_text(*job.paid_at) + ")"
                  : "UNPAID";
  return r;
}

std::optional<ReceiptPaper> receipt_paper(const std::optional<std::string>& width) {
  if (!width) return ReceiptPaper::a6;
  if (*width == "80mm") return ReceiptPaper::roll_80mm;
  return std::nullopt;
}

std::vector<Route> receipt_routes(RenderPage render_page) {
  return {
      {"/receipt/<file>", {"GET"}, [render_page](Request& req) { return receipt_answer(req, render_page); }}};
}

}  // namespace tintora
