/*
 * Exercises the persistent prefix table by chaining inserts and removals and checking which tunnel
 * name a lookup yields, with "-" standing for no match. Each change is held as a separate table
 * value, so a test can query an older version after a newer one has been derived from it. The
 * tables share nodes, and the bindings in them share ownership of the tunnels.
 */
#include "engine/dataplane/route_table.h"

#include <gtest/gtest.h>

#include <memory>

namespace kestrune::dataplane {
namespace {

struct Tun {
  std::string name;
};
// removeOwned compares this pointer, not the name, so two Tun objects with equal names would count
// as different owners.
struct Binding {
  std::shared_ptr<Tun> tunnel;
};
using Table = routeTable<Binding>;

// The parse result is dereferenced unchecked, so the literal must be valid.
base::Prefix P(const char* s) { return *base::Prefix::Parse(s); }
base::IPAddr A(const char* s) { return *base::IPAddr::Parse(s); }

std::string to(const Table& t, const char* addr) {
  const Binding* b = t.lookup(A(addr));
  return b ? b->tunnel->name : "-";
}

TEST(RouteTable, LongestPrefixAndOwnedRemoval) {
  auto a = std::make_shared<Tun>(Tun{"A"});
  auto b = std::make_shared<Tun>(Tun{"B"});
  auto c = std::make_shared<Tun>(Tun{"C"});
  Table t = Table().insert(P("0.0.0.0/0"), {a}).insert(P("10.0.0.0/8"), {b}).insert(P("10.1.2.0/24"), {c});

  struct Case {
    const char* addr;
    const char* want;
  };
  for (const Case& k : {Case{"10.1.2.3", "C"}, Case{"10.1.3.3", "B"}, Case{"11.0.0.1", "A"}, Case{"255.255.255.255", "A"},
                        Case{"::ffff:10.1.2.3", "-"}, Case{"2001:db8::1", "-"}}) {
    EXPECT_EQ(to(t, k.addr), k.want) << k.addr;
  }

  Table removed = t.removeOwned(P("10.0.0.0/8"), b);
  EXPECT_EQ(to(removed, "10.1.3.3"), "A");
  EXPECT_EQ(to(removed, "10.1.2.3"), "C");  // the longer prefix below survives
  EXPECT_EQ(to(t, "10.1.3.3"), "B");        // the old version is untouched

  // Not the owner: nothing changes.
  Table notOwner = t.removeOwned(P("10.0.0.0/8"), a);
  EXPECT_EQ(to(notOwner, "10.1.3.3"), "B");
  // No node exists at this position, so removeOwned returns an unchanged copy and the default
  // route still answers.
  Table missing = t.removeOwned(P("192.168.0.0/16"), a);
  EXPECT_EQ(to(missing, "192.168.1.1"), "A");

  // Re-inserted for C: removing it for A leaves C.
  Table reinserted = t.insert(P("0.0.0.0/0"), {c}).removeOwned(P("0.0.0.0/0"), a);
  EXPECT_EQ(to(reinserted, "11.0.0.1"), "C");
  EXPECT_EQ(to(reinserted.removeOwned(P("0.0.0.0/0"), c), "11.0.0.1"), "-");
}

TEST(RouteTable, MaskingFamiliesAndSnapshots) {
  auto a = std::make_shared<Tun>(Tun{"A"});
  auto b = std::make_shared<Tun>(Tun{"B"});
  Table empty;
  EXPECT_EQ(empty.lookup(A("10.0.0.1")), nullptr);
  EXPECT_EQ(empty.lookup(base::IPAddr()), nullptr);

  Table t = empty.insert(P("10.1.2.3/8"), {a});  // stored as 10.0.0.0/8
  // Fatal on failure, because the next line dereferences the node.
  ASSERT_NE(t.node(P("10.0.0.0/8")), nullptr);
  EXPECT_TRUE(t.node(P("10.0.0.0/8"))->set);
  EXPECT_EQ(t.node(P("10.1.0.0/16")), nullptr);
  EXPECT_EQ(to(t, "10.200.0.1"), "A");

  Table v6 = t.insert(P("::/0"), {b}).insert(P("2001:db8::/32"), {a});
  EXPECT_EQ(to(v6, "fe80::1"), "B");
  EXPECT_EQ(to(v6, "2001:db8:ffff::1"), "A");
  EXPECT_EQ(to(v6, "::ffff:11.0.0.1"), "B");  // IPv4-mapped lives with IPv6
  EXPECT_EQ(to(v6, "11.0.0.1"), "-");         // ::/0 never catches IPv4

  // Host routes at full depth, and replacement of an existing binding.
  Table host = v6.insert(P("192.0.2.7/32"), {a}).insert(P("2001:db8::7/128"), {b}).insert(P("192.0.2.7/32"), {b});
  // The last insert reached the same depth-32 node and overwrote A in its copy.
  EXPECT_EQ(to(host, "192.0.2.7"), "B");
  EXPECT_EQ(to(host, "192.0.2.8"), "-");
  EXPECT_EQ(to(host, "2001:db8::7"), "B");
  EXPECT_EQ(to(v6, "192.0.2.7"), "-");
}

}  // namespace
}  // namespace kestrune::dataplane
