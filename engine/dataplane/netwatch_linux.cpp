/*
 * Turns the kernel's link, address and route messages into calls of changed(). One thread polls
 * two descriptors: a netlink socket that brings the messages, and an eventfd that the context's
 * end writes to, since a poll without timeout would not see it otherwise. Each wake-up drains the
 * socket before the callback runs, on the caller's own thread. Descriptors close when WatchNetwork
 * returns, on error paths too.
 */
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "engine/dataplane/netwatch.h"

namespace kestrune::dataplane {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Error sysErr(const char* what, int err) { return base::Errorf("{}: {}", what, std::strerror(err)); }

bool interesting(uint16_t type) {
  switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Error WatchNetwork(const base::Context& ctx, const std::function<void()>& changed) {
  Fd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (nl.get() < 0) return sysErr("netlink socket", errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(nl.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return sysErr("netlink bind", errno);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return sysErr("eventfd", errno);
  // Declared after wake, so it is destroyed before the descriptor it writes to is closed.
  base::Registration reg = ctx.OnDone([fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  // The bytes are read in place as nlmsghdr, so the buffer needs that type's alignment.
  alignas(nlmsghdr) char buf[16384];
  while (!ctx.Done()) {
    pollfd p[2] = {{nl.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return sysErr("poll", errno);
    }
    // POLLERR counts too: a receive overrun shows up as a socket error, which recv below fetches
    // as ENOBUFS. If only wake fired, the loop condition ends the watch.
    if (!(p[0].revents & (POLLIN | POLLERR))) continue;
    bool any = false;
    for (;;) {
      ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        // The kernel dropped messages for us: something changed, we do not know what.
        if (errno == ENOBUFS) {
          any = true;
          continue;
        }
        return sysErr("netlink read", errno);
      }
      int len = static_cast<int>(n);
      // NLMSG_OK compares the header's unsigned length with the signed remainder (clang warns).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (interesting(h->nlmsg_type)) any = true;
      }
#pragma GCC diagnostic pop
    }
    // Reached once the socket is empty, so ten messages already queued make one call. Messages
    // that arrive during the callback wait in the socket for the next poll.
    if (any) changed();
  }
  return {};
}

}  // namespace kestrune::dataplane
