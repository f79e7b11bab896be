// The shop's per-page prices.
#pragma once

#include <string>

namespace tintora {

struct Pricing {
  double bw;     ///< black-and-white price per page
  double color;  ///< colour price per page
};

/// bw_price and color_price of the first shop_profile row; (2, 10) when there is no row, and the same
/// default for a price that is NULL. Safe from any thread (one statement). Throws DatabaseError, and
/// std::invalid_argument for a stored price that is text and no number.
Pricing get_pricing();

/// The sign or code that the pages show with prices (the "currency" setting, set on the setup page), or
/// "" when the shop has set none: prices are then plain numbers. Throws DatabaseError.
std::string get_currency();

}  // namespace tintora
