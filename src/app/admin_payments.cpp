// Paid or not: the owner marks a job paid at the counter (cash, UPI, card) or undoes a mistake.
#include <optional>
#include <string>

#include "app/admin_handlers.h"
#include "app/admin_session.h"
#include "base/crypto.h"
#include "base/logging.h"
#include "core/job_manager.h"

namespace tintora {
namespace {

using nlohmann::json;

const Logger LOG("app.payments");

constexpr const char* BAD_MODE = "The payment mode must be CASH, UPI or CARD";

// Where a form goes back to: the job's own view when it was sent from there, else the dashboard.
std::string back_to(const Request& req, const std::string& job_id) {
  if (req.form_value("back") == "view") return "/admin/view_job/" + url_encode(job_id);
  return "/admin/dashboard";
}

// "mode" from a JSON body or a form; ONLINE is the cloud's alone, so the counter cannot set it.
std::optional<PaymentMode> counter_mode(const Request& req) {
  std::optional<std::string> text;
  if (req.is_json()) {
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_object() && body.contains("mode") && body["mode"].is_string())
      text = body["mode"].get<std::string>();
  } else {
    text = req.form_value("mode");
  }
  const auto mode = text ? payment_mode_of(*text) : std::nullopt;
  if (mode == PaymentMode::online) return std::nullopt;
  return mode;
}

Response refused(const Request& req, const AdminContext& ctx, int status, const std::string& message) {
  if (is_script_request(req) || req.is_json()) return json_response({{"error", message}}, status);
  if (status == 404) return job_not_found_page(ctx);
  return owner_message_page(ctx, status, "Payment not recorded", message,
                            "Nothing was changed. Go back and choose Cash, UPI or Card.");
}

Response done(const Request& req, const std::string& job_id, const std::optional<Job>& job) {
  if (!is_script_request(req) && !req.is_json()) return redirect_response(back_to(req, job_id));
  return json_response({{"success", true},
                        {"job_id", job_id},
                        {"payment_mode", job ? json(job->payment_mode) : json(nullptr)},
                        {"paid_at", job && job->paid_at ? json(*job->paid_at) : json(nullptr)}});
}

}  // namespace

Response mark_job_paid(Request& req, const AdminContext& ctx) {
  const std::string job_id = req.param("job_id");
  const auto mode = counter_mode(req);
  if (!get_job(job_id)) return refused(req, ctx, 404, "Job not found");
  if (!mode) return refused(req, ctx, 400, BAD_MODE);
  if (!mark_paid(job_id, *mode)) return refused(req, ctx, 404, "Job not found");  // deleted meanwhile
  LOG.info("Job " + job_id + " marked paid (" + payment_mode_text(*mode) + ")");
  return done(req, job_id, get_job(job_id));
}

Response mark_job_unpaid(Request& req, const AdminContext& ctx) {
  const std::string job_id = req.param("job_id");
  if (!mark_unpaid(job_id)) return refused(req, ctx, 404, "Job not found");
  LOG.info("Job " + job_id + " marked unpaid");
  return done(req, job_id, get_job(job_id));
}

}  // namespace tintora
