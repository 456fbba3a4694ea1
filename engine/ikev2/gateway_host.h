// The system changes a gateway makes around its adapter: the gateway's own inner
// addresses on it, the adapter up, and packet forwarding on. Each applied step records its
// inverse and Revert replays them newest first, so a stop (or a failure half-way) leaves
// the system as it was found, including forwarding settings that were already on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/run_cmd.h"

namespace kestrune::ikev2 {

// One platform's steps; each returns its own error, the host adds the context.
class gatewayOps {
 public:
  virtual ~gatewayOps() = default;
  // addr carries the prefix length the adapter's network gets.
  virtual base::Error addAddress(const std::string& tun, const base::Prefix& addr) = 0;
  virtual base::Error removeAddress(const std::string& tun, const base::Prefix& addr) = 0;
  virtual base::Error linkUp(const std::string& tun) = 0;
  // Whether the system forwards packets of the family now, and switching it.
  virtual base::Result<bool> forwarding(bool v6) = 0;
  virtual base::Error setForwarding(bool v6, bool on) = 0;
};

// The real steps of this platform. On Linux: iproute2 through run (base::runCmd when
// empty) and the forwarding switches under /proc/sys/net of the calling thread's network
// namespace. On Windows every step fails with "not supported on Windows".
std::shared_ptr<gatewayOps> newGatewayOps(base::CommandRunner run = {});

// The pool's first host with the pool's prefix length: the gateway's own inner address.
base::Prefix gatewayAddress(const base::Prefix& pool);

class gatewayHost {
 public:
  explicit gatewayHost(std::shared_ptr<gatewayOps> ops) : ops_(std::move(ops)) {}
  ~gatewayHost() = default;
  gatewayHost(const gatewayHost&) = delete;
  gatewayHost& operator=(const gatewayHost&) = delete;

  // Gives tun the addresses (either may be absent), sets it up and turns forwarding on for
  // each family that has an address. On a failure what was applied is reverted and the
  // step's error returned with context.
  base::Error Apply(const std::string& tun, const std::optional<base::Prefix>& addr4,
                    const std::optional<base::Prefix>& addr6);
  // Undoes every applied step, newest first; runs each even after a failure and returns
  // the first error. A second call does nothing.
  base::Error Revert();

 private:
  std::shared_ptr<gatewayOps> ops_;
  std::vector<std::function<base::Error()>> undo_;
};

}  // namespace kestrune::ikev2
