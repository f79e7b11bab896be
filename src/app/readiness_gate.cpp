#include "app/readiness_gate.h"

#include "base/text.h"
#include "core/shop_settings.h"

namespace tintora {

std::optional<Response> check_system_ready(Request& req) {
  // A plain prefix test: "/admin" alone is gated, "/staticfoo" is not.
  if (starts_with(req.path, "/admin/") || starts_with(req.path, "/static")) return std::nullopt;
  const auto stored = stored_settings();
  if (!stored->shop) return redirect_response("/admin/setup");
  const auto printer = stored->text("selected_printer");
  if (!printer || printer->empty()) return redirect_response("/admin/setup");
  return std::nullopt;
}

}  // namespace tintora
