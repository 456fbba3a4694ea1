// The router's operations on Linux: iproute2 for addresses and routes, systemd-resolved
// for DNS where it runs, the resolver file otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/run_cmd.h"
#include "engine/dataplane/client_router.h"

namespace kestrune::dataplane {

struct LinuxRouterOptions {
  base::CommandRunner run;                // runCmd when empty
  std::string resolvConfPath = "/etc/resolv.conf";
  std::function<bool()> resolvedRunning;  // asks systemd-resolved's socket when empty
};

std::shared_ptr<RouterOps> NewLinuxRouterOps(LinuxRouterOptions opts);

// True when dst lies on a network of the addresses in `ip -j address show dev …`
// output: inside an address's prefix, or inside its peer's on a point-to-point link.
bool onLinkOf(std::string_view addrJSON, const base::IPAddr& dst);

// The networks of the global addresses in `ip -j address show` output, with their
// interface indexes (host-scope and link-local addresses left out).
std::vector<connectedNet> connectedNetsOf(std::string_view addrJSON);

}  // namespace kestrune::dataplane
