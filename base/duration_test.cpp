#include "base/duration.h"

#include <gtest/gtest.h>

namespace kestrune::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},         {1ns, "1ns"},          {1100ns, "1.1\xC2\xB5s"}, {2200us, "2.2ms"},
      {250ms, "250ms"},    {5s, "5s"},            {1500ms, "1.5s"},         {40s, "40s"},
      {60s, "1m0s"},       {80s, "1m20s"},        {160s, "2m40s"},          {3600s, "1h0m0s"},
      {3723s, "1h2m3s"},   {-5s, "-5s"},          {-1500us, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace kestrune::base
