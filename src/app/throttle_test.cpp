/*
 * Drives both throttles with made-up times counted from T0, so no test sleeps or depends on the
 * real clock. Each test builds its own throttle and leaves the process-wide ones alone.
 */
#include "app/throttle.h"

#include <gtest/gtest.h>

namespace tintora {
namespace {

using std::chrono::seconds;
const ThrottleClock::time_point T0{};

TEST(MissThrottle, AHandfulOfMissesAMinuteThenRefusedUntilTheOldestAges) {
  MissThrottle t(3, seconds(60));
  EXPECT_EQ(0, t.wait_seconds("a", T0));
  t.record_miss("a", T0);
  t.record_miss("a", T0 + seconds(10));
  EXPECT_EQ(0, t.wait_seconds("a", T0 + seconds(10)));
  t.record_miss("a", T0 + seconds(20));
  EXPECT_EQ(40, t.wait_seconds("a", T0 + seconds(20)));
  EXPECT_EQ(0, t.wait_seconds("b", T0 + seconds(20)));  // per client
  EXPECT_EQ(1, t.wait_seconds("a", T0 + seconds(59)));
  EXPECT_EQ(0, t.wait_seconds("a", T0 + seconds(60)));  // the first miss aged out
  t.record_miss("a", T0 + seconds(61));
  // The misses left are at 10, 20 and 61, so the wait runs to 10 + 60 = 70.
  EXPECT_EQ(9, t.wait_seconds("a", T0 + seconds(61)));
  t.clear();
  EXPECT_EQ(0, t.wait_seconds("a", T0 + seconds(61)));
}

TEST(MissThrottle, TheTableStaysBounded) {
  MissThrottle t(2, seconds(60), 3);
  for (const char* c : {"a", "b", "c", "d", "e"}) {
    t.record_miss(c, T0);
    t.record_miss(c, T0);
  }
  int refused = 0;
  for (const char* c : {"a", "b", "c", "d", "e"}) refused += t.wait_seconds(c, T0) > 0;
  // Room for three means two of the five were pushed out. Which two depends on the table's order,
  // so only the count and the newest client are checked.
  EXPECT_EQ(3, refused);
  EXPECT_GT(t.wait_seconds("e", T0), 0);  // the newest client is kept
}

TEST(LoginThrottle, DelaysDoubleUpToTheCapAndASuccessForgets) {
  LoginThrottle t(seconds(30), seconds(900));
  ThrottleClock::time_point now = T0;
  // The wait demanded right after each of ten attempts; an attempt made after its wait is checked.
  const int want[] = {0, 0, 1, 2, 4, 8, 16, 30, 30, 30};
  for (int expected : want) {
    EXPECT_EQ(0, t.begin_attempt("a", now));
    if (expected == 0) continue;
    EXPECT_EQ(expected, t.begin_attempt("a", now));
    // Half a second before the end still refuses, rounded up to 1, and the next round shows that
    // this early try did not extend the delay.
    EXPECT_EQ(1, t.begin_attempt("a", now + seconds(expected) - std::chrono::milliseconds(500)));
    now += seconds(expected);
  }
  EXPECT_EQ(0, t.begin_attempt("b", now));  // another client is not held up
  EXPECT_EQ(0, t.begin_attempt("a", now + seconds(30)));
  t.succeeded("a");
  EXPECT_EQ(0, t.begin_attempt("a", now + seconds(30)));
  // A second attempt at the same moment passes only because the count restarted.
  EXPECT_EQ(0, t.begin_attempt("a", now + seconds(30)));
}

TEST(LoginThrottle, QuietClientsAreForgotten) {
  LoginThrottle t(seconds(30), seconds(900));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, t.begin_attempt("a", T0));
  EXPECT_EQ(1, t.begin_attempt("a", T0));
  // Exactly 900 s of quiet is enough to forget, and all three attempts are free again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, t.begin_attempt("a", T0 + seconds(900)));
}

}  // namespace
}  // namespace tintora
