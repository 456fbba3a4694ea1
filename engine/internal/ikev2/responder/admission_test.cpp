#include "engine/internal/ikev2/responder/admission.h"

#include <gtest/gtest.h>

namespace kestrune::responder {
namespace {

base::IPAddr src(uint8_t n) { return base::IPAddr::V4(203, 0, 113, n); }

TEST(Admission, CookieThresholdPerSourceCapAndOverallCap) {
  admission a(/*maxHalfOpen=*/6, /*maxPerSource=*/2, /*cookieThreshold=*/4);
  EXPECT_EQ(a.Decide(src(1), false), Verdict::Admit);
  ASSERT_TRUE(a.Open(src(1)));
  ASSERT_TRUE(a.Open(src(1)));
  // Source 1 is at its cap, cookie or not; others are not affected.
  EXPECT_EQ(a.Decide(src(1), false), Verdict::Drop);
  EXPECT_EQ(a.Decide(src(1), true), Verdict::Drop);
  EXPECT_FALSE(a.Open(src(1)));
  EXPECT_EQ(a.HalfOpenFrom(src(1)), 2);
  EXPECT_EQ(a.Decide(src(2), false), Verdict::Admit);
  ASSERT_TRUE(a.Open(src(2)));
  ASSERT_TRUE(a.Open(src(3)));
  EXPECT_EQ(a.HalfOpen(), 4);
  EXPECT_TRUE(a.CookiesRequired());
  // From the threshold on: a cookie or nothing.
  EXPECT_EQ(a.Decide(src(4), false), Verdict::DemandCookie);
  EXPECT_EQ(a.Decide(src(4), true), Verdict::Admit);
  ASSERT_TRUE(a.Open(src(4)));
  ASSERT_TRUE(a.Open(src(5)));
  // The overall cap drops even with a cookie.
  EXPECT_EQ(a.Decide(src(6), true), Verdict::Drop);
  EXPECT_FALSE(a.Open(src(6)));
  EXPECT_EQ(a.HalfOpen(), 6);

  // Closing frees the slots again.
  for (uint8_t n : {1, 1, 2, 3}) a.Close(src(n));
  EXPECT_EQ(a.HalfOpen(), 2);
  EXPECT_EQ(a.HalfOpenFrom(src(1)), 0);
  EXPECT_FALSE(a.CookiesRequired());
  EXPECT_EQ(a.Decide(src(1), false), Verdict::Admit);
  // Closing what was never opened changes nothing.
  a.Close(src(99));
  EXPECT_EQ(a.HalfOpen(), 2);
}

}  // namespace
}  // namespace kestrune::responder
