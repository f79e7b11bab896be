// The job store's settings and shop profile (and the admin sessions kept beside them): the named reads
// and writes that routes, the poller and the engine use instead of SQL. Holds no state and no lock of its
// own: each call is one or two statements under db_lock, safe from any thread, and throws what
// execute_query throws (DatabaseError).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/models.h"

namespace tintora {

/// Auto-approve is on: no "auto_approve" row counts as on, any value but "true" (NULL too) as off.
bool auto_approve_on();
/// The same rule over settings already read (the dashboard's snapshot).
bool auto_approve_on(const StoredSettings& stored);

/// WhatsApp customers are told when their order is ready or could not be printed: the "notify_customers"
/// setting is "true" (no row, or any other value, is off).
bool notify_customers_on();
void store_notify_customers(bool on);

/// Sets the "currency" setting, inserting its row when missing.
void store_currency(const std::string& currency);

/// The shop_id of the first shop_profile row; no value when there is none or it is empty.
std::optional<std::string> get_shop_id();

/// Replaces the shop profile by one row with this shop_id, keeping the prices the first row had (else the
/// table's defaults). Two statements, each committed: a failure of the second leaves no profile.
void store_shop_profile(const std::string& shop_id);

/// Writes the journal's changes into the database file (checkpoint_database), so that a copy of tintora.db
/// made after setup holds the setup. Throws what checkpoint_database throws.
void save_store_to_file();

/// The prices of the first shop_profile row (a NULL price is no value); no value when there is no row.
struct ShopPrices {
  std::optional<double> bw, color;
};
std::optional<ShopPrices> shop_prices();

/// Sets both prices of the first shop_profile row; with no row, adds one without a shop_id first.
void store_prices(double bw, double color);

/// How a colour job is charged: the colour price for every side (per_job), or only for the sides that hold
/// colour and the black-and-white price for the rest (per_page).
enum class ColourPricing { per_job, per_page };

/// The "colour_pricing" setting; per_job when there is none or it holds anything else.
ColourPricing colour_pricing();
void store_colour_pricing(ColourPricing pricing);
/// "per_job" or "per_page", as the setting and the prices form write it.
const char* colour_pricing_text(ColourPricing pricing);
/// The choice named by text, or no value for any other text.
std::optional<ColourPricing> read_colour_pricing(const std::string& text);

/// Sets a setting, inserting its row when missing.
void store_setting(const std::string& key, const std::string& value);

/// How long customers' documents stay on disk: those of a finished job keep_documents_hours after it
/// finished, an order the customer never sent keep_unsent_days after it was made (then it goes whole).
struct DocumentRetention {
  int keep_documents_hours = 72;
  int keep_unsent_days = 7;
};
constexpr int MAX_KEEP_DOCUMENTS_HOURS = 8760;  ///< a year
constexpr int MAX_KEEP_UNSENT_DAYS = 365;
/// The stored settings; the default of each that is missing or out of range.
DocumentRetention document_retention();
/// Stores both as the owner's form typed them (whole numbers from 1 to their maximum). Throws
/// std::invalid_argument with the reason, before anything is written, for either that is not.
void store_document_retention(const std::string& hours, const std::string& days);

/// When the newest daily backup of the database was written; no value when there is none. Reads the backup
/// folder, not the database.
std::optional<std::chrono::system_clock::time_point> last_database_backup();

/// The admin_sessions table: sessions by the digest of their token, times in seconds since the epoch.
struct AdminSessionTimes {
  std::int64_t created_at = 0, last_seen = 0;
  std::string username;  ///< the account that signed in
};
/// Removes the sessions created at or before created_limit or last seen at or before seen_limit.
void prune_admin_sessions(std::int64_t created_limit, std::int64_t seen_limit);
void insert_admin_session(const std::string& token_hash, const std::string& username, std::int64_t now);
/// No value when no session has this digest; a NULL time reads as 0.
std::optional<AdminSessionTimes> admin_session_times(const std::string& token_hash);
void touch_admin_session(const std::string& token_hash, std::int64_t now);
void delete_admin_session(const std::string& token_hash);
void delete_admin_sessions();
/// Ends the sessions of one account (a removed account, a changed password).
void delete_admin_sessions_of(const std::string& username);

/// The admin_accounts table: staff accounts by user name, their password records and when they were added.
struct StaffAccountRow {
  std::string username, password_hash;
  std::int64_t created_at = 0;
};
std::optional<StaffAccountRow> staff_account(const std::string& username);
/// Every staff account, by user name.
std::vector<StaffAccountRow> staff_accounts();
/// False when the name is taken.
bool insert_staff_account(const std::string& username, const std::string& password_hash, std::int64_t now);
void update_staff_password(const std::string& username, const std::string& password_hash);
/// False when there was no such account.
bool delete_staff_account(const std::string& username);

}  // namespace tintora
