#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "base/sockaddr.h"
#include "base/tcp.h"

namespace kestrune::base {

const Error ErrEOF = Error::New("EOF");

namespace {

Error streamErr(const char* op, int e) {
  if (e == ECONNREFUSED) return Errorf("{}: {}", op, wrap(ErrConnRefused));
  if (e == ECONNRESET || e == EPIPE) return Errorf("{}: {}", op, wrap(ErrConnReset));
  return Error::New(fmt::format("{}: {}", op, strerror(e)));
}

void noDelay(int fd) {
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int timeoutOf(const Context& ctx) {
  auto d = ctx.Deadline();
  if (!d) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

// Waits until fd is ready for events, wake fires (Close, or ctx's cancellation) or ctx ends.
Error waitFor(int fd, short events, int wake, const std::atomic<bool>& closed, const Context& ctx) {
  for (;;) {
    if (closed.load()) return ErrNetClosed;
    if (Error e = ctx.Err()) return e;
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    Registration reg = ctx.OnDone([wake] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    int r = ::poll(p, 2, timeoutOf(ctx));
    if (r < 0 && errno != EINTR) return streamErr("poll", errno);
    if (closed.load()) return ErrNetClosed;
    if (Error e = ctx.Err()) return e;
    if (p[1].revents) {
      uint64_t v;
      (void)!::read(wake, &v, sizeof v);
    }
    if (r > 0 && p[0].revents) return {};
  }
}

}  // namespace

TCPConn::~TCPConn() {
  Close();
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
  if (wake_ >= 0) ::close(static_cast<int>(wake_));
}

Result<std::unique_ptr<TCPConn>> TCPConn::Dial(const AddrPort& remote, std::chrono::milliseconds timeout) {
  std::unique_ptr<TCPConn> c(new TCPConn());
  int fd = ::socket(remote.addr.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(streamErr("socket", errno));
  c->fd_ = fd;
  c->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_ < 0) return Fail(streamErr("eventfd", errno));
  c->remote_ = remote;
  noDelay(fd);
  sockaddr_storage ss;
  socklen_t n = toSockaddr(remote, ss);
  auto fail = [&](const Error& e) { return Fail(Errorf("dial tcp {}: {}", remote.String(), wrap(e))); };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), n) != 0) {
    if (errno != EINPROGRESS) return fail(streamErr("connect", errno));
    auto [ctx, cancel] = WithTimeout(Context(), timeout);
    if (Error e = waitFor(fd, POLLOUT, static_cast<int>(c->wake_), c->closed_, ctx)) return fail(e);
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0) soErr = errno;
    if (soErr != 0) return fail(streamErr("connect", soErr));
  }
  return c;
}

Result<size_t> TCPConn::Read(std::span<uint8_t> buf, const Context& ctx) {
  if (buf.empty()) return size_t(0);
  for (;;) {
    if (closed_.load()) return Fail(ErrNetClosed);
    ssize_t got = ::recv(static_cast<int>(fd_), buf.data(), buf.size(), 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return Fail(ErrEOF);
    if (closed_.load()) return Fail(ErrNetClosed);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Fail(streamErr("read tcp", errno));
    if (Error e = waitFor(static_cast<int>(fd_), POLLIN, static_cast<int>(wake_), closed_, ctx)) return Fail(e);
  }
}

Error TCPConn::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (closed_.load()) return ErrNetClosed;
    ssize_t r = ::send(static_cast<int>(fd_), data.data(), data.size(), MSG_NOSIGNAL);
    if (r > 0) {
      data = data.subspan(static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Send buffer full: a reader may be waiting on the wake-up, so poll on the socket
      // alone and look at closed_ now and then.
      pollfd p = {static_cast<int>(fd_), POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return streamErr("write tcp", errno);
  }
  return {};
}

void TCPConn::Close() {
  if (closed_.exchange(true)) return;
  // The peer learns of the end now, not when the descriptor goes with the object.
  if (fd_ >= 0) ::shutdown(static_cast<int>(fd_), SHUT_RDWR);
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(static_cast<int>(wake_), &one, sizeof one);
}

AddrPort TCPConn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  if (::getsockname(static_cast<int>(fd_), reinterpret_cast<sockaddr*>(&ss), &n) != 0) return {};
  return fromSockaddr(ss);
}

TCPListener::~TCPListener() {
  Close();
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
  if (wake_ >= 0) ::close(static_cast<int>(wake_));
}

Result<std::unique_ptr<TCPListener>> TCPListener::Listen(const AddrPort& local) {
  std::unique_ptr<TCPListener> l(new TCPListener());
  int fd = ::socket(local.addr.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(streamErr("socket", errno));
  l->fd_ = fd;
  l->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake_ < 0) return Fail(streamErr("eventfd", errno));
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!local.addr.Is4()) {
    int off = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  sockaddr_storage ss;
  socklen_t n = toSockaddr(local, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), n) != 0 || ::listen(fd, 64) != 0) {
    return Fail(Error::New(fmt::format("listen tcp {}: {}", local.String(), strerror(errno))));
  }
  return l;
}

Result<std::unique_ptr<TCPConn>> TCPListener::Accept(const Context& ctx) {
  for (;;) {
    if (closed_.load()) return Fail(ErrNetClosed);
    sockaddr_storage ss{};
    socklen_t n = sizeof ss;
    int fd = ::accept4(static_cast<int>(fd_), reinterpret_cast<sockaddr*>(&ss), &n, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      std::unique_ptr<TCPConn> c(new TCPConn());
      c->fd_ = fd;
      c->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (c->wake_ < 0) return Fail(streamErr("eventfd", errno));
      c->remote_ = fromSockaddr(ss);
      noDelay(fd);
      return c;
    }
    if (closed_.load()) return Fail(ErrNetClosed);
    // A connection that went away before it was taken, or a passing shortage: try again.
    if (errno == ECONNABORTED || errno == EINTR || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
        errno == ENOMEM) {
      if (errno != ECONNABORTED && errno != EINTR) ::poll(nullptr, 0, 10);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(streamErr("accept tcp", errno));
    if (Error e = waitFor(static_cast<int>(fd_), POLLIN, static_cast<int>(wake_), closed_, ctx)) return Fail(e);
  }
}

void TCPListener::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(static_cast<int>(wake_), &one, sizeof one);
}

AddrPort TCPListener::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  if (::getsockname(static_cast<int>(fd_), reinterpret_cast<sockaddr*>(&ss), &n) != 0) return {};
  return fromSockaddr(ss);
}

}  // namespace kestrune::base
