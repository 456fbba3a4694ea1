// A strongSwan gateway started in a test namespace with scripts/gateway/gw.sh.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/interop/netns.h"

namespace kestrune::interop {

// swanctl --counters output as a map: "ike-init-in-req" → 1, "child-rekey" → 4, …
inline std::map<std::string, uint64_t> parseCounters(const std::string& text) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    out[name] = std::stoull(line.substr(colon + 3));
  }
  return out;
}

// A strongSwan responder in a namespace, in its own folder.
class Gateway {
 public:
  Gateway(const NetNS& ns, std::filesystem::path dir) : ns_(ns), dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  ~Gateway() { stop(); }
  // options: gw.sh's gw_start options.
  bool start(const std::string& options) {
    stop();
    std::string cmd = "bash -c 'source " KESTRUNE_SOURCE_DIR "/scripts/gateway/gw.sh && gw_start " + ns_.name() + " " +
                      dir_.string() + " " + options + "'";
    started_ = std::system((cmd + " >" + (dir_ / "start.out").string() + " 2>&1").c_str()) == 0;
    return started_;
  }
  void stop() {
    if (!started_) return;
    sh("bash -c 'source " KESTRUNE_SOURCE_DIR "/scripts/gateway/gw.sh && gw_stop " + dir_.string() + "'");
    started_ = false;
  }
  // SIGKILL: the gateway vanishes without telling its peers.
  void kill() {
    if (!started_) return;
    sh("bash -c 'source " KESTRUNE_SOURCE_DIR "/scripts/gateway/gw.sh && gw_kill " + dir_.string() + "'");
    started_ = false;
  }
  // swanctl's output for a command against this instance, e.g. "--list-sas".
  std::string swanctl(const std::string& args) const {
    return capture("bash -c 'source " KESTRUNE_SOURCE_DIR "/scripts/gateway/gw.sh && gw_swanctl " + dir_.string() +
                   " " + args + "' 2>&1");
  }
  // The global message and rekey counters ("ike-init-in-req", "child-rekey", …).
  std::map<std::string, uint64_t> counters() const { return parseCounters(swanctl("--counters")); }
  std::string log() const {
    std::ifstream f(dir_ / "charon.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string startOutput() const {
    std::ifstream f(dir_ / "start.out");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  const NetNS& ns_;
  std::filesystem::path dir_;
  bool started_ = false;
};

}  // namespace kestrune::interop
