/*
 * Checks address extraction, the too-big decision and the ICMP replies against hand-built packets.
 * The two builders make headers whose length and IHL can be wrong on purpose, so the same helpers
 * serve the good and the rejected cases. Reply checksums are verified with a separate summing
 * routine, not with InternetChecksum, so an error there cannot hide itself.
 */
#include "engine/dataplane/inner.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrune::dataplane {
namespace {

// Octets not set here keep the filler 0xAB, the header checksum among them. len must be at least
// 10 because p[9] is written unconditionally; the addresses go in only when a full 20-octet header
// fits. ihl is stored as given, even when it contradicts len.
std::vector<uint8_t> ipv4(size_t len, bool df, uint8_t ihl = 5) {
  std::vector<uint8_t> p(len, 0xAB);
  p[0] = static_cast<uint8_t>(0x40 | ihl);
  p[1] = 0;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  p[6] = df ? 0x40 : 0;
  p[7] = 0;
  p[9] = 17;
  const uint8_t src[] = {10, 20, 30, 201}, dst[] = {192, 0, 2, 9};
  if (len >= 20) {
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
  }
  return p;
}

std::vector<uint8_t> ipv6(size_t len) {
  // Built with at least 40 octets so the address copies stay in range, then cut to len: ipv6(39)
  // is a header that lacks its last octet.
  std::vector<uint8_t> p(std::max<size_t>(len, 40), 0xCD);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  auto src = base::IPAddr::Parse("2001:db8::2")->As16();
  auto dst = base::IPAddr::Parse("2001:db8:1::9")->As16();
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  p.resize(len);
  return p;
}

// Validates a checksum the receiving way: summing the covered data, checksum included,
// gives 0xFFFF, i.e. its complement is zero.
uint32_t sum16(const uint8_t* d, size_t n) {
  // Left unfolded so that a caller can add the sums of several areas and fold once.
  uint32_t s = 0;
  for (size_t i = 0; i < n; i += 2) s += static_cast<uint32_t>(d[i] << 8 | (i + 1 < n ? d[i + 1] : 0));
  return s;
}
uint16_t fold(uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

TEST(Inner, AddressesAndLengthRules) {
  auto p4 = ipv4(60, false);
  EXPECT_EQ(innerDest(p4)->String(), "192.0.2.9");
  EXPECT_EQ(InnerSource(p4)->String(), "10.20.30.201");
  auto p6 = ipv6(40);
  EXPECT_EQ(innerDest(p6)->String(), "2001:db8:1::9");
  EXPECT_EQ(InnerSource(p6)->String(), "2001:db8::2");

  // Version 4, but one octet short of the minimum header.
  auto frag = ipv4(19, false);
  EXPECT_FALSE(innerDest(frag));
  auto v5 = ipv4(60, false);
  // Long enough for either version, so only the version nibble, now 5, can cause the refusal.
  v5[0] = 0x55;
  EXPECT_FALSE(innerDest(v5));
  EXPECT_FALSE(InnerSource(ipv6(39)));
  EXPECT_FALSE(innerDest({}));

  const base::Prefix pool[] = {*base::Prefix::Parse("10.20.30.0/24"), *base::Prefix::Parse("2001:db8::/64")};
  EXPECT_TRUE(SourceWithin(p4, pool));
  EXPECT_TRUE(SourceWithin(p6, pool));
  // Only the IPv6 prefix is left in the span, so the IPv4 source matches nothing.
  EXPECT_FALSE(SourceWithin(p4, std::span<const base::Prefix>(pool + 1, 1)));
  EXPECT_FALSE(SourceWithin(frag, pool));
}

TEST(Inner, NeedsFragmentation) {
  struct Case {
    std::vector<uint8_t> pkt;
    int mtu;
    bool want;
  };
  // Covers DF set and clear, a length equal to the MTU, which still fits, a zero and a negative
  // MTU, which turn the check off, and version 5, which is never reported.
  const Case cases[] = {
      {ipv4(1500, true), 1400, true},   {ipv4(1500, false), 1400, false}, {ipv4(1400, true), 1400, false},
      {ipv4(1500, true), 0, false},     {ipv4(1500, true), -1, false},    {ipv6(1500), 1400, true},
      {ipv6(1280), 1400, false},        {std::vector<uint8_t>(1500, 0x50), 1400, false},
  };
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(NeedsFragmentation(cases[i].pkt, cases[i].mtu), cases[i].want) << i;
}

TEST(FragNeeded, IPv4ReplyByteForByte) {
  auto pkt = ipv4(1500, true);
  std::vector<uint8_t> buf(kFragNeededMax);
  auto r = FragNeeded(pkt, 1400, buf);
  ASSERT_EQ(r.size(), 56u);  // 20 IP + 8 ICMP + 28 quoted
  // The checksum octets are taken from the reply, so this comparison says nothing about them; the
  // sum over the header below does.
  const uint8_t wantHeader[] = {0x45, 0, 0, 56,  0, 0, 0, 0, 64, 1, /*csum*/ r[10], r[11],
                                192,  0, 2, 9,  10, 20, 30, 201};
  EXPECT_TRUE(std::equal(std::begin(wantHeader), std::end(wantHeader), r.begin()));
  EXPECT_EQ(fold(sum16(r.data(), 20)), 0xFFFF);
  EXPECT_EQ(r[20], 3);
  EXPECT_EQ(r[21], 4);
  EXPECT_EQ(r[24], 0);
  EXPECT_EQ(r[25], 0);
  EXPECT_EQ(r[26] << 8 | r[27], 1400);
  EXPECT_TRUE(std::equal(r.begin() + 28, r.end(), pkt.begin()));
  EXPECT_EQ(fold(sum16(r.data() + 20, 36)), 0xFFFF);

  // Options widen the quote; a short packet quotes what there is.
  auto opts = ipv4(100, true, 6);
  // IHL 6 means a 24-octet header, so the quote is 24 + 8 = 32 octets.
  EXPECT_EQ(FragNeeded(opts, 64, buf).size(), 28u + 32u);
  auto shortOne = ipv4(24, true);
  // Header plus 8 would be 28, but the packet ends at 24.
  EXPECT_EQ(FragNeeded(shortOne, 20, buf).size(), 28u + 24u);
}

TEST(FragNeeded, IPv6ReplyFitsMinimumMTU) {
  auto pkt = ipv6(1500);
  std::vector<uint8_t> buf(kFragNeededMax);
  auto r = FragNeeded(pkt, 1000, buf);
  // The quote is cut from 1500 to 1232 octets, and 48 octets of headers bring the reply to 1280.
  ASSERT_EQ(r.size(), 1280u);
  EXPECT_EQ(r[0], 0x60);
  EXPECT_EQ(r[4] << 8 | r[5], 1232 + 8);
  EXPECT_EQ(r[6], 58);
  EXPECT_EQ(r[7], 64);
  EXPECT_TRUE(std::equal(r.begin() + 8, r.begin() + 24, pkt.begin() + 24));
  EXPECT_TRUE(std::equal(r.begin() + 24, r.begin() + 40, pkt.begin() + 8));
  EXPECT_EQ(r[40], 2);
  EXPECT_EQ(r[41], 0);
  EXPECT_EQ((r[44] << 24 | r[45] << 16 | r[46] << 8 | r[47]), 1280);  // raised to the IPv6 minimum
  EXPECT_TRUE(std::equal(r.begin() + 48, r.end(), pkt.begin()));
  // Pseudo-header sum plus the message sums to 0xFFFF.
  uint32_t s = sum16(r.data() + 8, 32) + 1240 + 58 + sum16(r.data() + 40, 1240);
  // 1240 is the ICMPv6 length, 8 + 1232, and 58 the next header, as in the pseudo-header.
  EXPECT_EQ(fold(s), 0xFFFF);

  auto small = ipv6(1400);
  // An MTU above 1280 is reported unchanged. This call reuses buf, so r now views the new reply
  // and must not be checked against pkt any more.
  auto r2 = FragNeeded(small, 1300, buf);
  ASSERT_EQ(r2.size(), 1280u);
  EXPECT_EQ((r2[44] << 24 | r2[45] << 16 | r2[46] << 8 | r2[47]), 1300);
}

TEST(FragNeeded, UnanswerablePackets) {
  std::vector<uint8_t> buf(kFragNeededMax);
  EXPECT_TRUE(FragNeeded(ipv4(60, true, 4), 40, buf).empty());   // IHL below 5
  EXPECT_TRUE(FragNeeded(ipv4(40, true, 15), 30, buf).empty());  // header longer than packet
  EXPECT_TRUE(FragNeeded(ipv4(19, true), 10, buf).empty());
  EXPECT_TRUE(FragNeeded(ipv6(39), 10, buf).empty());
  // A 56-octet reply would fit in 100, but the buffer must hold kFragNeededMax whatever the
  // reply's size.
  std::vector<uint8_t> tiny(100);
  EXPECT_TRUE(FragNeeded(ipv4(1500, true), 1400, tiny).empty());  // no room for a reply
}

}  // namespace
}  // namespace kestrune::dataplane
