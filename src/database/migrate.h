// Versioned migrations and the --init-db command. A migration is a .sql file in the migrations folder;
// its upgrade is the SQL after a line that reads exactly "-- upgrade". Its version is the file name before
// the first underscore ("001_add_customer_phone.sql" is version "001"). Console lines go to standard
// output. Call from one thread at a time (start-up, --init-db, the migration runner); the statements
// themselves take db_lock through execute_query.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tintora {

struct MigrationFile {
  std::string version;
  std::string filename;
  bool operator==(const MigrationFile&) const = default;
};

/// database/migrations in the resources folder.
std::filesystem::path default_migrations_dir();

/// Creates schema_migrations when missing. Throws DatabaseError.
void create_migrations_table();

/// The recorded versions, ascending; creates schema_migrations first. Throws DatabaseError.
std::vector<std::string> get_applied_migrations();

/// The .sql files of dir not beginning with "__", sorted by version and then file name as text (so "10"
/// comes before "9"). None when dir does not exist. Throws std::filesystem::filesystem_error when dir
/// cannot be listed.
std::vector<MigrationFile> get_available_migrations(
    const std::filesystem::path& dir = default_migrations_dir());

/// Runs the upgrade of dir/filename one statement at a time, each committed, then records version.
/// False, after a warning line, when the file has no upgrade (nothing is recorded). On any failure prints
/// the "✗" line and throws again what was thrown (DatabaseError, or std::runtime_error for a file that
/// cannot be read).
bool run_migration(const std::string& version, const std::string& filename,
                   const std::filesystem::path& dir = default_migrations_dir());

/// Runs every available migration whose version is not recorded, in order. Throws on the first failure;
/// the migrations before it stay recorded.
void run_pending_migrations(const std::filesystem::path& dir = default_migrations_dir());

/// Prints each available migration as applied or pending. Throws like get_available_migrations.
void list_migrations(const std::filesystem::path& dir = default_migrations_dir());

/// The --init-db command: data folder, tables, migrations, with its console lines. False on any failure,
/// after the failure line and the trace on standard error. Never throws.
bool init_database(const std::filesystem::path& dir = default_migrations_dir());

}  // namespace tintora
