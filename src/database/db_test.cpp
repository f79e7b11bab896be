#include "database/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "test_support.h"

namespace tintora {
namespace {

class DbTest : public testing::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    execute_query("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)", {}, true);
  }
  void TearDown() override {
    set_query_fault("");
    TempInstall::TearDown();
  }
  static std::int64_t count() { return *execute_query("SELECT count(*) AS n FROM t").front().integer("n"); }
};

TEST_F(DbTest, OpeningCreatesTheFileWithTheBusyTimeout) {
  std::filesystem::remove(paths().db_path);
  const auto rows = execute_query("PRAGMA busy_timeout");
  EXPECT_TRUE(std::filesystem::exists(paths().db_path));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(10000, std::get<std::int64_t>(rows[0][0]));
}

TEST_F(DbTest, BindsInOrderAndReadsBackEveryType) {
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
  EXPECT_THROW(row[4], std::out_of_range);
}

TEST(Row, TypedReads) {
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
      execute_query(c.query, c.params, true);
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.want)) << e.what();
    }
    // A lock left held would block this thread and the next one for good.
    EXPECT_EQ(1, count());
    std::int64_t from_thread = 0;
    std::thread([&] { from_thread = count(); }).join();
    EXPECT_EQ(1, from_thread);
  }
}

TEST_F(DbTest, WithoutCommitAChangeLeavesNothing) {
  const auto returned = execute_query("INSERT INTO t (id, name) VALUES (5, 'x') RETURNING id");
  ASSERT_EQ(1u, returned.size());
  EXPECT_EQ(5, returned[0].integer("id"));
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
  EXPECT_EQ(0, count());
  set_query_fault("");
  EXPECT_NO_THROW(execute_query("UPDATE t SET name = 'x'", {}, true));
}

TEST(SplitStatements, CutsOnlyBetweenCompleteStatements) {
  struct Case {
    std::string sql;
    std::vector<std::string> want;
  };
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
