// Files that hold secrets (keys, passwords, user tables). Each is opened once, checked on
// the open file and read from that same open file: nothing can be swapped in between the
// check and the read, and a symbolic link at the path is refused, not followed.
#pragma once

#include <string>

#include "base/error.h"
#include "base/secret.h"

namespace kestrune::base {

// Who may own a private file.
enum class PrivateOwner {
  Root,        // root only: files a gateway operator prepares for the daemon
  RootOrSelf,  // root or the user this process runs as
};

// The missing file's error wraps this ("open <path>: <reason>").
extern const Error ErrNotExist;

// The content of a private file. Linux: opened with O_NOFOLLOW, then on the descriptor a
// regular file, owned as `owner` says, with no permission bits for group or others.
// Failures: "open <path>: <reason>" (ErrNotExist wrapped when it is missing), "<path> is a
// symbolic link", "<path> is not a regular file", "<path> is owned by uid N, not root",
// "<path> is open to others than root (mode 0640); chmod 600 it" ("than its owner" for
// RootOrSelf), "read <path>: <reason>".
// Windows: access lists are not read here; a RootOrSelf file is opened without following
// a reparse point and must be a plain file, a Root file is refused ("<path>: private files
// are not checked on Windows").
Result<Secret> ReadPrivateFile(const std::string& path, PrivateOwner owner);

}  // namespace kestrune::base
