// A UDP relay that loses datagrams on purpose, for tests on a bad path (this kernel has no
// netem). The client talks to the relay's address; the relay forwards each port to the
// gateway and the answers back. Which datagrams are lost is fixed by the seed: the n-th
// datagram in a direction is dropped when the n-th draw of that direction's generator says
// so, so a run loses the same datagrams every time the exchanges run the same way.
// It can also hold the gateway's IKE requests of one exchange type for a while, so that a
// request of the client's crosses them on the way (a rekey collision on purpose).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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
  LossyRelay(const std::string& listenIP, const std::string& targetIP, const std::vector<Port>& ports, unsigned percent,
             uint32_t seed);
  ~LossyRelay();
  // Holds every IKE request of this exchange type from the gateway for d before passing it on.
  void holdGatewayRequests(uint8_t exchange, std::chrono::milliseconds d) {
    holdExchange_ = exchange;
    hold_ = d;
  }
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Datagrams passed on and dropped so far, both directions together.
  uint64_t forwarded() const { return forwarded_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t held() const { return held_; }

 private:
  struct Leg {
    int listenFd = -1;            // the client's side
    int upstreamFd = -1;          // connected to the gateway
    std::vector<uint8_t> client;  // the client's last address (sockaddr_in), once heard
    bool plainIKE = false;        // the gateway's port 500: IKE without the non-ESP marker
  };
  struct Held {
    std::chrono::steady_clock::time_point due;
    size_t leg;
    std::vector<uint8_t> datagram;
  };
  void run();
  bool drop(std::mt19937& gen);
  bool toHold(const Leg& leg, const uint8_t* d, size_t n) const;
  void toClient(Leg& leg, const uint8_t* d, size_t n);

  std::vector<Leg> legs_;
  unsigned percent_;
  std::mt19937 lossUp_, lossDown_;
  std::atomic<uint8_t> holdExchange_{0};
  std::atomic<std::chrono::milliseconds> hold_{std::chrono::milliseconds(0)};
  std::deque<Held> heldQueue_;  // relay thread only
  std::atomic<uint64_t> forwarded_{0}, dropped_{0}, held_{0};
  std::atomic<bool> stop_{false};
  std::string error_;
  std::thread thread_;
};

}  // namespace kestrune::interop
