/*
 * Runs named reads and writes as parameterised SQL, keeping no copy of what it read, so a later
 * call sees what the tables hold then. Settings are text rows: writers upsert them by key, and
 * typed readers turn missing or unusable text into a default. The price functions agree on the row
 * with the lowest rowid as the shop's profile. Changing a password or deleting an account touches
 * admin_accounts alone; ending that account's sessions is a separate call to
 * delete_admin_sessions_of.
 */
#include "core/shop_settings.h"

#include <stdexcept>

#include "database/backup.h"

namespace tintora {

bool auto_approve_on() {
  const auto rows = execute_query("SELECT value FROM settings WHERE key = ?", {std::string("auto_approve")});
  // A NULL value comes back as an empty optional, which does not equal "true", so it counts as off
  // while a missing row counts as on.
  return rows.empty() || rows[0].text("value") == "true";
}

bool auto_approve_on(const StoredSettings& stored) {
  // The count tells a missing row (on) from a stored NULL (off); reading the text alone would blur
  // the two.
  return !stored.settings.count("auto_approve") || stored.text("auto_approve") == "true";
}

bool notify_customers_on() {
  const auto rows =
      execute_query("SELECT value FROM settings WHERE key = ?", {std::string("notify_customers")});
  // The default is the reverse of auto-approve: without a row the answer is off.
  return !rows.empty() && rows[0].text("value") == "true";
}

void store_notify_customers(bool on) {
  store_setting("notify_customers", on ? "true" : "false");
}

void store_currency(const std::string& currency) {
  execute_query(
      "INSERT INTO settings (key, value) VALUES ('currency', ?) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      {currency}, true);
}

std::optional<std::string> get_shop_id() {
  const auto rows = execute_query("SELECT shop_id FROM shop_profile LIMIT 1");
  if (rows.empty()) return std::nullopt;
  auto id = rows[0].text("shop_id");
  // A row can exist without an id, since store_prices adds one that holds prices alone.
  if (!id || id->empty()) return std::nullopt;
  return id;
}

void save_store_to_file() {
  checkpoint_database();
}

void store_shop_profile(const std::string& shop_id) {
  // The prices are read before the delete, because they live in the row it removes.
  const auto kept = shop_prices().value_or(ShopPrices{});
  // A missing price is bound as NULL so that the coalesce in the insert can put 2 or 10 in its
  // place; a price of 0 is not NULL and is kept.
  const auto price = [](const std::optional<double>& p) { return p ? DbValue(*p) : DbValue(nullptr); };
  execute_query("DELETE FROM shop_profile", {}, true);
  // A NULL price takes the table's default, as a new profile has it.
  execute_query(
      "INSERT INTO shop_profile (shop_id, bw_price, color_price) VALUES (?, coalesce(?, 2), coalesce(?, 10))",
      {shop_id, price(kept.bw), price(kept.color)}, true);
}

// The insert acts when the table is empty, and the update then finds a row in either case. After
// an insert it writes the same two numbers again, which changes nothing.
void store_prices(double bw, double color) {
  execute_query(
      "INSERT INTO shop_profile (bw_price, color_price) SELECT ?1, ?2 WHERE NOT EXISTS (SELECT 1 FROM "
      "shop_profile)",
      {bw, color}, true);
  execute_query(
      "UPDATE shop_profile SET bw_price = ?, color_price = ? WHERE rowid = (SELECT min(rowid) FROM "
      "shop_profile)",
      {bw, color}, true);
}

std::optional<ShopPrices> shop_prices() {
  // Ordering by rowid picks the same row that store_prices updates.
  const auto rows = execute_query("SELECT bw_price, color_price FROM shop_profile ORDER BY rowid LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return ShopPrices{rows[0].real("bw_price"), rows[0].real("color_price")};
}

void prune_admin_sessions(std::int64_t created_limit, std::int64_t seen_limit) {
  // Either limit is enough to end a session: with limits 50 and 150, one created at 100 and last
  // seen at 150 goes by the second.
  execute_query("DELETE FROM admin_sessions WHERE created_at <= ? OR last_seen <= ?",
                {created_limit, seen_limit}, true);
}

void insert_admin_session(const std::string& token_hash, const std::string& username, std::int64_t now) {
  // The time is bound twice, so a new session counts as seen at its creation and has a last_seen
  // before its first touch.
  execute_query(
      "INSERT INTO admin_sessions (token_hash, created_at, last_seen, username) VALUES (?, ?, ?, ?)",
      {token_hash, now, now, username}, true);
}

std::optional<AdminSessionTimes> admin_session_times(const std::string& token_hash) {
  const auto rows = execute_query(
      "SELECT created_at, last_seen, username FROM admin_sessions WHERE token_hash = ?", {token_hash});
  if (rows.empty()) return std::nullopt;
  return AdminSessionTimes{rows[0].integer("created_at").value_or(0),
                           rows[0].integer("last_seen").value_or(0), rows[0].text("username").value_or("")};
}

void touch_admin_session(const std::string& token_hash, std::int64_t now) {
  // A plain update, not an upsert: a digest whose session is already gone matches no row, so a
  // late touch cannot bring the session back.
  execute_query("UPDATE admin_sessions SET last_seen = ? WHERE token_hash = ?", {now, token_hash}, true);
}

void delete_admin_session(const std::string& token_hash) {
  execute_query("DELETE FROM admin_sessions WHERE token_hash = ?", {token_hash}, true);
}

void delete_admin_sessions() {
  execute_query("DELETE FROM admin_sessions", {}, true);
}

void delete_admin_sessions_of(const std::string& username) {
  execute_query("DELETE FROM admin_sessions WHERE username = ?", {username}, true);
}

namespace {
// Shared by the single and the list lookup, so both queries must select these three columns. NULL
// columns become empty text or 0.
StaffAccountRow staff_account_of(const Row& row) {
  return {row.text("username").value_or(""), row.text("password_hash").value_or(""),
          row.integer("created_at").value_or(0)};
}
}  // namespace

std::optional<StaffAccountRow> staff_account(const std::string& username) {
  const auto rows = execute_query(
      "SELECT username, password_hash, created_at FROM admin_accounts WHERE username = ?", {username});
  if (rows.empty()) return std::nullopt;
  return staff_account_of(rows[0]);
}

std::vector<StaffAccountRow> staff_accounts() {
  std::vector<StaffAccountRow> accounts;
  for (const Row& row :
       execute_query("SELECT username, password_hash, created_at FROM admin_accounts ORDER BY username"))
    accounts.push_back(staff_account_of(row));
  return accounts;
}

// RETURNING yields a row when the insert happened and none when the name conflicted. One statement
// both checks and inserts, so no other writer can take the name in between.
bool insert_staff_account(const std::string& username, const std::string& password_hash, std::int64_t now) {
  return !execute_query(
              "INSERT INTO admin_accounts (username, password_hash, role, created_at) VALUES (?, ?, 'staff', "
              "?) "
              "ON CONFLICT (username) DO NOTHING RETURNING username",
              {username, password_hash, now}, true)
              .empty();
}

// An unknown user name matches no row, and the caller is not told.
void update_staff_password(const std::string& username, const std::string& password_hash) {
  execute_query("UPDATE admin_accounts SET password_hash = ? WHERE username = ?", {password_hash, username},
                true);
}

bool delete_staff_account(const std::string& username) {
  // The deleted row comes back through RETURNING, so an empty result means that no account had
  // this name.
  return !execute_query("DELETE FROM admin_accounts WHERE username = ? RETURNING username", {username}, true)
              .empty();
}

// ON CONFLICT(key) needs a unique key column in settings; it is what keeps one row per key however
// often a value is stored.
void store_setting(const std::string& key, const std::string& value) {
  execute_query(
      "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value}, true);
}

const char* colour_pricing_text(ColourPricing pricing) {
  return pricing == ColourPricing::per_page ? "per_page" : "per_job";
}

// The inverse of colour_pricing_text. The two must use the same words, or a stored choice would
// read back as the per_job default.
std::optional<ColourPricing> read_colour_pricing(const std::string& text) {
  if (text == "per_job") return ColourPricing::per_job;
  if (text == "per_page") return ColourPricing::per_page;
  return std::nullopt;
}

namespace {

// A whole number from 1 to max written plainly (digits only), else no value.
std::optional<int> retention_number(const std::string& text, int max) {
  // The cap of six characters comes before stoi, so the number stays at or below 999999 and cannot
  // overflow an int. The digit check refuses signs, spaces and decimal points.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int n = std::stoi(text);
  if (n < 1 || n > max) return std::nullopt;
  return n;
}

std::optional<std::string> setting_text(const std::string& key) {
  const auto rows = execute_query("SELECT value FROM settings WHERE key = ?", {key});
  // A missing row and a NULL value both give no value here.
  return rows.empty() ? std::nullopt : rows[0].text("value");
}

}  // namespace

DocumentRetention document_retention() {
  DocumentRetention out;
  // A missing setting is passed on as empty text, which retention_number refuses, so the struct's
  // initial value stands. Hours and days fall back independently of each other.
  if (const auto h =
          retention_number(setting_text("keep_documents_hours").value_or(""), MAX_KEEP_DOCUMENTS_HOURS))
    out.keep_documents_hours = *h;
  if (const auto d = retention_number(setting_text("keep_unsent_days").value_or(""), MAX_KEEP_UNSENT_DAYS))
    out.keep_unsent_days = *d;
  return out;
}

void store_document_retention(const std::string& hours, const std::string& days) {
  const auto h = retention_number(hours, MAX_KEEP_DOCUMENTS_HOURS);
  if (!h)
    throw std::invalid_argument(
        "The hours to keep documents of finished jobs must be a whole number from 1 to " +
        std::to_string(MAX_KEEP_DOCUMENTS_HOURS) + ".");
  const auto d = retention_number(days, MAX_KEEP_UNSENT_DAYS);
  if (!d)
    throw std::invalid_argument("The days to keep orders never sent must be a whole number from 1 to " +
                                std::to_string(MAX_KEEP_UNSENT_DAYS) + ".");
  // Both texts have passed by now, so a refused one leaves the old pair in place. The parsed
  // numbers are written back, so "007" is stored as "7".
  store_setting("keep_documents_hours", std::to_string(*h));
  store_setting("keep_unsent_days", std::to_string(*d));
}

ColourPricing colour_pricing() {
  const auto rows =
      execute_query("SELECT value FROM settings WHERE key = ?", {std::string("colour_pricing")});
  const auto value = rows.empty() ? std::nullopt : rows[0].text("value");
  // Missing, NULL and unknown text all end as no value from read_colour_pricing and so share one
  // default.
  return read_colour_pricing(value.value_or("")).value_or(ColourPricing::per_job);
}

void store_colour_pricing(ColourPricing pricing) {
  store_setting("colour_pricing", colour_pricing_text(pricing));
}

std::optional<std::chrono::system_clock::time_point> last_database_backup() {
  return last_backup_time();
}

}  // namespace tintora
