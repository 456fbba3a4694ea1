// Who may read a file is an ACL question on Windows, and the gateway does not run there
// (gateway_host_windows.cpp): refuse rather than trust a file nobody checked.
#include "engine/ikev2/server.h"

namespace kestrune::ikev2 {

base::Error checkPrivateFile(const std::string& path) {
  return base::Errorf("{}: private files are not checked on Windows", path);
}

}  // namespace kestrune::ikev2
