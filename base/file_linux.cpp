#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"

namespace kestrune::base {

std::optional<std::string> Getenv(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Error Setenv(std::string_view name, std::optional<std::string_view> value) {
  std::string n(name);
  int rc = value ? ::setenv(n.c_str(), std::string(*value).c_str(), 1) : ::unsetenv(n.c_str());
  if (rc != 0) return Error::New(fmt::format("setenv {}: {}", n, strerror(errno)));
  return {};
}

Result<std::shared_ptr<AppendFile>> AppendFile::Open(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::New(fmt::format("open {}: {}", PathToUTF8(p), strerror(errno))));
  std::shared_ptr<AppendFile> f(new AppendFile());
  f->path_ = p;
  f->handle_ = fd;
  return f;
}

Result<std::shared_ptr<AppendFile>> AppendFile::OpenOwned(const std::filesystem::path& p) {
  auto fail = [&](int err) { return Fail(Error::New(fmt::format("open {}: {}", PathToUTF8(p), strerror(err)))); };
  for (int attempt = 0; attempt < 2; attempt++) {
    // O_NONBLOCK: a pipe at p must not block the open.
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) {
        (void)::fcntl(fd, F_SETFL, O_APPEND);
        std::shared_ptr<AppendFile> f(new AppendFile());
        f->path_ = p;
        f->handle_ = fd;
        return f;
      }
      ::close(fd);
    } else if (errno != ELOOP && errno != EACCES && errno != EPERM && errno != ENXIO && errno != EWOULDBLOCK) {
      return fail(errno);
    }
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(errno);
  }
  return fail(EEXIST);
}

AppendFile::~AppendFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Error AppendFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(fmt::format("write {}: {}", PathToUTF8(path_), strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::New(fmt::format("open {}: {}", PathToUTF8(p), strerror(errno))));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::New(fmt::format("read {}: {}", PathToUTF8(p), strerror(errno)));
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kestrune::base
