#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/sockaddr.h"
#include "base/udp.h"

namespace kestrune::base {

const Error ErrNetClosed = Error::New("use of closed network connection");
const Error ErrConnRefused = Error::New("connection refused");
const Error ErrConnReset = Error::New("connection reset by peer");

namespace {

constexpr size_t kMaxBatch = 64;

Error sysErr(const char* op, int e) {
  if (e == ECONNREFUSED) return Errorf("{}: {}", op, wrap(ErrConnRefused));
  if (e == ECONNRESET) return Errorf("{}: {}", op, wrap(ErrConnReset));
  return Error::New(fmt::format("{}: {}", op, strerror(e)));
}

// The segment length of a joined read, or 0 when it holds one datagram.
size_t groSegment(msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int seg;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      return seg > 0 ? static_cast<size_t>(seg) : 0;
    }
  }
  return 0;
}

}  // namespace

Result<AddrPort> ResolveUDP(std::string_view host, uint16_t port) {
  if (auto lit = IPAddr::Parse(host)) return AddrPort{lit->Unmap(), port};
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string h(host);
  int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail(Error::New(fmt::format("lookup {}: {}", h, gai_strerror(rc))));
  std::optional<AddrPort> v4, v6;
  for (addrinfo* a = res; a; a = a->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof ss));
    AddrPort ap = fromSockaddr(ss);
    ap.port = port;
    if (ap.addr.Is4() && !v4) v4 = ap;
    if (ap.addr.Is6() && !v6) v6 = ap;
  }
  ::freeaddrinfo(res);
  if (v4) return *v4;
  if (v6) return *v6;
  return Fail(Error::New(fmt::format("lookup {}: no such host", h)));
}

UDPSocket::~UDPSocket() {
  Close();
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
  if (wake_ >= 0) ::close(static_cast<int>(wake_));
}

static Result<std::unique_ptr<UDPSocket>> open(int family, int& fd, int& wake) {
  fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(sysErr("socket", errno));
  // Bursts of ESP arrive faster than one reader drains them at the default 208 KiB;
  // root may go past the system's limit.
  int size = 4 << 20;
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int force = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (::setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
    }
  }
  wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Fail(sysErr("eventfd", e));
  }
  return nullptr;
}

Result<std::unique_ptr<UDPSocket>> UDPSocket::Listen(const AddrPort& local) {
  int fd, wake;
  if (auto r = open(local.addr.Is4() ? AF_INET : AF_INET6, fd, wake); !r) return r;
  std::unique_ptr<UDPSocket> s(new UDPSocket());
  s->fd_ = fd;
  s->wake_ = wake;
  sockaddr_storage ss;
  socklen_t n = toSockaddr(local, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), n) != 0) {
    return Fail(Error::New(fmt::format("listen udp {}: bind: {}", local.String(), strerror(errno))));
  }
  return s;
}

Result<std::unique_ptr<UDPSocket>> UDPSocket::Dial(const AddrPort& remote, std::optional<AddrPort> local) {
  int fd, wake;
  if (auto r = open(remote.addr.Is4() ? AF_INET : AF_INET6, fd, wake); !r) return r;
  std::unique_ptr<UDPSocket> s(new UDPSocket());
  s->fd_ = fd;
  s->wake_ = wake;
  sockaddr_storage ss;
  if (local) {
    socklen_t n = toSockaddr(*local, ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), n) != 0) {
      return Fail(Error::New(fmt::format("dial udp {}: bind {}: {}", remote.String(), local->String(), strerror(errno))));
    }
  }
  socklen_t n = toSockaddr(remote, ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), n) != 0) {
    return Fail(Error::New(fmt::format("dial udp {}: {}", remote.String(), strerror(errno))));
  }
  s->remote_ = remote;
  return s;
}

void UDPSocket::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(static_cast<int>(wake_), &one, sizeof one);
}

AddrPort UDPSocket::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  if (::getsockname(static_cast<int>(fd_), reinterpret_cast<sockaddr*>(&ss), &n) != 0) return {};
  return fromSockaddr(ss);
}

Error UDPSocket::waitReadable(const Context& ctx) {
  for (;;) {
    if (closed_.load()) return ErrNetClosed;
    if (Error e = ctx.Err()) return e;
    pollfd p[2] = {{static_cast<int>(fd_), POLLIN, 0}, {static_cast<int>(wake_), POLLIN, 0}};
    int timeout = -1;
    if (auto d = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    // A context without a deadline is still cancellable: wake up to check it.
    Registration reg = ctx.OnDone([this] {
      uint64_t one = 1;
      (void)!::write(static_cast<int>(wake_), &one, sizeof one);
    });
    int r = ::poll(p, 2, timeout);
    if (r < 0 && errno != EINTR) return sysErr("poll", errno);
    if (closed_.load()) return ErrNetClosed;
    if (Error e = ctx.Err()) return e;
    if (p[1].revents) {
      uint64_t v;
      (void)!::read(static_cast<int>(wake_), &v, sizeof v);  // a context wake-up: look again
    }
    if (r > 0 && p[0].revents) return {};
  }
}

Result<size_t> UDPSocket::Read(std::span<uint8_t> buf, const Context& ctx, AddrPort* from) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t n = sizeof ss;
    ssize_t got = ::recvfrom(static_cast<int>(fd_), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &n);
    if (got >= 0) {
      if (from) *from = fromSockaddr(ss);
      return static_cast<size_t>(got);
    }
    if (closed_.load()) return Fail(ErrNetClosed);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Fail(sysErr("read udp", errno));
    if (Error e = waitReadable(ctx)) return Fail(e);
  }
}

Result<size_t> UDPSocket::ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    std::span<AddrPort> froms, const Context& ctx, std::span<size_t> segments) {
  size_t n = std::min({bufs.size(), sizes.size(), kMaxBatch});
  if (!froms.empty()) n = std::min(n, froms.size());
  bool joined = receiveOffload_ && !segments.empty();
  if (joined) n = std::min(n, segments.size());
  if (n == 0) return size_t(0);
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_storage addrs[kMaxBatch];
  alignas(cmsghdr) char ctl[kMaxBatch][CMSG_SPACE(sizeof(int))];
  for (;;) {
    for (size_t i = 0; i < n; i++) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      if (joined) {
        msgs[i].msg_hdr.msg_control = ctl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
      }
    }
    int got = ::recvmmsg(static_cast<int>(fd_), msgs, static_cast<unsigned>(n), 0, nullptr);
    if (got > 0) {
      for (size_t i = 0; i < static_cast<size_t>(got); i++) {
        sizes[i] = msgs[i].msg_len;
        if (!froms.empty()) froms[i] = fromSockaddr(addrs[i]);
        if (!segments.empty()) segments[i] = joined ? groSegment(msgs[i].msg_hdr) : 0;
      }
      return static_cast<size_t>(got);
    }
    if (closed_.load()) return Fail(ErrNetClosed);
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Fail(sysErr("read udp", errno));
    if (Error e = waitReadable(ctx)) return Fail(e);
  }
}

bool UDPSocket::EnableReceiveOffload() {
  int on = 1;
  receiveOffload_ = ::setsockopt(static_cast<int>(fd_), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  return receiveOffload_;
}

Error UDPSocket::Write(std::span<const uint8_t> pkt, const std::optional<AddrPort>& to) {
  if (closed_.load()) return ErrNetClosed;
  for (;;) {
    ssize_t r;
    if (to) {
      sockaddr_storage ss;
      socklen_t n = toSockaddr(*to, ss);
      r = ::sendto(static_cast<int>(fd_), pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&ss), n);
    } else {
      r = ::send(static_cast<int>(fd_), pkt.data(), pkt.size(), 0);
    }
    if (r >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Send buffer full: wait for room rather than drop.
      pollfd p = {static_cast<int>(fd_), POLLOUT, 0};
      ::poll(&p, 1, 100);
      if (closed_.load()) return ErrNetClosed;
      continue;
    }
    return sysErr("write udp", errno);
  }
}

std::pair<size_t, Error> UDPSocket::WriteBatch(std::span<const std::span<const uint8_t>> pkts,
                                               const std::optional<AddrPort>& to) {
  if (closed_.load()) return {0, ErrNetClosed};
  size_t done = 0;
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  size_t count[kMaxBatch];  // packets in each message
  alignas(cmsghdr) char ctl[kMaxBatch][CMSG_SPACE(sizeof(uint16_t))];
  sockaddr_storage ss;
  socklen_t sl = to ? toSockaddr(*to, ss) : 0;
  bool plain = false;  // this call sends one datagram per packet
  while (done < pkts.size()) {
    size_t n = std::min(pkts.size() - done, kMaxBatch);
    bool segment = !plain && segmentOffload_.load(std::memory_order_relaxed);
    size_t m = 0;
    for (size_t i = 0; i < n; m++) {
      // A run: packets of the first one's size, and at most one shorter to end it, all in
      // one datagram that the system cuts at that size.
      size_t size = pkts[done + i].size(), k = 1, bytes = size;
      while (segment && i + k < n && size > 0 && bytes + pkts[done + i + k].size() <= 65000 &&
             pkts[done + i + k].size() <= size) {
        bytes += pkts[done + i + k].size();
        if (pkts[done + i + k++].size() < size) break;
      }
      for (size_t j = 0; j < k; j++) {
        iov[i + j] = {const_cast<uint8_t*>(pkts[done + i + j].data()), pkts[done + i + j].size()};
      }
      msgs[m] = {};
      msgs[m].msg_hdr.msg_iov = &iov[i];
      msgs[m].msg_hdr.msg_iovlen = k;
      if (to) {
        msgs[m].msg_hdr.msg_name = &ss;
        msgs[m].msg_hdr.msg_namelen = sl;
      }
      if (k > 1) {
        msgs[m].msg_hdr.msg_control = ctl[m];
        msgs[m].msg_hdr.msg_controllen = sizeof ctl[m];
        cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t gso = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &gso, sizeof gso);
      }
      count[m] = k;
      i += k;
    }
    int r = ::sendmmsg(static_cast<int>(fd_), msgs, static_cast<unsigned>(m), 0);
    if (r > 0) {
      for (int j = 0; j < r; j++) done += count[j];
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // Refused segmentation: a route without checksum offload (EIO) or a kernel without
    // it (ENOPROTOOPT) never takes it, so it stays off; a segment larger than the path
    // allows (EINVAL) only costs this call.
    if (r < 0 && segment && count[0] > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
      if (errno != EINVAL) segmentOffload_.store(false, std::memory_order_relaxed);
      plain = true;
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p = {static_cast<int>(fd_), POLLOUT, 0};
      ::poll(&p, 1, 100);
      if (closed_.load()) return {done, ErrNetClosed};
      continue;
    }
    return {done, sysErr("write udp", errno)};
  }
  return {done, {}};
}

}  // namespace kestrune::base
