/*
 * Checks the database layer against real SQLite files: binding, typed reads, commit and rollback,
 * error messages, locking, streaming, change stamps, checkpoints and statement splitting. The
 * tests that need a database use a fixture that creates table t through execute_query, so its kept
 * connections are already in use when a test body starts. Where a test needs a second writer, it
 * opens a raw connection and runs SQL on it directly, which bypasses db_lock and the count of
 * local writes. The query fault is state shared by the whole process, so the fixture clears it
 * after each test. Row and split_statements are tested without a database.
 */
#include "database/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "test_support.h"

namespace tintora {
namespace {

// Runs sql on a connection of its own, outside execute_query; SQLite's result code.
int exec_on(const Connection& db, const std::string& sql) {
  return sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr);
}

// Fixture for the tests that need a database; t starts empty, and its primary key lets a test
// provoke a conflict by repeating an id.
class DbTest : public test_support::TempInstall {
 protected:
  // The base set-up has to run first, because the CREATE TABLE already opens the database at
  // paths().db_path. It is committed, since without commit=true the table would be rolled back.
  void SetUp() override {
    TempInstall::SetUp();
    execute_query("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)", {}, true);
  }
  void TearDown() override {
    // Cleared before the base tear-down: a fault left set, as the concurrency test does, would go
    // on refusing matching statements in later tests.
    set_query_fault("");
    TempInstall::TearDown();
  }
  // An aggregate without GROUP BY gives one row even for an empty table, and count(*) is never
  // NULL, so front() and the dereference hold.
  static std::int64_t count() { return *execute_query("SELECT count(*) AS n FROM t").front().integer("n"); }
};

TEST_F(DbTest, OpeningCreatesTheFileWithTheBusyTimeout) {
  // The fixture has already created the file, so it is removed to make the existence check below
  // prove that a statement creates it again.
  std::filesystem::remove(paths().db_path);
  const auto rows = execute_query("PRAGMA busy_timeout");
  EXPECT_TRUE(std::filesystem::exists(paths().db_path));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(10000, std::get<std::int64_t>(rows[0][0]));
}

TEST_F(DbTest, BindsInOrderAndReadsBackEveryType) {
  // One value of each DbValue alternative; the text holds a two-byte UTF-8 character, so a change
  // of encoding on the way in or out would show.
  const auto rows = execute_query("SELECT ? AS i, ? AS r, ? AS s, ? AS n",
                                  {std::int64_t{42}, 2.5, std::string("caf\xc3\xa9"), nullptr});
  ASSERT_EQ(1u, rows.size());
  const Row& row = rows[0];
  EXPECT_EQ((std::vector<std::string>{"i", "r", "s", "n"}), row.columns());
  EXPECT_EQ(DbValue(std::int64_t{42}), row[0]);
  EXPECT_EQ(DbValue(2.5), row["r"]);
  EXPECT_EQ(DbValue(std::string("caf\xc3\xa9")), row["s"]);
  EXPECT_TRUE(row.is_null("n"));
  EXPECT_EQ(4u, row.to_map().size());
  EXPECT_EQ(DbValue(std::int64_t{42}), row.to_map().at("i"));
  EXPECT_THROW(row["missing"], std::out_of_range);
  // Four columns have positions 0 to 3, so 4 is the first one past the end.
  EXPECT_THROW(row[4], std::out_of_range);
}

TEST(Row, TypedReads) {
  // "whole" and "num_text" are the edge cases: a real without a fraction must keep its ".0", and a
  // text number may have blanks around it.
  const Row row({"int", "real", "whole", "text", "num_text", "null"},
                {std::int64_t{7}, 2.75, 3.0, std::string("abc"), std::string(" 12 "), nullptr});
  EXPECT_EQ("7", row.text("int"));
  EXPECT_EQ("2.75", row.text("real"));
  EXPECT_EQ("3.0", row.text("whole"));
  EXPECT_EQ(std::nullopt, row.text("null"));
  EXPECT_EQ(2, row.integer("real"));  // truncated
  EXPECT_EQ(12, row.integer("num_text"));
  EXPECT_EQ(12.0, row.real("num_text"));
  EXPECT_EQ(7.0, row.real("int"));
  EXPECT_EQ(std::nullopt, row.integer("null"));
  EXPECT_THROW(row.integer("text"), std::invalid_argument);
  EXPECT_THROW(row.real("text"), std::invalid_argument);
  EXPECT_THROW(row.text("nope"), std::out_of_range);
}

TEST_F(DbTest, ErrorsCarrySqliteMessageAndReleaseTheLock) {
  execute_query("INSERT INTO t (id, name) VALUES (1, 'a')", {}, true);
  struct Case {
    std::string query;
    std::vector<DbValue> params;
    std::string want;
  };
  // The expected texts are only searched for within the message, so SQLite may add words around
  // them. The UNIQUE case relies on the row with id 1 inserted above.
  const Case cases[] = {
      {"SELEC * FROM t", {}, "near \"SELEC\": syntax error in statement: SELEC * FROM t"},
      {"SELECT * FROM missing", {}, "no such table: missing"},
      {"SELECT nope FROM t", {}, "no such column: nope"},
      {"INSERT INTO t (id, name) VALUES (?, ?)",
       {std::int64_t{1}, std::string("b")},
       "UNIQUE constraint failed: t.id"},
      {"SELECT ?", {}, "The current statement uses 1, and there are 0 supplied."},
      {"SELECT 1; SELECT 2", {}, "You can only execute one statement at a time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    try {
      // Run with commit=true, so a change that wrongly got through would be kept and raise the
      // count checked below.
      execute_query(c.query, c.params, true);
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.want)) << e.what();
    }
    // A lock left held would block this thread and the next one for good.
    EXPECT_EQ(1, count());
    // Starts at 0, a value the check below rejects, so the 1 has to come from the thread; join()
    // makes reading it afterwards free of a race.
    std::int64_t from_thread = 0;
    std::thread([&] { from_thread = count(); }).join();
    EXPECT_EQ(1, from_thread);
  }
}

TEST_F(DbTest, WithoutCommitAChangeLeavesNothing) {
  // RETURNING hands back the new id although the insert is rolled back, so rows coming back do not
  // prove that a change was kept.
  const auto returned = execute_query("INSERT INTO t (id, name) VALUES (5, 'x') RETURNING id");
  ASSERT_EQ(1u, returned.size());
  EXPECT_EQ(5, returned[0].integer("id"));
  // SQLite's schema changes are transactional too, so the rollback must also remove the table's
  // entry from sqlite_master.
  execute_query("CREATE TABLE u (x)");
  EXPECT_EQ(0, count());
  EXPECT_TRUE(execute_query("SELECT name FROM sqlite_master WHERE name = 'u'").empty());
}

TEST_F(DbTest, CommitWithoutResultRows) {
  EXPECT_TRUE(
      execute_query("INSERT INTO t (id, name) VALUES (?, ?)", {std::int64_t{1}, std::string("a")}, true)
          .empty());
  EXPECT_EQ(1, count());
  EXPECT_TRUE(execute_query("SELECT * FROM t WHERE id = 99").empty());
}

TEST_F(DbTest, FailingStatementWithCommitChangesNothing) {
  execute_query("INSERT INTO t (id, name) VALUES (1, 'a')", {}, true);
  // The second row's conflict undoes the first row of the same statement.
  EXPECT_THROW(execute_query("INSERT INTO t (id, name) VALUES (2, 'b'), (1, 'c')", {}, true), DatabaseError);
  EXPECT_EQ(1, count());
}

TEST_F(DbTest, FaultSeamRefusesOnlyMatchingStatements) {
  set_query_fault("UPDATE t", "disk on fire");
  try {
    execute_query("UPDATE t SET name = 'x'", {}, true);
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ("disk on fire", e.what());
  }
  // Runs while the fault is still set: its text lacks "UPDATE t", so it must pass.
  EXPECT_EQ(0, count());
  set_query_fault("");
  EXPECT_NO_THROW(execute_query("UPDATE t SET name = 'x'", {}, true));
}

TEST_F(DbTest, ReadersDoNotWaitForAnotherConnectionsOpenWrite) {
  execute_query("INSERT INTO t (id, name) VALUES (1, 'a')", {}, true);
  EXPECT_EQ("wal", std::get<std::string>(execute_query("PRAGMA journal_mode")[0][0]));
  Connection other = get_connection();
  // BEGIN IMMEDIATE takes SQLite's write lock at once, and the transaction stays open after the
  // call, with row 2 uncommitted during the read below.
  ASSERT_EQ(SQLITE_OK, exec_on(other, "BEGIN IMMEDIATE; INSERT INTO t (id, name) VALUES (2, 'b')"));
  // With a rollback journal this read would wait out the 10 s busy timeout and fail.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(1, count());
  // Half the busy timeout: ample for a slow machine, yet a read that waited the timeout out would
  // exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_EQ(SQLITE_OK, exec_on(other, "COMMIT"));
  EXPECT_EQ(2, count());
}

TEST_F(DbTest, ConcurrentStatementsEachCommitAlone) {
  execute_query("CREATE TABLE counter (n INTEGER)", {}, true);
  execute_query("INSERT INTO counter VALUES (0)", {}, true);
  set_query_fault("name = 'refused'", "refused on purpose");
  // 12 threads of 40 rounds give 480 increments, 480 inserted rows and 480 refusals, the totals
  // compared at the end.
  constexpr int THREADS = 12, ROUNDS = 40;
  std::atomic<int> refused{0}, bad_reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        execute_query("UPDATE counter SET n = n + 1", {}, true);
        // Ids cannot collide, as a round number stays below 1000: thread 11 in round 39 inserts
        // 11039.
        execute_query("INSERT INTO t (id, name) VALUES (?, 'x')", {std::int64_t{t * 1000 + i}}, true);
        // Uncommitted changes of a neighbour are never seen, and a refused statement touches nothing.
        execute_query("UPDATE counter SET n = n + 1000", {}, false);
        try {
          execute_query("UPDATE t SET name = 'y' WHERE name = 'refused'", {}, true);
        } catch (const DatabaseError&) {
          ++refused;
        }
        if (*execute_query("SELECT n FROM counter")[0].integer("n") % 1000 > THREADS * ROUNDS) ++bad_reads;
      }
    });
  for (auto& th : threads) th.join();
  // Exactly 480 rules out both a lost increment and a rolled-back +1000 that stuck.
  EXPECT_EQ(THREADS * ROUNDS, *execute_query("SELECT n FROM counter")[0].integer("n"));
  EXPECT_EQ(THREADS * ROUNDS, count());
  EXPECT_EQ(THREADS * ROUNDS, refused.load());
  EXPECT_EQ(0, bad_reads.load());
}

TEST_F(DbTest, StreamedRowsShareOneColumnListAndCanStopEarly) {
  for (int i = 1; i <= 5; ++i)
    execute_query("INSERT INTO t (id, name) VALUES (?, ?)", {std::int64_t{i}, "n" + std::to_string(i)}, true);
  std::vector<std::string> seen;
  // Compared by address, not by content, since equal names in separate lists would not show that
  // the rows share one.
  const std::vector<std::string>* first_columns = nullptr;
  bool shared = true;
  for_each_row("SELECT id, name FROM t ORDER BY id", {}, [&](Row&& row) {
    if (!first_columns) first_columns = &row.columns();
    shared = shared && first_columns == &row.columns();
    seen.push_back(*row.text("name"));
    // The size is read after the push: 1 and 2 go on, 3 stops, so n4 and n5 are never handed over.
    return seen.size() < 3;
  });
  EXPECT_EQ((std::vector<std::string>{"n1", "n2", "n3"}), seen);
  EXPECT_TRUE(shared);
  EXPECT_THROW(for_each_row("DELETE FROM t", {}, [](Row&&) { return true; }), DatabaseError);
  // On a connection of its own: the same rows, the same refusal of a change.
  std::vector<std::string> own;
  for_each_row(
      "SELECT name FROM t WHERE id > ? ORDER BY id", {std::int64_t{3}},
      [&](Row&& row) {
        own.push_back(*row.text("name"));
        return true;
      },
      true);
  EXPECT_EQ((std::vector<std::string>{"n4", "n5"}), own);
  EXPECT_THROW(for_each_row(
                   "DELETE FROM t", {}, [](Row&&) { return true; }, true),
               DatabaseError);
  // All five rows are still there, so both refused DELETEs changed nothing.
  EXPECT_EQ(5, count());
  // A callback that throws gives the connection back: the next statements still run.
  EXPECT_THROW(for_each_row("SELECT id FROM t", {}, [](Row&&) -> bool { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_NO_THROW(execute_query("DELETE FROM t WHERE id = 5", {}, true));
  EXPECT_EQ(4, count());
}

TEST_F(DbTest, DataStampMovesWithEveryWriteOfThisOrAnotherProgram) {
  const DataStamp before = data_stamp();
  EXPECT_EQ(before, data_stamp());
  execute_query("SELECT * FROM t");
  EXPECT_EQ(before, data_stamp());
  execute_query("INSERT INTO t (id, name) VALUES (1, 'a')", {}, true);
  const DataStamp after_own = data_stamp();
  EXPECT_NE(before, after_own);
  Connection other = get_connection();  // stands for another program: not counted as our own write
  ASSERT_EQ(SQLITE_OK, exec_on(other, "INSERT INTO t (id, name) VALUES (2, 'b')"));
  EXPECT_NE(after_own, data_stamp());
  // With the local count unchanged, the difference just seen must come from the file fields of the
  // stamp.
  EXPECT_EQ(after_own.local_writes, data_stamp().local_writes);
}

// The rows of t in a copy of the database file alone, without its journal beside it.
std::int64_t rows_in_a_copy_of_the_file_alone() {
  // The copy gets a folder of its own, so SQLite finds no "-wal" file beside it and sees only what
  // the database file holds.
  const std::filesystem::path copy = paths().db_path.parent_path() / "copy" / "tintora.db";
  std::filesystem::create_directories(copy.parent_path());
  // Removed first: mingw's copy_file does not overwrite, whatever the options say.
  std::filesystem::remove(copy);
  std::filesystem::copy_file(paths().db_path, copy);
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE, a missing copy is an error instead of a new empty database.
  sqlite3_open_v2(copy.string().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Owns the handle whether or not the open worked, as SQLite usually returns one to be closed
  // even on failure.
  const Connection db(raw);
  std::int64_t n = -1;
  // A lambda without captures converts to the C callback type; n is therefore passed through the
  // void pointer. If the query fails, the callback never runs and n keeps its -1.
  sqlite3_exec(
      db.get(), "SELECT count(*) FROM t",
      [](void* out, int, char** values, char**) {
        *static_cast<std::int64_t*>(out) = std::stoll(values[0]);
        return 0;
      },
      &n, nullptr);
  return n;  // -1: the copy holds no table t
}

TEST_F(DbTest, CheckpointPutsEveryChangeInTheFileAndEmptiesTheJournal) {
  execute_query("INSERT INTO t (id, name) VALUES (1, 'a')", {}, true);
  execute_query("INSERT INTO t (id, name) VALUES (2, 'b')", {}, true);
  std::filesystem::path wal = paths().db_path;
  // += appends to the file name itself, where /= would add a path component.
  wal += "-wal";
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  // Even the fixture's CREATE TABLE is still only in the journal, hence -1 and not 0.
  EXPECT_EQ(-1, rows_in_a_copy_of_the_file_alone());  // before: all of it is in the journal

  checkpoint_database();
  // A TRUNCATE checkpoint cuts the journal to zero bytes but leaves the file, so its size can
  // still be read.
  EXPECT_EQ(0u, std::filesystem::file_size(wal));
  EXPECT_EQ(2, rows_in_a_copy_of_the_file_alone());
  EXPECT_EQ(2, count());  // the kept connections go on
}

TEST(SplitStatements, CutsOnlyBetweenCompleteStatements) {
  struct Case {
    std::string sql;
    std::vector<std::string> want;
  };
  // Blanks between statements are dropped, but a comment after a ';' belongs to the next piece:
  // "-- trailing; comment" leads "SELECT 2", which is kept although it has no closing ';'.
  const Case cases[] = {
      {"", {}},
      {"  -- only a comment;\n/* and; another */ ;\n", {}},
      {"CREATE TABLE a (x);\nINSERT INTO a VALUES (1);",
       {"CREATE TABLE a (x);", "INSERT INTO a VALUES (1);"}},
      {"INSERT INTO a VALUES ('x;y'); INSERT INTO \"b;c\" VALUES (2);",
       {"INSERT INTO a VALUES ('x;y');", "INSERT INTO \"b;c\" VALUES (2);"}},
      {"SELECT 1; -- trailing; comment\nSELECT 2", {"SELECT 1;", "-- trailing; comment\nSELECT 2"}},
      {"CREATE TRIGGER tr AFTER INSERT ON a BEGIN DELETE FROM a; END;",
       {"CREATE TRIGGER tr AFTER INSERT ON a BEGIN DELETE FROM a; END;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(c.want, split_statements(c.sql));
  }
}

}  // namespace
}  // namespace tintora
