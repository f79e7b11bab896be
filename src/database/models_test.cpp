/*
 * Checks create_tables, get_setting and set_setting against a SQLite database by reading the
 * result back with plain SQL. The helpers turn rows into short strings, so one EXPECT_EQ compares
 * a whole table, its order included. Each test calls create_tables itself, because some need a
 * table or a fault in place before it runs.
 */
#include "database/models.h"

#include <gtest/gtest.h>

#include "database/db.h"
#include "test_support.h"

namespace tintora {
namespace {

class ModelsTest : public test_support::TempInstall {
 protected:
  // Resets the fault before the base class tears down: the test that sets one leaves it set when
  // its body ends.
  void TearDown() override {
    set_query_fault("");
    TempInstall::TearDown();
  }
};

// "name type default pk" per column, in order.
std::vector<std::string> columns_of(const std::string& table) {
  std::vector<std::string> out;
  // The table name is joined into the statement, so pass literals only. A column without a default
  // has NULL in dflt_value and shows "-"; a text default keeps its SQL quotes. So "copies INTEGER
  // 1 0" reads: type INTEGER, default 1, not part of the primary key. An unknown table gives an
  // empty list, not an error.
  for (const Row& row : execute_query("PRAGMA table_info(" + table + ")"))
    out.push_back(*row.text("name") + " " + *row.text("type") + " " + row.text("dflt_value").value_or("-") +
                  " " + *row.text("pk"));
  return out;
}

std::vector<std::string> tables() {
  std::vector<std::string> out;
  // Sorted by name, so the expected lists do not depend on the order of creation.
  for (const Row& row : execute_query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    out.push_back(*row.text("name"));
  return out;
}

std::vector<std::string> settings() {
  std::vector<std::string> out;
  // Rowid order is the order of insertion here, so the expected lists also pin the order of
  // seeding. A NULL value shows as "key=NULL", an empty text as "key=".
  for (const Row& row : execute_query("SELECT key, value FROM settings ORDER BY rowid"))
    out.push_back(*row.text("key") + "=" + row.text("value").value_or("NULL"));
  return out;
}

TEST_F(ModelsTest, CreatesEveryTableWithItsColumns) {
  create_tables();
  struct Case {
    std::string table;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"jobs",
       {"job_id TEXT - 1",
        "customer_name TEXT - 0",
        "source TEXT - 0",
        "file_count INTEGER - 0",
        "total_pages INTEGER - 0",
        "copies INTEGER 1 0",
        "total_sheets INTEGER - 0",
        "cost REAL 0 0",
        "payment_mode TEXT - 0",
        "status TEXT - 0",
        "printed_sheets INTEGER 0 0",
        "file_deleted INTEGER 0 0",
        "reprint_count INTEGER 0 0",
        "created_at DATETIME - 0",
        "updated_at DATETIME - 0",
        "file_paths TEXT - 0",
        "orientation TEXT 'PORTRAIT' 0",
        "pages_per_sheet INTEGER 1 0",
        "duplex TEXT 'SINGLE' 0",
        "color_mode TEXT 'BW' 0",
        "selected_pages TEXT - 0",
        "original_file_paths TEXT - 0",
        "converted_files TEXT - 0",
        "has_converted_files INTEGER 0 0"}},
      {"daily_stats",
       {"date TEXT - 1", "total_revenue REAL - 0", "total_pages INTEGER - 0", "total_jobs INTEGER - 0"}},
      {"settings", {"key TEXT - 1", "value TEXT - 0"}},
      {"transactions",
       {"id INTEGER - 1", "job_id TEXT - 0", "amount REAL - 0", "payment_mode TEXT - 0",
        "created_at TIMESTAMP CURRENT_TIMESTAMP 0"}},
      {"shop_profile", {"shop_id TEXT - 0", "bw_price REAL 2 0", "color_price REAL 10 0"}},
  };
  // EXPECT rather than ASSERT, so one differing table does not hide the others; the trace names
  // the table in the failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(c.want, columns_of(c.table));
  }
  // schema_migrations belongs to the migration runner; sqlite_sequence comes with AUTOINCREMENT.
  EXPECT_EQ((std::vector<std::string>{"daily_stats", "jobs", "settings", "shop_profile", "sqlite_sequence",
                                      "transactions"}),
            tables());
  EXPECT_EQ((std::vector<std::string>{"auto_approve=true",
                                      "selected_printer=", "color_printer=", "admin_password="}),
            settings());
}

TEST_F(ModelsTest, TransactionIdsAreNeverReused) {
  create_tables();
  execute_query("INSERT INTO transactions (job_id, amount, payment_mode) VALUES ('a', 1, 'CASH')", {}, true);
  execute_query("DELETE FROM transactions", {}, true);
  execute_query("INSERT INTO transactions (job_id, amount, payment_mode) VALUES ('b', 1, 'CASH')", {}, true);
  const auto rows = execute_query("SELECT id, created_at FROM transactions");
  // The emptied table would give id 1 again with a plain INTEGER PRIMARY KEY, which takes the
  // highest id present plus one. AUTOINCREMENT remembers the 1 already used, so the second insert
  // gets 2.
  EXPECT_EQ(2, rows.at(0).integer("id"));
  EXPECT_EQ(19u, rows.at(0).text("created_at")->size());  // YYYY-MM-DD HH:MM:SS
}

TEST_F(ModelsTest, RunningTwiceKeepsTablesAndChangedSettings) {
  // An existing table is left as it is, whatever its columns.
  execute_query("CREATE TABLE shop_profile (shop_id TEXT)", {}, true);
  create_tables();
  // Moves the value away from the seeded "true"; otherwise a second run that overwrote it would go
  // unnoticed.
  ASSERT_TRUE(set_setting("auto_approve", "false"));
  execute_query("INSERT INTO jobs (job_id) VALUES ('kept')", {}, true);
  create_tables();
  EXPECT_EQ("false", get_setting("auto_approve"));
  EXPECT_EQ(1u, execute_query("SELECT * FROM jobs").size());
  EXPECT_EQ((std::vector<std::string>{"shop_id TEXT - 0"}), columns_of("shop_profile"));
}

TEST_F(ModelsTest, FailureStopsTheSequenceAndKeepsEarlierSteps) {
  set_query_fault("CREATE TABLE IF NOT EXISTS transactions", "disk on fire");
  EXPECT_THROW(create_tables(), DatabaseError);
  // No sqlite_sequence here: SQLite makes it with the first AUTOINCREMENT table, and transactions
  // was never created.
  EXPECT_EQ((std::vector<std::string>{"daily_stats", "jobs", "settings"}), tables());
  // Just one seed is present, which fixes the order of the steps: auto_approve is seeded before
  // transactions is created, the other three keys after it.
  EXPECT_EQ((std::vector<std::string>{"auto_approve=true"}), settings());
}

TEST_F(ModelsTest, SettingsReadAndWriteExistingRowsOnly) {
  create_tables();
  // Inserted by SQL because set_setting makes no rows. It gives the case of a row that exists with
  // NULL, which get_setting reports just like a missing row.
  execute_query("INSERT INTO settings (key, value) VALUES ('empty', NULL)", {}, true);
  EXPECT_EQ("true", get_setting("auto_approve"));
  EXPECT_EQ("", get_setting("selected_printer"));
  EXPECT_EQ(std::nullopt, get_setting("whatsapp_bridge_port"));  // not seeded
  EXPECT_EQ(std::nullopt, get_setting("empty"));
  EXPECT_TRUE(set_setting("selected_printer", "Front Desk"));
  EXPECT_EQ("Front Desk", get_setting("selected_printer"));
  EXPECT_FALSE(set_setting("whatsapp_bridge_port", "4000"));
  EXPECT_EQ(std::nullopt, get_setting("whatsapp_bridge_port"));
  EXPECT_TRUE(set_setting("selected_printer", std::nullopt));  // no value: NULL
  EXPECT_EQ(std::nullopt, get_setting("selected_printer"));
  // get_setting cannot tell a NULL from a deleted row, so the count proves that the row is still
  // there.
  EXPECT_EQ(1, execute_query("SELECT COUNT(*) AS n FROM settings WHERE key = 'selected_printer' AND value IS "
                             "NULL")[0]
                   .integer("n"));
}

}  // namespace
}  // namespace tintora
