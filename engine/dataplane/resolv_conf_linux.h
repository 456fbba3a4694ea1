// DNS servers for a link on a system without systemd-resolved: the resolver file is
// rewritten with the tunnel's servers first, and the file that was there before (a
// regular file, a symbolic link, or nothing) is put back exactly when the link's adapter
// closes. Process-wide; safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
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

// The backup kept on disk beside the resolver file (path + ".kestrune-backup") while a
// tunnel has it: what was at the path before the first install, and who wrote it.
struct ResolvBackup {
  enum Kind { absent, regular, symlink } kind = absent;
  std::string content;  // the file's bytes, or the link's target
  mode_t mode = 0644;   // permission bits of a regular file
  std::string link;     // the adapter that installed over it
  pid_t pid = 0;        // the process that wrote the backup
  friend bool operator==(const ResolvBackup&, const ResolvBackup&) = default;
};

// The backup file's text: one JSON object, the strings hex-encoded.
std::string encodeResolvBackup(const ResolvBackup& b);
// nullopt when the text is not such a backup: not JSON, a member missing or of the wrong
// type, hex that does not decode, a pid that is not a positive pid_t, a mode beyond the
// permission bits. A half-written or edited backup must not put back something else than
// was there, nor hold the file for a process it does not name.
std::optional<ResolvBackup> decodeResolvBackup(std::string_view text);

// Test hook: forgets what this process installed, as a crash would.
void forgetResolvConfForTest();

}  // namespace kestrune::dataplane
