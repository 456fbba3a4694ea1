/*
 * Checks selectorOf against hand-written ranges, then runs narrowTS over a table of proposals and
 * allowances. The helpers build selectors from text: ts takes explicit ends, while net goes
 * through selectorOf itself, so the narrowing table relies on what the first test establishes.
 */
#include "engine/internal/ikev2/responder/ts.h"

#include <gtest/gtest.h>

namespace kestrune::responder {
namespace {

using payload::TrafficSelector;
using payload::TSType;

// Dereferences the parse result unchecked, so the text must be a valid address.
base::IPAddr ipOf(std::string_view s) { return *base::IPAddr::Parse(s); }

TrafficSelector ts(std::string_view from, std::string_view to, uint8_t proto = 0, uint16_t p0 = 0, uint16_t p1 = 65535) {
  base::IPAddr a = ipOf(from);
  // The type follows the first address alone; both ends must be of the same family.
  return TrafficSelector{a.Is4() ? TSType::TS_IPV4_ADDR_RANGE : TSType::TS_IPV6_ADDR_RANGE, proto, p0, p1, a, ipOf(to)};
}
TrafficSelector net(std::string_view p) { return selectorOf(*base::Prefix::Parse(p)); }

TEST(SelectorOf, Prefixes) {
  EXPECT_EQ(net("10.8.0.7/32"), ts("10.8.0.7", "10.8.0.7"));
  EXPECT_EQ(net("10.8.0.77/24"), ts("10.8.0.0", "10.8.0.255"));
  EXPECT_EQ(net("0.0.0.0/0"), ts("0.0.0.0", "255.255.255.255"));
  EXPECT_EQ(net("fd00::5/128"), ts("fd00::5", "fd00::5"));
  EXPECT_EQ(net("fd00:1::/64"), ts("fd00:1::", "fd00:1::ffff:ffff:ffff:ffff"));
}

TEST(NarrowTS, Table) {
  const TrafficSelector all4 = net("0.0.0.0/0"), all6 = net("::/0");
  const TrafficSelector lease4 = net("10.8.0.2/32"), lease6 = net("fd00:8::2/128");
  struct Case {
    const char* name;
    std::vector<TrafficSelector> proposed, allowed, want;
  } cases[] = {
      {"everything narrowed to the lease", {all4, all6}, {lease4}, {lease4}},
      {"both families leased", {all4, all6}, {lease4, lease6}, {lease4, lease6}},
      {"a wider allowance keeps the proposal", {net("10.1.0.0/16")}, {all4, all6}, {net("10.1.0.0/16")}},
      {"overlapping ranges",
       {ts("10.0.0.5", "10.0.0.20")},
       {ts("10.0.0.10", "10.0.0.30")},
       {ts("10.0.0.10", "10.0.0.20")}},
      {"protocol and ports meet",
       {ts("10.0.0.0", "10.0.0.255", 6, 1000, 2000)},
       {ts("10.0.0.0", "10.0.0.255", 0, 1500, 65535)},
       {ts("10.0.0.0", "10.0.0.255", 6, 1500, 2000)}},
      {"different protocols", {ts("10.0.0.0", "10.0.0.255", 6)}, {ts("10.0.0.0", "10.0.0.255", 17)}, {}},
      {"disjoint ports", {ts("10.0.0.0", "10.0.0.255", 0, 1, 10)}, {ts("10.0.0.0", "10.0.0.255", 0, 11, 20)}, {}},
      {"disjoint addresses", {net("192.168.0.0/16")}, {lease4}, {}},
      {"no IPv6 lease for an IPv6-only proposal", {all6}, {lease4}, {}},
      {"several pieces, duplicates dropped",
       {all4, net("10.8.0.0/24"), all4},
       {lease4, net("172.16.0.0/12")},
       {lease4, net("172.16.0.0/12")}},
      {"a reversed range is ignored", {ts("10.0.0.9", "10.0.0.1")}, {all4}, {}},
      {"nothing proposed", {}, {all4}, {}},
  };
  // The comparison is ordered, so want must list results by proposal, then by allowance. In the
  // duplicates case the first proposal yields both pieces, the /24 yields the lease again and the
  // repeated proposal yields both again, leaving two.
  for (const Case& c : cases) EXPECT_EQ(narrowTS(c.proposed, c.allowed), c.want) << c.name;
}

}  // namespace
}  // namespace kestrune::responder
