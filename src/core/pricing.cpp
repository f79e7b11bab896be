#include "core/pricing.h"

#include "database/db.h"

namespace tintora {
namespace {

constexpr Pricing DEFAULT_PRICING{2.0, 10.0};

}  // namespace

Pricing get_pricing() {
  const auto rows = execute_query("SELECT bw_price, color_price FROM shop_profile ORDER BY rowid LIMIT 1");
  if (rows.empty()) return DEFAULT_PRICING;
  const Row& row = rows.front();
  return {row.real("bw_price").value_or(DEFAULT_PRICING.bw),
          row.real("color_price").value_or(DEFAULT_PRICING.color)};
}

std::string get_currency() {
  const auto rows = execute_query("SELECT value FROM settings WHERE key = 'currency'");
  return rows.empty() ? "" : rows[0].text("value").value_or("");
}

}  // namespace tintora
