// Staff accounts: the owner's accounts form, sign-in by user name, and sessions that end with the account
// or its password.
#include <string>

#include "app/admin_accounts.h"
#include "app/admin_test_support.h"
#include "app/password.h"
#include "base/crypto.h"

namespace tintora {
namespace {

// Starts each test with a configured shop whose owner signs in with "owner-pass", and drives the
// console through its real routes. The helpers turn responses into short strings or booleans that
// the tests compare.
class StaffAccounts : public test_support::AdminFixture {
 protected:
  void SetUp() override {
    // The base fixture creates the database, so it must run before the settings are stored.
    AdminFixture::SetUp();
    configure();
    set_setting("admin_password", hash_password("owner-pass", test_support::TEST_ITERATIONS));
  }
  static std::string cookie_of(const Response& r) {
    const std::string set = r.header("Set-Cookie").value_or("");
    // Keeps the "name=value" part, which is what a Cookie header sends back. Without a ";" find
    // gives npos and the whole text is kept; without the header the result is empty.
    return set.substr(0, set.find(';'));
  }
  // "302 <location>", or "<status> <the page's message>".
  std::string answer(const Response& r) {
    if (r.status == 302) return "302 " + r.header("Location").value_or("");
    // The message comes from the latest accounts page rendered, not from the response body. If no
    // such page was rendered, last_page fails the test.
    return std::to_string(r.status) + " " + last_page("admin_accounts.html").value("message", "");
  }
  std::string change(const std::string& action, const std::string& user, const std::string& password) {
    // Each change is sent with a fresh owner session from signed_in, apart from the cookies a test
    // holds itself.
    return answer(post_form("/admin/accounts",
                            {{"action", action}, {"username", user}, {"password", password}}, signed_in()));
  }
  // Sent without a cookie, so the result depends on the form alone.
  Response sign_in(const Fields& form) { return post_form("/admin/login", form); }
  bool opens(const std::string& cookie) {
    // Any status but 200 counts as a session that no longer opens the console.
    return get("/admin/dashboard", {{"Cookie", cookie}}).status == 200;
  }
};

TEST_F(StaffAccounts, TheFormAddsResetsAndRemovesWithReasons) {
  const std::string ok = "302 /admin/accounts";
  struct Case {
    const char* action;
    std::string username, password, want;
  };
  const Case cases[] = {
      {"add", "asha", "abcd", ok},
      {"add", "asha", "efgh", "400 The user name asha is taken"},
      {"add", "owner", "abcd", "400 The user name owner is taken"},
      {"add", "a", "abcd", "400 The user name must have 2 to 32 characters"},
      {"add", std::string(33, 'r'), "abcd", "400 The user name must have 2 to 32 characters"},
      {"add", std::string(32, 'r'), "abcd", ok},
      {"add", "ravi kumar", "abcd",
       "400 The user name may have only letters, digits, \".\", \"-\" and \"_\""},
      {"add", "r\u00e4vi", "abcd", "400 The user name may have only letters, digits, \".\", \"-\" and \"_\""},
      {"add", "Ravi.K-2_b", "abcd", ok},
      {"add", "meena", "", "400 A password is required"},
      {"add", "meena", "  abc ", "400 Password must be at least 4 characters"},  // trimmed, as setup does
      {"add", "meena", "\u00e9\u00e9\u00e9", "400 Password must be at least 4 characters"},
      {"reset", "nobody", "abcd", "400 There is no account nobody"},
      {"reset", "asha", "ab", "400 Password must be at least 4 characters"},
      {"reset", "asha", "new-asha", ok},
      {"remove", "owner", "", "400 The owner's account cannot be removed"},
      {"remove", "nobody", "", "400 There is no staff account nobody"},
      {"remove", "Ravi.K-2_b", "", ok},
      {"rename", "asha", "abcd", "400 The action must be add, reset or remove"},
  };
  for (const Case& c : cases) {
    // Names the action and user of a failing row, since all rows share one EXPECT.
    SCOPED_TRACE(std::string(c.action) + " " + c.username);
    EXPECT_EQ(c.want, change(c.action, c.username, c.password));
  }
  // Staff records are PBKDF2 like the owner's; the owner's own record was not touched.
  ASSERT_TRUE(account_password("asha"));
  // rfind with position 0 can match only at the very start, so a result of 0 means the record
  // begins with this prefix.
  EXPECT_EQ(0u, account_password("asha")->rfind("pbkdf2_sha256$", 0));
  // asha was added with "abcd" and then reset, so a match here shows that the reset replaced the
  // record.
  EXPECT_EQ(PasswordCheck::match, verify_password("new-asha", *account_password("asha")));
  EXPECT_EQ(PasswordCheck::match, verify_password("owner-pass", *account_password("owner")));
  // One name was added and then removed, the other was refused each time; neither may leave a
  // record.
  EXPECT_EQ(std::nullopt, account_password("Ravi.K-2_b"));
  EXPECT_EQ(std::nullopt, account_password("meena"));
  // The page lists the owner first, then the staff.
  ASSERT_EQ(200, get("/admin/accounts", signed_in()).status);
  const auto accounts = last_page("admin_accounts.html")["accounts"];
  // Left after the table are the owner, asha and the name of 32 letters; "Ravi.K-2_b" was added
  // but removed again.
  ASSERT_EQ(3u, accounts.size());
  EXPECT_EQ("owner", accounts[0]["username"]);
  EXPECT_EQ("owner", accounts[0]["role"]);
  EXPECT_EQ("asha", accounts[1]["username"]);
  EXPECT_EQ("staff", accounts[1]["role"]);
  EXPECT_EQ(std::string(32, 'r'), accounts[2]["username"]);
}

// A missing, empty or blank user name means the owner, and spaces around a name are ignored. A
// password counts only for the account named: "staff-pass" without a user name is tried against
// the owner and fails.
TEST_F(StaffAccounts, SignInTakesTheUserNameAndBlankMeansTheOwner) {
  ASSERT_EQ("302 /admin/accounts", change("add", "asha", "staff-pass"));
  struct Case {
    Fields form;
    bool signs_in;
    // Read only when signs_in is true.
    bool owner;
  };
  const Case cases[] = {
      {{{"password", "owner-pass"}}, true, true},  // today's form
      {{{"username", ""}, {"password", "owner-pass"}}, true, true},
      {{{"username", "  "}, {"password", "owner-pass"}}, true, true},
      {{{"username", "owner"}, {"password", "owner-pass"}}, true, true},
      {{{"username", "asha"}, {"password", "staff-pass"}}, true, false},
      {{{"username", " asha "}, {"password", "staff-pass"}}, true, false},
      {{{"username", "asha"}, {"password", "owner-pass"}}, false, false},  // another account's password
      {{{"password", "staff-pass"}}, false, false},
      {{{"username", "nobody"}, {"password", "staff-pass"}}, false, false},
      {{{"username", "asha"}, {"password", ""}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form[0].second + (c.form.size() > 1 ? "/" + c.form[1].second : ""));
    // Sign-ins that fail on purpose must not add up in the throttle and block a later row.
    login_throttle.clear();
    const Response r = sign_in(c.form);
    if (!c.signs_in) {
      // A refused sign-in also answers 200; it differs from a successful one by having no redirect
      // and no session cookie.
      EXPECT_EQ(200, r.status);
      EXPECT_FALSE(r.header("Set-Cookie"));
      continue;
    }
    ASSERT_EQ(302, r.status);
    EXPECT_EQ("/admin/dashboard", r.header("Location").value_or(""));
    // This request renders the dashboard for the new session, and the two checks below read that
    // page's data. It is an ASSERT so that they don't go on to read a page from an earlier row.
    ASSERT_EQ(200, get("/admin/dashboard", {{"Cookie", cookie_of(r)}}).status);
    EXPECT_EQ(c.owner, last_page("admin_dashboard.html")["is_owner"]);
    EXPECT_EQ(c.owner ? "owner" : "asha", last_page("admin_dashboard.html")["username"]);
  }
  // An outdated record of a staff account is replaced at its sign-in, as the owner's is.
  execute_query("UPDATE admin_accounts SET password_hash = ? WHERE username = 'asha'",
                {sha256_hex("old-pass")}, true);
  login_throttle.clear();
  // The record is now a bare SHA-256 digest. The sign-in must accept it and, as the next check
  // shows, store a PBKDF2 record in its place.
  EXPECT_EQ(302, sign_in({{"username", "asha"}, {"password", "old-pass"}}).status);
  EXPECT_EQ(0u, account_password("asha")->rfind("pbkdf2_sha256$", 0));
}

// Removing an account ends its sessions at once; a new password ends that account's sessions only.
TEST_F(StaffAccounts, RemovalAndNewPasswordsEndThatAccountsSessions) {
  ASSERT_EQ("302 /admin/accounts", change("add", "asha", "staff-pass"));
  ASSERT_EQ("302 /admin/accounts", change("add", "ravi", "staff-pass"));
  // Signs in and gives the session's cookie. The passwords are fixed to the starting ones, so it
  // works only before the resets below.
  const auto session_of = [this](const std::string& user) {
    login_throttle.clear();
    return cookie_of(
        sign_in({{"username", user}, {"password", user == "owner" ? "owner-pass" : "staff-pass"}}));
  };
  const std::string owner = session_of("owner"), asha = session_of("asha"), ravi = session_of("ravi");
  // All three must open first; otherwise a later "does not open" could come from a cookie that
  // never worked.
  EXPECT_TRUE(opens(owner) && opens(asha) && opens(ravi));

  ASSERT_EQ("302 /admin/accounts", change("reset", "asha", "asha-new"));
  EXPECT_FALSE(opens(asha));
  // ravi has the same password as asha had, yet keeps the session: the reset goes by account.
  EXPECT_TRUE(opens(ravi));
  EXPECT_TRUE(opens(owner));
  login_throttle.clear();
  // 200 is the refusal here; a successful sign-in would answer 302.
  EXPECT_EQ(200, sign_in({{"username", "asha"}, {"password", "staff-pass"}}).status);  // the old one is gone

  ASSERT_EQ("302 /admin/accounts", change("remove", "ravi", ""));
  EXPECT_FALSE(opens(ravi));
  // The removal leaves the owner's session alone, so the checks further down can still use this
  // cookie.
  EXPECT_TRUE(opens(owner));
  login_throttle.clear();
  EXPECT_EQ(200, sign_in({{"username", "ravi"}, {"password", "staff-pass"}}).status);
  // A staff account added again under the old name gets no session of the removed one back.
  ASSERT_EQ("302 /admin/accounts", change("add", "ravi", "staff-pass"));
  // User name and password are the same as before, so the old cookie would open again if a session
  // were tied to the name alone.
  EXPECT_FALSE(opens(ravi));

  // The owner who sets their own password keeps working in a new session; the owner's other sessions end.
  const Response own =
      post_form("/admin/accounts", {{"action", "reset"}, {"username", "owner"}, {"password", "owner-new"}},
                {{"Cookie", owner}, {"Sec-Fetch-Site", "same-origin"}});
  // This request carried the owner's cookie held by the test and not a fresh one from signed_in,
  // so the session that made the change is itself among those to be ended.
  ASSERT_EQ(302, own.status);
  EXPECT_FALSE(opens(owner));
  // The redirect hands over the replacement session in its Set-Cookie header.
  EXPECT_TRUE(opens(cookie_of(own)));
  EXPECT_EQ(PasswordCheck::match, verify_password("owner-new", *account_password("owner")));
}

}  // namespace
}  // namespace tintora
