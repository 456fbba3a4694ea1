/*
 * Checks the traffic selector codec and the range-to-prefix conversion against fixed octets and
 * texts. MarshalTS is first pinned to a hand-laid vector; later tests feed its output to ParseTS
 * and compare what comes back. Malformed and lenient bodies are written in hex because MarshalTS
 * does not lay out such forms. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "engine/internal/ikev2/payload/payload.h"
#include "engine/internal/ikev2/payload/testing_util.h"

namespace kestrune::payload {
namespace {

using testing::hex;

base::IPAddr ip(std::string_view s) { return *base::IPAddr::Parse(s); }

TEST(MarshalTS, KnownAnswer) {
  const TrafficSelector kSel[] = {
      {TSType::TS_IPV4_ADDR_RANGE, 0, 0, 65535, ip("0.0.0.0"), ip("255.255.255.255")},
      {TSType::TS_IPV6_ADDR_RANGE, 17, 53, 53, ip("2001:db8::1"), ip("2001:db8::1")},
  };
  // The length field is 8 + 2 * width: 8 + 2 * 4 = 16 (0x0010) for IPv4 and 8 + 2 * 16 = 40
  // (0x0028) for IPv6.
  Bytes want = hex(
      "02 000000"                                   // 2 selectors, reserved
      "07 00 0010 0000 ffff  00000000 ffffffff"     // IPv4 range, any protocol, all ports
      "08 11 0028 0035 0035"                        // IPv6 range, UDP, port 53, length 40
      "  20010db8000000000000000000000001"
      "  20010db8000000000000000000000001");
  EXPECT_EQ(MarshalTS(kSel), want);
}

TEST(MarshalTS, AddressFormsFollowSelectorType) {
  const TrafficSelector kSel[] = {
      // IPv4-mapped addresses in an IPv4 selector are written as 4 octets.
      {TSType::TS_IPV4_ADDR_RANGE, 0, 0, 65535, ip("::ffff:10.0.0.1"), ip("::ffff:10.0.0.9")},
      // IPv4 addresses in an IPv6 selector are written in mapped form.
      {TSType::TS_IPV6_ADDR_RANGE, 0, 0, 65535, ip("10.0.0.1"), ip("10.0.0.9")},
  };
  // The selector's type sets the width written, and the width read back sets the address form, so
  // both selectors return in a form other than the one they went in with.
  auto back = ParseTS(MarshalTS(kSel));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->Selectors.size(), 2u);
  EXPECT_EQ(back->Selectors[0].StartAddr, ip("10.0.0.1"));
  EXPECT_EQ(back->Selectors[0].EndAddr, ip("10.0.0.9"));
  EXPECT_EQ(back->Selectors[1].StartAddr, ip("::ffff:10.0.0.1"));
  EXPECT_EQ(back->Selectors[1].EndAddr, ip("::ffff:10.0.0.9"));
}

TEST(TS, RoundTrip) {
  const std::vector<TrafficSelector> kSel = {
      {TSType::TS_IPV4_ADDR_RANGE, 6, 1024, 2048, ip("192.0.2.0"), ip("192.0.2.255")},
      {TSType::TS_IPV6_ADDR_RANGE, 0, 0, 65535, ip("::"), ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")},
      {TSType::TS_IPV4_ADDR_RANGE, 1, 0, 0, ip("10.1.2.3"), ip("10.1.2.3")},
  };
  auto back = ParseTS(MarshalTS(kSel));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Selectors, kSel);
  // An empty list still gives the 4-octet prefix, with a count of 0, and ParseTS accepts that.
  auto none = ParseTS(MarshalTS({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Selectors.empty());
}

TEST(ParseTS, Rejections) {
  struct Case {
    const char* name;
    Bytes body;
    std::string text;  // empty: wraps ErrTruncated
  };
  // After the 4-octet prefix the second body holds 16 octets, so nothing is left for selector 2;
  // the third holds 5 of 8 header octets; the fourth has all 8 but states 7; the last states 16
  // and holds 14.
  const Case kCases[] = {
      {"3 octets", hex("010000"), ""},
      {"announces 2, holds 1", hex("02 000000  07 00 0010 0000 ffff 00000000 ffffffff"), ""},
      {"selector header cut", hex("01 000000  07 00 0010 00"), ""},
      {"selector length 7", hex("01 000000  07 00 0007 0000 ffff"), "payload: bad selector length 7"},
      {"selector past end", hex("01 000000  07 00 0010 0000 ffff 00000000 ffff"),
       "payload: bad selector length 16"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseTS(c.body);
    ASSERT_FALSE(got);
    if (c.text.empty()) {
      EXPECT_TRUE(errors::Is(got.error(), ErrTruncated)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.text);
    }
  }
}

TEST(ParseTS, LenientForms) {
  // The type is not checked against the width: a type-8 selector with 4-octet addresses
  // reads as IPv4; a width that is neither 4 nor 16 gives invalid addresses; octets after
  // the counted selectors are ignored.
  auto got = ParseTS(hex(
      "02 000000"
      "08 00 0010 0000 ffff  0a000001 0a000002"
      "07 00 000d 0000 ffff  0102 0304 05"
      "ffffff"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Selectors.size(), 2u);
  EXPECT_EQ(got->Selectors[0].Type, TSType::TS_IPV6_ADDR_RANGE);
  EXPECT_EQ(got->Selectors[0].StartAddr, ip("10.0.0.1"));
  // Length 0x0d is 13, so the width is (13 - 8) / 2 = 2, which readAddr turns into an invalid
  // address; the odd thirteenth octet is skipped with the selector.
  EXPECT_FALSE(got->Selectors[1].StartAddr.valid());
  EXPECT_FALSE(got->Selectors[1].EndAddr.valid());
}

TEST(TS, RangePrefixes) {
  struct Case {
    TSType type;
    const char *start, *end;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {TSType::TS_IPV4_ADDR_RANGE, "0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
      {TSType::TS_IPV4_ADDR_RANGE, "10.0.0.0", "10.0.255.255", {"10.0.0.0/16"}},
      {TSType::TS_IPV4_ADDR_RANGE, "10.0.0.5", "10.0.0.5", {"10.0.0.5/32"}},
      {TSType::TS_IPV4_ADDR_RANGE, "10.0.0.1", "10.0.0.6", {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
      {TSType::TS_IPV4_ADDR_RANGE, "::ffff:192.168.0.0", "::ffff:192.168.1.255", {"192.168.0.0/23"}},
      {TSType::TS_IPV6_ADDR_RANGE, "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {"::/0"}},
      {TSType::TS_IPV6_ADDR_RANGE, "fd00::", "fd00::ffff:ffff:ffff:ffff", {"fd00::/64"}},
      {TSType::TS_IPV6_ADDR_RANGE, "8000::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {"8000::/1"}},
      {TSType::TS_IPV4_ADDR_RANGE, "10.0.0.9", "10.0.0.1", {}},  // start after end
      {TSType::TS_IPV4_ADDR_RANGE, "10.0.0.1", "fd00::1", {}},   // mixed families
  };
  for (const Case& c : kCases) {
    TrafficSelector ts{c.type, 0, 0, 65535, *base::IPAddr::Parse(c.start), *base::IPAddr::Parse(c.end)};
    std::vector<std::string> got;
    for (const base::Prefix& p : RangePrefixes(ts)) got.push_back(p.String());
    EXPECT_EQ(got, c.want) << c.start << " - " << c.end;
  }
}

}  // namespace
}  // namespace kestrune::payload
