#include "app/readiness_gate.h"

#include "database/db.h"
#include "database/models.h"
#include "util/text.h"

namespace tintora {

std::optional<Response> check_system_ready(Request& req) {
  // A plain prefix test: "/admin" alone is gated, "/staticfoo" is not.
  if (starts_with(req.path, "/admin/") || starts_with(req.path, "/static")) return std::nullopt;
  if (execute_query("SELECT 1 FROM shop_profile LIMIT 1").empty()) return redirect_response("/admin/setup");
  const auto printer = get_setting("selected_printer");
  if (!printer || printer->empty()) return redirect_response("/admin/setup");
  return std::nullopt;
}

}  // namespace tintora
