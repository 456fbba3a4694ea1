// Following the host's network under a running tunnel: a new local address (another
// network, a DHCP renewal) or none at all leaves the session's socket talking into the
// void. The follower notices, moves the session when the session can move, and otherwise
// ends it so that the caller reconnects at once instead of waiting for the gateway to time
// out.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netip.h"

namespace kestrune::dataplane {

// Wrapped by every error of FollowNetwork that means "the session cannot stay".
extern const base::Error ErrNetworkChanged;

// Blocks until ctx is done, calling changed() after each change of the host's interfaces,
// addresses or routes (a burst arrives as several calls). Fails only when watching cannot
// start or breaks.
base::Error WatchNetwork(const base::Context& ctx, const std::function<void()>& changed);

// The local address the host's routes pick for traffic to remote. Nothing is sent.
base::Result<base::IPAddr> LocalAddrTowards(const base::IPAddr& remote);

struct FollowOptions {
  base::IPAddr gateway;
  // The local address the session's packets leave from now.
  base::IPAddr local;
  // The tunnel's own addresses: a path to the gateway through the tunnel is no path.
  std::vector<base::IPAddr> inner;
  // Moves the session to the current network; an error when it cannot.
  std::function<base::Error()> roam;
  // Quiet time after the last change before the path is looked at (a network change comes
  // as a burst of address and route messages).
  std::chrono::milliseconds settle{1000};
  std::function<base::Error(const base::Context&, const std::function<void()>&)> watch = WatchNetwork;
  std::function<base::Result<base::IPAddr>(const base::IPAddr&)> localFor = LocalAddrTowards;
  base::log::Logger log;
};

// Follows the network until ctx ends (its error is returned) or the session can no longer
// stay where it is (an error wrapping ErrNetworkChanged that says why). When watching is
// impossible on this host, it says so in the log and only waits for ctx.
base::Error FollowNetwork(const base::Context& ctx, const FollowOptions& o);

}  // namespace kestrune::dataplane
