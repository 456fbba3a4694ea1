#include <gtest/gtest.h>

#include "engine/internal/ikev2/ike/sk.h"
#include "engine/internal/ikev2/ike/sk_testing.h"

namespace kestrune::ike {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kIDi = static_cast<uint8_t>(payload::PayloadType::IDi);

// A reassembler on a clock the test moves.
struct Fixture {
  Clock::time_point t = Clock::time_point{} + std::chrono::hours(1);
  fragReassembler r{[this] { return t; }};
};

Bytes share(size_t n, uint8_t seed) { return testing::patterned(n, seed); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FragReassembler, OutOfOrderAndDuplicates) {
  Fixture f;
  const Bytes s1 = share(1219, 1), s2 = share(1219, 2), s3 = share(28, 3);
  // Arrival: 3, 2, 2 (retransmitted, different content ignored), 3, 1.
  auto a = f.r.add(4, 3, 3, 0, s3);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->Complete);
  a = f.r.add(4, 2, 3, 0, s2);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->Complete);
  a = f.r.add(4, 2, 3, 0, share(1219, 9));
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->Complete);
  a = f.r.add(4, 3, 3, 0, s3);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->Complete);
  EXPECT_EQ(f.r.heldOctets(), s2.size() + s3.size());  // each stored once

  a = f.r.add(4, 1, 3, kIDi, s1);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->Complete);
  EXPECT_EQ(a->Chain, cat({s1, s2, s3}));
  EXPECT_EQ(a->First, payload::PayloadType::IDi);  // from fragment 1, though it came last
  EXPECT_FALSE(f.r.pending());
  EXPECT_EQ(f.r.heldOctets(), 0u);
}

TEST(FragReassembler, SingleFragmentCompletesAtOnce) {
  Fixture f;
  auto a = f.r.add(1, 1, 1, kIDi, share(10, 0));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->Complete);
  EXPECT_EQ(a->Chain, share(10, 0));
}

TEST(FragReassembler, NextPayloadOnlyFromFragmentOne) {
  Fixture f;
  ASSERT_TRUE(f.r.add(1, 2, 2, 0x2f, share(3, 0)).has_value());  // a stray type in fragment 2
  auto a = f.r.add(1, 1, 2, kIDi, share(3, 1));
  ASSERT_TRUE(a.has_value() && a->Complete);
  EXPECT_EQ(a->First, payload::PayloadType::IDi);
}

// Out-of-range numbers are refused and leave the partial message as it was.
TEST(FragReassembler, RangeChecks) {
  struct Case {
    uint16_t num, total;
    std::string err;
  };
  const Case kCases[] = {
      {1, 0, "ike: bad SKF total-fragments 0"},
      {1, 65, "ike: bad SKF total-fragments 65"},
      {65, 65, "ike: bad SKF total-fragments 65"},
      {0, 3, "ike: bad SKF fragment number 0 of 3"},
      {4, 3, "ike: bad SKF fragment number 4 of 3"},
      {3, 2, "ike: bad SKF fragment number 3 of 2"},
  };
  Fixture f;
  ASSERT_TRUE(f.r.add(7, 1, 3, kIDi, share(100, 1)).has_value());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    auto a = f.r.add(7, c.num, c.total, 0, share(50, 9));
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message(), c.err);
    EXPECT_TRUE(f.r.pending());
    EXPECT_EQ(f.r.heldOctets(), 100u);
  }
  ASSERT_TRUE(f.r.add(7, 2, 3, 0, share(100, 2)).has_value());
  auto a = f.r.add(7, 3, 3, 0, share(100, 3));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->Complete);
  EXPECT_EQ(a->Chain, cat({share(100, 1), share(100, 2), share(100, 3)}));

  // The edges of the ranges are accepted.
  Fixture g;
  auto edge = g.r.add(1, 64, 64, 0, share(1, 0));
  ASSERT_TRUE(edge.has_value());
  EXPECT_FALSE(edge->Complete);
}

// A fragment of another message (other ID, or another total) drops the partial one.
TEST(FragReassembler, AnotherMessageStartsOver) {
  struct Case {
    std::string name;
    uint32_t id;
    uint16_t total;
  };
  const Case kCases[] = {
      {"message ID 5 while 4 is pending", 5, 2},
      {"same ID, another total", 4, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.r.add(4, 1, 2, kIDi, share(20, 1)).has_value());
    ASSERT_TRUE(f.r.add(c.id, 2, c.total, 0, share(30, 2)).has_value());
    EXPECT_EQ(f.r.heldOctets(), 30u);  // the ID 4 fragment is gone
    // The old message's last fragment does not complete anything now.
    auto old = f.r.add(4, 2, 2, 0, share(20, 3));
    ASSERT_TRUE(old.has_value());
    EXPECT_FALSE(old->Complete);
  }

  Fixture f;
  ASSERT_TRUE(f.r.add(4, 1, 2, kIDi, share(20, 1)).has_value());
  ASSERT_TRUE(f.r.add(5, 2, 2, 0, share(30, 2)).has_value());
  auto a = f.r.add(5, 1, 2, kIDi, share(10, 4));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->Complete);
  EXPECT_EQ(a->Chain, cat({share(10, 4), share(30, 2)}));
}

TEST(FragReassembler, StaleMessageIsDropped) {
  {
    Fixture f;
    ASSERT_TRUE(f.r.add(2, 1, 2, kIDi, share(20, 1)).has_value());
    f.t += seconds(31);
    auto a = f.r.add(2, 2, 2, 0, share(20, 2));
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->Complete);
    EXPECT_EQ(f.r.heldOctets(), 20u);  // only the late fragment, as a new message
    // The restarted message is measured from its own first fragment.
    f.t += seconds(30);
    a = f.r.add(2, 1, 2, kIDi, share(20, 3));
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(a->Complete);
    EXPECT_EQ(a->Chain, cat({share(20, 3), share(20, 2)}));
  }
  {
    Fixture f;  // exactly 30 seconds is still in time
    ASSERT_TRUE(f.r.add(2, 1, 2, kIDi, share(20, 1)).has_value());
    f.t += seconds(30);
    auto a = f.r.add(2, 2, 2, 0, share(20, 2));
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->Complete);
  }
}

TEST(FragReassembler, SizeLimit) {
  {
    // 64 shares of 1024 octets reach the limit exactly.
    Fixture f;
    base::Result<fragReassembler::Added> a;
    for (uint16_t i = 1; i <= 64; i++) {
      a = f.r.add(3, i, 64, i == 1 ? kIDi : 0, share(1024, static_cast<uint8_t>(i)));
      ASSERT_TRUE(a.has_value()) << a.error().message();
    }
    ASSERT_TRUE(a->Complete);
    EXPECT_EQ(a->Chain.size(), 65536u);
  }
  {
    // 1100-octet shares: the 60th would make 66000.
    Fixture f;
    for (uint16_t i = 1; i <= 59; i++) ASSERT_TRUE(f.r.add(3, i, 64, 0, share(1100, 0)).has_value());
    EXPECT_EQ(f.r.heldOctets(), 64900u);
    auto a = f.r.add(3, 60, 64, 0, share(1100, 0));
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message(), "ike: fragmented message exceeds 65536 bytes");
    EXPECT_FALSE(f.r.pending());
    EXPECT_EQ(f.r.heldOctets(), 0u);
    // What arrives next starts a fresh message.
    auto next = f.r.add(3, 61, 64, 0, share(1100, 0));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(f.r.heldOctets(), 1100u);
  }
}

}  // namespace
}  // namespace kestrune::ike
