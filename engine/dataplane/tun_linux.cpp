// TUN over /dev/net/tun (IFF_TUN | IFF_NO_PI). With offload (IFF_VNET_HDR and TCP
// segmentation offload) every read and write carries a virtio-net header in front, and
// the system may hand over a TCP packet of up to 64 KiB that read cuts into segments,
// given out one per read; without it, one IP packet per read or write. The descriptor is non-blocking and a reader waits in poll on it and on
// an eventfd, so Close wakes it reliably; the descriptor itself is released only after
// every running call has left it, so its number can never be reused under a reader.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "engine/dataplane/gso.h"
#include "engine/dataplane/resolv_conf_linux.h"
#include "engine/dataplane/tun.h"

namespace kestrune::dataplane {

namespace {

base::Error sysError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

class linuxTUN final : public tunDevice {
 public:
  linuxTUN(int fd, int wake, std::string name, bool vnet, bool offload)
      : fd_(fd), wake_(wake), name_(std::move(name)), vnet_(vnet), offload_(offload) {
    if (vnet_) rx_.resize(kVirtioNetHdrLen + kMaxSuper);
  }
  ~linuxTUN() override { close(); }

  base::Result<size_t> read(std::span<uint8_t> buf) override { return readOne(buf, true); }
  base::Result<size_t> readWaiting(std::span<uint8_t> buf) override { return readOne(buf, false); }
  bool offload() const override { return offload_; }

  // A zero header: one whole packet, checksums complete.
  base::Result<size_t> write(std::span<const uint8_t> pkt) override { return writeOffload(virtioNetHdr(), pkt); }

  base::Result<size_t> writeOffload(const virtioNetHdr& h, std::span<const uint8_t> pkt) override {
    std::shared_lock lk(mu_);
    if (fd_ < 0) return base::Fail(ErrTUNClosed);
    uint8_t hdr[kVirtioNetHdrLen];
    h.Put(hdr);
    iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
    for (;;) {
      ssize_t n = vnet_ ? ::writev(fd_, iov, 2) : ::write(fd_, pkt.data(), pkt.size());
      if (n >= 0) {
        return static_cast<size_t>(vnet_ ? std::max<ssize_t>(0, n - static_cast<ssize_t>(kVirtioNetHdrLen)) : n);
      }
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
  // The largest packet the system hands over with segmentation offload.
  static constexpr size_t kMaxSuper = 65536;

  // One packet, waiting for it when block is set (else 0 when none is waiting). With
  // offload, segments of the last super-packet come first. Only the reading task calls it.
  base::Result<size_t> readOne(std::span<uint8_t> buf, bool block) {
    std::shared_lock lk(mu_);
    if (fd_ < 0) return base::Fail(ErrTUNClosed);
    for (;;) {
      if (vnet_ && split_.Pending()) {
        if (size_t n = split_.Next(buf)) return n;
        continue;
      }
      uint8_t* at = vnet_ ? rx_.data() : buf.data();
      size_t room = vnet_ ? rx_.size() : buf.size();
      ssize_t n = ::read(fd_, at, room);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return base::Fail(sysError("read", errno));
        if (!block) return size_t(0);
        if (base::Error err = waitFor(POLLIN)) return base::Fail(err);
        continue;
      }
      if (!vnet_) return static_cast<size_t>(n);
      // A packet whose header does not match it is dropped, like a corrupt frame.
      if (static_cast<size_t>(n) < kVirtioNetHdrLen) continue;
      auto h = virtioNetHdr::Parse(rx_.data());
      (void)split_.Start(h, std::span<uint8_t>(rx_.data() + kVirtioNetHdrLen, static_cast<size_t>(n) - kVirtioNetHdrLen));
    }
  }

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
  const bool vnet_;              // a virtio-net header before every packet
  const bool offload_;           // and TCP segmentation offload is on
  std::vector<uint8_t> rx_;      // the reading task's: header and packet as read
  gsoSplitter split_;            // the reading task's: what is left of rx_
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

// From linux/if_tun.h of 6.2; older headers lack them.
constexpr unsigned kTUNUSO4 = 0x20, kTUNUSO6 = 0x40;

struct device {
  int fd = -1;
  bool vnet = false, offload = false;
};

base::Result<device> createDevice(const std::string& name, bool wantOffload) {
  if (name.size() >= IFNAMSIZ) {
    return base::Fail(base::Errorf("name longer than {} bytes", IFNAMSIZ - 1));
  }
  // With offload asked for, first with the header; a kernel that refuses it gets the
  // plain adapter.
  for (bool vnet : {wantOffload, false}) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return base::Fail(sysError("open /dev/net/tun", errno));
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      int e = errno;
      ::close(fd);
      if (vnet && e == EINVAL) continue;
      return base::Fail(sysError("TUNSETIFF", e));
    }
    device d{fd, vnet, false};
    // UDP segmentation (kernels from 6.2) where the system has it, else TCP alone;
    // without the offloads the header stays, always empty.
    if (vnet) {
      unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
      d.offload = ::ioctl(fd, TUNSETOFFLOAD, tcp | kTUNUSO4 | kTUNUSO6) == 0 || ::ioctl(fd, TUNSETOFFLOAD, tcp) == 0;
    }
    return d;
  }
  return base::Fail(sysError("TUNSETIFF", EINVAL));
}

}  // namespace

base::Result<std::unique_ptr<TUN>> OpenTUN(std::string_view requested, int mtu, TUNOptions opts) {
  std::string name(requested.empty() ? kDefaultTUNName : requested);
  base::Result<device> dev = createDevice(name, opts.Offload);
  if (!dev) {
    return base::Fail(
        base::Errorf("dataplane: create TUN adapter {:?}: {}", name, base::wrap(dev.error())));
  }
  const int* fd = &dev->fd;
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
  return std::make_unique<TUN>(std::make_unique<linuxTUN>(*fd, wake, actual, dev->vnet, dev->offload), actual);
}

}  // namespace kestrune::dataplane
