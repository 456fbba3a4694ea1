// The router's operations on Linux: iproute2 for addresses and routes, systemd-resolved
// for DNS where it runs, the resolver file otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/run_cmd.h"
#include "engine/dataplane/client_router.h"

namespace kestrune::dataplane {

struct LinuxRouterOptions {
  base::CommandRunner run;                // runCmd when empty
  std::string resolvConfPath = "/etc/resolv.conf";
  std::function<bool()> resolvedRunning;  // asks systemd-resolved's socket when empty
};

std::shared_ptr<RouterOps> NewLinuxRouterOps(LinuxRouterOptions opts);

// "<next hop> <interface index>" of the IPv4 default route with the lowest metric in the
// output of `ip -j -4 route show default`, leaving out routes through tunIndex and
// on-link routes; empty when there is none. indexOf maps a device name to its index.
base::Result<std::string> pickDefaultRoute(std::string_view json, int tunIndex,
                                           const std::function<int(const std::string&)>& indexOf);

}  // namespace kestrune::dataplane
