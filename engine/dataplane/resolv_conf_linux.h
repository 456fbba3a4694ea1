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
// state is dropped either way (a backup on disk stays when the file could not be put back).
base::Error restoreResolvConf(const std::string& link);

// Undoes what a run that ended without restoring (a crash, a kill) left at path: the
// previous file, kept on disk beside it, is put back while the file is still the one that
// run wrote. Does nothing while this process or another live one is using the file.
// installResolvConf does this first as well.
base::Error RecoverResolvConf(const std::string& path);

// Test hook: forgets what this process installed, as a crash would.
void forgetResolvConfForTest();

}  // namespace kestrune::dataplane
