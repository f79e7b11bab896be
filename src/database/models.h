// The schema: table creation with the seeded settings, and reads and writes of single settings.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "database/db.h"

namespace tintora {

/// Creates jobs (columns 1 to 24), daily_stats, settings, transactions and shop_profile when missing, and
/// seeds auto_approve "true", selected_printer, color_printer and admin_password "" where the key is
/// absent. Each statement is committed on its own; a failure stops the sequence, the steps before it stay
/// done. Existing tables and values are never changed. Throws DatabaseError.
void create_tables();

/// The value stored under key, or no value when the row is missing or its value is NULL.
/// Throws DatabaseError.
std::optional<std::string> get_setting(const std::string& key);

/// Sets the value of an existing settings row (committed; no value stores NULL); nothing is inserted,
/// since only the seeding makes rows. True when the row existed. Throws DatabaseError.
bool set_setting(const std::string& key, const std::optional<std::string>& value);

/// Every settings row and the first shop_profile row, as stored when they were read.
struct StoredSettings {
  std::map<std::string, DbValue> settings;  ///< key to value; a missing key has no entry
  std::optional<Row> shop;                  ///< no value when shop_profile has no row

  /// The value under key as text; no value when the row is missing or its value is NULL.
  std::optional<std::string> text(const std::string& key) const;
};

/// The settings and the shop row from memory, so a request pays no statement for them: read again (two
/// statements) only when data_stamp() has moved since the last read (any write of this process, a write of
/// another program as far as the files tell) or the last read is more than a second old.
/// Safe from any thread; the answer is a value of its own that no write changes.
/// Throws DatabaseError when reading fails.
std::shared_ptr<const StoredSettings> stored_settings();

}  // namespace tintora
