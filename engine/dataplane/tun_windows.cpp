// Placeholder until the Wintun adapter lands: the library links on Windows and a caller
// gets a clear error instead of a missing symbol.
#include "engine/dataplane/tun.h"

namespace kestrune::dataplane {

namespace {
const base::Error errNoWintun = base::Error::New("Wintun is not available in this build");
}  // namespace

base::Result<std::unique_ptr<TUN>> OpenTUN(std::string_view name, int) {
  if (name.empty()) name = kDefaultTUNName;
  return base::Fail(base::Errorf("dataplane: create Wintun adapter {:?}: {}", name,
                                 base::wrap(errNoWintun)));
}

}  // namespace kestrune::dataplane
