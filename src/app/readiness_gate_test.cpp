/*
 * Tests which paths the readiness gate lets through and how it follows changes in the stored shop
 * and printer. The fixture starts from freshly created tables with neither stored, and its helper
 * reduces the gate's answer to one comparable string. Within a test the steps build on each other:
 * each write changes the state that the next call is judged by, so they can't be reordered freely.
 */
#include "app/readiness_gate.h"

#include <sqlite3.h>

#include "database/db.h"
#include "database/models.h"
#include "test_support.h"

namespace tintora {
namespace {

class ReadinessGate : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    create_tables();
  }
  // "pass" or the redirect's location.
  std::string gate(const std::string& path) {
    Request req;
    req.method = "GET";
    req.path = path;
    const auto answer = check_system_ready(req);
    if (!answer) return "pass";
    // An ASSERT macro can't be used in a function that returns a value, so a wrong status is
    // recorded and the location is still returned.
    EXPECT_EQ(302, answer->status);
    return answer->header("Location").value_or("");
  }
};

TEST_F(ReadinessGate, UnconfiguredSendsEverythingButConsoleAndStaticToSetup) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/", "/admin/setup"},
      {"/data/previews/a.png", "/admin/setup"},
      {"/api/whatsapp/receive", "/admin/setup"},
      {"/admin", "/admin/setup"},  // only "/admin/" is exempt
      {"/admin/login", "pass"},
      {"/admin/dashboard", "pass"},
      {"/static/app.css", "pass"},
      {"/staticfoo", "pass"},  // a plain prefix test
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, gate(c.path)) << c.path;
}

TEST_F(ReadinessGate, NeedsBothShopAndMainPrinter) {
  EXPECT_EQ("/admin/setup", gate("/"));
  execute_query("INSERT INTO shop_profile (shop_id) VALUES (?)", {std::string("shop-1")}, true);
  EXPECT_EQ("/admin/setup", gate("/"));  // no printer yet
  set_setting("selected_printer", "Front_Desk");
  EXPECT_EQ("pass", gate("/"));
  set_setting("color_printer", "");  // the colour printer plays no part
  EXPECT_EQ("pass", gate("/track/abc"));
  set_setting("selected_printer", "");
  EXPECT_EQ("/admin/setup", gate("/"));
  // A deleted row is a separate case from the empty value above: the gate tests for no value and
  // for an empty one.
  execute_query("DELETE FROM settings WHERE key = 'selected_printer'", {}, true);
  EXPECT_EQ("/admin/setup", gate("/"));
}

TEST_F(ReadinessGate, AReadyShopIsAnsweredFromMemoryUntilTheStoreChanges) {
  execute_query("INSERT INTO shop_profile (shop_id) VALUES (?)", {std::string("shop-1")}, true);
  set_setting("selected_printer", "Front_Desk");
  EXPECT_EQ("pass", gate("/"));
  // The passing call above must come first, since it loads the settings; from here a query
  // matching the text would fail.
  set_query_fault("FROM s", "the gate asked the database");  // settings and shop_profile alike
  for (int i = 0; i < 3; ++i) EXPECT_EQ("pass", gate("/"));
  set_query_fault("");
  // Another program (the owner's sqlite3, a test harness) empties the printer: the files tell.
  Connection other = get_connection();
  // Raw SQL on a second connection bypasses set_setting and execute_query, so the gate has to
  // notice the change by itself.
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(other.get(), "UPDATE settings SET value = '' WHERE key = 'selected_printer'",
                         nullptr, nullptr, nullptr));
  EXPECT_EQ("/admin/setup", gate("/"));
  set_setting("selected_printer", "Back_Office");
  EXPECT_EQ("pass", gate("/"));
  // The printer is still set here, so the missing shop row alone closes the gate.
  execute_query("DELETE FROM shop_profile", {}, true);
  EXPECT_EQ("/admin/setup", gate("/"));
}

}  // namespace
}  // namespace tintora
