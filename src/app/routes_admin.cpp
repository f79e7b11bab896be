/*
 * Builds the admin area's routes from one table and wraps each handler in the same chain of
 * checks. A request has to pass the session check, then the owner check where the pattern is
 * reserved for owners, then the cross-site check where it changes state; the first refusal is the
 * answer and the handler does not run. What gets through is audited around the handler. Handlers
 * reach printers and print rooms through AdminDeps, which real_admin_deps fills.
 */
#include "app/routes_admin.h"

#include <memory>
#include <set>

#include "app/admin_audit.h"
#include "app/admin_handlers.h"
#include "app/admin_session.h"
#include "core/print_room.h"
#include "services/printer_service.h"

namespace tintora {
namespace {

// One row of the table below. get_acts stays off unless a row sets it, so a new GET that changes
// something has to name it, or the cross-site check is skipped.
struct AdminRoute {
  const char* pattern;
  std::vector<std::string> methods;
  AdminAccess access;  // the refusal without the admin session
  AdminHandler handler;
  bool get_acts = false;  // a GET that changes state: checked like every other method
};

// Setup is open while no password is stored and checks the session itself once one is.
const AdminRoute ADMIN_ROUTES[] = {
    {"/admin/login", {"GET", "POST"}, AdminAccess::open, admin_login},
    {"/admin/setup", {"GET", "POST"}, AdminAccess::open, admin_setup},
    {"/admin/dashboard", {"GET"}, AdminAccess::login_redirect, admin_dashboard},
    {"/admin/api/dashboard_data", {"GET"}, AdminAccess::unauthorized, dashboard_data},
    {"/admin/api/chart_data", {"GET"}, AdminAccess::unauthorized, chart_data},
    {"/admin/report", {"GET"}, AdminAccess::login_redirect, day_report},
    {"/admin/export/transactions.csv", {"GET"}, AdminAccess::login_redirect, export_transactions},
    {"/admin/approve/<job_id>", {"GET"}, AdminAccess::login_redirect, approve_job, true},
    {"/admin/reject/<job_id>", {"GET"}, AdminAccess::login_redirect, reject_job, true},
    {"/admin/view_job/<job_id>", {"GET"}, AdminAccess::login_redirect, view_job},
    {"/admin/confirm/<job_id>", {"GET"}, AdminAccess::login_redirect, confirm_job_action},
    {"/admin/update_and_approve/<job_id>", {"POST"}, AdminAccess::unauthorized, update_and_approve},
    {"/admin/toggle_auto", {"POST"}, AdminAccess::login_redirect, toggle_auto},
    {"/admin/prices", {"POST"}, AdminAccess::login_redirect, set_prices},
    {"/admin/delete/<job_id>", {"GET", "POST", "DELETE"}, AdminAccess::by_request, delete_job, true},
    {"/admin/change_printer", {"POST"}, AdminAccess::login_redirect, change_printer},
    {"/admin/document_settings", {"POST"}, AdminAccess::login_redirect, document_settings},
    {"/admin/notify_customers", {"POST"}, AdminAccess::by_request, notify_customers},
    {"/admin/change_color_printer", {"POST"}, AdminAccess::login_redirect, change_color_printer},
    {"/admin/mark_paid/<job_id>", {"POST"}, AdminAccess::by_request, mark_job_paid},
    {"/admin/mark_unpaid/<job_id>", {"POST"}, AdminAccess::by_request, mark_job_unpaid},
    {"/admin/print_receipt/<job_id>", {"POST"}, AdminAccess::by_request, print_receipt},
    {"/admin/manual_print/<job_id>", {"GET"}, AdminAccess::login_redirect, manual_print, true},
    {"/admin/manual_print_complete/<job_id>", {"POST"}, AdminAccess::unauthorized, manual_print_complete},
    {"/admin/accounts", {"GET", "POST"}, AdminAccess::login_redirect, admin_accounts},
    {"/admin/audit", {"GET"}, AdminAccess::login_redirect, admin_audit},
};

// What counter staff may not do: the shop's settings, deleting, exporting, accounts and the audit. Everything
// else above is open to every signed-in account; setup checks the role itself.
const std::set<std::string> OWNER_ONLY_ROUTES = {
    "/admin/toggle_auto",
    "/admin/prices",
    "/admin/document_settings",
    "/admin/notify_customers",
    "/admin/delete/<job_id>",
    "/admin/change_printer",
    "/admin/change_color_printer",
    "/admin/mark_unpaid/<job_id>",
    "/admin/report",
    "/admin/export/transactions.csv",
    "/admin/accounts",
    "/admin/audit",
};

// Picks the form of the owner and cross-site refusals. An unauthorized route gives JSON to every
// caller, a by_request route such as mark_paid only to a script, and the others not at all.
bool answers_json(const Request& req, AdminAccess access) {
  return access == AdminAccess::unauthorized || (access == AdminAccess::by_request && is_script_request(req));
}

}  // namespace

AdminDeps real_admin_deps(PrintRooms& rooms) {
  AdminDeps deps;
  printer_refresher().start();
  // Only the very first listing after start-up is waited for, briefly: the page then has names to offer.
  deps.printers = [] { return printer_refresher().latest(std::chrono::seconds(3)); };
  deps.printers_changed = [] { printer_refresher().refresh_soon(); };
  // rooms is held by reference here and below, so it must outlive the deps and the routes made
  // from them. The written return type keeps the result a reference to the room's own lifecycle.
  deps.lifecycle = [&rooms](const std::string& job_id) -> Lifecycle& {
    return rooms.room_of(job_id).lifecycle();
  };
  deps.printer_problems = [&rooms] { return rooms.printer_problems(); };
  deps.waiting_jobs = [&rooms] { return rooms.waiting_jobs(); };
  // One copy, single-sided: an order's own settings play no part in what is printed this way.
  deps.print_file = [](const std::string& pdf, const std::string& printer, const std::string& title) {
    print_pdf_to_printer(pdf, printer, 1, "SINGLE", std::nullopt, title);
  };
  return deps;
}

std::vector<Route> admin_routes(RenderPage render_page, AdminDeps deps) {
  // Held jointly by the route functions, so it lives as long as the last of them; const because
  // requests share it.
  const auto ctx =
      std::make_shared<const AdminContext>(AdminContext{std::move(render_page), std::move(deps)});
  std::vector<Route> routes;
  for (const AdminRoute& r : ADMIN_ROUTES) {
    const AdminAccess access = r.access;
    const AdminHandler handler = r.handler;
    const bool get_acts = r.get_acts;
    // Looked up by the pattern's exact text: an address changed in ADMIN_ROUTES but not in
    // OWNER_ONLY_ROUTES would open that route to counter staff without an error.
    const bool owner_only = OWNER_ONLY_ROUTES.count(r.pattern) > 0;
    const std::string pattern = r.pattern;
    routes.push_back(
        {r.pattern, r.methods, [ctx, access, handler, get_acts, owner_only, pattern](Request& req) {
           if (auto refusal = admin_refusal(req, access)) return *refusal;
           if (owner_only)
             if (auto refusal = owner_only_refusal(req, answers_json(req, access))) return *refusal;
           // A GET on /admin/approve is checked because of get_acts, one on /admin/dashboard is
           // not; a POST behind the session needs no flag.
           if (access != AdminAccess::open && (get_acts || !is_read_method(req.method)))
             if (auto refusal = cross_site_refusal(req, answers_json(req, access))) return *refusal;
           // Made before the handler runs, since the handler may change or delete the job.
           // Requests refused above do not get here, and a handler that throws leaves audit.after
           // uncalled.
           const RouteAudit audit = RouteAudit::before(pattern, req);
           Response answer = handler(req, *ctx);
           audit.after(req, answer);
           return answer;
         }});
  }
  return routes;
}

}  // namespace tintora
