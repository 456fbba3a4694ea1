#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/run_cmd.h"
#include "engine/ikev2/gateway_host.h"

namespace kestrune::ikev2 {

namespace {

// Opened by the calling thread, so they are the switches of its network namespace.
const char* forwardingPath(bool v6) {
  return v6 ? "/proc/sys/net/ipv6/conf/all/forwarding" : "/proc/sys/net/ipv4/ip_forward";
}

class linuxGatewayOps final : public gatewayOps {
 public:
  explicit linuxGatewayOps(base::CommandRunner run) : run_(run ? std::move(run) : base::runCmd) {}

  // IPv6 skips duplicate address detection: the adapter is ours alone, and the address
  // must answer at once rather than after DAD's second or so.
  base::Error addAddress(const std::string& tun, const base::Prefix& addr) override {
    std::vector<std::string> args = {"address", "add", addr.String(), "dev", tun};
    if (addr.Addr().Is6()) args.push_back("nodad");
    return ip(args);
  }

  base::Error removeAddress(const std::string& tun, const base::Prefix& addr) override {
    return ip({"address", "del", addr.String(), "dev", tun});
  }

  base::Error linkUp(const std::string& tun) override { return ip({"link", "set", "dev", tun, "up"}); }

  base::Result<bool> forwarding(bool v6) override {
    auto text = base::ReadFile(forwardingPath(v6));
    if (!text) return base::Fail(text.error());
    return base::trimSpace(*text) != "0";
  }

  base::Error setForwarding(bool v6, bool on) override {
    const char* path = forwardingPath(v6);
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
    const char* value = on ? "1\n" : "0\n";
    ssize_t n = ::write(fd, value, 2);
    int err = errno;
    ::close(fd);
    if (n != 2) return base::Errorf("write {}: {}", path, std::strerror(err));
    return {};
  }

 private:
  base::Error ip(const std::vector<std::string>& args) {
    auto out = run_("ip", args);
    return out ? base::Error() : out.error();
  }

  base::CommandRunner run_;
};

}  // namespace

std::shared_ptr<gatewayOps> newGatewayOps(base::CommandRunner run) {
  return std::make_shared<linuxGatewayOps>(std::move(run));
}

}  // namespace kestrune::ikev2
