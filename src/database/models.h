// The schema: table creation with the seeded settings, and reads and writes of single settings.
#pragma once

#include <optional>
#include <string>

namespace tintora {

/// Creates jobs (columns 1 to 24), daily_stats, settings, transactions and shop_profile when missing, and
/// seeds auto_approve "true", selected_printer, color_printer and admin_password "" where the key is
/// absent. Each statement is committed on its own; a failure stops the sequence, the steps before it stay
/// done. Existing tables and values are never changed. Throws DatabaseError.
void create_tables();

/// The value stored under key, or no value when the row is missing or its value is NULL.
/// Throws DatabaseError.
std::optional<std::string> get_setting(const std::string& key);

/// Sets the value of an existing settings row (committed); nothing is inserted, since only the seeding
/// makes rows. True when the row existed. Throws DatabaseError.
bool set_setting(const std::string& key, const std::string& value);

}  // namespace tintora
