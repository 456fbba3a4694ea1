// Winsock TCP: non-blocking sockets; a waiting reader, writer or acceptor polls in short
// slices and looks at Close and its context between them.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <array>
#include <cstring>

#include "base/sockaddr.h"
#include "base/tcp.h"
#include "base/winutil.h"

namespace kestrune::base {

const Error ErrEOF = Error::New("EOF");

namespace {

constexpr int kSliceMs = 50;

Error winsockReady() {
  static int rc = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d);
  }();
  if (rc != 0) return Error::New(fmt::format("WSAStartup: {}", win::ErrorText(static_cast<unsigned long>(rc))));
  return {};
}

SOCKET socketOf(intptr_t fd) { return static_cast<SOCKET>(fd); }

Error streamErr(const char* op, int e) {
  if (e == WSAECONNREFUSED) return Errorf("{}: {}", op, wrap(ErrConnRefused));
  if (e == WSAECONNRESET || e == WSAECONNABORTED) return Errorf("{}: {}", op, wrap(ErrConnReset));
  return Error::New(fmt::format("{}: {}", op, win::ErrorText(static_cast<unsigned long>(e))));
}

Result<SOCKET> openStream(int family) {
  if (Error e = winsockReady()) return Fail(e);
  SOCKET fd = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) return Fail(streamErr("socket", ::WSAGetLastError()));
  u_long on = 1;
  ::ioctlsocket(fd, FIONBIO, &on);
  return fd;
}

void noDelay(SOCKET fd) {
  BOOL on = TRUE;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

Error waitFor(SOCKET fd, short events, const std::atomic<bool>& closed, const Context& ctx) {
  for (;;) {
    if (closed.load()) return ErrNetClosed;
    if (Error e = ctx.Err()) return e;
    WSAPOLLFD p{fd, events, 0};
    int r = ::WSAPoll(&p, 1, kSliceMs);
    if (closed.load()) return ErrNetClosed;
    if (r == SOCKET_ERROR) return streamErr("poll", ::WSAGetLastError());
    if (r > 0) return {};
  }
}

}  // namespace

TCPConn::~TCPConn() {
  Close();
  if (fd_ != -1) ::closesocket(socketOf(fd_));
}

Result<std::unique_ptr<TCPConn>> TCPConn::Dial(const AddrPort& remote, std::chrono::milliseconds timeout) {
  auto fd = openStream(remote.addr.Is4() ? AF_INET : AF_INET6);
  if (!fd) return Fail(fd.error());
  std::unique_ptr<TCPConn> c(new TCPConn());
  c->fd_ = static_cast<intptr_t>(*fd);
  c->remote_ = remote;
  noDelay(*fd);
  sockaddr_storage ss;
  int n = toSockaddr(remote, ss);
  auto fail = [&](const Error& e) { return Fail(Errorf("dial tcp {}: {}", remote.String(), wrap(e))); };
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&ss), n) != 0) {
    int e = ::WSAGetLastError();
    if (e != WSAEWOULDBLOCK) return fail(streamErr("connect", e));
    auto [ctx, cancel] = WithTimeout(Context(), timeout);
    if (Error w = waitFor(*fd, POLLWRNORM, c->closed_, ctx)) return fail(w);
    int soErr = 0;
    int sl = sizeof soErr;
    (void)::getsockopt(*fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &sl);
    if (soErr != 0) return fail(streamErr("connect", soErr));
  }
  return c;
}

Result<size_t> TCPConn::Read(std::span<uint8_t> buf, const Context& ctx) {
  if (buf.empty()) return size_t(0);
  for (;;) {
    if (closed_.load()) return Fail(ErrNetClosed);
    int got = ::recv(socketOf(fd_), reinterpret_cast<char*>(buf.data()), static_cast<int>(std::min<size_t>(buf.size(), INT_MAX)), 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return Fail(ErrEOF);
    int e = ::WSAGetLastError();
    if (closed_.load()) return Fail(ErrNetClosed);
    if (e != WSAEWOULDBLOCK && e != WSAEINTR) return Fail(streamErr("read tcp", e));
    if (Error w = waitFor(socketOf(fd_), POLLRDNORM, closed_, ctx)) return Fail(w);
  }
}

Error TCPConn::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (closed_.load()) return ErrNetClosed;
    int r = ::send(socketOf(fd_), reinterpret_cast<const char*>(data.data()), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)), 0);
    if (r > 0) {
      data = data.subspan(static_cast<size_t>(r));
      continue;
    }
    int e = ::WSAGetLastError();
    if (e == WSAEWOULDBLOCK || e == WSAEINTR) {
      if (Error w = waitFor(socketOf(fd_), POLLWRNORM, closed_, Context())) return w;
      continue;
    }
    return streamErr("write tcp", e);
  }
  return {};
}

void TCPConn::Close() {
  if (closed_.exchange(true)) return;
  if (fd_ != -1) ::shutdown(socketOf(fd_), SD_BOTH);
}

AddrPort TCPConn::LocalAddr() const {
  sockaddr_storage ss{};
  int n = sizeof ss;
  if (::getsockname(socketOf(fd_), reinterpret_cast<sockaddr*>(&ss), &n) != 0) return {};
  return fromSockaddr(ss);
}

TCPListener::~TCPListener() {
  Close();
  if (fd_ != -1) ::closesocket(socketOf(fd_));
}

Result<std::unique_ptr<TCPListener>> TCPListener::Listen(const AddrPort& local) {
  auto fd = openStream(local.addr.Is4() ? AF_INET : AF_INET6);
  if (!fd) return Fail(fd.error());
  std::unique_ptr<TCPListener> l(new TCPListener());
  l->fd_ = static_cast<intptr_t>(*fd);
  if (!local.addr.Is4()) {
    DWORD off = 0;
    (void)::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  BOOL on = TRUE;
  (void)::setsockopt(*fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_storage ss;
  int n = toSockaddr(local, ss);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), n) != 0 || ::listen(*fd, 64) != 0) {
    return Fail(Errorf("listen tcp {}: {}", local.String(), wrap(streamErr("bind", ::WSAGetLastError()))));
  }
  return l;
}

Result<std::unique_ptr<TCPConn>> TCPListener::Accept(const Context& ctx) {
  for (;;) {
    if (closed_.load()) return Fail(ErrNetClosed);
    sockaddr_storage ss{};
    int n = sizeof ss;
    SOCKET fd = ::accept(socketOf(fd_), reinterpret_cast<sockaddr*>(&ss), &n);
    if (fd != INVALID_SOCKET) {
      u_long nb = 1;
      ::ioctlsocket(fd, FIONBIO, &nb);
      noDelay(fd);
      std::unique_ptr<TCPConn> c(new TCPConn());
      c->fd_ = static_cast<intptr_t>(fd);
      c->remote_ = fromSockaddr(ss);
      return c;
    }
    int e = ::WSAGetLastError();
    if (closed_.load()) return Fail(ErrNetClosed);
    if (e == WSAECONNRESET || e == WSAEINTR) continue;
    if (e != WSAEWOULDBLOCK) return Fail(streamErr("accept tcp", e));
    if (Error w = waitFor(socketOf(fd_), POLLRDNORM, closed_, ctx)) return Fail(w);
  }
}

void TCPListener::Close() { closed_.exchange(true); }

AddrPort TCPListener::LocalAddr() const {
  sockaddr_storage ss{};
  int n = sizeof ss;
  if (::getsockname(socketOf(fd_), reinterpret_cast<sockaddr*>(&ss), &n) != 0) return {};
  return fromSockaddr(ss);
}

}  // namespace kestrune::base
