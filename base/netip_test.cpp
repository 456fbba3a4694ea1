/*
 * Pins down the text forms and comparison rules of addresses, prefixes and endpoints. Parsing is
 * driven by a table of accepted and refused inputs, and accepted ones are formatted again to check
 * the canonical form. The other tests cover mapped addresses, masking, containment and netmasks.
 */
#include "base/netip.h"

#include <gtest/gtest.h>

namespace kestrune::base {
namespace {

TEST(IPAddr, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: must fail
    int bits;
  };
  // Accepted rows may print differently from their input: hex becomes lowercase, the longest zero
  // run shrinks, and an IPv4 tail outside the mapped prefix turns into hex groups, with 2.33
  // becoming 221. Refused rows cover wrong field counts, overlong groups, leading zeros, misplaced
  // colons and a zone suffix.
  const Case cases[] = {
      {"10.20.30.201", "10.20.30.201", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"2001:db8::1", "2001:db8::1", 128},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},  // first longest run compresses
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"fe80::", "fe80::", 128},
      {"1:0:0:4:0:0:0:8", "1:0:0:4::8", 128},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0", 128},  // a single zero group stays
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 128},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 128},
      {"", nullptr, 0},
      {"1.2.3", nullptr, 0},
      {"1.2.3.4.5", nullptr, 0},
      {"256.1.1.1", nullptr, 0},
      {"01.2.3.4", nullptr, 0},
      {"1::2::3", nullptr, 0},
      {"12345::", nullptr, 0},
      {"1:2:3:4:5:6:7:8:9", nullptr, 0},
      {"1:2:3:4:5:6:7:8::", nullptr, 0},
      {":1::", nullptr, 0},
      {"1:", nullptr, 0},
      {"fe80::1%eth0", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::Parse(c.in);
    if (!c.want) {
      EXPECT_FALSE(a.has_value()) << c.in;
      // The error is read only when parsing really failed, since a wrongly accepted input has no
      // error to show.
      if (!a) {
        EXPECT_EQ(a.error().message(), fmt::format("ParseAddr(\"{}\"): unable to parse IP", c.in));
      }
      continue;
    }
    // ASSERT rather than EXPECT, because the following lines dereference the result.
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->String(), c.want);
    EXPECT_EQ(a->BitLen(), c.bits);
  }
  EXPECT_EQ(IPAddr().String(), "invalid IP");
}

TEST(IPAddr, MappedIsDistinctUntilUnmapped) {
  auto v4 = *IPAddr::Parse("192.0.2.1");
  auto mapped = *IPAddr::Parse("::ffff:192.0.2.1");
  EXPECT_NE(v4, mapped);
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  // As16 yields the mapped octets and From16 marks them as IPv6, so the round trip gives the
  // mapped address, not the original.
  EXPECT_EQ(IPAddr::From16(v4.As16()), mapped);
  EXPECT_EQ(v4.size(), 4u);
  EXPECT_EQ(v4.data()[0], 192);
  // The bit length is compared before the octets, so 32 sorts ahead of 128 whatever the address.
  EXPECT_LT(v4, *IPAddr::Parse("::1"));  // IPv4 sorts first
}

TEST(Prefix, MaskContainAndText) {
  auto p = *Prefix::Parse("10.20.30.201/24");
  EXPECT_EQ(p.String(), "10.20.30.201/24");
  // Parse keeps the host part 201; only Masked clears it.
  EXPECT_EQ(p.Masked().String(), "10.20.30.0/24");
  EXPECT_TRUE(p.Contains(*IPAddr::Parse("10.20.30.7")));
  EXPECT_FALSE(p.Contains(*IPAddr::Parse("10.20.31.7")));
  EXPECT_FALSE(p.Contains(*IPAddr::Parse("::ffff:10.20.30.7")));  // other family

  auto v6 = *Prefix::Parse("2001:db8:abcd:12ff::1/52");
  // Bit 52 falls inside the fourth group: 12ff keeps its top four bits and becomes 1000, so 1fff
  // is inside and 2000 is outside.
  EXPECT_EQ(v6.Masked().String(), "2001:db8:abcd:1000::/52");
  EXPECT_TRUE(v6.Contains(*IPAddr::Parse("2001:db8:abcd:1fff::9")));
  EXPECT_FALSE(v6.Contains(*IPAddr::Parse("2001:db8:abcd:2000::")));

  // The shortest and longest lengths are the edge cases: /0 compares no bits, and /128 compares
  // all sixteen octets with no partial one.
  auto all = *Prefix::Parse("0.0.0.0/0");
  EXPECT_TRUE(all.Contains(*IPAddr::Parse("203.0.113.9")));
  auto host = *Prefix::Parse("::1/128");
  EXPECT_TRUE(host.Contains(*IPAddr::Parse("::1")));

  // Each entry breaks one rule: a missing slash, a length beyond the family's size, a negative
  // length, a leading zero, a bad address or an empty length.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/08", "::/129", "x/8", "10.0.0.0/"}) {
    EXPECT_FALSE(Prefix::Parse(bad).has_value()) << bad;
  }
  // The extra parentheses keep the macro from taking the comma inside the braces as an argument
  // separator.
  EXPECT_EQ((AddrPort{*IPAddr::Parse("192.0.2.1"), 4500}.String()), "192.0.2.1:4500");
  EXPECT_EQ((AddrPort{*IPAddr::Parse("2001:db8::1"), 500}.String()), "[2001:db8::1]:500");
  EXPECT_EQ(MaskV4(24).String(), "255.255.255.0");
  EXPECT_EQ(MaskV4(0).String(), "0.0.0.0");
  EXPECT_EQ(MaskV4(32).String(), "255.255.255.255");
  // A length that is not a multiple of 8 checks the partly filled octet: 13 is 8 + 5 bits, and
  // five leading ones make 248.
  EXPECT_EQ(MaskV4(13).String(), "255.248.0.0");
}

}  // namespace
}  // namespace kestrune::base
