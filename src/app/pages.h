// How route groups render pages without knowing the application object.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "web/response.h"

namespace tintora {

/// Renders a template of the resources folder with its variables into an HTML answer (status 200).
/// Throws what the template engine throws (a missing template, for one).
using RenderPage = std::function<Response(const std::string& template_name, const nlohmann::json& data)>;

/// A number as a page shows it: "2", "10", "2.5" (no exponent, no trailing zeros).
std::string format_number(double value);

/// An amount with the shop's currency (get_currency) as the pages write it: a code with a blank
/// ("KES 12"), a sign without ("₹12"), the plain number when none is set.
std::string format_money(double value, const std::string& currency);

/// A text as a page's value: null when empty, since the template engine takes every text, "" too, as
/// true in {{#section}} and {{^section}}.
nlohmann::json shown_text(const std::string& text);

/// The pages-per-sheet menu's options, [{"value": 1}, ...]: exactly the numbers the server accepts
/// (PAGES_PER_SHEET_CHOICES, core/pricing.h), in that order.
nlohmann::json pages_per_sheet_options();

/// The 404 page for an address that names no page: its title, the shop's language and a way back to the
/// start page.
Response not_found_page(const RenderPage& render_page);

}  // namespace tintora
