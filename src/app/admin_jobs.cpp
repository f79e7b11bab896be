// Approve, reject, the job's view and edit-and-approve.
#include <exception>
#include <optional>
#include <variant>

#include "app/admin_handlers.h"
#include "app/admin_session.h"
#include "base/errors.h"
#include "base/logging.h"
#include "core/job_json.h"
#include "core/job_manager.h"
#include "core/lifecycle.h"
#include "core/pdf_document.h"
#include "core/pricing.h"

namespace tintora {
namespace {

using nlohmann::json;

// Used by update_and_approve alone for its outcome lines; the other handlers here log through the
// free functions log_info, log_warning and log_error.
const Logger LOG("app.routes_admin");

// Takes an exception_ptr so that a catch (...) handler can turn whatever was thrown, whether or
// not it derives from std::exception, into one line of text through describe_error.
std::string error_text(std::exception_ptr e) {
  return describe_error(e).message;
}

// Logs the kind, message and trace between two marker lines that both carry the job id, so one
// failure can be found as a block. The answer is JSON with status 500 for a browser as well as a
// script, and it leaves out the trace, which goes to the log only.
Response approve_failure(const std::string& job_id, std::exception_ptr e) {
  const ErrorInfo info = describe_error(e);
  log_error("=== APPROVE JOB CRITICAL ERROR: " + job_id + " ===");
  log_error("Exception type: " + info.kind);
  log_error("Exception details: " + info.message);
  log_error("Full traceback:");
  log_error(info.trace);
  log_error("=== END CRITICAL ERROR: " + job_id + " ===");
  return json_response({{"error", "Failed to approve job"},
                        {"job_id", job_id},
                        {"message", info.message},
                        {"type", info.kind}},
                       500);
}

// The counterpart of approve_failure for reject_job: also JSON with status 500, but neither the
// trace nor the exception kind is in the answer; the kind is only logged.
Response reject_failure(const std::string& job_id, std::exception_ptr e) {
  const ErrorInfo info = describe_error(e);
  log_error("Critical error rejecting job " + job_id + ": " + info.message);
  log_error("Exception type: " + info.kind);
  log_error("Exception details: " + info.message);
  return json_response({{"error", "Failed to reject job"}, {"job_id", job_id}, {"message", info.message}},
                       500);
}

// Runs before any check in approve_job, so a request that is refused afterwards still leaves its
// method, URL and user agent in the log.
void log_approve_request(const Request& req, const std::string& job_id) {
  log_info("=== APPROVE JOB START: " + job_id + " ===");
  log_info("Request method: " + req.method);
  log_info("Request URL: " + req.url());
  log_info("User agent: " + req.header("User-Agent").value_or("Unknown"));
  log_info("\u2713 Imports successful");
}

// The queue add failed: the job leaves "QUEUED", so it is not shown as waiting for the printer.
void withdraw(const AdminContext& ctx, const std::string& job_id) {
  // approve_job calls this from inside its own catch block. An exception escaping from here would
  // replace the answer about the original failure, so a failed withdrawal is logged and swallowed.
  try {
    ctx.deps.lifecycle(job_id).withdraw(job_id);
    log_info("\u2713 Reverted job " + job_id + " status to PENDING");
  } catch (...) {
    log_error("\u2717 Failed to revert job " + job_id + " status: " + error_text(std::current_exception()));
  }
}

// The console's line for each step of an approval; stored tells whether the status was written.
ApprovalSteps logged_steps(const std::string& job_id, bool& stored) {
  // The steps are callbacks handed to the lifecycle's approve. They hold the job id by value but
  // stored by reference, so the caller's flag must outlive the returned object; approve_job keeps
  // both as locals of the same call.
  ApprovalSteps steps;
  // Setting the flag here is what lets approve_job tell a failure before the status was written,
  // with nothing to undo, from a later one that needs withdraw.
  steps.stored = [job_id, &stored] {
    stored = true;
    log_info("\u2713 Job " + job_id + " status updated to QUEUED in database");
    log_info("Adding job " + job_id + " to print queue...");
  };
  steps.queued = [job_id] {
    log_info("\u2713 Job " + job_id + " added to print queue");
    log_info("Updating cloud status for job " + job_id + "...");
  };
  return steps;
}

// Files removed by hand: the job cannot print, so it fails with a plain reason instead of a render error.
std::optional<Response> refuse_without_files(const Request& req, const AdminContext& ctx,
                                             const std::string& job_id) {
  // An empty result means the approval may go on. An unknown id also gives an empty result, so it
  // is left to the lifecycle's approve to deal with.
  const auto job = get_job(job_id);
  // Tested before missing_files, because a job whose documents were removed on purpose would
  // otherwise reach the branch below and be marked as failed.
  if (job && job->file_deleted) {
    // Deleted on purpose: the job keeps its status (and its place in the history).
    log_warning("Job " + job_id + " not approved: " + DOCUMENTS_REMOVED_MESSAGE);
    if (!is_script_request(req)) return text_response(DOCUMENTS_REMOVED_MESSAGE, 410);
    return json_response(
        {{"error", "Documents removed"}, {"job_id", job_id}, {"message", DOCUMENTS_REMOVED_MESSAGE}}, 410);
  }
  if (!job || missing_files(*job).empty()) return std::nullopt;
  // Unlike the branch above, this one changes the job: it fails with MISSING_FILES_MESSAGE. The
  // returned value holds text only when the cloud notice failed, which is logged and does not
  // alter the 409 answer.
  const NoticeFailure e = ctx.deps.lifecycle(job_id).fail(job_id, MISSING_FILES_MESSAGE, [&] {
    log_error("Job " + job_id + " cannot be approved: " + MISSING_FILES_MESSAGE);
  });
  if (e) log_warning("Failed to update cloud status for job " + job_id + ": " + *e);
  if (!is_script_request(req)) return text_response(MISSING_FILES_MESSAGE, 409);
  return json_response({{"error", "Files missing"}, {"job_id", job_id}, {"message", MISSING_FILES_MESSAGE}},
                       409);
}

// Its hand-off is out: approving it now would leave it "QUEUED" with no place in the queue once the printer
// settles it (issue 22). The owner approves it again when it has finished, to print it again.
std::string printing_refusal(const std::string& job_id) {
  // One wording for both ways to approve: refuse_printing uses it for the plain approval, and
  // update_and_approve puts it in its own 409 answers.
  return "Job " + job_id +
         " is printing: it cannot be approved until the printer has finished with it (then approve it to "
         "print it again)";
}

// A script gets JSON with the job id and the reason, a browser the bare sentence; both have status
// 409.
Response refuse_printing(const Request& req, const std::string& job_id) {
  const std::string why = printing_refusal(job_id);
  log_warning("Job " + job_id + " not approved: it is printing");
  if (!is_script_request(req)) return text_response(why, 409);
  return json_response({{"error", "Job is printing"}, {"job_id", job_id}, {"message", why}}, 409);
}

}  // namespace

// The order is: check the files, let the lifecycle store and queue the job, then answer. A browser
// or script that succeeds is redirected to the dashboard, and a failed cloud notice is only a
// warning because the job is approved by then.
Response approve_job(Request& req, const AdminContext& ctx) {
  const std::string job_id = req.param("job_id");
  log_approve_request(req, job_id);
  if (auto refused = refuse_without_files(req, ctx, job_id)) return std::move(*refused);
  log_info("Updating job " + job_id + " status in database...");
  bool stored = false;
  const ApprovalSteps steps = logged_steps(job_id, stored);
  Approval approval;
  try {
    approval = ctx.deps.lifecycle(job_id).approve(job_id, steps);
  } catch (...) {
    // Kept in a variable so that the log line, the withdrawal and the answer all refer to the same
    // original exception, even if withdraw meets another one in between.
    const std::exception_ptr error = std::current_exception();
    // The stored callback never ran, so the status was not written and there is nothing to
    // withdraw. Past this test the job has been marked "QUEUED" and must be taken back before
    // answering.
    if (!stored) {
      log_error("\u2717 Failed to update job " + job_id + " status in database: " + error_text(error));
      return approve_failure(job_id, error);
    }
    log_error("\u2717 Failed to add job " + job_id + " to print queue: " + error_text(error));
    withdraw(ctx, job_id);
    return approve_failure(job_id, error);
  }
  // This refusal comes back as a normal result and not as an exception, so it must be tested
  // before the success lines are logged.
  if (approval.printing) return refuse_printing(req, job_id);
  if (const auto& e = approval.notice_failure)
    log_warning("\u26a0\ufe0f  Failed to update cloud status for job " + job_id + ": " + *e);
  else
    log_info("\u2713 Job " + job_id + " cloud status updated");
  log_info("\u2713 Job " + job_id + " approved successfully");
  log_info("=== APPROVE JOB END: " + job_id + " ===");
  return redirect_response("/admin/dashboard");
}

// Only asks and changes nothing itself; the confirm link leads to the reject or approve route,
// which does the work. For example, action=approve on a job pending approval redirects straight to
// the approve route, on a completed job it shows the question, and a missing action becomes "" and
// goes back to the dashboard.
Response confirm_job_action(Request& req, const AdminContext& ctx) {
  const std::string job_id = req.param("job_id");
  const auto job = get_job(job_id);
  if (!job) return job_not_found_page(ctx);
  const std::string action = req.query_value("action").value_or("");
  // The id goes into link paths in its encoded form, while the texts on the page show it as it is.
  const std::string path = url_encode(job_id);
  const bool completed = job->status == JobStatus::completed;
  // Approving a job that was not printed yet needs no question.
  if (action != "reject" && action != "approve") return redirect_response("/admin/dashboard");
  if (action == "approve" && !completed) return redirect_response("/admin/approve/" + path);
  const std::string& name = job->customer_name;
  const std::string who = name.empty() ? "an unnamed customer" : name;
  const auto cost = job->settings.cost;
  // A job may have no cost yet; a dash then stands in for the amount.
  const std::string cost_text = cost ? format_money(*cost, get_currency()) : "–";
  const bool reject = action == "reject";
  return ctx.render_page(
      "message.html",
      {{"admin", true},
       {"title", reject ? "Reject job " + job_id + "?" : "Print job " + job_id + " again?"},
       {"message", reject
                       ? "Job " + job_id + " of " + who +
                             " is not printed, and the customer's page says the shop did not accept it. It "
                             "stays in the list as rejected."
                       : "Job " + job_id + " of " + who +
                             " was already printed. Approving it prints it once more and adds its cost (" +
                             cost_text + ") to the revenue again."},
       {"confirm_url", "/admin/" + std::string(reject ? "reject/" : "approve/") + path},
       {"confirm_text", reject ? "Reject" : "Print again"},
       {"back_url", "/admin/dashboard"},
       {"back_text", "No, back to the dashboard"}});
}

// The callback logs once the rejection is written. An exception from the lifecycle gives the 500
// answer, but a failed cloud notice arrives as a returned value, so the job stays rejected and the
// owner is still sent to the dashboard.
Response reject_job(Request& req, const AdminContext& ctx) {
  const std::string job_id = req.param("job_id");
  log_info("Rejecting job: " + job_id);
  NoticeFailure e;
  try {
    e = ctx.deps.lifecycle(job_id).reject(
        job_id, [&] { log_info("Job " + job_id + " status updated to REJECTED in database"); });
  } catch (...) {
    log_error("Failed to update job " + job_id +
              " status in database: " + error_text(std::current_exception()));
    return reject_failure(job_id, std::current_exception());
  }
  if (e)
    log_warning("Failed to update cloud status for job " + job_id + ": " + *e);
  else
    log_info("Job " + job_id + " cloud status updated");
  log_info("Job " + job_id + " rejected successfully");
  return redirect_response("/admin/dashboard");
}

namespace {

// The modes the counter takes, for the job view's buttons.
const json COUNTER_MODES = json::array({{{"mode", "CASH"}, {"words", "cash"}},
                                        {{"mode", "UPI"}, {"words", "UPI"}},
                                        {{"mode", "CARD"}, {"words", "card"}}});

// "Paid (UPI)" or "Unpaid"; the page adds when.
std::string payment_text(const Job& job) {
  // paid_at alone decides whether a job counts as paid; payment_mode is read only when it is set.
  if (!job.paid_at) return "Unpaid";
  return "Paid (" + job.payment_mode + ")";
}

}  // namespace

// Only reads. cost_text is the cost stored with the job, while bw_price and color_price are the
// shop's prices at this moment, so the two need not agree. A paid job gets an empty pay_modes
// list, and receipt_printed comes from the ?receipt=printed that print_receipt adds to its
// redirect.
Response view_job(Request& req, const AdminContext& ctx) {
  const auto job = get_job(req.param("job_id"));
  if (!job) return job_not_found_page(ctx);
  const Pricing prices = get_pricing();
  const auto status = job->status;
  const auto cost = job->settings.cost;
  return ctx.render_page("admin_view_job.html",
                         {{"job", job_json(*job)},
                          {"id_path", url_encode(job->id)},
                          {"cost_text", cost ? format_money(*cost, get_currency()) : "–"},
                          {"file_names", job->file_names()},
                          {"bw_price", format_number(prices.bw)},
                          {"color_price", format_number(prices.color)},
                          {"colour_pricing", colour_pricing_text(prices.colour_pricing)},
                          {"per_sheet_options", pages_per_sheet_options()},
                          {"is_pending", status == JobStatus::pending_approval},
                          {"is_completed", status == JobStatus::completed},
                          {"files_exist", files_exist(*job)},
                          {"is_paid", job->paid_at.has_value()},
                          {"payment_text", payment_text(*job)},
                          {"pay_modes", job->paid_at ? json::array() : COUNTER_MODES},
                          {"receipt_printed", req.query_value("receipt") == "printed"}});
}

// Refuses settings that the pages never send (400 with the reason) and puts the shop's figure in body as
// "cost" when the owner set no price by hand (the owner is trusted with one).
std::optional<Response> priced_by_the_shop(const std::string& job_id, json& body) {
  // Gives either the parsed choice or a refusal text; only the refusal is used here, since the
  // pricing below reads body itself.
  const auto choice = read_print_choice(body);
  if (const auto* refusal = std::get_if<std::string>(&choice))
    return json_response({{"error", *refusal}}, 400);
  const auto job = get_job(job_id);
  const json files = job ? job->path_list() : json::array();
  const auto cost = body.find("cost");
  // A null cost counts as no cost, so the shop's figure is worked out for it just as when the
  // member is absent.
  if (cost != body.end() && !cost->is_null()) {
    // The owner's price is trusted; a page the files do not have is refused all the same.
    const auto selection = body.find("selected_pages_map");
    if (const auto refusal =
            missing_page(files, selection == body.end() ? json() : *selection, stored_page_count))
      return json_response({{"error", *refusal}}, 400);
    // is_number must come first, since get<double> throws on a string and the request would end as
    // a 500 instead of a 400. So 0 and 12.5 are kept as sent, while -1 and "12" are refused.
    return cost->is_number() && cost->get<double>() >= 0
               ? std::nullopt
               : std::optional(json_response({{"error", "The cost must be a number of at least 0"}}, 400));
  }
  // Yields a Quote or a refusal text, worked out from the job's files, the requested settings and
  // the current prices.
  const auto quote = quote_settings(files, body, get_pricing(), stored_page_count, stored_page_colours);
  if (const auto* refusal = std::get_if<std::string>(&quote))
    return json_response({{"error", *refusal}}, 400);
  // Written into body, replacing a null if there was one, so that update_job_settings stores the
  // price together with the other settings.
  body["cost"] = std::get<Quote>(quote).cost;
  return std::nullopt;
}

Response update_and_approve(Request& req, const AdminContext& ctx) {
  const std::string job_id = req.param("job_id");
  try {
    // Checked before anything is written, so a job that is already printing keeps its settings.
    if (const auto job = get_job(job_id); job && job->status == JobStatus::printing)
      return json_response({{"error", printing_refusal(job_id)}}, 409);
    json body = req.json();
    // Not an object: update_job_settings says so below.
    if (body.is_object())
      if (auto refused = priced_by_the_shop(job_id, body)) return std::move(*refused);
    update_job_settings(job_id, body);
    // Gets only the id and not body, so the new settings have to be stored before this call.
    record_shop_cost(job_id);
    // Asked again because the job may have started printing since the first check; the lifecycle's
    // own answer decides.
    if (ctx.deps.lifecycle(job_id).approve(job_id).printing)
      return json_response({{"error", printing_refusal(job_id)}}, 409);
  } catch (...) {
    const std::string e = error_text(std::current_exception());
    LOG.error("Error updating and approving job " + job_id + ": " + e);
    return json_response({{"error", e}}, 500);
  }
  LOG.info("Job " + job_id + " settings updated and approved");
  return json_response({{"success", true}});
}

}  // namespace tintora
