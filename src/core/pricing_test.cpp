#include "core/pricing.h"

#include <gtest/gtest.h>

#include "database/db.h"
#include "database/models.h"
#include "test_support.h"

namespace tintora {
namespace {

class PricingTest : public testing::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    create_tables();
  }
};

TEST_F(PricingTest, FirstShopProfileRowOrDefaults) {
  struct Case {
    const char* name;
    std::vector<std::string> inserts;
    double bw, color;
  };
  const Case cases[] = {
      {"no row", {}, 2, 10},
      {"one row", {"('s1', 1.5, 7)"}, 1.5, 7},
      {"first row wins", {"('s1', 3, 12)", "('s2', 4, 20)"}, 3, 12},
      {"null price", {"('s1', NULL, 6)"}, 2, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    execute_query("DELETE FROM shop_profile", {}, true);
    for (const auto& values : c.inserts)
      execute_query("INSERT INTO shop_profile (shop_id, bw_price, color_price) VALUES " + values, {}, true);
    const Pricing p = get_pricing();
    EXPECT_EQ(c.bw, p.bw);
    EXPECT_EQ(c.color, p.color);
  }
}

}  // namespace
}  // namespace tintora
