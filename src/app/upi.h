// Payment by UPI at the counter: the shop's virtual payment address, the payment URI a customer's UPI
// app opens, and the settings they are kept in. The pure functions are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tintora {

/// A virtual payment address as UPI apps accept one: 2 to 256 of [A-Za-z0-9.-_], "@", 2 to 64 letters.
bool valid_upi_id(std::string_view upi_id);

/// "INR" for a currency setting that names the rupee ("INR" in any case, or the sign), else no value:
/// UPI pays rupees only.
std::optional<std::string> upi_currency(std::string_view currency);

/// The standard payment URI upi://pay?pa=..&pn=..&am=..&cu=..&tn=.. with every value percent-encoded
/// (UTF-8 bytes; a blank is %20) and the amount with exactly 2 decimals.
std::string upi_uri(std::string_view upi_id, std::string_view payee_name, double amount,
                    std::string_view currency_code, std::string_view note);

/// The "upi_id" and "payee_name" settings; payee_name falls back to the shop's name (its id) and is
/// empty when neither is set. No upi_id row, or an empty one, is no value.
struct UpiPayee {
  std::string upi_id, payee_name;
};
std::optional<UpiPayee> upi_payee();
/// The values as the prices form shows them: what is stored, payee_name empty when not set.
UpiPayee stored_upi_settings();

/// Throws store_upi_settings' std::invalid_argument for values it would refuse; stores nothing.
void check_upi_settings(const std::string& upi_id, const std::string& payee_name);

/// Stores both settings after checking them; an empty upi_id turns UPI off. Throws std::invalid_argument
/// with the owner's message for an address that is not valid or a payee name of more than 100 bytes or
/// with control characters. Throws DatabaseError.
void store_upi_settings(const std::string& upi_id, const std::string& payee_name);

}  // namespace tintora
