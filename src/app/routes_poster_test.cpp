// The poster routes through the application's dispatch: the session check, every failure's page and log
// line, and the download read back as a customer's phone would (rendered, scanned, decrypted).
#include "app/routes_poster.h"

#include <gmock/gmock.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "app/admin_accounts.h"
#include "app/admin_session.h"
#include "base/config.h"
#include "base/crypto.h"
#include "base/text.h"
#include "core/image_test_fixtures.h"
#include "database/db.h"
#include "database/migrate.h"
#include "database/models.h"
#include "platform/system.h"
#include "test_support.h"
#include "web/session.h"
#include "web/web_app.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::run_tool;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

using test_support::SOURCE_RESOURCES;
// Signs the cookies the app accepts. The forged case signs with "other" instead.
const char* const SECRET = "test-secret";

// Repeats the text in routes_poster.cpp, where it is local to that file, so a new wording has to
// be entered in both places.
const char* const EMPTY_FIELDS =
    "All fields are required. Please fill in WiFi SSID, WiFi Password, and Shop Name.";

// Gives every test a fresh database, a random QR key and a WebApp that holds just the poster
// routes. Requests pass through WebApp::handle, so the session, owner and cross-site checks run
// before the poster code. A test that needs a shop adds its row itself.
class PosterRoutes : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    saved_config_ = config();
    saved_port_ = app_port();
    set_app_port(0);  // not chosen: the payload says 5001
    // 32 bytes make the 64 hex digits of an AES-256 key, and 16 bytes make the 32 digits of its
    // CBC vector. The hex text serves both the configuration and the openssl command line.
    key_hex_ = hex_encode(random_bytes(32));
    iv_hex_ = hex_encode(random_bytes(16));
    Config c = config();
    c.cloud_url = "https://cloud.example";
    c.qr_aes_key_hex = key_hex_;
    c.qr_aes_iv_hex = iv_hex_;
    set_config(c);
    create_tables();
    run_pending_migrations(test_support::SHIPPED_MIGRATIONS);
    app_ = std::make_unique<WebApp>(SOURCE_RESOURCES, SECRET);
    // The page renderer is stored in the routes of the same app it renders with, so this plain
    // pointer stays valid for as long as a route can run.
    const WebApp* web = app_.get();
    app_->add_routes(
        poster_routes([web](const std::string& n, const json& d) { return web->render_page(n, d); }));
  }
  void TearDown() override {
    // A failed ASSERT leaves a test at once, past its own clean-up, so the fault, settings and
    // port are put back here as well.
    set_query_fault("");
    set_config(saved_config_);
    set_app_port(saved_port_);
    TempInstall::TearDown();
  }

  static void add_shop(const std::string& shop_id) {
    execute_query("INSERT INTO shop_profile (shop_id) VALUES (?)", {shop_id}, true);
  }
  // The Sec-Fetch-Site header marks the request as sent by the app's own page, which the POST
  // route's cross-site check looks for after the session and owner checks.
  static Fields admin() {
    return {{"Cookie", admin_cookie_header(SECRET)}, {"Sec-Fetch-Site", "same-origin"}};
  }

  Response get_form(Fields headers = admin()) {
    Request req = make_request("GET", "/admin/generate_qr_form", std::move(headers));
    return app_->handle(req);
  }
  Response post(const Fields& fields, Fields headers = admin()) {
    Request req = form_request("POST", "/admin/generate_qr", fields, std::move(headers));
    return app_->handle(req);
  }
  // Always sends all three members. The case of a missing field therefore builds its list by hand.
  static Fields fields(const std::string& ssid, const std::string& password, const std::string& shop) {
    return {{"wifi_ssid", ssid}, {"wifi_password", password}, {"shop_name", shop}};
  }

  // The texts zbarimg reads from the downloaded PDF, in no particular order.
  std::multiset<std::string> scan(const Response& download) {
    // Repeated scans in one test overwrite this file, which is fine because the codes are decoded
    // before the method returns.
    const fs::path pdf = base() / "download.pdf";
    write_file(pdf, download.body_text());
    return test_support::decoded_qr_codes(pdf);
  }
  // The one scanned text that is not the web address.
  std::string app_code(const Response& download) {
    std::multiset<std::string> codes = scan(download);
    // Erasing by value removes every copy and returns how many there were, so 1 also proves that
    // the web code is not on the poster twice.
    EXPECT_EQ(1u, codes.erase("https://cloud.example/shop/SHOP-7"));
    EXPECT_EQ(1u, codes.size());
    // The EXPECTs above do not stop the test, so an empty set must be handled before its first
    // element is read.
    return codes.empty() ? "" : *codes.begin();
  }
  // Decrypts with the openssl program rather than the application's own code, so the result also
  // shows that the format is plain AES-256-CBC in base64. The -A option reads the base64 as one
  // line.
  std::string openssl_decrypt(const std::string& base64) {
    const fs::path file = base() / "code.b64";
    write_file(file, base64);
    return run_tool({"openssl", "enc", "-d", "-aes-256-cbc", "-K", key_hex_, "-iv", iv_hex_, "-base64", "-A",
                     "-in", file.string()});
  }

  std::unique_ptr<WebApp> app_;

 private:
  Config saved_config_;
  int saved_port_ = 0;
  std::string key_hex_, iv_hex_;
};

TEST_F(PosterRoutes, WithoutTheAdminSessionToTheLogin) {
  // With a shop present and a complete form, nothing but the session check stands between these
  // requests and a poster.
  add_shop("SHOP-7");
  const Fields no_session = {};
  const Fields flag_false = {{"Cookie", session_cookie_header({{"admin_logged_in", false}}, SECRET)}};
  // The session itself is real and just the signing secret differs, so the signature alone decides
  // this case.
  const Fields forged = {
      {"Cookie", session_cookie_header({{"sid", create_admin_session(unix_now())}}, "other")}};
  // Correctly signed, but it carries the flag without a "sid". The flag alone must not count as a
  // session.
  const Fields old_constant = {{"Cookie", session_cookie_header({{"admin_logged_in", true}}, SECRET)}};
  for (const Fields& headers : {no_session, flag_false, forged, old_constant}) {
    test_support::LogCapture log;
    for (const Response& r : {get_form(headers), post(fields("Net", "pw", "Shop"), headers)}) {
      EXPECT_EQ(302, r.status);
      EXPECT_EQ("/admin/login", r.header("Location").value_or(""));
    }
    // The redirect comes before the form is read, so neither request leaves a log line.
    EXPECT_TRUE(log.lines().empty());
  }
}

// The poster is the owner's: counter staff get 403 with the reason, and no poster.
TEST_F(PosterRoutes, StaffAreRefusedThePoster) {
  add_shop("SHOP-7");
  ASSERT_TRUE(add_staff_account("asha", "pbkdf2_sha256$1$00$00", 1));
  // Marked same-origin like the owner's requests, so the 403 comes from the owner check and not
  // from the cross-site check.
  const Fields staff = {{"Cookie", admin_cookie_header(SECRET, "asha")}, {"Sec-Fetch-Site", "same-origin"}};
  for (const Response& r : {get_form(staff), post(fields("Net", "pw", "Shop"), staff)}) {
    EXPECT_EQ(403, r.status);
    EXPECT_EQ("Only the shop owner may do this: sign in with the owner's account", r.body_text());
  }
  EXPECT_EQ(200, get_form().status);  // the owner's
}

TEST_F(PosterRoutes, FormWithoutAnError) {
  const Response r = get_form();
  EXPECT_EQ(200, r.status);
  const std::string page = r.body_text();
  EXPECT_THAT(page, HasSubstr(R"(action="/admin/generate_qr")"));
  for (const char* name : {"wifi_ssid", "wifi_password", "shop_name"})
    EXPECT_THAT(page, HasSubstr("name=\"" + std::string(name) + "\""));
  EXPECT_THAT(page, HasSubstr(R"(href="/admin/dashboard")"));
  // The GET handler passes the page its warnings but no "error" member.
  EXPECT_THAT(page, Not(HasSubstr("class=\"error\"")));
}

// Before generating, the form says which code could not be made or would lead nowhere.
TEST_F(PosterRoutes, FormWarnsOfMissingKeyAndDefaultCloudAddress) {
  const char* const no_key =
      "The app code cannot be made: no QR key is configured, so the poster carries the web code only.";
  // Taken from after the address in the warning, so the test does not depend on which address the
  // build names.
  const char* const default_cloud = "the built-in default address";
  const char* const no_cloud = "The web code would point nowhere: no cloud address is configured.";
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    bool warns_key;
    const char* cloud_warning;  // nullptr: none
  };
  const Case cases[] = {
      {"configured", [](Config&) {}, false, nullptr},
      {"no key", [](Config& c) { c.qr_aes_key_hex.clear(); }, true, nullptr},
      {"no vector", [](Config& c) { c.qr_aes_iv_hex.clear(); }, true, nullptr},
      {"no cloud", [](Config& c) { c.cloud_url.clear(); }, false, no_cloud},
      // The build's default is no cloud unless the build names one.
      {"default cloud", [](Config& c) { c.cloud_url = TINTORA_DEFAULT_CLOUD_URL; }, false,
       *TINTORA_DEFAULT_CLOUD_URL ? default_cloud : no_cloud},
  };
  const Config configured = config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config changed = configured;
    c.change(changed);
    set_config(changed);
    // The empty password brings the form back before any shop is looked up, so this test needs no
    // shop row and still covers the warnings on a refused form.
    for (const Response& r : {get_form(), post(fields("Net", "", "Shop"))}) {
      const std::string page = r.body_text();
      EXPECT_EQ(c.warns_key, page.find(no_key) != std::string::npos) << page;
      // The comparison with cloud_warning is between pointers, so a case must use the constants
      // above and not a literal of its own. For "no cloud", no_cloud must be on the page and
      // default_cloud must be absent.
      for (const char* warning : {default_cloud, no_cloud})
        EXPECT_EQ(c.cloud_warning == warning, page.find(warning) != std::string::npos) << warning << page;
    }
  }
  set_config(configured);
}

TEST_F(PosterRoutes, EmptyFieldsAskForAllThree) {
  add_shop("SHOP-7");
  // The blank values become empty when read_form trims them, and a missing field is read as empty,
  // so all four cases end at the same check.
  const Fields cases[] = {
      fields("", "pw", "Shop"),
      fields("Net", " \t ", "Shop"),  // blanks only
      fields("Net", "pw", "\r\n"),
      {{"wifi_ssid", "Net"}, {"shop_name", "Shop"}},  // a missing field
  };
  for (const Fields& f : cases) {
    test_support::LogCapture log;
    const Response r = post(f);
    // An incomplete form is answered with 200, unlike the failing steps, which answer 500.
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(HTML_TYPE, r.content_type);
    EXPECT_THAT(r.body_text(), HasSubstr(EMPTY_FIELDS));
    EXPECT_EQ(
        std::vector<std::string>{"INFO app.routes_admin QR generation form validation failed: empty fields"},
        log.lines());
  }
}

TEST_F(PosterRoutes, TypedValuesComeBackEscaped) {
  const Response r = post(fields("<b>\"Net\"</b>", "", "Tom & Jerry's"));
  const std::string page = r.body_text();
  EXPECT_THAT(page, HasSubstr("value=\"&lt;b&gt;&quot;Net&quot;&lt;/b&gt;\""));
  // Stops before the apostrophe, so the test does not fix which of its HTML escapes the page uses.
  EXPECT_THAT(page, HasSubstr("Tom &amp; Jerry"));
  EXPECT_THAT(page, Not(HasSubstr("<b>\"Net\"")));
  // A refusal keeps the password typed, too.
  EXPECT_THAT(post(fields("Net", "pa<ss", "")).body_text(), HasSubstr("value=\"pa&lt;ss\""));
}

TEST_F(PosterRoutes, EachFailingStepAnswersTheFormWith500) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Fields form;
    const char* page_says;
    const char* log_starts;
  };
  const Fields good = fields("Net", "pw", "Shop");
  // The cases follow the order of make_poster's steps, except the last: the payload is built
  // outside attempt(), so its exception reaches the outer catch in generate_qr. In the long case,
  // 2,400 password bytes alone become over 3,200 base64 characters, against the 2,331 bytes of a
  // version 40-M code.
  const Case cases[] = {
      {"no shop row", [] {}, good, "complete the setup first", "No shop_id found in database"},
      {"database fails", [] { set_query_fault("shop_profile"); }, good,
       "Database error occurred. Please try again.", "Database error retrieving shop_id: injected failure"},
      // About 2,400 bytes of payload: more than a version-40 code holds at level M, once encrypted.
      {"payload too long", [] { add_shop("SHOP-7"); }, fields("Net", std::string(2400, 'p'), "Shop"),
       "Failed to generate QR code image. Please try again or contact support.",
       "QR code image generation failed: a text of "},
      {"not UTF-8", [] { add_shop("SHOP-7"); }, fields("Net\xFF", "pw", "Shop"),
       "An unexpected error occurred. Please try again.",
       "Unexpected error in QR generation: not valid UTF-8"},
  };
  const Config configured = config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_config(configured);
    // Must come before the DELETE, which names the same table that the database case makes fail.
    set_query_fault("");
    execute_query("DELETE FROM shop_profile", {}, true);
    c.arrange();
    // Starts after the arrangement, so the count below covers the request alone.
    test_support::LogCapture log;
    const Response r = post(c.form);
    EXPECT_EQ(500, r.status);
    EXPECT_EQ(HTML_TYPE, r.content_type);
    EXPECT_THAT(r.body_text(), HasSubstr(c.page_says));
    EXPECT_THAT(r.body_text(), HasSubstr(R"(action="/admin/generate_qr")"));
    const auto lines = log.lines();
    // An ASSERT, because lines[0] is read next. One line also shows that a step's failure is not
    // logged again by the outer catch.
    ASSERT_EQ(1u, lines.size());
    EXPECT_THAT(lines[0], ::testing::StartsWith(std::string("ERROR app.routes_admin ") + c.log_starts));
  }
}

TEST_F(PosterRoutes, DownloadReadBackByAPhone) {
  add_shop("SHOP-7");
  const std::time_t before = std::time(nullptr);
  test_support::LogCapture log;
  // Covers outer blanks to trim, a two-byte accent, and a slash and quotes that test the JSON
  // escaping.
  const Response r = post(fields("  Caf\xC3\xA9 Wi-Fi ", "s3cret/\"x\"", "  Corner  Copy Shop  "));
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(200, r.status) << r.body_text();
  EXPECT_EQ("application/pdf", r.content_type);
  EXPECT_TRUE(log.lines().empty());

  // The name as trimmed, its inner blanks kept, and the local time of the request.
  std::set<std::string> names;
  // The request may cross a second: started at 10:00:00 and ended at 10:00:01, it may carry either
  // stamp, so both names are accepted.
  for (std::time_t t = before; t <= after; ++t) {
    const std::tm local = local_time(t);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    names.insert("attachment; filename=\"qr_code_Corner  Copy Shop_" + std::string(stamp) + ".pdf\"");
  }
  EXPECT_THAT(names, ::testing::Contains(r.header("Content-Disposition").value_or("")));

  const fs::path pdf = base() / "poster.pdf";
  write_file(pdf, r.body_text());
  // A4 in points: 210 mm / 25.4 * 72 = 595.28 and 297 mm / 25.4 * 72 = 841.89.
  EXPECT_EQ("595.28 x 841.89", test_support::pdf_page_size(pdf));
  EXPECT_THAT(run_tool({"pdfinfo", pdf.string()}), ::testing::ContainsRegex("\nPages: +1\n"));

  // The app code decrypts to the payload, byte for byte: pure ASCII, the accent as a \u escape.
  const std::string want =
      "{\"shop_id\": \"SHOP-7\", \"wifi_ssid\": \"Caf\\u00e9 Wi-Fi\", "
      "\"wifi_password\": \"s3cret/\\\"x\\\"\", \"local_url\": \"http://" +
      host_name() + ":5001\", \"cloud_url\": \"https://cloud.example/\"}";
  // The comparison is exact, so it also fixes the blanks after colons and commas, the port 5001
  // used when none is chosen, and the slash added to the configured cloud address.
  EXPECT_EQ(want, openssl_decrypt(app_code(r)));
}

// Without the QR key the poster still comes, with the web code alone; the form said the app code needs it.
TEST_F(PosterRoutes, WithoutTheKeyThePosterCarriesTheWebCodeOnly) {
  add_shop("SHOP-7");
  const Config configured = config();
  // The plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one list.
  for (const auto& clear :
       {+[](Config& c) { c.qr_aes_key_hex.clear(); }, +[](Config& c) { c.qr_aes_iv_hex.clear(); }}) {
    // Starts from the full settings each time, so just one of key and vector is missing: either
    // gap leaves out the app code.
    Config changed = configured;
    clear(changed);
    set_config(changed);
    const Response r = post(fields("Net", "pw", "Shop"));
    ASSERT_EQ(200, r.status) << r.body_text();
    EXPECT_EQ("application/pdf", r.content_type);
    EXPECT_EQ(std::multiset<std::string>{"https://cloud.example/shop/SHOP-7"}, scan(r));
  }
  set_config(configured);
}

TEST_F(PosterRoutes, SameInputSameAppCode) {
  add_shop("SHOP-7");
  const Fields f = fields("Net", "pw", "Shop");
  const std::string first = app_code(post(f));
  // app_code returns an empty text when it finds no code, and two empty texts would pass the
  // comparison below.
  EXPECT_FALSE(first.empty());
  // Equal codes follow from the key and vector being fixed settings, not drawn anew for each
  // poster. Reprinting with the same input leaves the app code unchanged.
  EXPECT_EQ(first, app_code(post(f)));
}

}  // namespace
}  // namespace tintora
