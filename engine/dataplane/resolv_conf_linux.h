// DNS servers for a link on a system without systemd-resolved: the resolver file is
// rewritten with the tunnel's servers first, and the file that was there before (a
// regular file, a symbolic link, or nothing) is put back exactly when the link's adapter
// closes. Process-wide; safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace kestrune::dataplane {

// Writes servers (in order) into the resolver file at path on behalf of link. The first
// call for a path saves what was there; later calls rewrite the file and keep that save.
base::Error installResolvConf(const std::string& path, const std::string& link,
                              const std::vector<base::IPAddr>& servers);

// Puts back every resolver file installed for link. Errors are returned joined; the saved
// state is dropped either way.
base::Error restoreResolvConf(const std::string& link);

}  // namespace kestrune::dataplane
