// TUN over /dev/net/tun (IFF_TUN | IFF_NO_PI): one IP packet per read or write, no
// header in front. The descriptor is non-blocking and a reader waits in poll on it and on
// an eventfd, so Close wakes it reliably; the descriptor itself is released only after
// every running call has left it, so its number can never be reused under a reader.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "engine/dataplane/resolv_conf_linux.h"
#include "engine/dataplane/tun.h"

namespace kestrune::dataplane {

namespace {

base::Error sysError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

class linuxTUN final : public tunDevice {
 public:
  linuxTUN(int fd, int wake, std::string name) : fd_(fd), wake_(wake), name_(std::move(name)) {}
  ~linuxTUN() override { close(); }

  base::Result<size_t> read(std::span<uint8_t> buf) override {
    std::shared_lock lk(mu_);
    if (fd_ < 0) return base::Fail(ErrTUNClosed);
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Fail(sysError("read", errno));
      if (base::Error err = waitFor(POLLIN)) return base::Fail(err);
    }
  }

  base::Result<size_t> readWaiting(std::span<uint8_t> buf) override {
    std::shared_lock lk(mu_);
    if (fd_ < 0) return base::Fail(ErrTUNClosed);
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return size_t(0);
      return base::Fail(sysError("read", errno));
    }
  }

  base::Result<size_t> write(std::span<const uint8_t> pkt) override {
    std::shared_lock lk(mu_);
    if (fd_ < 0) return base::Fail(ErrTUNClosed);
    for (;;) {
      ssize_t n = ::write(fd_, pkt.data(), pkt.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Fail(sysError("write", errno));
      if (base::Error err = waitFor(POLLOUT)) return base::Fail(err);
    }
  }

  base::Error close() override {
    // The wake-up stays readable for good, so a call that enters poll after this returns
    // at once; then wait until every call has left the descriptor.
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    std::unique_lock lk(mu_);
    if (fd_ < 0) return {};
    base::Error err;
    if (::close(fd_) != 0) err = sysError("close", errno);
    ::close(wake_);
    fd_ = wake_ = -1;
    // Settings that belong to the adapter go with it.
    restoreResolvConf(name_);
    return err;
  }

 private:
  // Called with mu_ held shared.
  base::Error waitFor(short events) {
    for (;;) {
      pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return sysError("poll", errno);
      }
      if (p[1].revents) return ErrTUNClosed;
      if (p[0].revents & (POLLERR | POLLNVAL)) return base::Error::New("poll: device error");
      if (p[0].revents) return {};
    }
  }

  std::shared_mutex mu_;  // shared while a call uses fd_, exclusive to release it
  int fd_;
  int wake_;
  std::string name_;
};

// Sets the MTU and brings the link up, as a freshly created Wintun adapter is.
base::Error configureLink(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return sysError("socket", errno);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_mtu = mtu;
  base::Error err;
  if (::ioctl(s, SIOCSIFMTU, &ifr) != 0) {
    err = sysError("set MTU", errno);
  } else if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    err = sysError("get link flags", errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = sysError("set link up", errno);
  }
  ::close(s);
  return err;
}

base::Result<int> createDevice(const std::string& name) {
  if (name.size() >= IFNAMSIZ) {
    return base::Fail(base::Errorf("name longer than {} bytes", IFNAMSIZ - 1));
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open /dev/net/tun", errno));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(sysError("TUNSETIFF", e));
  }
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<TUN>> OpenTUN(std::string_view requested, int mtu) {
  std::string name(requested.empty() ? kDefaultTUNName : requested);
  base::Result<int> fd = createDevice(name);
  if (!fd) {
    return base::Fail(
        base::Errorf("dataplane: create TUN adapter {:?}: {}", name, base::wrap(fd.error())));
  }
  // The kernel may have chosen the name (a pattern such as "tun%d").
  ifreq ifr{};
  if (::ioctl(*fd, TUNGETIFF, &ifr) != 0) {
    base::Error err = sysError("TUNGETIFF", errno);
    ::close(*fd);
    return base::Fail(base::Errorf("dataplane: read TUN adapter name: {}", base::wrap(err)));
  }
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  base::Error err = configureLink(actual, mtu);
  if (err) {
    ::close(*fd);  // the device is not persistent: this removes it again
    return base::Fail(
        base::Errorf("dataplane: create TUN adapter {:?}: {}", name, base::wrap(err)));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    err = sysError("eventfd", errno);
    ::close(*fd);
    return base::Fail(
        base::Errorf("dataplane: create TUN adapter {:?}: {}", name, base::wrap(err)));
  }
  return std::make_unique<TUN>(std::make_unique<linuxTUN>(*fd, wake, actual), actual);
}

}  // namespace kestrune::dataplane
