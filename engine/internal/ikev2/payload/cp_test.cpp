/*
 * Checks the configuration payload by comparing marshalled octets with fixed strings, by parsing
 * back a marshalled reply, and by feeding ParseCP irregular bodies. The attribute order and
 * repeated types must survive the round trip, because AttrValue picks the first match. Stray
 * octets too few for an attribute header are accepted, but a value that runs past the end is
 * refused.
 */
#include <gtest/gtest.h>

#include "engine/internal/ikev2/payload/payload.h"
#include "engine/internal/ikev2/payload/testing_util.h"

namespace kestrune::payload {
namespace {

using testing::hex;

TEST(MarshalCP, KnownAnswer) {
  // The client's request: empty values ask the gateway to assign.
  const CFGAttr kReq[] = {
      {CFGAttrType::INTERNAL_IP4_ADDRESS, {}},
      {CFGAttrType::INTERNAL_IP4_DNS, {}},
      {CFGAttrType::INTERNAL_IP6_ADDRESS, {}},
  };
  EXPECT_EQ(MarshalCP(CFGType::CFG_REQUEST, kReq), hex("01 000000  0001 0000  0003 0000  0008 0000"));
  // The reserved top bit of the attribute type is never written.
  const CFGAttr kHigh[] = {{CFGAttrType{0x8001}, hex("0a")}};
  EXPECT_EQ(MarshalCP(CFGType::CFG_REPLY, kHigh), hex("02 000000  0001 0001 0a"));
}

TEST(CP, RoundTripAndAttrValue) {
  const std::vector<CFGAttr> kReply = {
      {CFGAttrType::INTERNAL_IP4_ADDRESS, hex("0a0a0a02")},
      {CFGAttrType::INTERNAL_IP4_NETMASK, hex("ffffff00")},
      {CFGAttrType::INTERNAL_IP4_DNS, hex("01010101")},
      {CFGAttrType::INTERNAL_IP4_DNS, hex("08080808")},
      {CFGAttrType::INTERNAL_IP6_ADDRESS, hex("20010db8000000000000000000000002 40")},  // /64
      {CFGAttrType::INTERNAL_IP6_DNS, hex("20010db8000000000000000000000053")},
  };
  auto cp = ParseCP(MarshalCP(CFGType::CFG_REPLY, kReply));
  ASSERT_TRUE(cp) << cp.error().message();
  EXPECT_EQ(cp->Type, CFGType::CFG_REPLY);
  EXPECT_EQ(cp->Attrs, kReply);
  EXPECT_EQ(cp->AttrValue(CFGAttrType::INTERNAL_IP4_DNS), hex("01010101"));  // the first one
  // The 17 octets are a 16-octet IPv6 address followed by its prefix length, 0x40 for 64.
  EXPECT_EQ(cp->AttrValue(CFGAttrType::INTERNAL_IP6_ADDRESS)->size(), 17u);
  EXPECT_FALSE(cp->AttrValue(CFGAttrType{99}));
}

TEST(ParseCP, Forms) {
  struct Case {
    const char* name;
    Bytes body;
    bool ok;
    size_t attrs;
  };
  // In the last case the attribute claims 4 octets of value and 3 follow, which fails the parse
  // instead of yielding a shortened value.
  const Case kCases[] = {
      {"type only", hex("02 000000"), true, 0},
      {"2 stray octets after attribute", hex("02 000000  0001 0004 0a000001  abcd"), true, 1},
      {"3 stray octets", hex("02 000000  abcdef"), true, 0},
      {"reserved bit masked on read", hex("02 000000  8003 0000"), true, 1},
      {"3 octets", hex("020000"), false, 0},
      {"value past end", hex("02 000000  0001 0004 0a0000"), false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cp = ParseCP(c.body);
    // Fatal on a mismatch, because the lines below read either the error or the value depending on
    // ok.
    ASSERT_EQ(cp.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(cp.error(), ErrTruncated)) << cp.error().message();
      continue;
    }
    EXPECT_EQ(cp->Attrs.size(), c.attrs);
  }
  // The table compares only attribute counts, so the masked type is checked here: 0x8003 without
  // its top bit is 3.
  auto masked = ParseCP(hex("02 000000  8003 0000"));
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->Attrs[0].Type, CFGAttrType::INTERNAL_IP4_DNS);
}

}  // namespace
}  // namespace kestrune::payload
