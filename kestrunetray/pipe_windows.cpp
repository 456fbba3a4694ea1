// The named pipe with its security descriptor is not wired up yet; both ends report it
// clearly, so a tray shows the service as unreachable and a service logs why it has no
// control channel.
#include "kestrunetray/pipe.h"

namespace kestrune::app {

std::string controlPipeName() { return R"(\\.\pipe\Kestrune-Control)"; }

base::Result<std::unique_ptr<Listener>> listenPipe(const std::string& name) {
  return base::Fail(base::Error::New("listen " + name + ": named pipes are not available in this build"));
}

base::Result<std::shared_ptr<Conn>> dialPipe(const std::string& name, std::chrono::nanoseconds) {
  return base::Fail(base::Error::New("dial " + name + ": named pipes are not available in this build"));
}

}  // namespace kestrune::app
