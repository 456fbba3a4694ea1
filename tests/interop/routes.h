// The tunnel's routes, addresses and DNS applied from a dial's result, as the desktop
// session applies them; shared by the interop fixtures.
#pragma once

#include <memory>

#include "engine/client/result.h"
#include "engine/dataplane/client_router.h"

namespace kestrune::interop {

// Applies r through ops; on failure reverts what was applied and returns the error.
inline base::Result<std::unique_ptr<dataplane::ClientRouter>> applyTunnelRoutes(
    const client::Result& r, std::shared_ptr<dataplane::RouterOps> ops) {
  auto router = std::make_unique<dataplane::ClientRouter>(std::move(ops));
  router->TUNName = r.TUNName;
  router->IP = r.AssignedIP;
  router->Netmask = r.Netmask.valid() ? r.Netmask : base::MaskV4(24);
  router->Server = r.Gateway;
  router->DNS = r.DNS;
  router->Selectors = r.Selectors;
  if (base::Error e = router->Apply()) {
    (void)router->Revert();
    return base::Fail(e);
  }
  return router;
}

}  // namespace kestrune::interop
