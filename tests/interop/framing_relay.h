// A TCP relay that carries RFC 8229 streams (one connection after another) between a client
// and a responder and checks their framing on the way, byte for byte as it passes:
//   - the initiator's stream begins with "IKETCP", the responder's does not;
//   - then each direction is a run of frames: a 16-bit big-endian length that counts itself,
//     and a body that is either IKE (the 4-byte zero non-ESP marker, then an IKE header whose
//     version is 2.0 and whose length is the rest of the frame) or ESP (a non-zero SPI and a
//     sequence number);
//   - each direction ends with a FIN at a frame boundary.
// Bytes are passed on unchanged even when a check fails; the failures are collected.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::interop {

// What one side sent, as the checker saw it.
struct FramedStream {
  struct IKE {
    uint8_t exchange = 0;  // 34 IKE_SA_INIT, 35 IKE_AUTH, 36 CREATE_CHILD_SA, 37 INFORMATIONAL
    bool response = false;
    uint32_t messageID = 0;
  };
  bool prefix = false;            // began with "IKETCP"
  std::vector<IKE> ike;           // in order
  std::vector<uint32_t> espSPIs;  // one per ESP frame, in order
  std::vector<std::string> faults;
  bool ended = false;  // FIN seen, at a frame boundary
  uint64_t bytes = 0;

  // The exchange types in order, e.g. "34 35 37", with "r" after each response.
  std::string exchanges() const;
};

class FramingRelay {
 public:
  // The sockets are made in the calling thread's network namespace. Connections are relayed
  // one after the other; the target is dialled for each when it arrives.
  FramingRelay(const std::string& listenIP, uint16_t listenPort, const std::string& targetIP, uint16_t targetPort);
  ~FramingRelay();
  FramingRelay(const FramingRelay&) = delete;
  FramingRelay& operator=(const FramingRelay&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // What each side sent on connection i (0 is the first), or on the latest one.
  FramedStream initiator(int i = -1) const;
  FramedStream responder(int i = -1) const;
  size_t connections() const;
  // On the latest connection both directions have ended and both sockets are closed.
  bool finished() const { return finished_; }

 private:
  class Checker;
  struct Connection {
    FramedStream up, down;
  };
  void run();
  void relay(int client, Connection& c);
  const Connection* at(int i) const;

  int listenFd_ = -1;
  std::vector<uint8_t> target_;  // sockaddr_in
  mutable std::mutex mu_;
  std::deque<Connection> conns_;  // guarded by mu_; a deque, so the checkers' references stay valid
  std::atomic<bool> stop_{false}, finished_{false};
  std::string error_;
  std::thread thread_;
};

}  // namespace kestrune::interop
