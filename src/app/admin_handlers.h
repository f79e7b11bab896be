// The admin console's handlers and the data they share, for the route table in routes_admin.cpp and for
// the tests. Each handler runs after its route's session check (routes_admin.h) on the request's thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/dashboard_jobs.h"
#include "app/routes_admin.h"
#include "core/job_manager.h"
#include "web/request.h"
#include "web/response.h"

namespace tintora {

struct AdminContext {
  RenderPage render_page;
  AdminDeps deps;
};

using AdminHandler = Response (*)(Request& req, const AdminContext& ctx);

// Login and setup (admin_access.cpp).
Response admin_login(Request& req, const AdminContext& ctx);
Response admin_setup(Request& req, const AdminContext& ctx);

/// The owner's accounts page (GET) and its form (POST action add, reset or remove with username and
/// password): 302 back to the page, or the page again with the reason as 400 (admin_staff.cpp).
Response admin_accounts(Request& req, const AdminContext& ctx);

/// The owner's audit log, newest first; query user, action and day ("YYYY-MM-DD", UTC) filter it, and
/// format=csv answers the matching rows as a CSV file (admin_audit.cpp).
Response admin_audit(Request& req, const AdminContext& ctx);

// Dashboard, its JSON twin, the switch, the printer choice and delete (admin_dashboard.cpp).
Response admin_dashboard(Request& req, const AdminContext& ctx);
Response dashboard_data(Request& req, const AdminContext& ctx);
Response toggle_auto(Request& req, const AdminContext& ctx);
/// bw_price and color_price (read_price), and upi_id and payee_name when the form has them
/// (store_upi_settings): stored together, else 400 with the reason and nothing changed.
Response set_prices(Request& req, const AdminContext& ctx);
Response change_printer(Request& req, const AdminContext& ctx);
Response change_color_printer(Request& req, const AdminContext& ctx);
/// Stores keep_documents_hours and keep_unsent_days together; a refused value changes nothing (400 page).
Response document_settings(Request& req, const AdminContext& ctx);
/// POST: WhatsApp customers are told when their order ends while the form's notify_customers is "on".
Response notify_customers(Request& req, const AdminContext& ctx);
Response delete_job(Request& req, const AdminContext& ctx);

// Approve, reject, view and edit-and-approve (admin_jobs.cpp).
Response approve_job(Request& req, const AdminContext& ctx);
Response reject_job(Request& req, const AdminContext& ctx);
Response view_job(Request& req, const AdminContext& ctx);
/// The question the dashboard asks without its script: GET ?action=reject, or ?action=approve of a
/// completed job, answers a page naming the job and what will happen, with the action's link; an approval
/// that needs no question goes on to it, anything else back to the dashboard.
Response confirm_job_action(Request& req, const AdminContext& ctx);
Response update_and_approve(Request& req, const AdminContext& ctx);

// Paid or not (admin_payments.cpp). "mode" (a form field or a JSON member) is CASH, UPI or CARD; an
// unknown job answers 404, a bad mode 400, and either changes nothing. A form goes back to the dashboard
// (or to the job's view with back=view); a script or JSON request gets {"success", "job_id",
// "payment_mode", "paid_at"}.
Response mark_job_paid(Request& req, const AdminContext& ctx);
Response mark_job_unpaid(Request& req, const AdminContext& ctx);

/// Hands the job's A6 receipt to the main printer (deps.print_file) and answers 302 back to the job's view
/// (?receipt=printed), or {"success", "job_id", "printer"} to a script; 404 for an unknown job, 409 when no
/// main printer is chosen, 502 with the print system's words when it refuses (admin_receipt.cpp). No job is
/// made and nothing is booked.
Response print_receipt(Request& req, const AdminContext& ctx);

// The chart's figures (dashboard_chart.cpp).
/// Revenue and prints per day for the last 30 days (the computer's local days, oldest first, every day
/// present) and per channel over the same days: {"days": [{"date", "revenue", "prints"}], "channels":
/// [{"source", "label", "revenue", "prints"}], "currency"}. Throws DatabaseError.
nlohmann::json chart_figures();
Response chart_data(Request& req, const AdminContext& ctx);
/// The channel (a job's source) in the owner's words; "" (a booking whose job was deleted) is "Deleted
/// jobs".
std::string channel_label(const std::string& source);

// The day's takings and the transactions export (admin_report.cpp).
/// GET ?day=YYYY-MM-DD (the computer's local day; default today): the page, or with ?format=json {"day",
/// "orders", "prints", "sides", "takings", "by_mode": [{"mode", "amount", "count"}], "unpaid": {"amount",
/// "count"}, "by_channel": [{"source", "label", "amount", "count"}], "currency"}. A day that is no date 400.
Response day_report(Request& req, const AdminContext& ctx);
/// GET ?from=YYYY-MM-DD&to=YYYY-MM-DD (local days, both included; each defaults to today; at most
/// MAX_EXPORT_DAYS): text/csv, UTF-8, a header line then one row a booking, RFC 4180 quoting. 400 with
/// the reason for a bad or reversed span.
Response export_transactions(Request& req, const AdminContext& ctx);
inline constexpr int MAX_EXPORT_DAYS = 366;

// Manual printing (manual_print.cpp).
Response manual_print(Request& req, const AdminContext& ctx);
Response manual_print_complete(Request& req, const AdminContext& ctx);

/// The owner's page for a request that cannot go on: what happened (title and message), what to do
/// (advice), the technical detail folded away when there is one, and the way back to the dashboard.
Response owner_message_page(const AdminContext& ctx, int status, const std::string& title,
                            const std::string& message, const std::string& advice,
                            const std::string& detail = "");

/// The signed-in account for a page: username, and is_owner, which shows what only the owner may use.
void add_account_facts(nlohmann::json& data, const Request& req);

/// 404 "Job not found" as the owner's page.
Response job_not_found_page(const AdminContext& ctx);

/// A column value as JSON: text, integer, real or null, as stored.
nlohmann::json db_value_json(const DbValue& value);

/// The dashboard's data, the same for the page and its JSON twin: the jobs the query selects (newest
/// first; all by default), total_revenue, total_prints, auto_approve, printers (the background list),
/// selected_printer, selected_color_printer, shop_id, printer_problems (printer -> its problems in
/// words), printer_alerts (each printer with problems: printer, problem, advice), today_revenue and
/// today_prints (since the start of the local day) and waiting_for_print_system (the ids of the jobs
/// whose hand-off waits for the print system). Each job also carries files_missing (a job not yet printed
/// whose files are gone), waiting_for_print_system (a "PRINTING" job that waits for the print system) and
/// printer_problem (for a "PRINTING" job: WAITING_FOR_PRINT_SYSTEM when it waits, then the words of the
/// printer it is on; null when there are none). Throws what the database throws.
nlohmann::json gather_dashboard_data(const AdminDeps& deps, const JobQuery& query = {});

}  // namespace tintora
