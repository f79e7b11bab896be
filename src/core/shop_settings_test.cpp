/*
 * Checks the settings, shop profile, retention and session functions against a real database that
 * the fixture builds with create_tables and the migrations. The tests write through the functions
 * themselves and use raw SQL for states those functions do not produce, such as a NULL price or a
 * NULL auto_approve value. Several tests run as one sequence in which a step relies on the rows
 * left by the step before, so their lines cannot be reordered freely.
 */
#include "core/shop_settings.h"

#include <gtest/gtest.h>

#include "database/migrate.h"
#include "test_support.h"

namespace tintora {
namespace {

class ShopSettings : public test_support::TempInstall {
 protected:
  void SetUp() override {
    // This override replaces the base's SetUp, so the base must be called by hand, and before the
    // first database call.
    TempInstall::SetUp();
    create_tables();
    ::testing::internal::CaptureStdout();
    // The three parent_path calls go from this file to src/core, then src, then the directory
    // above it, which holds resources. Stdout is captured around the run to keep its messages out
    // of the test output.
    run_pending_migrations(std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                           "resources" / "database" / "migrations");
    ::testing::internal::GetCapturedStdout();
  }
  // No value leaves the table without the row, while DbValue(nullptr) stores a row holding NULL;
  // the two cases have opposite answers.
  static void set_auto_approve(const std::optional<DbValue>& value) {
    // Deleting first lets the insert work whatever row the setup or the previous case left.
    execute_query("DELETE FROM settings WHERE key = 'auto_approve'", {}, true);
    if (value) execute_query("INSERT INTO settings (key, value) VALUES ('auto_approve', ?)", {*value}, true);
  }
};

// The request's read and the dashboard's snapshot follow one rule.
TEST_F(ShopSettings, AutoApproveIsOnWithoutARowAndForExactlyTrue) {
  struct Case {
    const char* name;
    std::optional<DbValue> stored;  // no value: no row
    bool on;
  };
  const Case cases[] = {
      {"seeded", DbValue(std::string("true")), true},
      {"no row", std::nullopt, true},
      {"false", DbValue(std::string("false")), false},
      {"other case", DbValue(std::string("TRUE")), false},
      {"null", DbValue(nullptr), false},
      {"empty", DbValue(std::string("")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_auto_approve(c.stored);
    EXPECT_EQ(c.on, auto_approve_on());
    // The snapshot is taken after the change, so both overloads judge the same stored value.
    EXPECT_EQ(c.on, auto_approve_on(*stored_settings()));
  }
}

// Unlike auto-approve, telling customers is off until the owner turns it on.
TEST_F(ShopSettings, NotifyCustomersIsOffWithoutARowAndOnOnlyForTrue) {
  // Nothing has been stored yet, so this checks the answer for a missing row.
  EXPECT_FALSE(notify_customers_on());
  store_notify_customers(true);
  EXPECT_TRUE(notify_customers_on());
  EXPECT_EQ("true", get_setting("notify_customers"));
  store_notify_customers(false);
  EXPECT_FALSE(notify_customers_on());
  // Near misses: the comparison is exact and case-sensitive, so other common ways to write "on"
  // count as off.
  for (const char* stored : {"TRUE", "1", "on", ""}) {
    SCOPED_TRACE(stored);
    store_setting("notify_customers", stored);
    EXPECT_FALSE(notify_customers_on());
  }
}

TEST_F(ShopSettings, ShopIdIsTheFirstProfilesNonEmptyId) {
  EXPECT_EQ(std::nullopt, get_shop_id());
  EXPECT_EQ(std::nullopt, shop_prices());
  // A row with a NULL id comes first, then one with an empty id; both must read as no id although
  // a profile exists.
  execute_query("INSERT INTO shop_profile (shop_id) VALUES (NULL)", {}, true);
  EXPECT_EQ(std::nullopt, get_shop_id());
  store_shop_profile("");
  EXPECT_EQ(std::nullopt, get_shop_id());
  store_shop_profile("shop-9");
  store_shop_profile("shop-10");  // replaces, never adds
  EXPECT_EQ("shop-10", get_shop_id());
  // The count shows that replacing removed the earlier rows, which the id alone would not prove.
  EXPECT_EQ(1, execute_query("SELECT COUNT(*) AS n FROM shop_profile")[0].integer("n"));
  // The assert stops the test before an empty optional is dereferenced. No price was ever given
  // here, so the defaults have been carried through each replacement.
  const auto prices = shop_prices();
  ASSERT_TRUE(prices);
  EXPECT_EQ(2.0, prices->bw);  // the table's defaults
  EXPECT_EQ(10.0, prices->color);
  // Set by SQL because store_prices takes plain doubles and cannot store a NULL.
  execute_query("UPDATE shop_profile SET color_price = NULL", {}, true);
  EXPECT_EQ(std::nullopt, shop_prices()->color);
}

// The owner's prices survive setup run again; storing them without a profile adds one.
TEST_F(ShopSettings, PricesAreStoredAndSetupKeepsThem) {
  // There is no profile yet, so this goes through the inserting half of store_prices and leaves a
  // row without an id.
  store_prices(1.5, 7.25);
  EXPECT_EQ(1, execute_query("SELECT COUNT(*) AS n FROM shop_profile")[0].integer("n"));
  EXPECT_EQ(std::nullopt, get_shop_id());
  store_shop_profile("shop-1");
  EXPECT_EQ("shop-1", get_shop_id());
  EXPECT_EQ(1.5, shop_prices()->bw);
  EXPECT_EQ(7.25, shop_prices()->color);
  // Zero is a real price: it must come back as 0 after the next setup, not as the default 2.
  store_prices(0, 100000);
  store_shop_profile("shop-2");
  EXPECT_EQ(1, execute_query("SELECT COUNT(*) AS n FROM shop_profile")[0].integer("n"));
  EXPECT_EQ(0.0, shop_prices()->bw);
  EXPECT_EQ(100000.0, shop_prices()->color);
  // With one price NULL and the other set, each must be handled on its own: the first becomes 2,
  // the second stays 100000.
  execute_query("UPDATE shop_profile SET bw_price = NULL", {}, true);
  store_shop_profile("shop-3");
  EXPECT_EQ(2.0, shop_prices()->bw);  // a NULL price takes the default
  EXPECT_EQ(100000.0, shop_prices()->color);
}

TEST_F(ShopSettings, CurrencyIsInsertedOnceThenReplaced) {
  EXPECT_EQ(std::nullopt, get_setting("currency"));
  store_currency("KES");
  // The second value is the rupee sign, so text outside ASCII is checked on its way through the
  // database too.
  store_currency("\u20B9");
  EXPECT_EQ("\u20B9", get_setting("currency"));
  EXPECT_EQ(1, execute_query("SELECT COUNT(*) AS n FROM settings WHERE key = 'currency'")[0].integer("n"));
}

// Whole numbers from 1 to a year of hours or days are stored together; anything else is refused with the
// reason and stores neither; a stored value out of range reads as the default.
TEST_F(ShopSettings, DocumentRetentionIsCheckedAndStoredTogether) {
  EXPECT_EQ(72, document_retention().keep_documents_hours);
  EXPECT_EQ(7, document_retention().keep_unsent_days);
  // These two values are the baseline that each refused case below must leave untouched.
  store_document_retention("24", "3");
  EXPECT_EQ(24, document_retention().keep_documents_hours);
  EXPECT_EQ(3, document_retention().keep_unsent_days);
  struct Case {
    const char *hours, *days, *reason;
  };
  // The reason is a word looked for in the error message, which shows which field was refused.
  // 8761 and 366 are one past their maximum; "2.5", "-1" and "1e3" fail on a character that is not
  // a digit, and the eleven-digit number fails on its length before it is converted.
  const Case refused[] = {
      {"", "3", "hours"},
      {"0", "3", "hours"},
      {"8761", "3", "hours"},
      {"2.5", "3", "hours"},
      {"-1", "3", "hours"},
      {"1e3", "3", "hours"},
      {"99999999999", "3", "hours"},
      {"24", "0", "days"},
      {"24", "366", "days"},
      {"24", "x", "days"},
      {"24", "", "days"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.hours) + " / " + c.days);
    try {
      store_document_retention(c.hours, c.days);
      // Reached when nothing was thrown. An exception of another type passes the catch below and
      // fails the test as well.
      ADD_FAILURE() << "stored";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.reason)) << e.what();
    }
    EXPECT_EQ("24", get_setting("keep_documents_hours"));
    EXPECT_EQ("3", get_setting("keep_unsent_days"));
  }
  // Both maxima are themselves allowed.
  store_document_retention("8760", "365");
  EXPECT_EQ(8760, document_retention().keep_documents_hours);
  // store_setting does no range check, so it can plant values that the form's path would refuse.
  store_setting("keep_documents_hours", "0");
  store_setting("keep_unsent_days", "soon");
  EXPECT_EQ(72, document_retention().keep_documents_hours);
  EXPECT_EQ(7, document_retention().keep_unsent_days);
}

TEST_F(ShopSettings, AdminSessionsByDigest) {
  insert_admin_session("a", "owner", 100);
  insert_admin_session("b", "owner", 200);
  EXPECT_EQ(std::nullopt, admin_session_times("c"));
  // Moves last_seen from 100 to 150 and must leave created_at at 100, as the next checks show.
  touch_admin_session("a", 150);
  ASSERT_TRUE(admin_session_times("a"));
  EXPECT_EQ(100, admin_session_times("a")->created_at);
  EXPECT_EQ(150, admin_session_times("a")->last_seen);
  // Created at 100, "a" is past the first limit of 50, so the second limit alone removes it; "b",
  // last seen at 200, stays.
  prune_admin_sessions(50, 150);  // "a" was last seen at the limit
  EXPECT_EQ(std::nullopt, admin_session_times("a"));
  EXPECT_TRUE(admin_session_times("b"));
  delete_admin_session("b");
  EXPECT_EQ(std::nullopt, admin_session_times("b"));
  // Three accounts with one session each, so that a delete by user name can be told from a delete
  // of everything.
  insert_admin_session("d", "owner", 300);
  insert_admin_session("e", "asha", 300);
  insert_admin_session("f", "ravi", 300);
  EXPECT_EQ("asha", admin_session_times("e")->username);
  delete_admin_sessions_of("asha");  // the other accounts keep theirs
  EXPECT_EQ(std::nullopt, admin_session_times("e"));
  EXPECT_TRUE(admin_session_times("d"));
  EXPECT_TRUE(admin_session_times("f"));
  // "d" and "f" are still stored here, and this call removes sessions whatever their account.
  delete_admin_sessions();
  EXPECT_EQ(std::nullopt, admin_session_times("d"));
}

}  // namespace
}  // namespace tintora
