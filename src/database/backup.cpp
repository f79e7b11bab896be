/*
 * Makes dated copies of the live database, prunes old ones and puts a chosen copy back. The backup
 * thread's pass asks last_backup_time whether a copy is due, writes one through write_backup and
 * then trims the list from daily_backups. A restore first takes the server lock, then checks the
 * file's integrity and schema version, and touches the live database only after these tests pass.
 * Age is judged by file time, but pruning order by the day in the name.
 */
#include "database/backup.h"

#include <algorithm>
#include <ctime>
#include <thread>
#include <vector>

#include "base/config.h"
#include "base/errors.h"
#include "base/logging.h"
#include "base/paths.h"
#include "database/migrate.h"
#include "platform/system.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

bool is_daily_backup(const fs::path& p) {
  const std::string name = utf8_text(p.filename());
  // Only the length of 21, the prefix and the suffix are tested, so tintora-2020-01-03.db counts,
  // while notes.txt or a name ending in .partial does not.
  return name.size() == std::string("tintora-YYYY-MM-DD.db").size() && name.starts_with("tintora-") &&
         name.ends_with(".db");
}

// Newest first; the names sort by day.
std::vector<fs::path> daily_backups() {
  std::vector<fs::path> found;
  // The error code makes a backups folder that does not exist yet read as an empty list.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(backups_dir(), ec))
    if (entry.is_regular_file(ec) && is_daily_backup(entry.path())) found.push_back(entry.path());
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a > b; });
  return found;
}

std::string daily_name(std::chrono::system_clock::time_point now) {
  const std::tm day = local_time(std::chrono::system_clock::to_time_t(now));
  char text[40];
  std::strftime(text, sizeof text, "tintora-%Y-%m-%d.db", &day);
  return text;
}

// Versions are digits ("001"); the longer number without leading zeros is the newer.
bool newer_version(std::string a, std::string b) {
  // For a text of zeros only, find_first_not_of gives npos, and min cuts that to the size, so
  // "000" becomes empty and ranks lowest. "0100" and "011" become "100" and "11", and three digits
  // beat two.
  auto trim = [](std::string& v) { v.erase(0, std::min(v.find_first_not_of('0'), v.size())); };
  trim(a);
  trim(b);
  return a.size() != b.size() ? a.size() > b.size() : a > b;
}

std::string newest_recorded_version(const fs::path& file) {
  const auto tables =
      query_file(file, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'");
  // Without this test the next query would throw on a database that has no such table. An empty
  // version is newer than nothing, so such a file passes the version test of a restore.
  if (tables.empty()) return "";
  const auto rows = query_file(file, "SELECT max(version) AS v FROM schema_migrations");
  return rows.empty() ? "" : rows.front().text("v").value_or("");
}

}  // namespace

fs::path backups_dir() {
  return paths().data_dir / "backups";
}

std::string check_integrity(const fs::path& file) {
  try {
    const auto rows = query_file(file, "PRAGMA integrity_check");
    if (rows.empty()) return "no answer from the integrity check";
    return rows.front().text(rows.front().columns().front()).value_or("");
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string write_backup(const fs::path& file) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  fs::path partial = file;
  partial += ".partial";
  // A leftover from an interrupted run has to go first: copy_database sets the DELETE journal mode
  // only on a target that did not exist.
  fs::remove(partial);
  try {
    copy_database(paths().db_path, partial);
    fs::rename(partial, file);
  } catch (...) {
    std::error_code ec;
    // The error code keeps a failed removal from replacing the exception that is being rethrown.
    fs::remove(partial, ec);
    throw;
  }
  return check_integrity(file);
}

std::optional<std::chrono::system_clock::time_point> last_backup_time() {
  const auto found = daily_backups();
  std::optional<std::chrono::system_clock::time_point> newest;
  std::error_code ec;
  for (const auto& p : found) {
    const auto t = fs::last_write_time(p, ec);
    // A file whose time cannot be read, perhaps because it has just been removed, is passed over
    // and does not end the search.
    if (ec) continue;
    const auto sys =
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
    if (!newest || sys > *newest) newest = sys;
  }
  return newest;
}

void backup_pass(std::chrono::system_clock::time_point now) {
  try {
    const auto last = last_backup_time();
    // A backup exactly 86400 seconds old is already due, as the comparison is strict.
    if (last && now - *last < std::chrono::seconds(BACKUP_EVERY_SECONDS)) return;
    const fs::path file = backups_dir() / daily_name(now);
    const std::string check = write_backup(file);
    if (check == "ok")
      log_info("Database backup written to " + utf8_text(file) + " (integrity check: ok)");
    else
      log_error("Database backup " + utf8_text(file) + " fails its integrity check: " + check);
    const auto found = daily_backups();
    // The list is newest first, so index 14 is the fifteenth newest. With 16 files, indexes 14 and
    // 15 are removed; with 14 or fewer the loop does nothing. A write that throws skips this step,
    // so a failed backup costs no older one.
    for (size_t i = KEEP_BACKUPS; i < found.size(); ++i) {
      fs::remove(found[i]);
      log_info("Old database backup removed: " + utf8_text(found[i]));
    }
  } catch (const std::exception& e) {
    log_error(std::string("Database backup failed: ") + e.what());
  }
}

void backup_loop() {
  for (;;) {
    backup_pass(std::chrono::system_clock::now());
    std::this_thread::sleep_for(std::chrono::seconds(BACKUP_CHECK_SECONDS));
  }
}

fs::path server_lock_path() {
  return paths().data_dir / "server.lock";
}

Connection take_server_lock() {
  return take_file_lock(server_lock_path());
}

std::string restore_database(const fs::path& file, const fs::path& migrations_dir) {
  try {
    // Held to the end, so no server of this installation starts while the database is replaced.
    const Connection lock = take_server_lock();
    if (!lock) return "a server of this installation is running; stop it first";
    const std::string check = check_integrity(file);
    if (check != "ok") return utf8_text(file) + " is damaged: " + check;
    const std::string theirs = newest_recorded_version(file);
    std::string ours;
    for (const auto& m : get_available_migrations(migrations_dir))
      if (newer_version(m.version, ours)) ours = m.version;
    // Equal versions pass. With no migrations found, ours is empty and any recorded version above
    // zero is refused.
    if (newer_version(theirs, ours))
      return utf8_text(file) + " has schema version " + theirs + ", newer than this program's (" +
             (ours.empty() ? "none" : ours) + ")";

    const fs::path db = paths().db_path;
    if (fs::exists(db)) {
      fs::path kept = db;
      kept += ".before-restore";
      // Only one earlier state is kept: the copy from a previous restore makes room for the
      // database about to be replaced.
      fs::remove(kept);
      copy_database(db, kept);
    }
    // Written through SQLite into the database file itself, so its journal stays right.
    copy_database(file, db);
    return "";
  } catch (const std::exception& e) {
    return std::string("cannot restore: ") + e.what();
  }
}

}  // namespace tintora
