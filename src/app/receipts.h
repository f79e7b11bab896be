// An order's receipt: the words the tracking page and the printed receipt share, and the receipt as a PDF
// for anyone holding the order code, GET "/receipt/<job_id>.pdf" (A6, or "?width=80mm" for a till roll).
// Like every lookup of a job by its identifier, the route answers 429 to a client that missed too often
// (lookup_throttle, app/throttle.h), and an answer that names no job counts as a miss.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/pages.h"
#include "core/job.h"
#include "core/receipt_pdf.h"
#include "web/router.h"

namespace tintora {

/// "1 Jan 2027, 14:05" in the shop computer's local time, of a stored UTC time ("2027-01-01 13:05:09.5");
/// "" for a time that does not read.
std::string local_time_text(const std::string& stored);

/// The order as a person reads it: each file by the customer's name for it with the pages it prints
/// ("3 pages"; "left out, not printed" for a file the customer left out; "" when the file cannot be read),
/// and the settings in words.
struct OrderSummary {
  struct File {
    std::string name, pages_text;
  };
  std::vector<File> files;
  std::string copies_text, sides_text, color_text, per_sheet_text;
};
/// Reads each file's page count when the job selects no pages of it. Never throws for a bad file.
OrderSummary order_summary(const Job& job);

/// The receipt's words for job: the shop's name, times in local time, the total in the shop's currency
/// (or "Not priced yet", or "Nothing to pay" for an order turned away), "PAID (UPI, <time>)" or "UNPAID".
/// Throws what the database throws.
ReceiptText receipt_text(const Job& job);

/// The paper a "width" query asks for: none is A6, "80mm" the roll; any other value no paper.
std::optional<ReceiptPaper> receipt_paper(const std::optional<std::string>& width);

/// GET "/receipt/<job_id>.pdf": the PDF inline (application/pdf); 404 with a page for a job that does not
/// exist (or a name without ".pdf"), 400 with the reason for a bad width. Safe from any thread.
std::vector<Route> receipt_routes(RenderPage render_page);

}  // namespace tintora
