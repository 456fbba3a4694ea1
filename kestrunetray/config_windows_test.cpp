#include <gtest/gtest.h>

#include "kestrunetray/config.h"

namespace kestrune::app {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DataProtection, RoundTripAndRefusals) {
  for (bool machine : {true, false}) {
    auto blob = dpapiProtect(bytes("pre-shared key"), machine);
    ASSERT_TRUE(blob.has_value()) << blob.error().message();
    auto plain = dpapiUnprotect(*blob);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(*plain, bytes("pre-shared key"));
  }
  EXPECT_FALSE(dpapiUnprotect({}).has_value());  // zero bytes are no protected blob
  auto blob = dpapiProtect(bytes("pre-shared key"), true);
  ASSERT_TRUE(blob.has_value());
  blob->back() ^= 0x01;
  EXPECT_FALSE(dpapiUnprotect(*blob).has_value());
}

}  // namespace
}  // namespace kestrune::app
