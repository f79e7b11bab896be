/*
 * Pins down the UPI helpers in two groups. The address, currency and link tests are pure and run
 * on tables of inputs, while the settings test uses a fixture that creates the tables and runs the
 * migrations first. That last test is one sequence, in which each step relies on what the earlier
 * ones stored.
 */
#include "app/upi.h"

#include <gtest/gtest.h>

#include "core/shop_settings.h"
#include "database/migrate.h"
#include "test_support.h"

namespace tintora {
namespace {

// The two long cases sit on either side of the limits: 256 characters before the @ and 64 letters
// after it pass, while 257 or 65 fail.
TEST(Upi, AddressesAreCheckedByTheirShape) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"shop@bank", true},
      {"my.shop-1_x@okicici", true},
      {"ab@cd", true},
      {std::string(256, 'a') + "@" + std::string(64, 'b'), true},
      {std::string(257, 'a') + "@bank", false},
      {"shop@" + std::string(65, 'b'), false},
      {"a@bank", false},      // one character before @
      {"shop@b", false},      // one letter after
      {"shop@bank1", false},  // digits after @
      {"shop@@bank", false},
      {"sh op@bank", false},
      {"shop@bank\n", false},
      {"shop", false},
      {"", false},
      {"sh\xC3\xA9@bank", false},  // non-ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.valid, valid_upi_id(c.id));
  }
}

TEST(Upi, OnlyTheRupeeHasAUpiCurrency) {
  EXPECT_EQ("INR", upi_currency("INR"));
  EXPECT_EQ("INR", upi_currency("inr"));
  EXPECT_EQ("INR", upi_currency("\u20B9"));
  // "INRX" shows that the whole text must match, not just its start.
  for (const char* other : {"", "KES", "$", "\u20AC", "INRX"}) EXPECT_EQ(std::nullopt, upi_currency(other));
}

// Amounts are rounded, not cut: 0.126 gives 0.13 and 99.999 carries over to 100.00. The address
// "s@b" is too short to be valid, yet is encoded all the same, as upi_uri does not check it.
TEST(Upi, TheUriEncodesEveryValueAndWritesTwoDecimals) {
  const struct {
    const char* name;
    std::string pa, pn;
    double amount;
    std::string tn, want;
  } cases[] = {
      {"plain", "shop@bank", "Shop", 12, "ABC123",
       "upi://pay?pa=shop%40bank&pn=Shop&am=12.00&cu=INR&tn=ABC123"},
      {"blank and ampersand", "a.b-c_d@ok", "Ram & Sons Prints", 7.5, "J1",
       "upi://pay?pa=a.b-c_d%40ok&pn=Ram%20%26%20Sons%20Prints&am=7.50&cu=INR&tn=J1"},
      {"query characters", "x1@upi", "A=B?C#D+E%", 0.126, "a/b",
       "upi://pay?pa=x1%40upi&pn=A%3DB%3FC%23D%2BE%25&am=0.13&cu=INR&tn=a%2Fb"},
      {"non-ASCII as UTF-8 bytes", "s@b", "\xE0\xA4\xB6\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA5\x80 Print", 1234.567,
       "ID", "upi://pay?pa=s%40b&pn=%E0%A4%B6%E0%A5%8D%E0%A4%B0%E0%A5%80%20Print&am=1234.57&cu=INR&tn=ID"},
      {"quote and apostrophe", "s@b", "Joe's \"Copy\"", 99.999, "x",
       "upi://pay?pa=s%40b&pn=Joe%27s%20%22Copy%22&am=100.00&cu=INR&tn=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, upi_uri(c.pa, c.pn, c.amount, "INR", c.tn));
  }
}

class UpiSettings : public test_support::TempInstall {
 protected:
  void SetUp() override {
    // The base set-up comes first, then the tables, then the migrations that work on them.
    TempInstall::SetUp();
    create_tables();
    run_pending_migrations(test_support::SHIPPED_MIGRATIONS);
  }
};

TEST_F(UpiSettings, StoredOnceCheckedAndPayeeFallsBackToTheShop) {
  EXPECT_EQ(std::nullopt, upi_payee());
  store_shop_profile("Sharma Prints");
  store_upi_settings("sharma@okaxis", "");
  store_upi_settings("sharma@okaxis", "");  // replaces, never adds
  auto payee = upi_payee();
  // Stops the test here if there is no value, since the next lines dereference it.
  ASSERT_TRUE(payee);
  EXPECT_EQ("sharma@okaxis", payee->upi_id);
  EXPECT_EQ("Sharma Prints", payee->payee_name);
  // The fallback is worked out on reading; the stored name stays empty.
  EXPECT_EQ("", stored_upi_settings().payee_name);
  EXPECT_EQ(1, execute_query("SELECT COUNT(*) AS n FROM settings WHERE key = 'upi_id'")[0].integer("n"));
  store_upi_settings("sharma@okaxis", "R. Sharma");
  EXPECT_EQ("R. Sharma", upi_payee()->payee_name);

  // One bad value per pair: two bad addresses ("x@y" is too short on both sides), a name of 101
  // bytes, and a name with a line break.
  for (const auto& [id, name] : std::initializer_list<std::pair<std::string, std::string>>{
           {"not an id", "X"}, {"x@y", "X"}, {"ok@bank", std::string(101, 'n')}, {"ok@bank", "a\nb"}}) {
    SCOPED_TRACE(id + " / " + name);
    EXPECT_THROW(store_upi_settings(id, name), std::invalid_argument);
    EXPECT_EQ("sharma@okaxis", upi_payee()->upi_id);  // a refusal loses nothing
    EXPECT_EQ("R. Sharma", upi_payee()->payee_name);
  }
  // The payee name is still given, so the empty address alone turns UPI off.
  store_upi_settings("", "R. Sharma");  // off again
  EXPECT_EQ(std::nullopt, upi_payee());
}

}  // namespace
}  // namespace tintora
