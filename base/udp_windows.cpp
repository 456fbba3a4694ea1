// Winsock UDP sockets. The socket's read event (WSAEventSelect) doubles as its close
// event: a reader re-checks `closed_` every time it wakes, and Close sets the event, so a
// blocked reader always wakes. A context's cancellation wakes the reader through an event
// of that one wait. Winsock has no recvmmsg/sendmmsg: a batch read returns one datagram
// per call and a batch write sends the datagrams one after the other.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "base/sockaddr.h"
#include "base/udp.h"
#include "base/winutil.h"

namespace kestrune::base {

const Error ErrNetClosed = Error::New("use of closed network connection");
const Error ErrConnRefused = Error::New("connection refused");
const Error ErrConnReset = Error::New("connection reset by peer");

namespace {

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

// Winsock is started once for the process and stays up until it ends.
Error startWinsock() {
  static int rc = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d);
  }();
  if (rc != 0) return Error::New(fmt::format("WSAStartup: {}", win::ErrorText(static_cast<unsigned long>(rc))));
  return {};
}

SOCKET sock(intptr_t fd) { return static_cast<SOCKET>(fd); }

// On UDP, Windows reports an ICMP port unreachable as WSAECONNRESET on the next receive.
Error sysErr(const char* op, int e) {
  if (e == WSAECONNREFUSED) return Errorf("{}: {}", op, wrap(ErrConnRefused));
  if (e == WSAECONNRESET) return Errorf("{}: {}", op, wrap(ErrConnReset));
  return Error::New(fmt::format("{}: {}", op, win::ErrorText(static_cast<unsigned long>(e))));
}

// The socket and its event; released together unless adopted.
struct parts {
  SOCKET fd = INVALID_SOCKET;
  WSAEVENT ev = WSA_INVALID_EVENT;
  ~parts() {
    if (fd != INVALID_SOCKET) ::closesocket(fd);
    if (ev != WSA_INVALID_EVENT) ::WSACloseEvent(ev);
  }
};

Error open(int family, parts& p) {
  if (Error e = startWinsock()) return e;
  p.fd = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (p.fd == INVALID_SOCKET) return sysErr("socket", ::WSAGetLastError());
  // Bursts of ESP arrive faster than one reader drains them at the default size.
  int size = 4 << 20;
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    (void)::setsockopt(p.fd, SOL_SOCKET, opt, reinterpret_cast<const char*>(&size), sizeof size);
  }
  if (family == AF_INET6) {
    DWORD off = 0;  // IPv4-mapped peers too, as on Linux
    (void)::setsockopt(p.fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  p.ev = ::WSACreateEvent();
  if (p.ev == WSA_INVALID_EVENT) return sysErr("WSACreateEvent", ::WSAGetLastError());
  // Also makes the socket non-blocking.
  if (::WSAEventSelect(p.fd, p.ev, FD_READ) != 0) return sysErr("WSAEventSelect", ::WSAGetLastError());
  return {};
}

// No other program may bind the same port while ours is open.
void exclusive(SOCKET fd) {
  BOOL on = TRUE;
  (void)::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace

Result<AddrPort> ResolveUDP(std::string_view host, uint16_t port) {
  if (auto lit = IPAddr::Parse(host)) return AddrPort{lit->Unmap(), port};
  std::string h(host);
  if (Error e = startWinsock()) return Fail(Error::New(fmt::format("lookup {}: {}", h, e.message())));
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* res = nullptr;
  int rc = ::GetAddrInfoW(win::Wide(h).c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return Fail(Error::New(fmt::format("lookup {}: no such host", h)));
    return Fail(Error::New(fmt::format("lookup {}: {}", h, win::ErrorText(static_cast<unsigned long>(rc)))));
  }
  std::optional<AddrPort> v4, v6;
  for (ADDRINFOW* a = res; a; a = a->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof ss));
    AddrPort ap = fromSockaddr(ss);
    ap.port = port;
    if (ap.addr.Is4() && !v4) v4 = ap;
    if (ap.addr.Is6() && !v6) v6 = ap;
  }
  ::FreeAddrInfoW(res);
  if (v4) return *v4;
  if (v6) return *v6;
  return Fail(Error::New(fmt::format("lookup {}: no such host", h)));
}


UDPSocket::~UDPSocket() {
  Close();
  if (fd_ != -1) ::closesocket(sock(fd_));
  if (wake_ != -1) ::WSACloseEvent(reinterpret_cast<WSAEVENT>(wake_));
}

Result<std::unique_ptr<UDPSocket>> UDPSocket::Listen(const AddrPort& local) {
  parts p;
  if (Error e = open(local.addr.Is4() ? AF_INET : AF_INET6, p)) return Fail(e);
  // One peer's ICMP port unreachable must not fail the next receive for every other peer.
  BOOL report = FALSE;
  DWORD ret = 0;
  (void)::WSAIoctl(p.fd, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &ret, nullptr, nullptr);
  exclusive(p.fd);
  sockaddr_storage ss;
  int n = toSockaddr(local, ss);
  if (::bind(p.fd, reinterpret_cast<sockaddr*>(&ss), n) != 0) {
    return Fail(Error::New(fmt::format("listen udp {}: bind: {}", local.String(),
                                       win::ErrorText(static_cast<unsigned long>(::WSAGetLastError())))));
  }
  std::unique_ptr<UDPSocket> s(new UDPSocket());
  s->fd_ = static_cast<intptr_t>(std::exchange(p.fd, INVALID_SOCKET));
  s->wake_ = reinterpret_cast<intptr_t>(std::exchange(p.ev, WSA_INVALID_EVENT));
  return s;
}

// A connected socket keeps Windows' report of ICMP port unreachable: the session reads it
// as a transient refusal.
Result<std::unique_ptr<UDPSocket>> UDPSocket::Dial(const AddrPort& remote, std::optional<AddrPort> local) {
  parts p;
  if (Error e = open(remote.addr.Is4() ? AF_INET : AF_INET6, p)) return Fail(e);
  sockaddr_storage ss;
  if (local) {
    exclusive(p.fd);
    int n = toSockaddr(*local, ss);
    if (::bind(p.fd, reinterpret_cast<sockaddr*>(&ss), n) != 0) {
      return Fail(Error::New(fmt::format("dial udp {}: bind {}: {}", remote.String(), local->String(),
                                         win::ErrorText(static_cast<unsigned long>(::WSAGetLastError())))));
    }
  }
  int n = toSockaddr(remote, ss);
  if (::connect(p.fd, reinterpret_cast<sockaddr*>(&ss), n) != 0) {
    return Fail(Error::New(fmt::format("dial udp {}: {}", remote.String(),
                                       win::ErrorText(static_cast<unsigned long>(::WSAGetLastError())))));
  }
  std::unique_ptr<UDPSocket> s(new UDPSocket());
  s->fd_ = static_cast<intptr_t>(std::exchange(p.fd, INVALID_SOCKET));
  s->wake_ = reinterpret_cast<intptr_t>(std::exchange(p.ev, WSA_INVALID_EVENT));
  s->remote_ = remote;
  return s;
}

void UDPSocket::Close() {
  if (closed_.exchange(true)) return;
  if (wake_ != -1) ::WSASetEvent(reinterpret_cast<WSAEVENT>(wake_));
}

AddrPort UDPSocket::LocalAddr() const {
  sockaddr_storage ss{};
  int n = sizeof ss;
  if (::getsockname(sock(fd_), reinterpret_cast<sockaddr*>(&ss), &n) != 0) return {};
  return fromSockaddr(ss);
}

// One wait for the socket's event (data, or Close) or the context; the caller looks again.
Error UDPSocket::waitReadable(const Context& ctx) {
  auto ev = reinterpret_cast<WSAEVENT>(wake_);
  if (closed_.load()) {
    ::WSASetEvent(ev);  // pass the wake-up on to any other reader
    return ErrNetClosed;
  }
  if (Error e = ctx.Err()) return e;
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!done) return Error::New(fmt::format("CreateEvent: {}", win::LastErrorText()));
  DWORD timeout = WSA_INFINITE;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
    timeout = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left + 1, 1 << 30));
  }
  DWORD r;
  {
    Registration reg = ctx.OnDone([done] { ::SetEvent(done); });
    WSAEVENT evs[2] = {ev, done};
    r = ::WSAWaitForMultipleEvents(2, evs, FALSE, timeout, FALSE);
  }
  ::CloseHandle(done);
  if (r == WSA_WAIT_FAILED) return sysErr("wait udp", ::WSAGetLastError());
  if (closed_.load()) {
    ::WSASetEvent(ev);
    return ErrNetClosed;
  }
  return ctx.Err();
}

Result<size_t> UDPSocket::Read(std::span<uint8_t> buf, const Context& ctx, AddrPort* from) {
  auto ev = reinterpret_cast<WSAEVENT>(wake_);
  for (;;) {
    if (closed_.load()) {
      ::WSASetEvent(ev);  // pass the wake-up on to any other reader
      return Fail(ErrNetClosed);
    }
    sockaddr_storage ss{};
    int n = sizeof ss;
    int got = ::recvfrom(sock(fd_), reinterpret_cast<char*>(buf.data()), static_cast<int>(std::min<size_t>(buf.size(), INT_MAX)),
                         0, reinterpret_cast<sockaddr*>(&ss), &n);
    int e = got >= 0 ? 0 : ::WSAGetLastError();
    if (got >= 0 || e == WSAEMSGSIZE) {  // a datagram larger than buf arrives cut, as on Linux
      if (from) *from = fromSockaddr(ss);
      return got >= 0 ? static_cast<size_t>(got) : buf.size();
    }
    if (closed_.load()) return Fail(ErrNetClosed);
    if (e != WSAEWOULDBLOCK && e != WSAEINTR) return Fail(sysErr("read udp", e));
    if (Error err = waitReadable(ctx)) return Fail(err);
    // Reset only after a wait, before looking again: a datagram or a Close from here on
    // sets the event anew. The steady state, with data waiting, costs no extra call.
    ::WSAResetEvent(ev);
  }
}

// Winsock has no call that receives several datagrams: one per call.
Result<size_t> UDPSocket::ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    std::span<AddrPort> froms, const Context& ctx, std::span<size_t> segments) {
  if (bufs.empty() || sizes.empty()) return size_t(0);
  Result<size_t> n = Read(bufs[0], ctx, froms.empty() ? nullptr : &froms[0]);
  if (!n) return Fail(n.error());
  sizes[0] = *n;
  if (!segments.empty()) segments[0] = 0;
  return size_t(1);
}

// Winsock's receive coalescing (UDP_RECV_MAX_COALESCED_SIZE) is not used.
bool UDPSocket::EnableReceiveOffload() { return false; }

Error UDPSocket::Write(std::span<const uint8_t> pkt, const std::optional<AddrPort>& to) {
  if (closed_.load()) return ErrNetClosed;
  sockaddr_storage ss;
  int sl = to ? toSockaddr(*to, ss) : 0;
  for (;;) {
    int r = to ? ::sendto(sock(fd_), reinterpret_cast<const char*>(pkt.data()), static_cast<int>(pkt.size()), 0,
                          reinterpret_cast<sockaddr*>(&ss), sl)
               : ::send(sock(fd_), reinterpret_cast<const char*>(pkt.data()), static_cast<int>(pkt.size()), 0);
    if (r != SOCKET_ERROR) return {};
    int e = ::WSAGetLastError();
    if (e == WSAEINTR) continue;
    if (e == WSAEWOULDBLOCK) {
      // Send buffer full: wait for room rather than drop.
      WSAPOLLFD p = {sock(fd_), POLLWRNORM, 0};
      ::WSAPoll(&p, 1, 100);
      if (closed_.load()) return ErrNetClosed;
      continue;
    }
    if (closed_.load()) return ErrNetClosed;
    return sysErr("write udp", e);
  }
}

// One send per datagram; stops at the first error.
std::pair<size_t, Error> UDPSocket::WriteBatch(std::span<const std::span<const uint8_t>> pkts,
                                               const std::optional<AddrPort>& to) {
  if (closed_.load()) return {0, ErrNetClosed};
  size_t done = 0;
  for (std::span<const uint8_t> p : pkts) {
    if (Error e = Write(p, to)) return {done, e};
    done++;
  }
  return {done, {}};
}

}  // namespace kestrune::base
