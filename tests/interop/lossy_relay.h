// A UDP relay that loses datagrams on purpose, for tests on a bad path (this kernel has no
// netem). The client talks to the relay's address; the relay forwards each port to the
// gateway and the answers back. Which datagrams are lost is fixed by the seed: the n-th
// datagram in a direction is dropped when the n-th draw of that direction's generator says
// so, so a run loses the same datagrams every time the exchanges run the same way.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::interop {

class LossyRelay {
 public:
  struct Port {
    uint16_t listen;  // on the relay's address
    uint16_t target;  // on the gateway's
  };

  // Sockets are made in the calling thread's network namespace. percent of the datagrams
  // in each direction are dropped.
  LossyRelay(const std::string& listenIP, const std::string& targetIP, const std::vector<Port>& ports,
             unsigned percent, uint32_t seed);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Datagrams passed on and dropped so far, both directions together.
  uint64_t forwarded() const { return forwarded_; }
  uint64_t dropped() const { return dropped_; }

 private:
  struct Leg {
    int listenFd = -1;    // the client's side
    int upstreamFd = -1;  // connected to the gateway
    std::vector<uint8_t> client;  // the client's last address (sockaddr_in), once heard
  };
  void run();
  bool drop(std::mt19937& gen);

  std::vector<Leg> legs_;
  unsigned percent_;
  std::mt19937 toGateway_, toClient_;
  std::atomic<uint64_t> forwarded_{0}, dropped_{0};
  std::atomic<bool> stop_{false};
  std::string error_;
  std::thread thread_;
};

}  // namespace kestrune::interop
