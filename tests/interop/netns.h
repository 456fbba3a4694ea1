// Test hosts: network namespaces joined by veth pairs. Everything is removed again.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace kestrune::interop {

inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Output of a command (stdout), for checks.
inline std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class NetNS {
 public:
  explicit NetNS(std::string name) : name_(std::move(name)) {
    sh("ip netns del " + name_);
    ok_ = sh("ip netns add " + name_) == 0 && exec("ip link set lo up") == 0;
  }
  ~NetNS() { sh("ip netns del " + name_); }
  NetNS(const NetNS&) = delete;
  NetNS& operator=(const NetNS&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  int exec(const std::string& cmd) const { return sh("ip netns exec " + name_ + " " + cmd); }
  std::string output(const std::string& cmd) const { return capture("ip netns exec " + name_ + " " + cmd + " 2>&1"); }
  // Moves the calling thread into the namespace (sockets and adapters it creates live there).
  bool enter() const {
    int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// Links a and b with a veth pair and gives each end an address (CIDR text).
inline bool link(const NetNS& a, const std::string& ifA, const std::string& addrA, const NetNS& b,
                 const std::string& ifB, const std::string& addrB) {
  return sh("ip link add " + ifA + " netns " + a.name() + " type veth peer name " + ifB + " netns " + b.name()) == 0 &&
         a.exec("ip addr add " + addrA + " dev " + ifA) == 0 && b.exec("ip addr add " + addrB + " dev " + ifB) == 0 &&
         a.exec("ip link set " + ifA + " up") == 0 && b.exec("ip link set " + ifB + " up") == 0;
}

// Client, gateway and a far host behind the gateway, the way a home router serves them:
//   client  <net>.2/24, default route via <net>.1
//   gateway <net>.1/24 towards the client; <farLink>.1/32 towards the far host, forwarding
//   far     10.98.0.2/32; it routes only the pool (10.98.0.0/24) back through the gateway,
//           so a ping from the client can only be answered through the tunnel
// Interface names start with ifPrefix and end with tag, so parallel runs never meet.
inline bool wireThreeHosts(const NetNS& client, const NetNS& gateway, const NetNS& far, const std::string& ifPrefix,
                           const std::string& tag, const std::string& net, const std::string& farLink) {
  std::string toFar = ifPrefix + "f" + tag, atFar = ifPrefix + "h" + tag;
  return link(client, ifPrefix + "c" + tag, net + ".2/24", gateway, ifPrefix + "g" + tag, net + ".1/24") &&
         client.exec("ip route add default via " + net + ".1") == 0 &&
         sh("ip link add " + toFar + " netns " + gateway.name() + " type veth peer name " + atFar + " netns " +
            far.name()) == 0 &&
         gateway.exec("ip addr add " + farLink + ".1/32 dev " + toFar) == 0 &&
         gateway.exec("ip link set " + toFar + " up") == 0 &&
         gateway.exec("ip route add 10.98.0.2/32 dev " + toFar) == 0 &&
         far.exec("ip addr add 10.98.0.2/32 dev " + atFar) == 0 && far.exec("ip link set " + atFar + " up") == 0 &&
         far.exec("ip route add " + farLink + ".1 dev " + atFar) == 0 &&
         far.exec("ip route add 10.98.0.0/24 via " + farLink + ".1") == 0 &&
         gateway.exec("sysctl -qw net.ipv4.ip_forward=1") == 0;
}

// Runs fn on a thread inside ns and waits for it.
template <typename F>
void inside(const NetNS& ns, F fn) {
  std::thread t([&] {
    if (!ns.enter()) return;
    fn();
  });
  t.join();
}

}  // namespace kestrune::interop
