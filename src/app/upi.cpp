/*
 * Checks, stores and reads the shop's UPI settings and builds the payment link from values the
 * caller passes in. Storing goes through the same check that callers can run alone, and reading
 * for payment starts from the stored pair and fills in a missing name. The link builder reads no
 * settings and does not check the address.
 */
#include "app/upi.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "core/shop_settings.h"
#include "web/request.h"

namespace tintora {
namespace {

constexpr std::size_t MAX_PAYEE_BYTES = 100;

}  // namespace

bool valid_upi_id(std::string_view upi_id) {
  // Bounded before the match: the pattern's own limits make longer text invalid anyway.
  if (upi_id.size() > 256 + 1 + 64) return false;
  static const std::regex pattern("[A-Za-z0-9.\\-_]{2,256}@[A-Za-z]{2,64}");
  // regex_match must cover the whole text, so "shop@bank" followed by a line break fails.
  return std::regex_match(upi_id.begin(), upi_id.end(), pattern);
}

std::optional<std::string> upi_currency(std::string_view currency) {
  std::string upper(currency);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The rupee sign is compared with the untouched input, since upper-casing is meant for the ASCII
  // letters.
  if (upper == "INR" || currency == "\u20B9") return "INR";
  return std::nullopt;
}

std::string upi_uri(std::string_view upi_id, std::string_view payee_name, double amount,
                    std::string_view currency_code, std::string_view note) {
  char am[64];
  // NaN or infinity would print as a word, so either becomes 0.00.
  std::snprintf(am, sizeof am, "%.2f", std::isfinite(amount) ? amount : 0.0);
  return "upi://pay?pa=" + url_encode(upi_id) + "&pn=" + url_encode(payee_name) + "&am=" + am +
         "&cu=" + url_encode(currency_code) + "&tn=" + url_encode(note);
}

UpiPayee stored_upi_settings() {
  return {get_setting("upi_id").value_or(""), get_setting("payee_name").value_or("")};
}

std::optional<UpiPayee> upi_payee() {
  UpiPayee payee = stored_upi_settings();
  if (payee.upi_id.empty()) return std::nullopt;
  if (payee.payee_name.empty()) payee.payee_name = get_shop_id().value_or("");
  return payee;
}

void check_upi_settings(const std::string& upi_id, const std::string& payee_name) {
  if (!upi_id.empty() && !valid_upi_id(upi_id))
    throw std::invalid_argument(
        "The UPI ID is not valid: it looks like shopname@bank (letters, digits, dots, hyphens or "
        "underscores, then @ and the bank's letters).");
  if (payee_name.size() > MAX_PAYEE_BYTES)
    throw std::invalid_argument("The payee name is too long: at most 100 characters.");
  // Taken as unsigned because, where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and count as control characters.
  if (std::any_of(payee_name.begin(), payee_name.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
    throw std::invalid_argument("The payee name cannot contain line breaks or control characters.");
}

void store_upi_settings(const std::string& upi_id, const std::string& payee_name) {
  // Checked before either write, so a refused pair leaves both settings as they were.
  check_upi_settings(upi_id, payee_name);
  store_setting("upi_id", upi_id);
  store_setting("payee_name", payee_name);
}

}  // namespace tintora
