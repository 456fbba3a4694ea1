// Placeholder until the netsh/route/powershell operations land: every step fails with a
// clear error, so the library links on Windows and nothing is changed by accident.
#include "engine/dataplane/client_router.h"

namespace kestrune::dataplane {

namespace {

const base::Error errNotAvailable =
    base::Error::New("network configuration is not available in this build");

class unavailableOps final : public RouterOps {
 public:
  base::Result<int> interfaceIndex(const std::string&) override { return base::Fail(errNotAvailable); }
  base::Error setIPv4Address(const Link&, const base::IPAddr&, const base::IPAddr&) override { return errNotAvailable; }
  base::Error addIPv6Address(const Link&, const base::IPAddr&, int) override { return errNotAvailable; }
  base::Error setDNSServer(const Link&, const base::IPAddr&, bool) override { return errNotAvailable; }
  base::Error addDNSServer(const Link&, const base::IPAddr&, int) override { return errNotAvailable; }
  base::Error setInterfaceMetric(const Link&) override { return errNotAvailable; }
  base::Error addTunnelRoute(const Link&, const std::string&) override { return errNotAvailable; }
  base::Error deleteTunnelRoute(const Link&, const std::string&) override { return errNotAvailable; }
  base::Result<hostRoute> routeTo(const base::IPAddr&) override { return base::Fail(errNotAvailable); }
  base::Error pinHostRoute(const base::IPAddr&, const base::IPAddr&, int) override { return errNotAvailable; }
  base::Error unpinHostRoute(const base::IPAddr&, const base::IPAddr&, int) override { return errNotAvailable; }
  base::Error addExclusion(const base::Prefix&, const base::IPAddr&, int) override { return errNotAvailable; }
  base::Error deleteExclusion(const base::Prefix&, const base::IPAddr&, int) override { return errNotAvailable; }
};

}  // namespace

std::shared_ptr<RouterOps> NewPlatformRouterOps() { return std::make_shared<unavailableOps>(); }

}  // namespace kestrune::dataplane
