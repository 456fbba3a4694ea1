// The control channel over a Unix stream socket. Every wait is a poll on the socket and
// an eventfd; Close trips the eventfd, so a blocked call wakes reliably, and the socket
// itself is shut down so the peer sees the end at once. The descriptor is closed only when
// the last user drops the object.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "kestrunetray/pipe.h"

namespace kestrune::app {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDefaultSocket = "/run/kestrune/control.sock";
constexpr const char* kDefaultAdminGroup = "kestrune";
// Bounds the user database's answers; an account with more groups than this is unusual.
constexpr size_t kMaxLookupBuffer = 1 << 20;
constexpr size_t kMaxGroups = 65536;

base::Error opError(std::string_view op, std::string_view name, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, name, strerror(err)));
}

base::Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) return base::Fail(opError("socket", path, ENAMETOOLONG));
  memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// The user on the other end of a connected socket, as the kernel recorded it at connect.
std::string peerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return {};
  return fmt::format("uid {}", cred.uid);
}

// The id of the group whose members administer the service; nullopt when there is none.
std::optional<gid_t> adminGroup() {
  std::string name = kDefaultAdminGroup;
  if (auto v = base::Getenv("KESTRUNE_ADMIN_GROUP"); v && !v->empty()) name = *v;
  group gr{};
  group* found = nullptr;
  for (std::vector<char> buf(4096);; buf.resize(buf.size() * 2)) {
    int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < kMaxLookupBuffer) continue;
    if (rc != 0 || found == nullptr) return std::nullopt;
    return gr.gr_gid;
  }
}

// The groups of the account behind uid as the user database has them: its primary group
// and every group that lists it. Empty when the uid has no account.
std::vector<gid_t> accountGroups(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  for (;; buf.resize(buf.size() * 2)) {
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < kMaxLookupBuffer) continue;
    if (rc != 0 || found == nullptr) return {};
    break;
  }
  std::vector<gid_t> groups(32);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    // n now holds the number needed.
    if (static_cast<size_t>(n) <= groups.size() || static_cast<size_t>(n) > kMaxGroups) return {};
    groups.resize(static_cast<size_t>(n));
  }
}

// The supplementary groups the connecting process held, as the kernel recorded them.
std::vector<gid_t> peerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 2; tries++) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) return {};
    groups.resize(len / sizeof(gid_t));  // the size the kernel asked for
  }
  return {};
}

// The client of a connected socket: the user the kernel recorded at connect, and whether
// it is root or one of the administrators' group, by its account or by the groups the
// connecting process held (its own group or a supplementary one).
PeerIdentity identify(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return {};
  PeerIdentity id{.user = fmt::format("uid {}", cred.uid), .admin = cred.uid == 0};
  if (id.admin) return id;
  auto admins = adminGroup();
  if (!admins) return id;
  auto holds = [&](const std::vector<gid_t>& groups) { return std::ranges::find(groups, *admins) != groups.end(); };
  id.admin = cred.gid == *admins || holds(peerGroups(fd)) || holds(accountGroups(cred.uid));
  return id;
}

// Waits until fd is ready for `events`, the wake-up fires or the deadline passes.
base::Error waitFor(int fd, int wake, short events, std::optional<base::Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = *deadline - base::Clock::now();
      if (left <= 0ns) return ErrPipeTimeout;
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New(fmt::format("poll: {}", strerror(errno)));
    }
    if (p[1].revents != 0) return ErrPipeClosed;
    if (p[0].revents != 0) return {};
  }
}

class SockConn final : public Conn {
 public:
  SockConn(int fd, int wake, std::string peer = {}) : fd_(fd), wake_(wake), peer_(std::move(peer)) {}
  ~SockConn() override {
    ::close(fd_);
    ::close(wake_);
  }

  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      if (closed_) return base::Fail(ErrPipeClosed);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(opError("read", "control socket", errno));
      if (base::Error e = waitFor(fd_, wake_, POLLIN, deadline(readDeadline_))) return base::Fail(e);
    }
  }

  base::Error Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_) return ErrPipeClosed;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("write", "control socket", errno);
      if (base::Error e = waitFor(fd_, wake_, POLLOUT, deadline(writeDeadline_))) return e;
    }
    return {};
  }

  void SetReadDeadline(std::optional<base::Clock::time_point> t) override {
    std::lock_guard lk(mu_);
    readDeadline_ = t;
  }
  void SetWriteDeadline(std::optional<base::Clock::time_point> t) override {
    std::lock_guard lk(mu_);
    writeDeadline_ = t;
  }

  std::string Peer() const override { return peer_; }
  // The descriptor stays open until the object goes, so the credentials stay readable.
  PeerIdentity Identify() override { return identify(fd_); }

  void Close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  std::optional<base::Clock::time_point> deadline(const std::optional<base::Clock::time_point>& d) {
    std::lock_guard lk(mu_);
    return d;
  }

  int fd_;
  int wake_;
  const std::string peer_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards the deadlines
  std::optional<base::Clock::time_point> readDeadline_;
  std::optional<base::Clock::time_point> writeDeadline_;
};

class SockListener final : public Listener {
 public:
  SockListener(int fd, int wake, std::string path, dev_t dev, ino_t ino)
      : fd_(fd), wake_(wake), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~SockListener() override {
    Close();
    ::close(fd_);
    ::close(wake_);
  }

  base::Result<std::shared_ptr<Conn>> Accept() override {
    for (;;) {
      if (closed_) return base::Fail(ErrPipeClosed);
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        int w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (w < 0) {
          int err = errno;
          ::close(c);
          return base::Fail(opError("accept", path_, err));
        }
        return std::make_shared<SockConn>(c, w, peerOf(c));
      }
      // A client that gave up before being accepted is no failure of the listener.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(opError("accept", path_, errno));
      if (base::Error e = waitFor(fd_, wake_, POLLIN, std::nullopt)) return base::Fail(e);
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Remove the socket file only while it is still ours.
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  }

 private:
  int fd_;
  int wake_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  std::atomic<bool> closed_{false};
};

// True when a server answers on the socket file.
bool inUse(const sockaddr_un& a) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  bool used = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return used;
}

}  // namespace

std::string controlPipeName() {
  if (auto v = base::Getenv("KESTRUNE_CONTROL_SOCKET"); v && !v->empty()) return *v;
  return kDefaultSocket;
}

base::Result<std::unique_ptr<Listener>> listenPipe(const std::string& name) {
  auto addr = unixAddr(name);
  if (!addr) return base::Fail(addr.error());
  std::filesystem::path dir = base::PathFromUTF8(name).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      if (base::Error e = base::MkdirAll(dir)) return base::Fail(e);
      // Everybody must be able to reach the socket inside.
      if (::chmod(dir.c_str(), 0755) != 0) return base::Fail(opError("chmod", base::PathToUTF8(dir), errno));
    }
  }
  struct stat st{};
  if (::lstat(name.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Fail(opError("listen", name, EEXIST));
    if (inUse(*addr)) return base::Fail(opError("listen", name, EADDRINUSE));
    ::unlink(name.c_str());  // left behind by a server that did not end cleanly
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(opError("socket", name, errno));
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    return base::Fail(opError(op, name, err));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return fail("bind");
  // Any local user may read and write; the socket file's owner is the service's account.
  if (::chmod(name.c_str(), 0666) != 0 || ::lstat(name.c_str(), &st) != 0) {
    auto r = fail("chmod");
    ::unlink(name.c_str());
    return r;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    auto r = fail("listen");
    ::unlink(name.c_str());
    return r;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto r = fail("eventfd");
    ::unlink(name.c_str());
    return r;
  }
  return std::make_unique<SockListener>(fd, wake, name, st.st_dev, st.st_ino);
}

base::Result<std::shared_ptr<Conn>> dialPipe(const std::string& name, std::chrono::nanoseconds timeout) {
  auto addr = unixAddr(name);
  if (!addr) return base::Fail(addr.error());
  auto deadline = base::Clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Fail(opError("socket", name, errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      int w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (w < 0) {
        int err = errno;
        ::close(fd);
        return base::Fail(opError("eventfd", name, err));
      }
      return std::make_shared<SockConn>(fd, w);
    }
    int err = errno;
    ::close(fd);
    // A full backlog refuses with EAGAIN on a Unix socket; try again until the time is up.
    if (err != EAGAIN || base::Clock::now() >= deadline) return base::Fail(opError("dial", name, err));
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace kestrune::app
