// First-time setup and the login.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/admin_accounts.h"
#include "app/admin_handlers.h"
#include "app/admin_session.h"
#include "app/password.h"
#include "app/throttle.h"
#include "base/logging.h"
#include "base/text.h"
#include "core/pricing.h"
#include "core/shop_settings.h"

namespace tintora {
namespace {

using nlohmann::json;

// An empty value, like a missing or null row, means no password has been set yet.
std::optional<std::string> stored_password() {
  return account_password(OWNER_USERNAME);
}

struct SetupForm {
  std::string shop_id;  // as sent
  std::string printer;  // as sent
  std::string admin_password;
  std::string confirm_password;
  std::optional<std::string> currency;  // trimmed; absent when the form has no such field
  // Absent when the form has no such field: the prices found are kept.
  std::optional<std::string> bw_price, color_price;
};

// A sign or code shown before prices ("₹", "KES"); longer text would crowd every price.
constexpr std::size_t MAX_CURRENCY_CHARACTERS = 8;

SetupForm read_setup_form(const Request& req) {
  const auto currency = req.form_value("currency");
  return {req.form_value("shop_id").value_or(""),
          req.form_value("printer").value_or(""),
          trim(req.form_value("admin_password").value_or("")),
          trim(req.form_value("confirm_password").value_or("")),
          currency ? std::optional<std::string>(trim(*currency)) : std::nullopt,
          req.form_value("bw_price"),
          req.form_value("color_price")};
}

// The form's prices, both or neither; the reason when one is no price.
std::variant<std::optional<std::pair<double, double>>, std::string> setup_prices(const SetupForm& f) {
  if (!f.bw_price && !f.color_price) return std::nullopt;
  const auto bw = read_price(f.bw_price.value_or(""), "The black-and-white price");
  if (const auto* refusal = std::get_if<std::string>(&bw)) return *refusal;
  const auto color = read_price(f.color_price.value_or(""), "The colour price");
  if (const auto* refusal = std::get_if<std::string>(&color)) return *refusal;
  return std::optional(std::pair(std::get<double>(bw), std::get<double>(color)));
}

// Characters, not bytes: a UTF-8 continuation byte starts no character.
size_t character_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first failing check's message, in this order; the password checks apply to the first setup only.
std::optional<std::string> setup_refusal(const SetupForm& f, bool password_exists) {
  if (f.shop_id.empty() || f.printer.empty()) return "Shop ID and printer selection are required";
  if (f.currency && character_count(*f.currency) > MAX_CURRENCY_CHARACTERS)
    return "The currency may have at most " + std::to_string(MAX_CURRENCY_CHARACTERS) +
           " characters, such as \u20B9, $ or KES";
  if (const auto prices = setup_prices(f); const auto* refusal = std::get_if<std::string>(&prices))
    return *refusal;
  if (password_exists) return std::nullopt;
  if (f.admin_password.empty()) return "Admin password is required for first-time setup";
  if (f.admin_password != f.confirm_password) return "Passwords do not match";
  if (character_count(f.admin_password) < 4) return "Password must be at least 4 characters";
  return std::nullopt;
}

// Each write is its own commit, so a failure part-way leaves the earlier ones in place.
void store_setup(const SetupForm& f, int iterations) {
  store_shop_profile(f.shop_id);
  set_setting("selected_printer", f.printer);
  if (f.currency) store_currency(*f.currency);
  if (const auto prices = std::get<std::optional<std::pair<double, double>>>(setup_prices(f)))
    store_prices(prices->first, prices->second);
  if (!f.admin_password.empty()) {
    set_setting("admin_password", hash_password(f.admin_password, iterations));
    // A new password ends every session, the one of whoever changed it included (it gets a new one).
    end_admin_sessions();
  }
  // The setup is in the database file itself, not only in its journal: a copy of the file now has it.
  try {
    save_store_to_file();
  } catch (const std::exception& e) {
    log_warning(std::string("The setup is saved, but not yet in the database file itself: ") + e.what());
  }
}

// An attempt that came too soon after failed ones: not checked at all, so guessing gains nothing.
Response wait_page(const AdminContext& ctx, int wait) {
  Response r = ctx.render_page(
      "admin_login.html", {{"message", "Too many failed sign-ins from this device. Try again in " +
                                           std::to_string(wait) + (wait == 1 ? " second." : " seconds.")}});
  r.status = 429;
  r.set_header("Retry-After", std::to_string(wait));
  return r;
}

// Setup opened again shows what is stored: the shop ID and the main printer chosen, kept in the list
// (marked) when the system no longer reports it.
json setup_page_data(const std::vector<std::string>& printers, bool password_exists) {
  const std::string stored_printer = get_setting("selected_printer").value_or("");
  json options = json::array();
  bool found = false;
  for (const std::string& name : printers) {
    found = found || name == stored_printer;
    options.push_back({{"name", name}, {"selected", name == stored_printer}});
  }
  if (!stored_printer.empty() && !found)
    options.push_back({{"name", stored_printer}, {"selected", true}, {"missing", true}});
  return {{"printers", printers},
          {"printer_options", options},
          {"has_printers", !options.empty()},
          {"printer_chosen", !stored_printer.empty()},
          {"shop_id", get_shop_id().value_or("")},
          {"currency", get_currency()},
          {"bw_price", format_number(get_pricing().bw)},
          {"color_price", format_number(get_pricing().color)},
          {"password_exists", password_exists}};
}

}  // namespace

Response admin_login(Request& req, const AdminContext& ctx) {
  const auto stored = stored_password();
  if (!stored) return redirect_response("/admin/setup");
  if (req.method == "POST") {
    if (const int wait = login_throttle.begin_attempt(req.remote_addr, throttle_now()))
      return wait_page(ctx, wait);
    // The typed text exactly as sent: blanks around it are part of it. No user name is the owner's.
    const std::string typed = req.form_value("password").value_or("");
    std::string username = trim(req.form_value("username").value_or(""));
    if (username.empty()) username = OWNER_USERNAME;
    const auto record = username == OWNER_USERNAME ? stored : account_password(username);
    const PasswordCheck check =
        typed.empty() || !record ? PasswordCheck::mismatch : verify_password(typed, *record);
    if (check == PasswordCheck::outdated)
      store_account_password(username, hash_password(typed, ctx.deps.password_iterations));
    if (check != PasswordCheck::mismatch) {
      login_throttle.succeeded(req.remote_addr);
      start_admin_session(req, username);
      return redirect_response("/admin/dashboard");
    }
  }
  return ctx.render_page("admin_login.html", json::object());
}

Response admin_setup(Request& req, const AdminContext& ctx) {
  const bool password_exists = stored_password().has_value();
  if (password_exists && !holds_admin_session(req)) return login_redirect();
  if (password_exists)
    if (auto refusal = owner_only_refusal(req, false)) return *refusal;
  // Once signed in, setup can change the password: only the console's own form may.
  if (password_exists && req.method == "POST")
    if (auto refusal = cross_site_refusal(req, false)) return *refusal;
  if (req.method != "POST") {
    const PrinterList printers = ctx.deps.printers();
    json data = setup_page_data(printers.names, password_exists);
    data["printers_note"] = shown_text(printer_list_note(printers, std::chrono::system_clock::now()));
    return ctx.render_page("setup.html", data);
  }
  const SetupForm form = read_setup_form(req);
  if (const auto refusal = setup_refusal(form, password_exists)) return html_response(*refusal);
  store_setup(form, ctx.deps.password_iterations);
  ctx.deps.printers_changed();
  start_admin_session(req);
  return redirect_response("/admin/dashboard");
}

}  // namespace tintora
