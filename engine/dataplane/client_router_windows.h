// The router's operations on Windows: netsh for addresses, DNS, the metric and the tunnel
// routes; route for the server's host route and exclusions; powershell to find the
// physical default route.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/run_cmd.h"
#include "engine/dataplane/client_router.h"

namespace kestrune::dataplane {

struct WindowsRouterOptions {
  base::CommandRunner run;                                         // runCmd when empty
  std::function<base::Result<int>(const std::string&)> ifIndex;  // the system's adapters when empty
  std::function<base::Result<std::vector<connectedNet>>()> connected;  // the system's addresses when empty
};

std::shared_ptr<RouterOps> NewWindowsRouterOps(WindowsRouterOptions opts);

// The powershell script that prints "<next hop> <interface index>" of the best IPv4
// default route that is neither on-link nor through the tunnel adapter tunIndex.
std::string defaultRouteScript(int tunIndex);

}  // namespace kestrune::dataplane
