/*
 * Tests backup, restore, the server lock and the daily pass against real SQLite files in a
 * temporary installation. The fixture builds a small schema whose recorded versions match two
 * migration files, so an ordinary copy passes the version test. The tests then compare rows read
 * from a copy with rows read through the live connections, to show what a backup holds and whether
 * a restore changed anything. Current paths are shared state, so the test that switches
 * installations puts them back.
 */
#include "database/backup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/config.h"
#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Each test starts with empty jobs and transactions tables and with versions 001 and 002 both
// recorded and present as files, which makes 002 the newest version this program knows.
class BackupTest : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    migrations_ = base() / "migrations";
    fs::create_directories(migrations_);
    write_file(migrations_ / "001_first.sql", "-- upgrade\nSELECT 1;\n");
    write_file(migrations_ / "002_second.sql", "-- upgrade\nSELECT 1;\n");
    execute_query("CREATE TABLE schema_migrations (version TEXT PRIMARY KEY)", {}, true);
    execute_query("INSERT INTO schema_migrations VALUES ('001'), ('002')", {}, true);
    execute_query("CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT)", {}, true);
    execute_query("CREATE TABLE transactions (job_id INTEGER, amount INTEGER)", {}, true);
    // One statement changes both tables, so a torn copy would show unequal counts.
    execute_query(
        "CREATE TRIGGER booked AFTER INSERT ON jobs BEGIN "
        "INSERT INTO transactions VALUES (new.id, 5); END",
        {}, true);
  }

  static std::int64_t count(const std::string& table) {
    return *execute_query("SELECT count(*) AS n FROM " + table).front().integer("n");
  }
  // Reads a closed file through a connection of its own, giving texts such as "1:old", so both id
  // and name are compared.
  static std::vector<std::string> names_in(const fs::path& file) {
    std::vector<std::string> out;
    for (const Row& r : query_file(file, "SELECT id || ':' || name AS v FROM jobs ORDER BY id"))
      out.push_back(*r.text("v"));
    return out;
  }
  // Gives the same texts as names_in, but through execute_query, so it also shows that the pooled
  // connections see a restored database.
  static std::vector<std::string> live_names() {
    std::vector<std::string> out;
    for (const Row& r : execute_query("SELECT id || ':' || name AS v FROM jobs ORDER BY id"))
      out.push_back(*r.text("v"));
    return out;
  }

  fs::path migrations_;
};

TEST_F(BackupTest, BackupWhileWritingIsConsistentAndRestoresIntoAnotherInstallation) {
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    // The bound ends the writer even if stop is not set; both counters are atomic because two
    // threads use them.
    for (int i = 0; !stop && i < 100000; ++i) {
      execute_query("INSERT INTO jobs (name) VALUES (?)", {"upload-" + std::to_string(i)}, true);
      ++written;
    }
  });
  // Waiting for more than 50 inserts ensures that the backup starts with rows present and the
  // writer busy.
  ASSERT_TRUE(test_support::eventually([&] { return written > 50; }));
  const fs::path copy = base() / "copies" / "now.db";
  const std::string check = write_backup(copy);
  const int after_backup = written;
  // More than 20 further inserts after the copy make the later strict comparison with the live
  // count hold.
  ASSERT_TRUE(test_support::eventually([&] { return written > after_backup + 20; }));
  stop = true;
  writer.join();

  EXPECT_EQ("ok", check);
  EXPECT_FALSE(fs::exists(copy.string() + ".partial"));
  const auto jobs = query_file(copy, "SELECT count(*) AS n FROM jobs").front().integer("n");
  const auto booked = query_file(copy, "SELECT count(*) AS n FROM transactions").front().integer("n");
  EXPECT_GT(*jobs, 0);
  // The trigger books one transaction for each job within the same statement, so equal counts mean
  // that the copy caught no statement half done.
  EXPECT_EQ(jobs, booked);
  EXPECT_LT(*jobs, count("jobs"));  // the writer went on after the copy was taken
  const auto in_copy = names_in(copy);

  // The copy restored into a second installation reads the same rows.
  const Paths first = paths();
  const fs::path other = base() / "other";
  // The new database path makes the connection pool drop its idle connections, so the next
  // statements go to the second installation.
  set_paths(paths_for_base(other));
  // SQLite creates a missing database file but not its folder.
  fs::create_directories(paths().data_dir);
  execute_query("CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT)", {}, true);
  // This row marks the database that the restore replaces; it has to turn up in the
  // .before-restore copy and no longer in the live one.
  execute_query("INSERT INTO jobs (name) VALUES ('old')", {}, true);
  EXPECT_EQ("", restore_database(copy, migrations_));
  EXPECT_EQ(in_copy, live_names());
  EXPECT_EQ(std::vector<std::string>{"1:old"}, names_in(paths().db_path.string() + ".before-restore"));
  set_paths(first);
}

TEST_F(BackupTest, RestoreRefusesAndLeavesTheDatabaseAsItWas) {
  const fs::path good = base() / "good.db";
  ASSERT_EQ("ok", write_backup(good));
  const fs::path damaged = base() / "damaged.db";
  std::string bytes = read_file(good);
  // Inverts every seventh byte from offset 100 on. The SQLite file header takes up the first 100
  // bytes, so the file still looks like a database and the damage lies in its pages.
  for (size_t i = 100; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(~bytes[i]);
  write_file(damaged, bytes);
  const fs::path garbage = base() / "garbage.db";
  write_file(garbage, "this is no database at all, just some text long enough to look like a header....");
  const fs::path newer = base() / "newer.db";
  // A version past ours by number, though not by text ("0100" sorts before "011").
  execute_query("INSERT INTO schema_migrations VALUES ('0100')", {}, true);
  ASSERT_EQ("ok", write_backup(newer));
  // Takes the live database back to 002, so that only the copy in newer.db carries the higher
  // version.
  execute_query("DELETE FROM schema_migrations WHERE version = '0100'", {}, true);
  // Added after good.db was written, so this row is in the live database but not in the good copy.
  // Its presence shows that a refusal changed nothing.
  execute_query("INSERT INTO jobs (name) VALUES ('current')", {}, true);

  // One refused restore: reason is a part of the returned text, not the whole of it.
  struct Case {
    const char* what;
    fs::path file;
    bool server_runs;
    const char* reason;
  };
  const Case cases[] = {
      {"server running", good, true, "a server of this installation is running"},
      {"damaged pages", damaged, false, "is damaged"},
      {"not a database", garbage, false, "is damaged"},
      {"missing file", base() / "missing.db", false, "is damaged"},
      {"newer schema", newer, false, "has schema version 0100, newer than this program's (002)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop, so the lock taken for the first case is released before the next
    // one begins.
    Connection server;
    if (c.server_runs) {
      server = take_server_lock();
      ASSERT_TRUE(server);
    }
    const std::string reason = restore_database(c.file, migrations_);
    EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
    EXPECT_EQ(std::vector<std::string>{"1:current"}, live_names());
    // The kept copy is made just before the replacement, so its absence shows that the refusal
    // came earlier.
    EXPECT_FALSE(fs::exists(paths().db_path.string() + ".before-restore"));
  }
  // Once the server is gone the good copy goes in.
  EXPECT_EQ("", restore_database(good, migrations_));
  // The good copy was taken while jobs was still empty, so "1:current" has to be gone.
  EXPECT_TRUE(live_names().empty());
}

TEST_F(BackupTest, TheServerLockIsHeldByOneHolderAtATime) {
  Connection first = take_server_lock();
  ASSERT_TRUE(first);
  // The second attempt opens another connection, so the lock excludes a second holder even within
  // one process.
  EXPECT_FALSE(take_server_lock());
  // Closing the connection is what frees the lock.
  first.reset();
  EXPECT_TRUE(take_server_lock());
}

TEST_F(BackupTest, TheDailyPassWritesWhenDueAndKeepsTheNewestFourteen) {
  fs::create_directories(backups_dir());
  const auto now = std::chrono::system_clock::now();
  // Thirty hours is past the 24-hour limit, so the pass finds a backup due although 15 files
  // exist.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(30);
  for (int day = 1; day <= 15; ++day) {
    // The zero padding keeps every name at the length that is_daily_backup expects and makes the
    // names sort by day.
    const fs::path p =
        backups_dir() / ("tintora-2020-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + ".db");
    write_file(p, "old");
    fs::last_write_time(p, old_time);
  }
  write_file(backups_dir() / "notes.txt", "left alone");
  ASSERT_TRUE(last_backup_time());
  EXPECT_LT(*last_backup_time(), now - std::chrono::hours(24));

  // Today's file makes 16 daily backups, so the pass removes the two past the newest 14: January
  // 2nd and 1st.
  backup_pass(now);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(backups_dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(15u, names.size());  // 14 backups and the notes
  EXPECT_EQ("notes.txt", names[0]);
  EXPECT_EQ("tintora-2020-01-03.db", names[1]);  // the two oldest went
  // In the sorted names "notes.txt" comes first and the latest day last, so the last entry is the
  // file just written.
  const fs::path today = backups_dir() / names.back();
  EXPECT_EQ("ok", check_integrity(today));
  EXPECT_GT(*last_backup_time(), now - std::chrono::minutes(5));

  // Not due again within the day: nothing is rewritten.
  const auto written_at = fs::last_write_time(today);
  execute_query("INSERT INTO jobs (name) VALUES ('later')", {}, true);
  // Two hours on, the newest backup is still younger than 24 hours, so the pass returns before it
  // writes or prunes.
  backup_pass(now + std::chrono::hours(2));
  EXPECT_EQ(written_at, fs::last_write_time(today));
  // The 'later' row is in the live database only; a rewritten backup would count 1 here.
  EXPECT_EQ(0, *query_file(today, "SELECT count(*) AS n FROM jobs").front().integer("n"));
}

}  // namespace
}  // namespace tintora
