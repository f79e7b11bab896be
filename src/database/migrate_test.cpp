/*
 * Checks discovery, execution, listing and the init command by writing small .sql files into a
 * folder of the test's own, calling the migration code on it and comparing the console text, the
 * recorded versions and the tables that result. MigrateTest holds the folder and the capture
 * helpers, and InitDatabaseTest adds the console lines that init_database prints first. Two tests
 * read the shipped migrations instead, so they must be kept in step when a migration is added.
 * Output is compared mostly as whole text, so a changed message in the code needs the same change
 * here.
 */
#include "database/migrate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "database/db.h"
#include "database/models.h"
#include "test_support.h"

namespace tintora {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// The line that list_migrations prints under its title; the length must match the one there.
const std::string RULE(60, '-');

class MigrateTest : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    // Only names the folder. write() creates it, so a test that writes nothing runs against a
    // missing folder.
    dir_ = base() / "migrations";
  }
  void TearDown() override {
    // Resets the fault a test may have set, so that it does not reach the queries of the next one.
    set_query_fault("");
    TempInstall::TearDown();
  }

  // Binary mode keeps "\n" and "\r\n" as given on every platform. An existing file is replaced,
  // which lets a loop reuse one name, and the temporary stream closes at the end of the statement,
  // so the text is on disk before the code under test reads it.
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // Standard output of fn; what fn throws is rethrown after the capture ends.
  static std::string stdout_of(const std::function<void()>& fn) {
    CaptureStdout();
    try {
      fn();
    } catch (...) {
      // GoogleTest allows one capture of a stream at a time, so the capture must be ended before
      // the exception leaves. The text is dropped here; tests that need both the exception and the
      // output call CaptureStdout themselves.
      GetCapturedStdout();
      throw;
    }
    return GetCapturedStdout();
  }
  std::string run_pending() {
    return stdout_of([&] { run_pending_migrations(dir_); });
  }

  // Lists tables only, in name order, so the index behind a primary key does not show up in the
  // comparisons.
  static std::vector<std::string> table_names() {
    std::vector<std::string> out;
    for (const Row& row : execute_query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
      out.push_back(*row.text("name"));
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(MigrateTest, DiscoverySortsVersionsAsTextAndSkipsOtherFiles) {
  write("9_a.sql", "");
  write("10_b.sql", "");
  write("10_a.sql", "");
  write("2.sql", "");  // no underscore: the whole name is the version
  write("__init__.sql", "");
  write("003_notes.txt", "");
  // A folder with a matching name gets past the extension test and is left out only because it is
  // not a regular file.
  std::filesystem::create_directories(dir_ / "004_folder.sql");
  const std::vector<MigrationFile> want = {
      {"10", "10_a.sql"}, {"10", "10_b.sql"}, {"2.sql", "2.sql"}, {"9", "9_a.sql"}};
  // The first characters decide between "10", "2.sql" and "9"; the two files of version "10" are
  // then ordered by file name.
  EXPECT_EQ(want, get_available_migrations(dir_));
}

// Two files of one version stop every fresh database at the second's recording: engineers who add
// migrations side by side must not both take the next number.
TEST_F(MigrateTest, ShippedMigrationsHaveOneFilePerVersion) {
  std::map<std::string, std::vector<std::string>> files;
  for (const MigrationFile& m : get_available_migrations(test_support::SHIPPED_MIGRATIONS))
    files[m.version].push_back(m.filename);
  // A missing folder gives an empty list, and the loop below would then pass without checking
  // anything.
  ASSERT_FALSE(files.empty());
  for (const auto& [version, names] : files) EXPECT_EQ(1u, names.size()) << "version " << version;
}

TEST_F(MigrateTest, RunsPendingInOrderAndRecordsThem) {
  // 9_a needs the table that 10_b makes, so it only works in text order.
  write("9_a.sql", "-- upgrade\nINSERT INTO t VALUES ('semi;colon');\n");
  write("10_b.sql", "-- the table\n-- upgrade\nCREATE TABLE t (x TEXT);\n");
  EXPECT_EQ(
      "Found 2 pending migration(s):\n"
      "Running migration 10: 10_b.sql\n"
      "  ✓ Migration 10 completed successfully\n"
      "Running migration 9: 9_a.sql\n"
      "  ✓ Migration 9 completed successfully\n"
      "\n✓ All migrations completed successfully\n",
      run_pending());
  // The versions come back in text order, which here is also the order they ran in.
  EXPECT_EQ((std::vector<std::string>{"10", "9"}), get_applied_migrations());
  // The semicolon inside the quotes must not end the statement when the file is split.
  EXPECT_EQ("semi;colon", execute_query("SELECT x FROM t").at(0).text("x"));
  // CURRENT_TIMESTAMP in SQLite is text such as "2001-02-03 04:05:06": 10 characters of date, a
  // space and 8 of time make 19.
  EXPECT_EQ(19u, execute_query("SELECT applied_at FROM schema_migrations").at(0).text("applied_at")->size());
  EXPECT_EQ("No pending migrations.\n", run_pending());
}

// The cases show that blanks are dropped at the end of the marker line but not at its start, and
// that more words on the line make it an ordinary one.
TEST_F(MigrateTest, UpgradeIsEverythingAfterTheMarkerLine) {
  struct Case {
    std::string text;
    bool has_upgrade;
  };
  const Case cases[] = {
      {"-- upgrade\nCREATE TABLE t (x);", true},
      {"-- upgrade \r\nCREATE TABLE t (x);\r\n", true},  // trailing blanks and CRLF
      {"CREATE TABLE t (x);", false},
      {"-- upgrade now\nCREATE TABLE t (x);", false},
      {"  -- upgrade\nCREATE TABLE t (x);", false},
  };
  // run_migration does not create the table itself, so its INSERT would fail without this call.
  create_migrations_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Removes the table an earlier case made; otherwise CREATE TABLE would fail, and a case
    // without an upgrade would seem to have run.
    execute_query("DROP TABLE IF EXISTS t", {}, true);
    write("001_x.sql", c.text);
    bool ran = false;
    stdout_of([&] { ran = run_migration("001", "001_x.sql", dir_); });
    EXPECT_EQ(c.has_upgrade, ran);
    EXPECT_EQ(c.has_upgrade, !execute_query("SELECT 1 FROM sqlite_master WHERE name = 't'").empty());
    // Each case uses version 001, and a second record of it would break the primary key.
    execute_query("DELETE FROM schema_migrations", {}, true);
  }
}

// run_pending_migrations ignores the false from run_migration, so the closing success line is
// printed even though nothing ran. The second run prints the same text because no version was
// stored.
TEST_F(MigrateTest, FileWithoutUpgradeWarnsOnEveryRunAndIsNeverRecorded) {
  write("001_empty.sql", "-- nothing to do\n");
  const std::string want =
      "Found 1 pending migration(s):\n"
      "Running migration 001: 001_empty.sql\n"
      "  Warning: Migration 001_empty.sql has no upgrade() function\n"
      "\n✓ All migrations completed successfully\n";
  EXPECT_EQ(want, run_pending());
  EXPECT_EQ(want, run_pending());
  EXPECT_TRUE(get_applied_migrations().empty());
}

TEST_F(MigrateTest, DuplicateVersionFailsOnItsRecording) {
  write("001_a.sql", "-- upgrade\nCREATE TABLE a (x);");
  write("001_b.sql", "-- upgrade\nCREATE TABLE b (x);");
  write("002_c.sql", "-- upgrade\nCREATE TABLE c (x);");
  // Captured by hand, since stdout_of would throw the text away together with the exception.
  CaptureStdout();
  EXPECT_THROW(run_pending_migrations(dir_), DatabaseError);
  EXPECT_EQ(
      "Found 3 pending migration(s):\n"
      "Running migration 001: 001_a.sql\n"
      "  ✓ Migration 001 completed successfully\n"
      "Running migration 001: 001_b.sql\n"
      "  ✗ Migration 001 failed: UNIQUE constraint failed: schema_migrations.version\n",
      GetCapturedStdout());
  // The second file's upgrade did run; the migration after the failure did not.
  EXPECT_EQ((std::vector<std::string>{"a", "b", "schema_migrations"}), table_names());
  EXPECT_EQ((std::vector<std::string>{"001"}), get_applied_migrations());
  // Version 001 is recorded by now, so both of its files are skipped and 002 alone is left.
  EXPECT_EQ(
      "Found 1 pending migration(s):\n"
      "Running migration 002: 002_c.sql\n"
      "  ✓ Migration 002 completed successfully\n"
      "\n✓ All migrations completed successfully\n",
      run_pending());
}

TEST_F(MigrateTest, FailingStatementStopsTheRun) {
  write("001_ok.sql", "-- upgrade\nCREATE TABLE a (x);");
  write("002_bad.sql", "-- upgrade\nCREATE TABLE b (x);\nINSERT INTO missing VALUES (1);\n");
  write("003_later.sql", "-- upgrade\nCREATE TABLE c (x);");
  CaptureStdout();
  EXPECT_THROW(run_pending_migrations(dir_), DatabaseError);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("  ✗ Migration 002 failed: no such table: missing")) << out;
  EXPECT_EQ(std::string::npos, out.find("003")) << out;
  EXPECT_EQ((std::vector<std::string>{"001"}), get_applied_migrations());
  // Table b is there although 002 is not recorded: its first statement was committed before the
  // second failed. Table c is missing because the run stopped before 003.
  EXPECT_EQ((std::vector<std::string>{"a", "b", "schema_migrations"}), table_names());
}

// The file is opened inside the try block of run_migration, after the start line, so both lines
// appear. The comparison stops at "Cannot read" because the path and the system's error text
// follow.
TEST_F(MigrateTest, UnreadableFileFailsWithItsLine) {
  CaptureStdout();
  EXPECT_THROW(run_migration("005", "005_gone.sql", dir_), std::runtime_error);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(std::string::npos,
            out.find("Running migration 005: 005_gone.sql\n  ✗ Migration 005 failed: Cannot read"))
      << out;
}

TEST_F(MigrateTest, NoDirectoryMeansNoMigrations) {
  // Reading the applied versions creates schema_migrations, so this also works on a database that
  // lacks it.
  EXPECT_EQ("No pending migrations.\n", run_pending());
  EXPECT_EQ("Migration Status:\n" + RULE + "\nNo migrations found.\n",
            stdout_of([&] { list_migrations(dir_); }));
}

TEST_F(MigrateTest, ListShowsAppliedAndPending) {
  write("001_a.sql", "-- upgrade\nCREATE TABLE a (x);");
  create_migrations_table();
  stdout_of([&] { run_migration("001", "001_a.sql", dir_); });
  write("002_b.sql", "-- upgrade\nCREATE TABLE b (x);");
  EXPECT_EQ("Migration Status:\n" + RULE +
                "\n"
                "✓ Applied  001: 001_a.sql\n"
                "○ Pending  002: 002_b.sql\n",
            stdout_of([&] { list_migrations(dir_); }));
}

TEST_F(MigrateTest, ShippedMigrationsAddCustomerPhone) {
  // Needed first, because the shipped migrations add columns to the jobs table that create_tables
  // makes.
  create_tables();
  stdout_of([&] { run_pending_migrations(test_support::SHIPPED_MIGRATIONS); });
  const auto columns = execute_query("PRAGMA table_info(jobs)");
  // create_tables makes 24 columns, at indexes 0 to 23, and the migrations append 11 more, at 24
  // to 34. A migration that adds a column to jobs must raise this number. ASSERT ends the test
  // here on a mismatch, before the indexes below can run past the end.
  ASSERT_EQ(35u, columns.size());
  EXPECT_EQ("customer_phone", columns[24].text("name"));
  EXPECT_EQ("TEXT", columns[24].text("type"));
  // table_info gives NULL in dflt_value for a column declared without a default.
  EXPECT_TRUE(columns[24].is_null("dflt_value"));
  // Then the print system's job of each hand-off.
  const std::pair<const char*, const char*> spooler[] = {{"spooler_job_id", "INTEGER"},
                                                         {"spooler_printer", "TEXT"},
                                                         {"spooler_open", "INTEGER"},
                                                         {"spooler_outcome", "TEXT"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(spooler[i].first, columns[25 + i].text("name"));
    EXPECT_EQ(spooler[i].second, columns[25 + i].text("type"));
  }
  // Index 27 is spooler_open. table_info reports a default as its SQL text, hence a string and not
  // a number.
  EXPECT_EQ("0", columns[27].text("dflt_value"));
  EXPECT_EQ("shop_cost", columns[29].text("name"));
  EXPECT_EQ("REAL", columns[29].text("type"));
  EXPECT_TRUE(columns[29].is_null("dflt_value"));
  EXPECT_EQ("page_cost", columns[30].text("name"));
  EXPECT_EQ("REAL", columns[30].text("type"));
  EXPECT_EQ("paid_at", columns[31].text("name"));
  EXPECT_EQ("TEXT", columns[31].text("type"));
  EXPECT_TRUE(columns[31].is_null("dflt_value"));
  EXPECT_EQ("printed_sides", columns[32].text("name"));
  EXPECT_EQ("INTEGER", columns[32].text("type"));
  EXPECT_EQ("finished_at", columns[33].text("name"));
  EXPECT_EQ("TEXT", columns[33].text("type"));
  EXPECT_EQ("failure_reason", columns[34].text("name"));
  EXPECT_EQ("TEXT", columns[34].text("type"));
  const auto sessions = execute_query("PRAGMA table_info(admin_sessions)");
  ASSERT_EQ(4u, sessions.size());
  // pk is the column's place in the primary key, counted from 1, and 0 for a column outside it.
  EXPECT_EQ(1, sessions[0].integer("pk"));
  // Each session names its account; the ones from before accounts are the owner's.
  EXPECT_EQ("username", sessions[3].text("name"));
  // The inner quotes belong to the value, since the default is reported as the SQL literal.
  EXPECT_EQ("'owner'", sessions[3].text("dflt_value"));
  const auto accounts = execute_query("PRAGMA table_info(admin_accounts)");
  ASSERT_EQ(4u, accounts.size());
  EXPECT_EQ("username", accounts[0].text("name"));
  EXPECT_EQ(1, accounts[0].integer("pk"));
}

class InitDatabaseTest : public MigrateTest {
 protected:
  // Checks the returned flag inside the capture and hands back the console text, so one call
  // covers both.
  std::string init(bool want = true) {
    return stdout_of([&] { EXPECT_EQ(want, init_database(dir_)); });
  }
  // The lines up to the start of the migrations, which differ only in whether the database file
  // was there before the call.
  std::string head(bool existing) const {
    return "Data directory created/verified at: " + paths().data_dir.string() + "\n" +
           (existing ? "Existing database detected at: " + paths().db_path.string() +
                           "\nRunning upgrade migration detection...\n"
                     : std::string("Fresh installation detected - creating new database\n")) +
           "Creating database tables...\n"
           "Database tables created successfully\n"
           "Running database migrations...\n";
  }
};

TEST_F(InitDatabaseTest, FreshThenUpgrade) {
  // With the data folder gone, the first init has to create it and finds no database file.
  std::filesystem::remove_all(paths().data_dir);
  write("001_a.sql", "-- upgrade\nALTER TABLE jobs ADD COLUMN a TEXT;");
  EXPECT_EQ(head(false) +
                "Found 1 pending migration(s):\n"
                "Running migration 001: 001_a.sql\n"
                "  ✓ Migration 001 completed successfully\n"
                "\n✓ All migrations completed successfully\n"
                "Database initialization completed successfully\n",
            init());
  // Shows that create_tables seeded the settings as part of the init.
  EXPECT_EQ("true", get_setting("auto_approve"));

  // Two lines say that nothing is left to do: the first comes from init_database, the second from
  // run_pending_migrations.
  EXPECT_EQ(head(true) +
                "Upgrade detected: 1 migration(s) already applied\n"
                "No new migrations to apply\n"
                "No pending migrations.\n"
                "Database initialization completed successfully\n",
            init());

  write("002_b.sql", "-- upgrade\nALTER TABLE jobs ADD COLUMN b TEXT;");
  EXPECT_EQ(head(true) +
                "Upgrade detected: 1 migration(s) already applied\n"
                "Applying 1 new migration(s)...\n"
                "Found 1 pending migration(s):\n"
                "Running migration 002: 002_b.sql\n"
                "  ✓ Migration 002 completed successfully\n"
                "\n✓ All migrations completed successfully\n"
                "Database initialization completed successfully\n",
            init());
}

// The database file exists but no version is recorded, so the "Upgrade detected" line must be
// absent while the migration still runs.
TEST_F(InitDatabaseTest, ExistingDatabaseWithoutRecordedMigrations) {
  create_tables();
  write("001_a.sql", "-- upgrade\nALTER TABLE jobs ADD COLUMN a TEXT;");
  EXPECT_EQ(head(true) +
                "Found 1 pending migration(s):\n"
                "Running migration 001: 001_a.sql\n"
                "  ✓ Migration 001 completed successfully\n"
                "\n✓ All migrations completed successfully\n"
                "Database initialization completed successfully\n",
            init());
}

TEST_F(InitDatabaseTest, FailureGoesToStandardErrorAsFalse) {
  // Makes the creation of the jobs table fail, so init_database stops before it reaches the
  // migrations.
  set_query_fault("CREATE TABLE IF NOT EXISTS jobs", "disk on fire");
  // Standard error is captured separately from standard output, so this may stay open while init()
  // captures the other stream.
  CaptureStderr();
  const std::string out = init(false);
  EXPECT_EQ(
      "Database initialization failed: disk on fire\n"
      "tintora::DatabaseError: disk on fire\n",
      GetCapturedStderr());
  // The closing line of a successful init contains "completed", and so does that of a migration,
  // so neither was printed.
  EXPECT_EQ(std::string::npos, out.find("completed")) << out;
}

}  // namespace
}  // namespace tintora
