/*
 * Brings a database up to date by comparing the .sql files in a folder with the versions stored in
 * schema_migrations and running the files whose version is not there. The table is the only memory
 * of what was done, so each run lists the folder and reads the table afresh. A file is read, cut
 * at its marker, split into statements and executed, and its version is inserted last.
 * init_database puts the data folder and the tables in front of this and turns exceptions into
 * false.
 */
#include "database/migrate.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/config.h"
#include "base/errors.h"
#include "base/logging.h"
#include "base/paths.h"
#include "base/text.h"
#include "database/db.h"
#include "database/models.h"

namespace tintora {
namespace {

const char* const MIGRATION_EXTENSION = ".sql";
const char* const UPGRADE_MARKER = "-- upgrade";

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw std::runtime_error("Cannot read migration file " + utf8_text(file) + ": " + std::strerror(errno));
  std::ostringstream text;
  // An empty file makes this insertion set failbit on text, not on in, so it comes back as an
  // empty string.
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read migration file " + utf8_text(file));
  return text.str();
}

// The cast is needed because std::isspace is undefined for negative char values, which UTF-8 bytes
// can be. A line of blanks becomes empty.
std::string without_trailing_space(const std::string& line) {
  size_t end = line.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
  return line.substr(0, end);
}

// The SQL after the marker line, or no value when the file has no marker.
std::optional<std::string> upgrade_sql(const std::string& file_text) {
  std::istringstream in(file_text);
  std::string line;
  while (std::getline(in, line)) {
    if (without_trailing_space(line) != UPGRADE_MARKER) continue;
    const auto pos = in.tellg();
    // tellg gives -1 when the marker ends the file without a newline, because getline has then set
    // eofbit. That still counts as an upgrade, with no SQL in it. With text after the marker line,
    // pos is 11: ten characters and the newline.
    return pos < 0 ? std::string() : file_text.substr(static_cast<size_t>(pos));
  }
  return std::nullopt;
}

// Without an underscore find returns npos and substr keeps the whole name, extension included:
// "2.sql" is version "2.sql".
std::string version_of(const std::string& filename) {
  return filename.substr(0, filename.find('_'));
}

std::string error_text(std::exception_ptr e) {
  return describe_error(e).message;
}

// Compares versions only, so renaming the part after the underscore does not make a file run
// again. The order of available is kept.
std::vector<MigrationFile> pending_of(const std::vector<MigrationFile>& available,
                                      const std::vector<std::string>& applied) {
  const std::set<std::string> done(applied.begin(), applied.end());
  std::vector<MigrationFile> pending;
  for (const auto& m : available)
    if (!done.count(m.version)) pending.push_back(m);
  return pending;
}

}  // namespace

std::filesystem::path default_migrations_dir() {
  return paths().resources_dir / "database" / "migrations";
}

void create_migrations_table() {
  execute_query(
      "CREATE TABLE IF NOT EXISTS schema_migrations ("
      "version TEXT PRIMARY KEY, applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",
      {}, true);
}

std::vector<std::string> get_applied_migrations() {
  create_migrations_table();
  std::vector<std::string> versions;
  // SQLite lets a TEXT primary key hold NULL; such a row is read as an empty version.
  for (const Row& row : execute_query("SELECT version FROM schema_migrations ORDER BY version"))
    versions.push_back(row.text("version").value_or(""));
  return versions;
}

std::vector<MigrationFile> get_available_migrations(const std::filesystem::path& dir) {
  std::vector<MigrationFile> found;
  if (!std::filesystem::is_directory(dir)) return found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = utf8_text(entry.path().filename());
    if (!entry.is_regular_file() || !ends_with(name, MIGRATION_EXTENSION) || starts_with(name, "__"))
      continue;
    found.push_back({version_of(name), name});
  }
  // directory_iterator lists in no set order, so this sort decides the order in which migrations
  // run.
  std::sort(found.begin(), found.end(), [](const MigrationFile& a, const MigrationFile& b) {
    return a.version != b.version ? a.version < b.version : a.filename < b.filename;
  });
  return found;
}

bool run_migration(const std::string& version, const std::string& filename,
                   const std::filesystem::path& dir) {
  console("Running migration " + version + ": " + filename);
  try {
    const auto sql = upgrade_sql(read_file(dir / utf8_path(filename)));
    if (!sql) {
      console("  Warning: Migration " + filename + " has no upgrade() function");
      return false;
    }
    // Recording comes last: when a statement fails, those before it stay done and the version
    // stays pending, so the next run begins again at the file's first statement.
    for (const std::string& statement : split_statements(*sql)) execute_query(statement, {}, true);
    execute_query("INSERT INTO schema_migrations (version) VALUES (?)", {version}, true);
  } catch (...) {
    console("  ✗ Migration " + version + " failed: " + error_text(std::current_exception()));
    throw;
  }
  console("  ✓ Migration " + version + " completed successfully");
  return true;
}

void run_pending_migrations(const std::filesystem::path& dir) {
  // The list is fixed before the first file runs. Two files of one version can therefore both be
  // in it, and the second then fails on the primary key when it is recorded.
  const auto pending = pending_of(get_available_migrations(dir), get_applied_migrations());
  if (pending.empty()) {
    console("No pending migrations.");
    return;
  }
  console("Found " + std::to_string(pending.size()) + " pending migration(s):");
  for (const auto& m : pending) run_migration(m.version, m.filename, dir);
  console("\n✓ All migrations completed successfully");
}

void list_migrations(const std::filesystem::path& dir) {
  const auto applied = get_applied_migrations();
  const auto available = get_available_migrations(dir);
  console("Migration Status:");
  console(std::string(60, '-'));
  const std::set<std::string> done(applied.begin(), applied.end());
  for (const auto& m : available)
    console(std::string(done.count(m.version) ? "✓ Applied" : "○ Pending") + "  " + m.version + ": " +
            m.filename);
  if (available.empty()) console("No migrations found.");
}

bool init_database(const std::filesystem::path& dir) {
  try {
    std::filesystem::create_directories(paths().data_dir);
    console("Data directory created/verified at: " + utf8_text(paths().data_dir));
    // Must be asked before create_tables, after which the file exists on a fresh installation too.
    const bool existed = std::filesystem::exists(paths().db_path);
    if (existed) {
      console("Existing database detected at: " + utf8_text(paths().db_path));
      console("Running upgrade migration detection...");
    } else {
      console("Fresh installation detected - creating new database");
    }
    console("Creating database tables...");
    create_tables();
    console("Database tables created successfully");
    console("Running database migrations...");
    // These two lists serve the messages below; run_pending_migrations works out its own.
    const auto applied = get_applied_migrations();
    const auto pending = pending_of(get_available_migrations(dir), applied);
    if (existed && !applied.empty()) {
      console("Upgrade detected: " + std::to_string(applied.size()) + " migration(s) already applied");
      console(pending.empty() ? std::string("No new migrations to apply")
                              : "Applying " + std::to_string(pending.size()) + " new migration(s)...");
    }
    run_pending_migrations(dir);
    console("Database initialization completed successfully");
    return true;
  } catch (...) {
    const ErrorInfo info = describe_error(std::current_exception());
    std::cerr << "Database initialization failed: " << info.message << '\n' << info.trace << std::endl;
    return false;
  }
}

}  // namespace tintora
