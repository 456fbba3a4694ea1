/*
 * Tests the cookie jar on a hand-moved clock with predictable secrets. Each test builds its own
 * Fixture, makes cookies, moves t and checks which of them still pass. Moving t does nothing by
 * itself: the next Make or Check performs the rotation.
 */
#include "engine/internal/ikev2/responder/cookies.h"

#include <gtest/gtest.h>

namespace kestrune::responder {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::minutes;

// A jar on a clock the test moves, with secrets drawn from a counter so each rotation
// gives a different one.
struct Fixture {
  // Declared before jar because the jar's constructor already reads the clock and draws a secret.
  // The lambdas hold this, so a Fixture must not be copied or moved.
  Clock::time_point t = Clock::time_point{} + std::chrono::hours(1);
  uint8_t draws = 0;
  cookieJar jar{minutes(5), [this] { return t; }, [this](std::span<uint8_t> b) {
                  draws++;
                  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(draws * 31 + i);
                }};
};

const Bytes kNi(32, 0xab);
const base::IPAddr kIP = base::IPAddr::V4(198, 51, 100, 7);
constexpr uint64_t kSPI = 0x1122334455667788;

TEST(CookieJar, AcceptsItsOwnCookieForTheSameRequestOnly) {
  Fixture f;
  Bytes c = f.jar.Make(kNi, kIP, kSPI);
  EXPECT_EQ(c.size(), kCookieLen);
  EXPECT_TRUE(f.jar.Check(c, kNi, kIP, kSPI));
  EXPECT_EQ(f.jar.Make(kNi, kIP, kSPI), c) << "stateless: the same request gets the same cookie";

  Bytes otherNi = kNi;
  otherNi[0] ^= 1;
  Bytes flipped = c;
  flipped.back() ^= 1;
  struct Case {
    const char* name;
    Bytes cookie, ni;
    base::IPAddr ip;
    uint64_t spi;
  } cases[] = {
      {"other SPI", c, kNi, kIP, kSPI + 1},
      {"other address", c, kNi, base::IPAddr::V4(198, 51, 100, 8), kSPI},
      {"IPv6 address", c, kNi, *base::IPAddr::Parse("2001:db8::7"), kSPI},
      {"other nonce", c, otherNi, kIP, kSPI},
      {"altered cookie", flipped, kNi, kIP, kSPI},
      {"short cookie", Bytes(c.begin(), c.end() - 1), kNi, kIP, kSPI},
      {"empty cookie", {}, kNi, kIP, kSPI},
  };
  // The short and empty cookies fail on length; the others keep a valid version octet and so reach
  // the comparison of the MAC.
  for (const Case& k : cases) EXPECT_FALSE(f.jar.Check(k.cookie, k.ni, k.ip, k.spi)) << k.name;
}

TEST(CookieJar, RotationKeepsThePreviousSecretForOneLifetime) {
  Fixture f;
  Bytes first = f.jar.Make(kNi, kIP, kSPI);
  f.t += minutes(5);  // rotates
  Bytes second = f.jar.Make(kNi, kIP, kSPI);
  EXPECT_NE(first, second);
  EXPECT_NE(first[0], second[0]) << "the version octet names the secret";
  EXPECT_TRUE(f.jar.Check(first, kNi, kIP, kSPI)) << "made just before the rotation";
  EXPECT_TRUE(f.jar.Check(second, kNi, kIP, kSPI));
  // The versions now held are 2 and 1, while first carries 0.
  f.t += minutes(5);  // rotates again: the first secret is gone
  EXPECT_FALSE(f.jar.Check(first, kNi, kIP, kSPI));
  EXPECT_TRUE(f.jar.Check(second, kNi, kIP, kSPI));
  // 11 minutes is past 2 * 5, so the rotation also clears the previous secret instead of keeping
  // it.
  f.t += minutes(11);  // idle for more than two lifetimes: nothing old survives
  EXPECT_FALSE(f.jar.Check(second, kNi, kIP, kSPI));
  EXPECT_TRUE(f.jar.Check(f.jar.Make(kNi, kIP, kSPI), kNi, kIP, kSPI));
}

TEST(CookieJar, VersionOctetCannotPickAnotherSecret) {
  Fixture f;
  Bytes c = f.jar.Make(kNi, kIP, kSPI);
  f.t += minutes(5);
  // The old cookie relabelled with the current version does not pass.
  Bytes relabelled = c;
  // This Make rotates first, so the label becomes 1 while the MAC was made with secret 0.
  relabelled[0] = f.jar.Make(kNi, kIP, kSPI)[0];
  EXPECT_FALSE(f.jar.Check(relabelled, kNi, kIP, kSPI));
}

}  // namespace
}  // namespace kestrune::responder
