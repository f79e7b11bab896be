/*
 * Creates the base tables with their seed rows, and reads and changes the settings. get_setting()
 * and set_setting() go to the database on each call, while stored_settings() hands out a shared
 * snapshot of all settings and one shop_profile row. The snapshot lives in one cache under its own
 * lock and is replaced whole, not edited.
 */
#include "database/models.h"

#include <chrono>
#include <vector>

#include "database/db.h"
#include "platform/mutex.h"

namespace tintora {
namespace {

// IF NOT EXISTS leaves an existing table as it is, so a column added here would reach new
// databases only; migrations add columns to existing ones.
const char* const CREATE_JOBS = R"(CREATE TABLE IF NOT EXISTS jobs (
    job_id TEXT PRIMARY KEY,
    customer_name TEXT,
    source TEXT,
    file_count INTEGER,
    total_pages INTEGER,
    copies INTEGER DEFAULT 1,
    total_sheets INTEGER,
    cost REAL DEFAULT 0,
    payment_mode TEXT,
    status TEXT,
    printed_sheets INTEGER DEFAULT 0,
    file_deleted INTEGER DEFAULT 0,
    reprint_count INTEGER DEFAULT 0,
    created_at DATETIME,
    updated_at DATETIME,
    file_paths TEXT,
    orientation TEXT DEFAULT 'PORTRAIT',
    pages_per_sheet INTEGER DEFAULT 1,
    duplex TEXT DEFAULT 'SINGLE',
    color_mode TEXT DEFAULT 'BW',
    selected_pages TEXT,
    original_file_paths TEXT,
    converted_files TEXT,
    has_converted_files INTEGER DEFAULT 0
))";

const char* const CREATE_DAILY_STATS = R"(CREATE TABLE IF NOT EXISTS daily_stats (
    date TEXT PRIMARY KEY,
    total_revenue REAL,
    total_pages INTEGER,
    total_jobs INTEGER
))";

const char* const CREATE_SETTINGS = R"(CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT
))";

const char* const CREATE_TRANSACTIONS = R"(CREATE TABLE IF NOT EXISTS transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT,
    amount REAL,
    payment_mode TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))";

const char* const CREATE_SHOP_PROFILE = R"(CREATE TABLE IF NOT EXISTS shop_profile (
    shop_id TEXT,
    bw_price REAL DEFAULT 2,
    color_price REAL DEFAULT 10
))";

// OR IGNORE keeps a value that is already stored, so running create_tables() again does not reset
// settings.
const char* const SEED_SETTING = "INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)";

struct Step {
  const char* sql;
  std::vector<DbValue> params;
};

// Each seed follows the table it needs. The order is fixed, so a failure always leaves the same steps done.
const Step CREATE_STEPS[] = {
    {CREATE_JOBS, {}},
    {CREATE_DAILY_STATS, {}},
    {CREATE_SETTINGS, {}},
    {SEED_SETTING, {std::string("auto_approve"), std::string("true")}},
    {CREATE_TRANSACTIONS, {}},
    {SEED_SETTING, {std::string("selected_printer"), std::string("")}},
    {CREATE_SHOP_PROFILE, {}},
    {SEED_SETTING, {std::string("color_printer"), std::string("")}},
    {SEED_SETTING, {std::string("admin_password"), std::string("")}},
};

// Older than this, a stored answer is read again even when the stamp has not moved: the file's size and
// time may miss another program's write that lands within the file system's clock tick.
constexpr auto SETTINGS_MAX_AGE = std::chrono::seconds(1);

// value is null until the first read, which is why the cache check tests it first.
struct CachedSettings {
  DataStamp stamp;
  std::chrono::steady_clock::time_point read_at;
  std::shared_ptr<const StoredSettings> value;
};

Mutex settings_cache_lock;  // a leaf: no statement runs while it is held
CachedSettings settings_cache GUARDED_BY(settings_cache_lock);

std::shared_ptr<const StoredSettings> read_settings() {
  auto out = std::make_shared<StoredSettings>();
  for (Row& row : execute_query("SELECT key, value FROM settings")) {
    // SQLite lets a TEXT primary key be NULL; such a row is skipped. Index 1 below is the value
    // column, by the order in the SELECT.
    auto key = row.text("key");
    if (key) out->settings.emplace(std::move(*key), std::move(row.values()[1]));
  }
  auto shop = execute_query("SELECT * FROM shop_profile LIMIT 1");
  // create_tables() adds no shop_profile row, so shop can stay unset.
  if (!shop.empty()) out->shop = std::move(shop.front());
  return out;
}

}  // namespace

std::optional<std::string> StoredSettings::text(const std::string& key) const {
  const auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  // A one-column Row gives the value the same text conversion as get_setting().
  return Row({"value"}, {it->second}).text("value");
}

std::shared_ptr<const StoredSettings> stored_settings() {
  // The stamp is taken before reading, so a write during the read makes the next call read again.
  const DataStamp stamp = data_stamp();
  const auto now = std::chrono::steady_clock::now();
  {
    // The lock is released before read_settings(). Two threads may therefore both read, and the
    // later one to finish fills the cache.
    MutexLock lock(settings_cache_lock);
    // Read at 10.0 s, a snapshot with an unmoved stamp still serves a call at 10.9 s; at 11.0 s it
    // is read again.
    if (settings_cache.value && settings_cache.stamp == stamp &&
        now - settings_cache.read_at < SETTINGS_MAX_AGE)
      return settings_cache.value;
  }
  auto fresh = read_settings();
  MutexLock lock(settings_cache_lock);
  settings_cache = {stamp, now, fresh};
  // Callers share ownership, so a snapshot in use outlives its replacement in the cache.
  return fresh;
}

// Can be repeated on an existing database, since each step leaves present tables and rows alone.
// An exception ends the loop at the failing step.
void create_tables() {
  for (const Step& step : CREATE_STEPS) execute_query(step.sql, step.params, true);
}

std::optional<std::string> get_setting(const std::string& key) {
  const auto rows = execute_query("SELECT value FROM settings WHERE key = ?", {key});
  if (rows.empty()) return std::nullopt;
  return rows.front().text("value");
}

// Changes existing keys only. RETURNING yields a row for an updated key, so an unknown key gives
// false and is not inserted; no value stores NULL.
bool set_setting(const std::string& key, const std::optional<std::string>& value) {
  return !execute_query("UPDATE settings SET value = ? WHERE key = ? RETURNING key",
                        {value ? DbValue(*value) : DbValue(nullptr), key}, true)
              .empty();
}

}  // namespace tintora
