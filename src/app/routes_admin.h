// The admin console, route group 'admin': first-time setup and login, the dashboard and its JSON twin,
// the job actions, the printer choice, the auto-approve switch and manual printing. Every path begins with
// "/admin/", so the readiness gate lets each through in every state.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/pages.h"
#include "app/password.h"
#include "services/printer_list.h"
#include "web/router.h"

namespace tintora {

class Lifecycle;
class PrintRooms;

/// What the console calls outside itself; tests put fakes in (real_admin_deps gives the real ones).
struct AdminDeps {
  /// The printers as last listed (services/printer_list); never waits on the print system once it has
  /// answered once.
  std::function<PrinterList()> printers;
  /// Told after the owner changed a printer, so the list is fetched again at once.
  std::function<void()> printers_changed;
  /// The transitions of a job: its print room's lifecycle.
  std::function<Lifecycle&(const std::string& job_id)> lifecycle;
  /// Each printer's current problems in words (the print follower's last look).
  std::function<std::map<std::string, std::vector<std::string>>()> printer_problems;
  /// The jobs whose hand-off waits for the print system (the print follower's record).
  std::function<std::set<std::string>()> waiting_jobs;
  /// Hands a PDF file to a printer under a spooler title (print_pdf_to_printer, one copy); throws
  /// std::runtime_error with the print system's words when it refuses. The file may go once it returns.
  std::function<void(const std::string& pdf, const std::string& printer, const std::string& title)>
      print_file;
  int password_iterations = PASSWORD_ITERATIONS;  ///< work factor of the records setup and login store
};

/// The process-wide printer refresher (started here), the lifecycles and followers of rooms (which
/// outlive the routes) and the full work factor.
AdminDeps real_admin_deps(PrintRooms& rooms);

/// The table of every admin route with its access rule: a route answers a request without the admin
/// session with its refusal (admin_session.h) before anything else, and then refuses with 403 an action of a
/// protected route
/// (any method but GET and HEAD, and the GETs approve, reject, delete and manual print) that the browser
/// does not vouch for as coming from the console's own pages; setup does the same once a password is stored.
/// Handlers answer the failures they expect and leave the rest (database failures, a failing printer
/// enumeration) to the request error handler. The returned handlers are safe from any thread.
std::vector<Route> admin_routes(RenderPage render_page, AdminDeps deps);

}  // namespace tintora
