// Copies of the database: the daily backups in data/backups, --backup and --restore. The copies are made
// with SQLite's online backup, so they are consistent while the server runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "database/db.h"

namespace tintora {

/// How many daily backups are kept (the newest by name, which is by day).
constexpr int KEEP_BACKUPS = 14;
/// A backup older than this is due; the backup thread looks this often.
constexpr int BACKUP_EVERY_SECONDS = 24 * 3600;
constexpr int BACKUP_CHECK_SECONDS = 3600;

/// data_dir/backups.
std::filesystem::path backups_dir();

/// "ok" when PRAGMA integrity_check finds nothing wrong with the database file, otherwise its first problem,
/// or why the file cannot be read as a database. Never throws.
std::string check_integrity(const std::filesystem::path& file);

/// Writes an online backup of the database into file (through a temporary file beside it, renamed only when
/// complete, so a half-written copy never takes its name) and returns check_integrity of the copy. Safe
/// while the server runs. Throws DatabaseError and std::filesystem::filesystem_error.
std::string write_backup(const std::filesystem::path& file);

/// When the newest daily backup was written (its file's time), or none.
std::optional<std::chrono::system_clock::time_point> last_backup_time();

/// One pass of the backup thread: when there is no daily backup younger than BACKUP_EVERY_SECONDS at now,
/// writes backups_dir()/tintora-YYYY-MM-DD.db (local day), logs it with its integrity check, and removes the
/// daily backups past the newest KEEP_BACKUPS. Logs its failures and never throws.
void backup_pass(std::chrono::system_clock::time_point now);

/// Runs backup_pass at once and then every BACKUP_CHECK_SECONDS, forever. Body of the backup thread.
[[noreturn]] void backup_loop();

/// Where the server of this installation holds its lock while it runs.
std::filesystem::path server_lock_path();

/// Held by the server for its whole run, so --restore can tell that it runs; a null connection when another
/// process holds it already. Throws DatabaseError when the lock file cannot be opened.
Connection take_server_lock();

/// The --restore command: refuses (returning the reason) while a server of this installation runs, when file
/// fails check_integrity, or when its newest recorded migration is newer than the newest this program has in
/// migrations_dir. Otherwise keeps the current database as tintora.db.before-restore (when there is one),
/// puts a copy of file in its place and returns an empty text. Never throws; a failure returns its reason
/// and leaves the current database as it was.
std::string restore_database(const std::filesystem::path& file, const std::filesystem::path& migrations_dir);

}  // namespace tintora
