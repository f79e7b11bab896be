/*
 * Keeps the console's accounts in two places: the owner's password record is a setting, while
 * staff accounts are rows with a creation time. Lookups and password writes branch on
 * OWNER_USERNAME first, so callers need not know which store applies. Adding an account checks
 * neither the name's form nor the password, so callers must run the two refusal functions first
 * and pass a finished hash.
 */
#include "app/admin_accounts.h"

#include "core/shop_settings.h"

namespace tintora {
namespace {

constexpr std::size_t MIN_USERNAME = 2, MAX_USERNAME = 32;

bool username_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// Characters, not bytes: a UTF-8 continuation byte starts no character.
std::size_t character_count(const std::string& s) {
  std::size_t n = 0;
  // "₹" is the bytes E2 82 B9: the last two mask to 0x80, so it counts as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// The owner's record stays where setup has always kept it, so older installations and their tools keep it.
std::optional<std::string> account_password(const std::string& username) {
  if (username == OWNER_USERNAME) {
    auto stored = get_setting("admin_password");
    if (stored && stored->empty()) return std::nullopt;
    return stored;
  }
  const auto row = staff_account(username);
  if (!row) return std::nullopt;
  return row->password_hash;
}

// Sessions are left alone here; login also uses this to replace an outdated hash of an unchanged
// password.
void store_account_password(const std::string& username, const std::string& record) {
  if (username == OWNER_USERNAME)
    set_setting("admin_password", record);
  else
    update_staff_password(username, record);
}

std::optional<AdminAccount> find_account(const std::string& username) {
  // The owner is found even before a password is set, with 0 as the creation time.
  if (username == OWNER_USERNAME) return AdminAccount{OWNER_USERNAME, AdminRole::owner, 0};
  const auto row = staff_account(username);
  if (!row) return std::nullopt;
  return AdminAccount{username, AdminRole::staff, row->created_at};
}

std::vector<AdminAccount> list_accounts() {
  std::vector<AdminAccount> accounts = {{OWNER_USERNAME, AdminRole::owner, 0}};
  for (const StaffAccountRow& row : staff_accounts())
    accounts.push_back({row.username, AdminRole::staff, row.created_at});
  return accounts;
}

std::optional<std::string> username_refusal(const std::string& username) {
  // Bytes serve as characters here, because the loop below refuses anything outside ASCII.
  if (username.size() < MIN_USERNAME || username.size() > MAX_USERNAME)
    return "The user name must have 2 to 32 characters";
  for (char c : username)
    if (!username_character(c)) return "The user name may have only letters, digits, \".\", \"-\" and \"_\"";
  return std::nullopt;
}

std::optional<std::string> new_password_refusal(const std::string& password) {
  if (password.empty()) return "A password is required";
  if (character_count(password) < 4) return "Password must be at least 4 characters";
  return std::nullopt;
}

bool add_staff_account(const std::string& username, const std::string& record, std::int64_t now) {
  // A staff row under the owner's name would never be read, since lookups go to the setting.
  if (username == OWNER_USERNAME) return false;
  return insert_staff_account(username, record, now);
}

bool remove_staff_account(const std::string& username) {
  const bool removed = delete_staff_account(username);
  // Runs even when no row was deleted; the result reports the row alone.
  delete_admin_sessions_of(username);
  return removed;
}

const char* role_name(AdminRole role) {
  return role == AdminRole::owner ? "owner" : "staff";
}

}  // namespace tintora
