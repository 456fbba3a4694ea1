#include "engine/internal/ikev2/responder/pool.h"

#include <gtest/gtest.h>

namespace kestrune::responder {
namespace {

ike::Identity id(std::string_view s) { return ike::Identity{2, ike::Bytes(s.begin(), s.end())}; }
base::IPAddr ip(std::string_view s) { return *base::IPAddr::Parse(s); }
base::Prefix pfx(std::string_view s) { return *base::Prefix::Parse(s); }

TEST(LeasePool, PoolSizes) {
  struct Case {
    const char* v4;
    const char* v6;
    bool ok;
    const char* gw4;
    const char* gw6;
  } cases[] = {
      {"10.8.0.0/24", nullptr, true, "10.8.0.1", nullptr},
      {"10.8.0.77/24", nullptr, true, "10.8.0.1", nullptr},  // host bits are ignored
      {"10.8.0.0/30", nullptr, true, "10.8.0.1", nullptr},
      {"10.8.0.0/31", nullptr, false, nullptr, nullptr},
      {"10.8.0.0/32", nullptr, false, nullptr, nullptr},
      {nullptr, "fd00:8::/64", true, nullptr, "fd00:8::1"},
      {nullptr, "fd00:8::/126", true, nullptr, "fd00:8::1"},
      {nullptr, "fd00:8::/127", false, nullptr, nullptr},
      {"10.8.0.0/16", "fd00:8::/48", true, "10.8.0.1", "fd00:8::1"},
      {"fd00::/64", nullptr, false, nullptr, nullptr},  // wrong family
  };
  for (const Case& c : cases) {
    std::optional<base::Prefix> v4, v6;
    if (c.v4) v4 = pfx(c.v4);
    if (c.v6) v6 = pfx(c.v6);
    auto p = leasePool::New(v4, v6);
    ASSERT_EQ(p.has_value(), c.ok) << (c.v4 ? c.v4 : "") << " " << (c.v6 ? c.v6 : "");
    if (!c.ok) continue;
    EXPECT_EQ((*p)->Gateway4(), c.gw4 ? ip(c.gw4) : base::IPAddr());
    EXPECT_EQ((*p)->Gateway6(), c.gw6 ? ip(c.gw6) : base::IPAddr());
  }
}

TEST(LeasePool, OneAddressPerIdentityKeptAcrossReleases) {
  auto p = std::move(*leasePool::New(pfx("10.8.0.0/29"), pfx("fd00:8::/64")));
  // Hosts .2 to .6: .0 is the network, .1 the gateway, .7 the broadcast.
  auto a = p->Acquire(id("alice"), true, true);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->V4, ip("10.8.0.2"));
  EXPECT_EQ(a->V6, ip("fd00:8::2"));
  EXPECT_EQ(a->Bits4, 29);
  EXPECT_EQ(a->Bits6, 64);
  EXPECT_EQ(*p->Acquire(id("alice"), true, true), *a) << "asking again gives the same lease";
  auto b = p->Acquire(id("bob"), true, false);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->V4, ip("10.8.0.3"));
  EXPECT_FALSE(b->V6.valid()) << "bob did not ask for IPv6";
  EXPECT_EQ(p->Held(id("bob")), *b);
  EXPECT_EQ(p->Leased(), 3u);

  // After a release alice gets her address back even though carol came in between.
  p->Release(id("alice"));
  EXPECT_FALSE(p->Held(id("alice")).V4.valid());
  auto c = p->Acquire(id("carol"), true, false);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->V4, ip("10.8.0.4")) << "carol does not take the address alice may come back for";
  EXPECT_EQ(p->Acquire(id("alice"), true, true)->V4, ip("10.8.0.2"));
  EXPECT_EQ(p->Acquire(id("alice"), true, true)->V6, ip("fd00:8::2"));
}

TEST(LeasePool, ExhaustionAndReuse) {
  auto p = std::move(*leasePool::New(pfx("10.8.0.0/30"), std::nullopt));  // one address: .2
  ASSERT_EQ(p->Acquire(id("alice"), true, false)->V4, ip("10.8.0.2"));
  auto full = p->Acquire(id("bob"), true, false);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(errors::Is(full.error(), ErrPoolExhausted)) << full.error().message();
  EXPECT_NE(full.error().message().find("10.8.0.0/30"), std::string::npos) << full.error().message();
  // Only IPv6 asked of a pool without IPv6.
  EXPECT_FALSE(p->Acquire(id("bob"), false, true).has_value());
  // Released, the address goes to whoever asks next, even when remembered for alice.
  p->Release(id("alice"));
  EXPECT_EQ(p->Acquire(id("bob"), true, false)->V4, ip("10.8.0.2"));
  EXPECT_FALSE(p->Acquire(id("alice"), true, false).has_value());
}

TEST(LeasePool, FailedSecondFamilyLeasesNothingNew) {
  auto p = std::move(*leasePool::New(pfx("10.8.0.0/24"), pfx("fd00:8::/126")));  // IPv6: ::2 and ::3
  ASSERT_TRUE(p->Acquire(id("a"), false, true).has_value());
  ASSERT_TRUE(p->Acquire(id("b"), false, true).has_value());
  auto c = p->Acquire(id("c"), true, true);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(errors::Is(c.error(), ErrPoolExhausted));
  EXPECT_FALSE(p->Held(id("c")).V4.valid());
  EXPECT_EQ(p->Leased(), 2u);
}

}  // namespace
}  // namespace kestrune::responder
