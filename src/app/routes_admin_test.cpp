// The console's access rules: refusals without the session, the configured and protected states, setup's
// checks and writes, and the login.
#include "app/routes_admin.h"

#include <sqlite3.h>

#include <filesystem>
#include <set>

#include "app/admin_accounts.h"
#include "app/admin_test_support.h"
#include "app/password.h"
#include "app/throttle.h"
#include "base/crypto.h"
#include "core/pricing.h"
#include "core/shop_settings.h"
#include "database/db.h"

namespace tintora {
namespace {

using nlohmann::json;

// Fixture for the tests of who may reach which admin route. The helpers write or read the password
// record straight in the settings, build the setup form, and boil a response down to one short
// string. A test sends requests through the routes and then reads settings, tables and jobs
// directly, so a refusal is judged twice: by the answer, and by what stayed as it was.
class AdminAccessRoutes : public test_support::AdminFixture {
 protected:
  // Gives the stored record, not the typed password; a key that is absent and one that holds an
  // empty text both come back as "".
  static std::string stored_password() { return get_setting("admin_password").value_or(""); }
  // Puts a record in place without going through the setup form, so the form's trimming and length
  // rules do not apply here and no session is created. From then on setup counts as protected.
  static void store_password(const std::string& password) {
    set_setting("admin_password", hash_password(password, test_support::TEST_ITERATIONS));
  }
  // All four fields are sent even when empty. A test that needs a field to be absent altogether,
  // such as the "missing printer" case, lists its fields itself.
  static Fields setup_form(std::string shop, std::string printer, std::string pw, std::string confirm) {
    return {{"shop_id", shop}, {"printer", printer}, {"admin_password", pw}, {"confirm_password", confirm}};
  }
  // The form comes in by value, so the caller's own copy keeps its fields. Both prices are sent
  // even when one is empty, which is a different case from a form with no price fields: that one
  // leaves the prices alone.
  static Fields with_prices(Fields form, std::string bw, std::string color) {
    form.push_back({"bw_price", bw});
    form.push_back({"color_price", color});
    return form;
  }
  // Looks only for the cookie's name. Whether the session behind it is live is tested elsewhere,
  // by sending the cookie back to the dashboard.
  static bool sets_session(const Response& r) {
    const auto cookie = r.header("Set-Cookie");
    return cookie && cookie->find(SESSION_COOKIE_NAME) != std::string::npos;
  }
  // "302 <location>" or "<status> <body>".
  static std::string answer(const Response& r) {
    // A redirect is reduced to its target and its body is dropped, so a login refusal reads "302
    // /admin/login" while a script's refusal reads "401 {...}" with the whole JSON. A redirect
    // without a Location would read "302 " and match none of the expected texts.
    if (r.status == 302) return "302 " + r.header("Location").value_or("");
    return std::to_string(r.status) + " " + r.body_text();
  }
  Response login(const std::string& password) { return post_form("/admin/login", {{"password", password}}); }
};

// Every admin route, without the session, answers with its refusal and changes nothing. The patterns are
// compared with the table the application registers, so a new route cannot be left out here.
TEST_F(AdminAccessRoutes, EveryProtectedRouteRefusesWithoutTheSession) {
  configure();
  store_password("owner-pass");
  const std::string id = make_job({write_pdf("a.pdf", 1)});
  // With a cost on the job, a mark_paid request that slipped through would have an amount to
  // record. The end of the test expects no transaction and a null paid_at.
  execute_query("UPDATE jobs SET cost = 5 WHERE job_id = ?", {id}, true);
  // Read after the cost was set, so that this update does not count as a change; from here on the
  // timestamp must stand still through all the requests.
  const std::string before = test_support::job_row(id)->text("updated_at").value_or("");
  // The exact value counts: with XMLHttpRequest the refusal of a delete is a 401 in JSON, while
  // the row that sends "fetch" expects the redirect to the login page.
  const Fields script = {{"X-Requested-With", "XMLHttpRequest"}};
  const std::string login = "302 /admin/login";
  const std::string unauthorized = "401 {\"error\":\"unauthorized\"}";

  // The pattern is the route as registered and serves the coverage check and the choice of body;
  // the target is the path really sent, with the job's id filled in. One pattern may have several
  // rows, for other methods, headers or queries.
  struct Case {
    std::string pattern;
    std::string method;
    std::string target;
    Fields headers;
    std::string want;
  };
  const Case cases[] = {
      {"/admin/setup", "GET", "/admin/setup", {}, login},  // a password is stored
      {"/admin/setup", "POST", "/admin/setup", {}, login},
      {"/admin/dashboard", "GET", "/admin/dashboard", {}, login},
      {"/admin/api/dashboard_data", "GET", "/admin/api/dashboard_data", {}, unauthorized},
      {"/admin/api/chart_data", "GET", "/admin/api/chart_data", {}, unauthorized},
      {"/admin/report", "GET", "/admin/report?format=json", {}, login},
      {"/admin/export/transactions.csv", "GET", "/admin/export/transactions.csv", {}, login},
      {"/admin/approve/<job_id>", "GET", "/admin/approve/" + id, {}, login},
      {"/admin/reject/<job_id>", "GET", "/admin/reject/" + id, {}, login},
      {"/admin/view_job/<job_id>", "GET", "/admin/view_job/" + id, {}, login},
      {"/admin/confirm/<job_id>", "GET", "/admin/confirm/" + id + "?action=reject", {}, login},
      {"/admin/update_and_approve/<job_id>", "POST", "/admin/update_and_approve/" + id, {}, unauthorized},
      {"/admin/toggle_auto", "POST", "/admin/toggle_auto", {}, login},
      {"/admin/prices", "POST", "/admin/prices", {}, login},
      {"/admin/delete/<job_id>", "GET", "/admin/delete/" + id, {}, login},
      {"/admin/delete/<job_id>", "POST", "/admin/delete/" + id, {}, login},
      {"/admin/delete/<job_id>", "DELETE", "/admin/delete/" + id, {}, login},
      {"/admin/delete/<job_id>", "DELETE", "/admin/delete/" + id, script, unauthorized},
      {"/admin/delete/<job_id>", "POST", "/admin/delete/" + id, script, unauthorized},
      {"/admin/delete/<job_id>", "GET", "/admin/delete/" + id, {{"X-Requested-With", "fetch"}}, login},
      {"/admin/change_printer", "POST", "/admin/change_printer", {}, login},
      {"/admin/mark_paid/<job_id>", "POST", "/admin/mark_paid/" + id, {}, login},
      {"/admin/mark_paid/<job_id>", "POST", "/admin/mark_paid/" + id, script, unauthorized},
      {"/admin/mark_unpaid/<job_id>", "POST", "/admin/mark_unpaid/" + id, {}, login},
      {"/admin/mark_unpaid/<job_id>", "POST", "/admin/mark_unpaid/" + id, script, unauthorized},
      {"/admin/print_receipt/<job_id>", "POST", "/admin/print_receipt/" + id, {}, login},
      {"/admin/print_receipt/<job_id>", "POST", "/admin/print_receipt/" + id, script, unauthorized},
      {"/admin/document_settings", "POST", "/admin/document_settings", {}, login},
      {"/admin/notify_customers", "POST", "/admin/notify_customers", {}, login},
      {"/admin/notify_customers", "POST", "/admin/notify_customers", script, unauthorized},
      {"/admin/change_color_printer", "POST", "/admin/change_color_printer", {}, login},
      {"/admin/manual_print/<job_id>", "GET", "/admin/manual_print/" + id, {}, login},
      {"/admin/manual_print_complete/<job_id>",
       "POST",
       "/admin/manual_print_complete/" + id,
       {},
       unauthorized},
      {"/admin/accounts", "GET", "/admin/accounts", {}, login},
      {"/admin/accounts", "POST", "/admin/accounts", {}, login},
      {"/admin/audit", "GET", "/admin/audit", {}, login},
      {"/admin/audit", "GET", "/admin/audit?format=csv", {}, login},
  };
  // A cookie signed with another secret is no session; nor is a rightly signed one that names no live
  // session: the one constant cookie every sign-in used to get, a made-up token, an ended session.
  const std::string ended = create_admin_session(unix_now());
  // The order matters. Ending the sessions here kills the one just created, while the session for
  // the cookie signed with "another" is created afterwards and stays live. That cookie can
  // therefore be refused only for its signature, and the one carrying the ended token only for its
  // dead session.
  end_admin_sessions();
  const Fields forged[] = {
      {},
      {{"Cookie", session_cookie_header({{ADMIN_SESSION_KEY, create_admin_session(unix_now())}}, "another")}},
      {{"Cookie", session_cookie_header({{"admin_logged_in", true}}, test_support::TEST_SECRET)}},
      {{"Cookie",
        session_cookie_header({{ADMIN_SESSION_KEY, std::string(64, 'a')}}, test_support::TEST_SECRET)}},
      {{"Cookie", session_cookie_header({{ADMIN_SESSION_KEY, ended}}, test_support::TEST_SECRET)}},
  };
  // Starts before the first request, so the check for an empty log at the end covers each refusal:
  // turning a visitor away is not worth a log line.
  test_support::LogCapture logs;
  std::set<std::string> covered;
  for (const Case& c : cases) {
    for (const Fields& cookie : forged) {
      // The row's own headers come first and the cookie is added to them, so script requests are
      // tried with each of the forged cookies too.
      Fields headers = c.headers;
      headers.insert(headers.end(), cookie.begin(), cookie.end());
      // A body that would change settings if it got through.
      Request req = c.method == "POST" && c.pattern.find("update_and_approve") != std::string::npos
                        ? json_request("POST", c.target,
                                       {{"copies", 9},
                                        {"duplex", "DOUBLE"},
                                        {"pages_per_sheet", 1},
                                        {"color_mode", "COLOR"},
                                        {"cost", 1}},
                                       headers)
                        : form_request(c.method, c.target,
                                       {{"printer", "Evil"},
                                        {"auto", "off"},
                                        {"shop_id", "x"},
                                        {"mode", "CASH"},
                                        {"keep_documents_hours", "1"},
                                        {"keep_unsent_days", "1"},
                                        {"notify_customers", "on"}},
                                       headers);
      SCOPED_TRACE(c.method + " " + c.target + (cookie.empty() ? "" : " with " + cookie[0].second));
      EXPECT_EQ(c.want, answer(send(std::move(req))));
    }
    covered.insert(c.pattern);
  }
  std::set<std::string> registered;
  // The handlers are never run here, only the patterns are read, so a null page renderer will do.
  for (const Route& r : admin_routes(nullptr, fake_deps())) registered.insert(r.pattern);
  registered.erase("/admin/login");  // open to all
  // Equality of the two sets fails in both directions: for a registered pattern without a row, and
  // for a row whose pattern is no longer registered. Methods are not part of the sets; they are
  // tested as far as the rows name them.
  EXPECT_EQ(registered, covered);

  // From here each check answers a value in the bodies sent above: 9 copies, the printer "Evil",
  // auto-approve off, customer notices on and documents kept for 1 hour. Had one request got
  // through, one of these values would show.
  EXPECT_EQ("PENDING_APPROVAL", status_of(id));
  EXPECT_EQ(before, test_support::job_row(id)->text("updated_at").value_or(""));
  EXPECT_EQ(1, test_support::job_row(id)->integer("copies"));
  EXPECT_TRUE(test_support::job_row(id)->is_null("paid_at"));
  EXPECT_EQ("Front_Desk", get_setting("selected_printer"));
  // get_setting returns an optional, which equals a text only when it holds one. So color_printer
  // is stored here as an empty text, whereas keep_documents_hours below has no value at all.
  EXPECT_EQ("", get_setting("color_printer"));
  EXPECT_EQ("true", get_setting("auto_approve"));
  EXPECT_FALSE(notify_customers_on());
  EXPECT_FALSE(get_setting("keep_documents_hours"));
  EXPECT_EQ(0, count("transactions"));
  EXPECT_TRUE(queue_.get_queue_snapshot().empty());
  EXPECT_TRUE(outside_.posts.empty());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(output_dir()));
}

// Nothing is configured and no password is stored, so setup is open to anyone and the login page
// itself sends visitors there. A login attempt goes the same way, as there is no record to compare
// it with. The dashboard still asks for a session: it redirects to the login, which leads on to
// setup.
TEST_F(AdminAccessRoutes, FreshDatabaseIsNeitherConfiguredNorProtected) {
  EXPECT_EQ("302 /admin/setup", answer(get("/")));
  EXPECT_EQ("302 /admin/setup", answer(get("/admin/login")));
  EXPECT_EQ("302 /admin/setup", answer(login("anything")));
  const Response setup = get("/admin/setup");
  EXPECT_EQ(200, setup.status);
  EXPECT_EQ(false, last_page("setup.html")["password_exists"]);
  // The page lists the printers in the order the printer source gives them.
  EXPECT_EQ(json({"Front_Desk", "Colour_Laser"}), last_page("setup.html")["printers"]);
  EXPECT_NE(std::string::npos,
            setup.body_text().find("<option value=\"Colour_Laser\">Colour_Laser</option>"));
  // The console and the static files pass the gate in this state.
  EXPECT_EQ("302 /admin/login", answer(get("/admin/dashboard")));
  // A 404 rather than a 302 shows that the request passed the gate and reached the static files,
  // where no such file exists.
  EXPECT_EQ(404, get("/static/none.css").status);
}

TEST_F(AdminAccessRoutes, SetupSaysPlainlyWhenNoPrinterIsInstalled) {
  // Replaced before the page is requested, so that this request already sees the empty list. The
  // page must still open and explain itself instead of failing.
  outside_.printers = {};
  const Response setup = get("/admin/setup");
  EXPECT_EQ(200, setup.status);
  EXPECT_NE(std::string::npos, setup.body_text().find("No printers are installed"));
}

// The first rule that fails gives the message, and the form is stored only once all its fields
// have passed. That is why the tables and settings are checked after the whole run of refused
// forms.
TEST_F(AdminAccessRoutes, FirstSetupChecksInOrderAndStoresNothingOnRefusal) {
  const std::string shop_message = "Shop ID and printer selection are required";
  struct Case {
    const char* name;
    Fields form;
    std::string want;
  };
  const Case cases[] = {
      {"empty shop id wins over empty passwords", setup_form("", "Front_Desk", "", ""), shop_message},
      {"missing printer",
       {{"shop_id", "s"}, {"admin_password", "abcd"}, {"confirm_password", "abcd"}},
       shop_message},
      {"nothing at all", {}, shop_message},
      {"no password", setup_form("s", "Front_Desk", "", "abcd"),
       "Admin password is required for first-time setup"},
      {"blank password is empty once trimmed", setup_form("s", "Front_Desk", " \t ", ""),
       "Admin password is required for first-time setup"},
      {"match is tested before length", setup_form("s", "Front_Desk", "abc", "abd"),
       "Passwords do not match"},
      {"too short", setup_form("s", "Front_Desk", "abc", "abc"), "Password must be at least 4 characters"},
      {"trimmed before the checks", setup_form("s", "Front_Desk", "  ab  ", "ab"),
       "Password must be at least 4 characters"},
      {"characters, not bytes", setup_form("s", "Front_Desk", "\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9"),
       "Password must be at least 4 characters"},
      {"a price that is no price", with_prices(setup_form("s", "Front_Desk", "abcd", "abcd"), "1.234", "10"),
       "The black-and-white price must be a number from 0 to 100000 with at most 2 decimals, such as 2 or "
       "0.50"},
      {"one price without the other", with_prices(setup_form("s", "Front_Desk", "abcd", "abcd"), "2", ""),
       "The colour price must be a number from 0 to 100000 with at most 2 decimals, such as 2 or 0.50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused form is answered with status 200 and the bare message as HTML, not with a
    // redirect, and no session may come with it.
    const Response r = post_form("/admin/setup", c.form);
    EXPECT_EQ("200 " + c.want, answer(r));
    EXPECT_EQ("text/html; charset=utf-8", r.content_type);
    EXPECT_FALSE(sets_session(r));
  }
  EXPECT_EQ(0, count("shop_profile"));
  // The key exists in a fresh database with an empty value, so comparing with "" also proves that
  // the printer of the refused forms was not kept.
  EXPECT_EQ("", get_setting("selected_printer"));
  EXPECT_EQ("", stored_password());
}

TEST_F(AdminAccessRoutes, FirstSetupStoresTrimmedPasswordAndSignsIn) {
  // Password and confirmation are wrapped in different blanks but trim to the same "open sesame",
  // so they match; the blank between the two words stays. The shop id of three blanks is not
  // trimmed and passes as filled in.
  const Response r =
      post_form("/admin/setup", setup_form("   ", "Front_Desk", "  open sesame \n", " open sesame"));
  EXPECT_EQ("302 /admin/dashboard", answer(r));
  ASSERT_TRUE(sets_session(r));
  const auto shop = execute_query("SELECT shop_id, bw_price, color_price FROM shop_profile");
  // The form had no price fields, so the new profile row gets the starting prices 2 and 10 checked
  // below.
  ASSERT_EQ(1u, shop.size());
  EXPECT_EQ("   ", shop[0].text("shop_id"));  // blanks pass the required check and are kept
  EXPECT_EQ(2.0, shop[0].real("bw_price"));
  EXPECT_EQ(10.0, shop[0].real("color_price"));
  EXPECT_EQ("Front_Desk", get_setting("selected_printer"));
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means
  // "starts with this text"; otherwise it is npos.
  EXPECT_EQ(0u, stored_password().rfind("pbkdf2_sha256$2$", 0));
  EXPECT_EQ(PasswordCheck::match, verify_password("open sesame", stored_password()));
  // In the database file itself: a copy of the file alone, without its journal, has the shop.
  const std::filesystem::path copy = base() / "copy.db";
  // Only the main database file is copied. Rows that were still waiting in a journal file beside
  // it would be absent from the copy, and the count below would not find the shop.
  std::filesystem::copy_file(paths().db_path, copy);
  sqlite3* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(copy.string().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr));
  const Connection copied(raw);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(SQLITE_OK,
            sqlite3_prepare_v2(copied.get(), "SELECT count(*) FROM shop_profile", -1, &stmt, nullptr))
      << sqlite3_errmsg(copied.get());
  EXPECT_EQ(SQLITE_ROW, sqlite3_step(stmt));
  EXPECT_EQ(1, sqlite3_column_int(stmt, 0));
  // SQLite needs a statement finalized before its connection is closed; sqlite3_close refuses with
  // SQLITE_BUSY while one is still open.
  sqlite3_finalize(stmt);

  // The session set by setup opens the dashboard; the gate now lets customers through.
  const std::string cookie = r.header("Set-Cookie")->substr(0, r.header("Set-Cookie")->find(';'));
  EXPECT_EQ(200, get("/admin/dashboard", {{"Cookie", cookie}}).status);
  EXPECT_EQ("200 customer page", answer(get("/")));

  // Login compares the typed text exactly.
  EXPECT_EQ("302 /admin/dashboard", answer(login("open sesame")));
  // Setup stored the trimmed text but login does not trim, so even the text first typed into setup
  // is wrong here. There are four wrong forms, and after three failures in a row the next attempt
  // would be answered 429 instead of 200, hence the clearing in each round.
  for (const char* wrong : {"  open sesame \n", "open sesame ", "Open sesame", ""}) {
    login_throttle.clear();  // each wrong form on its own, not a run of guesses
    const Response refused = login(wrong);
    EXPECT_EQ(200, refused.status) << wrong;
    EXPECT_FALSE(sets_session(refused)) << wrong;
    EXPECT_EQ(std::string::npos, refused.body_text().find("error")) << "no message for a wrong password";
  }
  // A form without the password field is handled like a wrong password: the login page again, with
  // status 200 and no session.
  const Response no_field = post_form("/admin/login", {});
  EXPECT_EQ(200, no_field.status);
  EXPECT_FALSE(sets_session(no_field));
}

TEST_F(AdminAccessRoutes, LoginSetsTheSessionThatOpensTheDashboard) {
  configure();
  store_password("owner-pass");
  EXPECT_EQ(200, get("/admin/login").status);
  EXPECT_EQ(200, get("/admin/login", signed_in()).status);  // shown to the signed-in owner as well
  const Response r = login("owner-pass");
  ASSERT_EQ("302 /admin/dashboard", answer(r));
  // A Set-Cookie header holds name=value followed by attributes after a semicolon. A browser sends
  // back only the first part, so the text is cut at the first ';'.
  const std::string cookie = r.header("Set-Cookie")->substr(0, r.header("Set-Cookie")->find(';'));
  EXPECT_EQ(200, get("/admin/dashboard", {{"Cookie", cookie}}).status);
  // The same request without the cookie is still turned away: signing in opens the console for the
  // holder of the cookie, not for the server as a whole.
  EXPECT_EQ("302 /admin/login", answer(get("/admin/dashboard")));
}

TEST_F(AdminAccessRoutes, OlderSha256RecordVerifiesOnceThenIsReplaced) {
  configure();
  // A bare SHA-256 hex digest, the older form of the record, is written directly because setup no
  // longer produces it.
  set_setting("admin_password", sha256_hex("1234"));
  EXPECT_EQ(200, login("12345").status);
  EXPECT_EQ(sha256_hex("1234"), stored_password());  // a failed login changes nothing

  EXPECT_EQ("302 /admin/dashboard", answer(login("1234")));
  // The digest cannot be turned back into the password, so a successful login, when the typed text
  // is at hand, is the moment to derive the new record. The wrong "12345" above had to leave the
  // old one alone.
  const std::string upgraded = stored_password();
  EXPECT_EQ(0u, upgraded.rfind("pbkdf2_sha256$", 0));
  EXPECT_EQ(PasswordCheck::match, verify_password("1234", upgraded));
  EXPECT_EQ("302 /admin/dashboard", answer(login("1234")));
  EXPECT_EQ(upgraded, stored_password());  // a current record stays as it is
}

TEST_F(AdminAccessRoutes, SetupAgainNeedsTheSessionAndKeepsThePasswordWhenEmpty) {
  configure();
  store_password("owner-pass");
  const std::string record = stored_password();
  // Prices other than the starting values 2 and 10, so that keeping what is stored can be told
  // apart from writing the defaults again.
  execute_query("UPDATE shop_profile SET bw_price = 3, color_price = 15", {}, true);

  const Response page = get("/admin/setup", signed_in());
  EXPECT_EQ(200, page.status);
  EXPECT_EQ(true, last_page("setup.html")["password_exists"]);

  // Empty password fields mean "keep the present password" once one is stored, whereas first-time
  // setup refuses them. The form has no price fields either, so only shop id and printer change.
  EXPECT_EQ("302 /admin/dashboard",
            answer(post_form("/admin/setup", setup_form("shop-2", "Colour_Laser", "", ""), signed_in())));
  const auto shop = execute_query("SELECT shop_id, bw_price, color_price FROM shop_profile");
  ASSERT_EQ(1u, shop.size());
  EXPECT_EQ("shop-2", shop[0].text("shop_id"));
  EXPECT_EQ(3.0, shop[0].real("bw_price"));  // setup keeps the prices it finds
  EXPECT_EQ(15.0, shop[0].real("color_price"));
  EXPECT_EQ(200, get("/admin/setup", signed_in()).status);
  // The page gets the prices as text without trailing zeros, ready for the input fields: 3.0
  // becomes "3".
  EXPECT_EQ("3", last_page("setup.html")["bw_price"]);
  EXPECT_EQ("15", last_page("setup.html")["color_price"]);
  EXPECT_EQ(
      "302 /admin/dashboard",
      answer(post_form("/admin/setup", with_prices(setup_form("shop-2", "Colour_Laser", "", ""), "2.5", "12"),
                       signed_in())));
  // Read back through get_pricing, the way the shop's code asks for prices, after both price
  // fields were sent in one form.
  EXPECT_EQ(2.5, get_pricing().bw);
  EXPECT_EQ(12.0, get_pricing().color);
  EXPECT_EQ("Colour_Laser", get_setting("selected_printer"));
  EXPECT_EQ(record, stored_password());

  // Opened again, the form shows what is stored; a printer the system no longer lists stays, marked.
  struct Shown {
    std::string printer, want;
  };
  for (const Shown& c :
       {Shown{"Colour_Laser", "<option value=\"Colour_Laser\" selected>Colour_Laser</option>"},
        Shown{"Old_Inkjet", "<option value=\"Old_Inkjet\" selected>Old_Inkjet (not found)"}}) {
    SCOPED_TRACE(c.printer);
    // Written straight into the settings: Old_Inkjet is not among the listed printers, and the
    // page has to cope with such a name already being stored.
    set_setting("selected_printer", c.printer);
    const std::string again = get("/admin/setup", signed_in()).body_text();
    EXPECT_NE(std::string::npos, again.find("value=\"shop-2\"")) << again;
    EXPECT_NE(std::string::npos, again.find(c.want)) << again;
    // With a stored printer selected, the placeholder "Choose a printer" must not be selected as
    // well.
    EXPECT_EQ(std::string::npos, again.find("disabled selected>Choose a printer")) << again;
  }
  set_setting("selected_printer", "Colour_Laser");

  // The currency is stored when the form has the field, shown again, and kept when it has none.
  Fields with_currency = setup_form("shop-2", "Colour_Laser", "", "");
  // Typed with blanks around it and expected back as "KES", so the field is trimmed before it is
  // stored.
  with_currency.emplace_back("currency", " KES ");
  EXPECT_EQ("302 /admin/dashboard", answer(post_form("/admin/setup", with_currency, signed_in())));
  EXPECT_EQ("KES", get_currency());
  EXPECT_NE(std::string::npos, get("/admin/setup", signed_in()).body_text().find("value=\"KES\""));
  EXPECT_EQ("302 /admin/dashboard",
            answer(post_form("/admin/setup", setup_form("shop-2", "Colour_Laser", "", ""), signed_in())));
  EXPECT_EQ("KES", get_currency());
  // The currency was appended last, so back() is that field. "Kenyan shillings" has 16 characters,
  // twice the limit of 8, and the refused form must leave "KES" in place.
  with_currency.back().second = "Kenyan shillings";
  EXPECT_EQ(0u, answer(post_form("/admin/setup", with_currency, signed_in()))
                    .rfind("200 The currency may have at most 8 characters", 0));
  EXPECT_EQ("KES", get_currency());

  // A new password replaces the old one without confirmation or length check.
  EXPECT_EQ("302 /admin/dashboard",
            answer(post_form("/admin/setup", setup_form("shop-2", "Colour_Laser", "ab", "zz"), signed_in())));
  // "ab" is shorter than the 4 characters first-time setup demands and was sent with the
  // confirmation "zz", yet it is stored: neither rule applies once a password exists.
  EXPECT_EQ(PasswordCheck::match, verify_password("ab", stored_password()));
  // The shop check still applies.
  EXPECT_EQ("200 Shop ID and printer selection are required",
            answer(post_form("/admin/setup", setup_form("", "Colour_Laser", "", ""), signed_in())));
}

TEST_F(AdminAccessRoutes, EmptyingTheMainPrinterUnconfiguresTheShop) {
  configure();
  store_password("owner-pass");
  EXPECT_EQ("200 customer page", answer(get("/")));

  // An empty printer is accepted and stored as the choice; it is not treated as a missing field.
  EXPECT_EQ("302 /admin/dashboard",
            answer(post_form("/admin/change_printer", {{"printer", ""}}, signed_in())));
  // Configured and protected are two separate states. Without a main printer customers are sent to
  // setup as on a fresh database, but the password is still stored, so setup itself now asks for
  // the owner's session, and the dashboard keeps working.
  EXPECT_EQ("302 /admin/setup", answer(get("/")));
  EXPECT_EQ("302 /admin/login", answer(get("/admin/setup")));  // protected: the owner signs in first
  EXPECT_EQ(200, get("/admin/dashboard", signed_in()).status);

  // Choosing a printer again is enough to open the shop; the empty password fields leave the
  // stored record as it is.
  EXPECT_EQ("302 /admin/dashboard",
            answer(post_form("/admin/setup", setup_form("shop-1", "Front_Desk", "", ""), signed_in())));
  EXPECT_EQ("200 customer page", answer(get("/")));
}

// Each sign-in gets its own random session, kept in the database: another server on the same database
// (a restart) accepts it, it ends when idle or old, and a new password ends every other one.
TEST_F(AdminAccessRoutes, EachSignInIsItsOwnServerSideSession) {
  configure();
  store_password("owner-pass");
  // Cuts the header down to the name=value a browser would send back. Without a Set-Cookie header
  // the result is empty, which opens nothing.
  const auto cookie_of = [](const Response& r) {
    const std::string set = r.header("Set-Cookie").value_or("");
    return set.substr(0, set.find(';'));
  };
  // A live session gets the dashboard with 200, anything else the redirect to the login. Opening
  // it counts as use of the session, so the call is not a mere look.
  const auto opens = [this](const std::string& cookie) {
    return get("/admin/dashboard", {{"Cookie", cookie}}).status == 200;
  };
  const std::string first = cookie_of(login("owner-pass"));
  const std::string second = cookie_of(login("owner-pass"));
  EXPECT_NE(first, second);
  EXPECT_TRUE(opens(first));
  EXPECT_TRUE(opens(second));
  // One row per sign-in: the second login neither replaces nor ends the first.
  EXPECT_EQ(2, count("admin_sessions"));
  EXPECT_EQ(std::string::npos, first.find("admin_logged_in"));

  // Same database and same secret but a new application object, as after a restart. The cookie's
  // signature still verifies, and the session has to be found in the database, since this object
  // never saw the login.
  WebApp restarted(test_support::SOURCE_RESOURCES, test_support::TEST_SECRET);
  restarted.add_routes(admin_routes(nullptr, fake_deps()));
  // This route answers with JSON, so the null page renderer given above is not needed.
  Request again = make_request("GET", "/admin/api/dashboard_data", {{"Cookie", first}});
  EXPECT_EQ(200, restarted.handle(again).status);

  // Idle past the limit, or older than the absolute lifetime however busy: ended.
  const std::string idle = cookie_of(login("owner-pass"));
  const std::string old = cookie_of(login("owner-pass"));
  // The logins so far made four rows: first, second, idle and old. The row before the highest
  // rowid is therefore idle, and the NOT IN clause keeps the first two out of reach. Moving
  // last_seen back by exactly the limit must already end the session.
  execute_query(
      "UPDATE admin_sessions SET last_seen = last_seen - ? WHERE token_hash NOT IN "
      "(SELECT token_hash FROM admin_sessions ORDER BY rowid LIMIT 2) AND rowid = "
      "(SELECT MAX(rowid) - 1 FROM admin_sessions)",
      {ADMIN_SESSION_IDLE_SECONDS}, true);
  // The newest row is old. Only created_at moves while last_seen stays recent, so this session can
  // end only by its total age.
  execute_query(
      "UPDATE admin_sessions SET created_at = created_at - ? WHERE rowid = "
      "(SELECT MAX(rowid) FROM admin_sessions)",
      {ADMIN_SESSION_MAX_SECONDS}, true);
  EXPECT_FALSE(opens(idle));
  EXPECT_FALSE(opens(old));
  EXPECT_TRUE(opens(first));
  // Within the idle limit, use keeps a session going.
  execute_query("UPDATE admin_sessions SET last_seen = last_seen - ?", {ADMIN_SESSION_IDLE_SECONDS - 5},
                true);
  // The step back stops 5 seconds short of the idle limit, which leaves room for the time the test
  // itself takes.
  EXPECT_TRUE(opens(first));
  EXPECT_FALSE(opens(second + "x"));  // a signature that no longer verifies

  // The owner changes the password from one session: every other session ends, the changer gets a new one.
  const Response changed = post_form("/admin/setup", setup_form("shop-1", "Front_Desk", "new-pass", ""),
                                     {{"Cookie", second}, {"Sec-Fetch-Site", "same-origin"}});
  // Stops the test on failure, because the cookie of this response is used below as the changer's
  // new session.
  ASSERT_EQ("302 /admin/dashboard", answer(changed));
  EXPECT_FALSE(opens(first));
  // The session that made the change ends too; its holder goes on with the cookie from the answer.
  EXPECT_FALSE(opens(second));
  EXPECT_TRUE(opens(cookie_of(changed)));
  // The rows of the ended sessions are gone from the table, the idle and the old one included;
  // only the changer's new session is left.
  EXPECT_EQ(1, count("admin_sessions"));
}

// Each route as the owner and as counter staff: staff run the counter (dashboard, approve, reject, print
// here, reprint), and every owner-only route answers them 403 with the reason and changes nothing. The
// patterns are compared with the registered table, so a new route needs a row here. (Without a session:
// EveryProtectedRouteRefusesWithoutTheSession.)
TEST_F(AdminAccessRoutes, EachRouteAnswersOwnerAndStaffAsTheirRolesAllow) {
  configure();
  store_password("owner-pass");
  ASSERT_TRUE(add_staff_account("asha", hash_password("staff-pass", test_support::TEST_ITERATIONS), 1));
  const Fields script = {{"X-Requested-With", "XMLHttpRequest"}};
  const std::string owner_only = "Only the shop owner may do this: sign in with the owner's account";
  // Where staff_may is false the same request is sent twice, first as staff to see the refusal and
  // then as the owner; otherwise it is sent once, as staff. With script set, the refusal comes as
  // JSON instead of plain text.
  struct Case {
    std::string pattern, method, target;
    bool script;
    bool staff_may;
    int owner_status;  // what the owner gets (staff too, where they may)
  };
  const std::string id = make_job({write_pdf("a.pdf", 1)});
  // The rows run in this order against a single job, so the deletes come last: the rows above
  // still need it. A 400 in the owner's column is no refusal of the role; it shows that the
  // request got as far as the handler's own check of the fields.
  const Case cases[] = {
      {"/admin/setup", "GET", "/admin/setup", false, false, 200},
      {"/admin/setup", "POST", "/admin/setup", false, false, 200},  // refused form: no printer sent
      {"/admin/dashboard", "GET", "/admin/dashboard", false, true, 200},
      {"/admin/api/dashboard_data", "GET", "/admin/api/dashboard_data", false, true, 200},
      {"/admin/api/chart_data", "GET", "/admin/api/chart_data", false, true, 200},
      {"/admin/report", "GET", "/admin/report?format=json", false, false, 200},
      {"/admin/export/transactions.csv", "GET", "/admin/export/transactions.csv", false, false, 200},
      {"/admin/view_job/<job_id>", "GET", "/admin/view_job/" + id, false, true, 200},
      {"/admin/confirm/<job_id>", "GET", "/admin/confirm/" + id + "?action=reject", false, true, 200},
      {"/admin/manual_print/<job_id>", "GET", "/admin/manual_print/" + id, false, true, 200},
      {"/admin/update_and_approve/<job_id>", "POST", "/admin/update_and_approve/" + id, false, true, 200},
      {"/admin/approve/<job_id>", "GET", "/admin/approve/" + id, false, true, 302},
      {"/admin/reject/<job_id>", "GET", "/admin/reject/" + id, false, true, 302},
      {"/admin/manual_print_complete/<job_id>", "POST", "/admin/manual_print_complete/" + id, true, true,
       200},
      {"/admin/mark_paid/<job_id>", "POST", "/admin/mark_paid/" + id, false, true, 302},
      {"/admin/mark_unpaid/<job_id>", "POST", "/admin/mark_unpaid/" + id, false, false, 302},
      {"/admin/print_receipt/<job_id>", "POST", "/admin/print_receipt/" + id, false, true, 302},
      {"/admin/toggle_auto", "POST", "/admin/toggle_auto", false, false, 302},
      {"/admin/prices", "POST", "/admin/prices", false, false, 400},  // no prices sent
      {"/admin/document_settings", "POST", "/admin/document_settings", false, false, 302},
      {"/admin/notify_customers", "POST", "/admin/notify_customers", false, false, 302},
      {"/admin/notify_customers", "POST", "/admin/notify_customers", true, false, 200},
      {"/admin/change_printer", "POST", "/admin/change_printer", false, false, 302},
      {"/admin/change_color_printer", "POST", "/admin/change_color_printer", false, false, 302},
      {"/admin/accounts", "GET", "/admin/accounts", false, false, 200},
      {"/admin/audit", "GET", "/admin/audit", false, false, 200},
      {"/admin/audit", "GET", "/admin/audit?format=csv", false, false, 200},
      {"/admin/accounts", "POST", "/admin/accounts", false, false, 400},  // no action sent
      {"/admin/delete/<job_id>", "GET", "/admin/delete/" + id, false, false, 302},
      {"/admin/delete/<job_id>", "DELETE", "/admin/delete/" + id, true, false, 200},
  };
  // Each request carries a live session for the given user and says it comes from the console's
  // own page, so a 403 can only be due to the role. One form holds fields for several routes, with
  // values that differ from the stored ones, so that an action carried out by mistake shows up in
  // state().
  const auto request = [&](const Case& c, const std::string& user) {
    Fields headers = {{"Cookie", admin_cookie_header(test_support::TEST_SECRET, user)},
                      {"Sec-Fetch-Site", "same-origin"}};
    if (c.script) headers.insert(headers.end(), script.begin(), script.end());
    if (c.pattern == "/admin/update_and_approve/<job_id>")
      return json_request(
          c.method, c.target,
          {{"copies", 2}, {"duplex", "SINGLE"}, {"pages_per_sheet", 1}, {"color_mode", "BW"}, {"cost", 1}},
          headers);
    return form_request(c.method, c.target,
                        {{"auto", "off"},
                         {"printer", "Colour_Laser"},
                         {"upi_id", "shop@bank"},
                         {"mode", "CASH"},
                         {"keep_documents_hours", "5"},
                         {"keep_unsent_days", "2"}},
                        headers);
  };
  // Everything an owner-only route could change.
  const auto state = [&id] {
    // Joins the values into one text to compare before and after. The ORDER BY clauses keep the
    // rows in a fixed order, and a null is written as "-". Sessions are left out, so signing the
    // staff member in between two snapshots does not count as a change.
    std::string s;
    for (const char* query : {"SELECT key, value FROM settings ORDER BY key", "SELECT * FROM shop_profile",
                              "SELECT username, password_hash FROM admin_accounts ORDER BY username",
                              "SELECT job_id, status FROM jobs ORDER BY job_id"})
      for (const Row& row : execute_query(query))
        for (const std::string& column : row.columns()) s += row.text(column).value_or("-") + ";";
    return s + (test_support::job_row(id) ? "job" : "no job");
  };
  std::set<std::string> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    covered.insert(c.pattern);
    if (!c.staff_may) {
      // Taken anew for each row, because the owner's request at the end of the previous round may
      // really have changed something.
      const std::string before = state();
      const Response refused = send(request(c, "asha"));
      EXPECT_EQ(403, refused.status);
      // The reason is the same in both forms: as the error field of a JSON object for scripts, as
      // plain text otherwise.
      EXPECT_EQ(c.script ? json({{"error", owner_only}}).dump() : owner_only, refused.body_text());
      EXPECT_EQ(before, state());  // nothing the request asked for happened
    }
    const std::string who = c.staff_may ? "asha" : "owner";
    EXPECT_EQ(c.owner_status, send(request(c, who)).status) << "as " << who;
  }
  std::set<std::string> registered;
  for (const Route& r : admin_routes(nullptr, fake_deps())) registered.insert(r.pattern);
  registered.erase("/admin/login");  // open to all
  EXPECT_EQ(registered, covered);
  EXPECT_FALSE(test_support::job_row(id));  // deleted by the owner last
}

// A page served from another port of the same host (or anywhere else) cannot make the signed-in owner's
// browser act: every action answers 403 and changes nothing; the console's own pages still act.
TEST_F(AdminAccessRoutes, ActionsFromOtherPagesAreRefused) {
  configure();
  store_password("owner-pass");
  const std::string id = make_job({write_pdf("a.pdf", 1)});
  const Fields script = {{"X-Requested-With", "XMLHttpRequest"}};
  const json settings = {
      {"copies", 9}, {"duplex", "DOUBLE"}, {"pages_per_sheet", 1}, {"color_mode", "COLOR"}, {"cost", 1}};
  // The status is the one expected from the console's own pages; from any other page the answer
  // has to be 403 whatever stands here.
  struct Action {
    std::string method, target;
    bool script;
    int status;  // with the console's own origin
  };
  // Setup has to stay the last row, as the end of the test picks it by that position. The rows for
  // printing by hand stand after the deletes, so the job exists and is completed when the last
  // round is over.
  const Action actions[] = {
      {"GET", "/admin/approve/" + id, false, 302},
      {"GET", "/admin/reject/" + id, false, 302},
      {"GET", "/admin/delete/" + id, false, 302},
      {"POST", "/admin/delete/" + id, true, 200},
      {"DELETE", "/admin/delete/" + id, true, 200},
      {"POST", "/admin/update_and_approve/" + id, false, 200},
      {"POST", "/admin/toggle_auto", false, 302},
      {"POST", "/admin/prices", false, 400},  // no prices sent
      {"POST", "/admin/change_printer", false, 302},
      {"POST", "/admin/mark_paid/" + id, false, 302},
      {"POST", "/admin/mark_paid/" + id, true, 200},
      {"POST", "/admin/mark_unpaid/" + id, false, 302},
      {"POST", "/admin/print_receipt/" + id, false, 302},
      {"POST", "/admin/print_receipt/" + id, true, 200},
      {"POST", "/admin/document_settings", false, 400},  // no times sent
      {"POST", "/admin/notify_customers", false, 302},
      {"POST", "/admin/notify_customers", true, 200},
      {"POST", "/admin/change_color_printer", false, 302},
      {"GET", "/admin/manual_print/" + id, false, 200},
      {"POST", "/admin/manual_print_complete/" + id, true, 200},
      {"POST", "/admin/accounts", false, 400},  // no action sent
      {"POST", "/admin/setup", false, 302},
  };
  const Fields other_pages[] = {
      {{"Sec-Fetch-Site", "same-site"}},  // what Chromium says for 127.0.0.1:5999
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Origin", "http://127.0.0.1:5999"}},
      {{"Referer", "http://127.0.0.1:5999/attack.html"}},
      {},  // no word from a browser at all
  };
  // The headers come by value and get the host and a live owner session added. The rows of
  // other_pages and own_pages therefore differ only in where the request claims to come from.
  const auto request = [&](const Action& a, Fields headers) {
    headers.push_back({"Host", "127.0.0.1:5001"});
    headers.push_back({"Cookie", admin_cookie_header(test_support::TEST_SECRET)});
    if (a.script) headers.insert(headers.end(), script.begin(), script.end());
    if (a.target.find("update_and_approve") != std::string::npos)
      return json_request(a.method, a.target, settings, headers);
    return form_request(a.method, a.target,
                        {{"printer", "Evil"},
                         {"auto", "off"},
                         {"shop_id", "x"},
                         {"admin_password", "evil"},
                         {"mode", "UPI"},
                         {"notify_customers", "on"}},
                        headers);
  };
  test_support::LogCapture logs;
  for (const Action& a : actions)
    for (const Fields& from : other_pages) {
      SCOPED_TRACE(a.method + " " + a.target +
                   (from.empty() ? "" : " " + from[0].first + ": " + from[0].second));
      const Response r = send(request(a, from));
      EXPECT_EQ(403, r.status);
      // Scripts get the refusal as JSON, and so does update_and_approve without the script header,
      // because its callers read JSON in any case. The test compares the start of the content
      // type, so a charset after it does no harm.
      const bool json_route = a.script || a.target.find("update_and_approve") != std::string::npos;
      EXPECT_EQ(json_route, r.content_type.rfind("application/json", 0) == 0) << r.content_type;
    }
  EXPECT_EQ("PENDING_APPROVAL", status_of(id));
  EXPECT_EQ(1, test_support::job_row(id)->integer("copies"));
  EXPECT_TRUE(test_support::job_row(id)->is_null("paid_at"));
  EXPECT_EQ("Front_Desk", get_setting("selected_printer"));
  EXPECT_EQ("true", get_setting("auto_approve"));
  EXPECT_FALSE(notify_customers_on());
  // The setup action carried the password "evil"; the old one still matching shows that it was
  // stopped before the write.
  EXPECT_EQ(PasswordCheck::match, verify_password("owner-pass", stored_password()));
  EXPECT_EQ(0, count("transactions"));
  EXPECT_TRUE(queue_.get_queue_snapshot().empty());
  EXPECT_TRUE(outside_.posts.empty());
  EXPECT_TRUE(logs.lines().empty());

  // The same requests as the console's own pages send them go through.
  const Fields own_pages[] = {
      {{"Sec-Fetch-Site", "same-origin"}},
      {{"Origin", "http://127.0.0.1:5001"}},
      {{"Referer", "http://127.0.0.1:5001/admin/dashboard"}},
  };
  for (const Fields& from : own_pages)
    for (const Action& a : actions) {
      if (a.target == "/admin/setup") continue;  // would change the password for the next round
      if (!test_support::job_row(id)) {          // deleted by the action before
        // The targets were built with the first job's id, so the replacement has to take the same
        // id or the remaining actions would miss it.
        NewJob again;
        again.job_id = id;
        again.file_paths = {write_pdf("a.pdf", 1)};
        create_job(again);
      }
      SCOPED_TRACE(a.method + " " + a.target + " " + from[0].first);
      EXPECT_EQ(a.status, send(request(a, from)).status);
    }
  EXPECT_EQ("COMPLETED", status_of(id));  // printed by hand last
  // Sent once, after all rounds, because it replaces the password. It is the last entry of
  // actions, found by the size of the array.
  const Response setup = send(request(actions[std::size(actions) - 1], own_pages[0]));
  EXPECT_EQ("302 /admin/dashboard", answer(setup));
  // The counterpart of the check after the refusals: the same form, now from the console's own
  // page, does change the password.
  EXPECT_EQ(PasswordCheck::match, verify_password("evil", stored_password()));
}

// Sign-in failures from one address make it wait, doubling up to 30 s; an attempt made too soon is not
// checked at all (the right password included), and the right password after the wait signs in.
TEST_F(AdminAccessRoutes, FailedSignInsMakeTheAddressWait) {
  configure();
  store_password("owner-pass");
  // A clock the test moves by hand, so waits of minutes pass without sleeping. The lambda refers
  // to this local variable, which is why the last line of the test puts the real clock back.
  ThrottleClock::time_point now{};
  throttle_now = [&now] { return now; };
  // The waiting time is counted per remote address, so the address is set on the request itself.
  const auto from = [this](const std::string& address, const std::string& password) {
    Request req = form_request("POST", "/admin/login", {{"password", password}});
    req.remote_addr = address;
    return send(std::move(req));
  };
  // Three failures are still answered with the plain login page. The fourth attempt, made without
  // moving the clock, is the first to be refused, although its password is right.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(200, from("10.0.0.9", "guess").status);
  const Response refused = from("10.0.0.9", "owner-pass");
  EXPECT_EQ(429, refused.status);
  EXPECT_EQ("1", refused.header("Retry-After").value_or(""));
  EXPECT_NE(std::string::npos, refused.body_text().find("Try again in 1 second."));
  EXPECT_FALSE(sets_session(refused));
  // Another address signs in at the same moment: the failures of one do not hold up the others.
  EXPECT_EQ("302 /admin/dashboard", answer(from("10.0.0.10", "owner-pass")));  // another device

  int waited = 0;
  // Counts only guesses that were really checked: a 429 moves the clock by the time it names and
  // takes the step back with --i. With waits that double from 1 s and stop at 30 s, the twelve
  // guesses cost 1 + 2 + 4 + 8 + 16 = 31 s and then seven times 30 s, 241 s in all.
  for (int i = 0; i < 12; ++i) {  // a guesser who always waits as told
    const Response r = from("10.0.0.9", "guess");
    if (r.status == 429) {
      const int wait = std::stoi(r.header("Retry-After").value_or("0"));
      EXPECT_LE(wait, 30);
      now += std::chrono::seconds(wait);
      waited += wait;
      --i;
      continue;
    }
    EXPECT_EQ(200, r.status);
  }
  EXPECT_GT(waited, 120);  // twelve guesses cost minutes, not a second
  // The twelfth guess has just failed and the clock has not moved since, so the longest wait is
  // due in full and holds for the right password too.
  const Response soon = from("10.0.0.9", "owner-pass");
  ASSERT_EQ(429, soon.status);
  EXPECT_EQ("30", soon.header("Retry-After").value_or(""));
  // Moves to the exact end of the wait, which is enough for the next attempt to be checked.
  now += std::chrono::seconds(30);
  EXPECT_EQ("302 /admin/dashboard", answer(from("10.0.0.9", "owner-pass")));
  EXPECT_EQ(200, from("10.0.0.9", "guess").status);  // the success forgot the failures
  throttle_now = [] { return ThrottleClock::now(); };
}

}  // namespace
}  // namespace tintora
