/*
 * Reads a secret file through a single descriptor. ReadPrivateFile opens the path, has
 * checkOpenFile judge type, owner and mode on that descriptor, and then reads from it into a
 * growing Secret. The check must come before the first read.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/private_file.h"
#include "base/printf.h"

namespace kestrune::base {

const Error ErrNotExist = Error::New("file does not exist");

namespace {

Error checkOpenFile(int fd, const std::string& path, PrivateOwner owner) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::New(fmt::format("stat {}: {}", path, strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Error::New(fmt::format("{} is not a regular file", path));
  const uid_t self = ::geteuid();
  // A process running as root has only one acceptable owner under either rule, so both rules then
  // share the shorter message.
  const bool rootOnly = owner == PrivateOwner::Root || self == 0;
  if (st.st_uid != 0 && (rootOnly || st.st_uid != self)) {
    if (rootOnly) return Error::New(fmt::format("{} is owned by uid {}, not root", path, st.st_uid));
    return Error::New(fmt::format("{} is owned by uid {}, not root or uid {}", path, st.st_uid, self));
  }
  // The mask covers the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
  if ((st.st_mode & 077) != 0) {
    return Error::New(Sprintf("%s is open to others than %s (mode %04o); chmod 600 it", path,
                              owner == PrivateOwner::Root ? "root" : "its owner",
                              static_cast<unsigned>(st.st_mode & 07777)));
  }
  return {};
}

}  // namespace

Result<Secret> ReadPrivateFile(const std::string& path, PrivateOwner owner) {
  // O_NONBLOCK: a pipe or device put at the path must not hang the open; it is refused
  // below as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, since the formatting calls below may change errno.
    int err = errno;
    // With O_NOFOLLOW, open reports a link as the last path component as ELOOP.
    if (err == ELOOP) return Fail(Error::New(fmt::format("{} is a symbolic link", path)));
    std::string msg = fmt::format("open {}: {}", path, strerror(err));
    if (err == ENOENT) return Fail(Error::Wrapping(std::move(msg), {ErrNotExist}));
    return Fail(Error::New(std::move(msg)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (Error e = checkOpenFile(fd, path, owner)) return Fail(e);

  // Read into a Secret that grows by replacement, so no unwiped copy is left behind.
  Secret out;
  size_t used = 0;
  for (;;) {
    // The buffer starts at 4096 bytes and doubles when full, so read is never asked for zero bytes
    // and a result of 0 really means end of file.
    if (used == out.size()) {
      Secret bigger(out.size() ? 2 * out.size() : 4096);
      if (used) std::copy(out.begin(), out.end(), bigger.data());
      out = std::move(bigger);
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::New(fmt::format("read {}: {}", path, strerror(errno))));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  // The buffer is usually larger than the file; only the bytes read are returned.
  return Secret(out.view().first(used));
}

}  // namespace kestrune::base
