// The console's accounts: the owner ("owner", whose password is the setup's record) and counter staff
// (admin_accounts), each signing in with a user name and password. Staff may run the counter; only the
// owner changes the shop's settings, deletes, exports and manages accounts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tintora {

inline constexpr const char* OWNER_USERNAME = "owner";

enum class AdminRole { owner, staff };

struct AdminAccount {
  std::string username;
  AdminRole role = AdminRole::staff;
  std::int64_t created_at = 0;  ///< seconds since the epoch; 0 for the owner
};

/// The stored password record of an account, or no value when there is no such account (or the owner's
/// password is not set yet). Throws DatabaseError.
std::optional<std::string> account_password(const std::string& username);
/// Replaces the stored record of an existing account. Throws DatabaseError.
void store_account_password(const std::string& username, const std::string& record);

/// The account of that name, or no value. Throws DatabaseError.
std::optional<AdminAccount> find_account(const std::string& username);
/// The owner first, then the staff by name. Throws DatabaseError.
std::vector<AdminAccount> list_accounts();

/// The reason a new user name is refused: 2 to 32 letters, digits, ".", "-" or "_".
std::optional<std::string> username_refusal(const std::string& username);
/// The reason a new password is refused (setup's rules: present, at least 4 characters).
std::optional<std::string> new_password_refusal(const std::string& password);

/// Adds a staff account with that password record; false when the name is taken. Throws DatabaseError.
bool add_staff_account(const std::string& username, const std::string& record, std::int64_t now);
/// Removes a staff account and ends its sessions; false when there is no such staff account.
bool remove_staff_account(const std::string& username);

const char* role_name(AdminRole role);

}  // namespace tintora
