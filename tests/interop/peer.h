// strongSwan's charon as an IKEv2 client in a test namespace, started with
// scripts/gateway/peer.sh, and the wiring that puts many such clients on one link.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/interop/gateway.h"
#include "tests/interop/netns.h"

namespace kestrune::interop {

// A charon initiator in a namespace, in its own folder.
class Peer {
 public:
  Peer(const NetNS& ns, std::filesystem::path dir) : ns_(ns), dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // options: peer.sh's peer_start options (--remote is required). Without --no-initiate
  // true means the Child SA is up.
  bool start(const std::string& options) {
    stop();
    started_ = true;  // even a failed start may leave charon running
    return run("peer_start " + ns_.name() + " " + dir_.string() + " " + options, "start.out") == 0;
  }
  // Starts charon again with the same configuration (after kill or stop) and initiates.
  bool restart() {
    started_ = true;
    return run("peer_restart " + dir_.string(), "start.out") == 0;
  }
  bool initiate() { return run("peer_initiate " + dir_.string(), "initiate.log") == 0; }
  bool terminate() { return run("peer_terminate " + dir_.string(), "terminate.log") == 0; }
  void stop() {
    if (!started_) return;
    run("peer_stop " + dir_.string(), "stop.out");
    started_ = false;
  }
  // SIGKILL: the client vanishes without telling the responder.
  void kill() {
    if (!started_) return;
    run("peer_kill " + dir_.string(), "stop.out");
    started_ = false;
  }

  std::string swanctl(const std::string& args) const {
    return capture("bash -c 'source " KESTRUNE_SOURCE_DIR "/scripts/gateway/peer.sh && peer_swanctl " + dir_.string() +
                   " " + args + "' 2>&1");
  }
  std::string listSAs() const { return swanctl("--list-sas"); }
  // The virtual addresses the responder handed out, as listed by charon.
  std::vector<std::string> vips() const {
    std::istringstream in(
        capture("bash -c 'source " KESTRUNE_SOURCE_DIR "/scripts/gateway/peer.sh && peer_vips " + dir_.string() + "'"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  // The first IPv4 virtual address, or "".
  std::string vip4() const {
    for (const auto& a : vips())
      if (a.find(':') == std::string::npos) return a;
    return "";
  }
  std::map<std::string, uint64_t> counters() const { return parseCounters(swanctl("--counters")); }

  std::string log() const { return file("charon.log"); }
  std::string startOutput() const { return file("start.out"); }
  const NetNS& ns() const { return ns_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  int run(const std::string& fn, const std::string& out) const {
    return std::system(("bash -c 'source " KESTRUNE_SOURCE_DIR "/scripts/gateway/peer.sh && " + fn + "' >" +
                        (dir_ / out).string() + " 2>&1")
                           .c_str());
  }
  std::string file(const std::string& name) const {
    std::ifstream f(dir_ / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  const NetNS& ns_;
  std::filesystem::path dir_;
  bool started_ = false;
};

// A bridge named br in ns with address addr (CIDR): the shared link of many clients.
// Its MAC is fixed: a bridge otherwise takes the lowest MAC of its ports, so a client
// joining later could change it under the ARP entries of those already on the link, whose
// frames then go to a port's address and are dropped until their entries expire.
inline bool addBridge(const NetNS& ns, const std::string& br, const std::string& addr) {
  return ns.exec("ip link add " + br + " address 02:6b:72:00:00:01 type bridge") == 0 &&
         ns.exec("ip addr add " + addr + " dev " + br) == 0 &&
         ns.exec("ip link set " + br + " up") == 0;
}

// Puts client on the bridge br in side: a veth whose client end (ifClient) gets addr (CIDR)
// and a default route via gw, and whose other end (ifSide, unique in side) joins br.
inline bool attachToBridge(const NetNS& client, const std::string& ifClient, const std::string& addr,
                           const std::string& gw, const NetNS& side, const std::string& ifSide,
                           const std::string& br) {
  return sh("ip link add " + ifClient + " netns " + client.name() + " type veth peer name " + ifSide + " netns " +
            side.name()) == 0 &&
         side.exec("ip link set " + ifSide + " master " + br) == 0 && side.exec("ip link set " + ifSide + " up") == 0 &&
         client.exec("ip addr add " + addr + " dev " + ifClient) == 0 &&
         client.exec("ip link set " + ifClient + " up") == 0 && client.exec("ip route add default via " + gw) == 0;
}

}  // namespace kestrune::interop
