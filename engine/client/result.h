// What a successful dial hands to its caller: the tunnel adapter and the addresses, DNS
// servers and MTU the host applies to it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace kestrune::client {

struct Result {
  std::string TUNName;
  base::IPAddr AssignedIP;   // invalid when none was assigned
  base::IPAddr Netmask;
  base::IPAddr AssignedIP6;
  int Prefix6 = 0;
  bool Layer2 = false;
  // The server's outer address, for the host route that keeps the tunnel's own traffic
  // off the tunnel; invalid for a protocol with no single peer.
  base::IPAddr Gateway;
  std::vector<base::IPAddr> DNS;
  // The networks the gateway's traffic selectors let into the tunnel; empty when unknown.
  std::vector<base::Prefix> Selectors;
  // The adapter's MTU: the largest inner packet whose encapsulated datagram fits the
  // outer path. The engine creates the adapter with it; 0 when unknown.
  int MTU = 0;

  // Checks that the result can be applied; the first failing rule wins.
  base::Error Validate() const;
};

}  // namespace kestrune::client
