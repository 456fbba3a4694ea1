/*
 * Runs Result::Validate over a table of edits to one good result. valid() supplies a result that
 * passes, each case applies its edit, and the error text must equal the expected message. Texts
 * are compared in full, so the addresses and the subnet printed in them are tested too.
 */
#include "engine/client/result.h"

#include <gtest/gtest.h>

namespace kestrune::client {
namespace {

// Dereferences the parse result unchecked, so it is only for literals that are known to parse.
base::IPAddr ip(const char* s) { return *base::IPAddr::Parse(s); }

// Sets no gateway, so the subnet rule stays idle until a case adds one.
Result valid() {
  Result r;
  r.TUNName = "kst0";
  r.AssignedIP = ip("10.0.0.2");
  r.Netmask = ip("255.255.255.0");
  r.MTU = 1400;
  return r;
}

TEST(ResultValidate, Rules) {
  struct Case {
    const char* name;
    std::function<void(Result&)> edit;
    std::string want;  // empty: passes
  };
  // Shared by the plain and the IPv4-mapped cases, which must give the same text: a mapped address
  // is treated and printed as its IPv4 form.
  const std::string inside =
      "client: Gateway 10.0.0.1 is inside the tunnel subnet 10.0.0.0/24; it must be the server's outer "
      "address, or nil for a protocol with no single peer to route to";
  const Case kCases[] = {
      {"valid", [](Result&) {}, ""},
      {"no interface", [](Result& r) { r.TUNName.clear(); }, "client: result names no interface"},
      // The interface rule comes first even when everything else is missing too.
      {"nothing", [](Result& r) { r = Result{}; r.MTU = -1; }, "client: result names no interface"},
      {"no address",
       [](Result& r) { r.AssignedIP = {}; },
       "client: result assigns no address"},
      {"layer2 without address", [](Result& r) { r.AssignedIP = {}; r.Layer2 = true; }, ""},
      {"only IPv6", [](Result& r) { r.AssignedIP = {}; r.Netmask = {}; r.AssignedIP6 = ip("fd00::2"); }, ""},
      {"negative MTU", [](Result& r) { r.MTU = -5; }, "client: result MTU is negative (-5)"},
      {"zero MTU", [](Result& r) { r.MTU = 0; }, ""},
      {"gateway inside", [](Result& r) { r.Gateway = ip("10.0.0.1"); }, inside},
      {"gateway outside", [](Result& r) { r.Gateway = ip("192.0.2.1"); }, ""},
      {"gateway mapped inside", [](Result& r) { r.Gateway = ip("::ffff:10.0.0.1"); }, inside},
      {"address mapped", [](Result& r) { r.AssignedIP = ip("::ffff:10.0.0.2"); r.Gateway = ip("10.0.0.1"); },
       inside},
      {"gateway is the address itself",
       [](Result& r) { r.Gateway = ip("10.0.0.2"); },
       "client: Gateway 10.0.0.2 is inside the tunnel subnet 10.0.0.0/24; it must be the server's outer "
       "address, or nil for a protocol with no single peer to route to"},
      {"wide mask",
       [](Result& r) { r.AssignedIP = ip("172.16.5.9"); r.Netmask = ip("255.240.0.0"); r.Gateway = ip("172.31.0.1"); },
       "client: Gateway 172.31.0.1 is inside the tunnel subnet 172.16.0.0/12; it must be the server's outer "
       "address, or nil for a protocol with no single peer to route to"},
      {"host mask", [](Result& r) { r.Netmask = ip("255.255.255.255"); r.Gateway = ip("10.0.0.1"); }, ""},
      {"no netmask", [](Result& r) { r.Netmask = {}; r.Gateway = ip("10.0.0.1"); }, ""},
      {"IPv6 gateway", [](Result& r) { r.Gateway = ip("fd00::1"); }, ""},
  };
  for (const auto& c : kCases) {
    // A fresh result for each row keeps one edit from leaking into the next.
    Result r = valid();
    c.edit(r);
    base::Error err = r.Validate();
    // An empty error tests false and is compared as empty text. The row's name is printed on a
    // mismatch, since the loop carries on.
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::client
