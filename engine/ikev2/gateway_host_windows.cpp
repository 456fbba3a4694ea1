// A gateway needs forwarding and adapter addressing this build does not have on Windows;
// each step fails with a clear error, so the library links and nothing is changed.
#include "engine/ikev2/gateway_host.h"

namespace kestrune::ikev2 {

namespace {

const base::Error ErrNotOnWindows = base::Error::New("not supported on Windows");

class windowsGatewayOps final : public gatewayOps {
 public:
  base::Error addAddress(const std::string&, const base::Prefix&) override { return ErrNotOnWindows; }
  base::Error removeAddress(const std::string&, const base::Prefix&) override { return ErrNotOnWindows; }
  base::Error linkUp(const std::string&) override { return ErrNotOnWindows; }
  base::Result<bool> forwarding(bool) override { return base::Fail(ErrNotOnWindows); }
  base::Error setForwarding(bool, bool) override { return ErrNotOnWindows; }
};

}  // namespace

std::shared_ptr<gatewayOps> newGatewayOps(base::CommandRunner) {
  return std::make_shared<windowsGatewayOps>();
}

}  // namespace kestrune::ikev2
