// The routes of one customer's job after its upload: previews, submission, queue status, tracking.
// Every lookup of a job by its identifier (all but tracking) answers 429 to a client that missed too often
// (lookup_throttle, app/throttle.h), and each answer that names no job counts as a miss.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/pages.h"
#include "web/router.h"

namespace tintora {

class PrintRooms;

/// Each printer's current problems in words (the print follower's last look).
using PrinterProblems = std::function<std::map<std::string, std::vector<std::string>>()>;

/// 'queue': GET "/queue_status/<job_id>": its place in its room's queue; a queued or printing job whose
/// printer has problems carries them as "printer_problem" (words, else null). rooms outlives the routes.
std::vector<Route> queue_routes(PrintRooms& rooms, PrinterProblems printer_problems);
/// 'preview': GET "/preview/<job_id>" (page "preview.html") and POST "/generate_preview".
/// Creates the previews and merged folders when missing.
std::vector<Route> preview_routes(RenderPage render_page);
/// 'print': POST "/start_print" (settings refused by read_print_choice: 400 with the reason; the stored
/// cost is the shop's figure, the page's "cost" is kept as page_cost) and POST "/api/quote" (the same body
/// without "cost": {"cost", "sides", "colour_sides"}; 404 for an unknown job). A submitted job goes to its
/// room's lifecycle (rooms outlives the routes).
std::vector<Route> print_routes(PrintRooms& rooms);
/// 'tracking': GET "/track/<job_id>" (page "track.html") and the receipt (receipt_routes, app/receipts.h).
std::vector<Route> tracking_routes(RenderPage render_page);

}  // namespace tintora
