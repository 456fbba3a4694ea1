// Per-flow upstream shaping: the first Bytes octets of every flow (5-tuple) leave padded
// to the full packet size, so the sizes of a connection's opening packets (handshakes,
// requests) do not show on the wire. The pump asks Target for every outbound packet
// and passes the answer to the tunnel as the padded length.
//
// The flow map holds at most MaxFlows flows (it is emptied when a new flow would pass
// that) and forgets flows idle for Idle, swept every 1024 calls. The pump's task only:
// no lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "engine/dataplane/pump.h"

namespace kestrune::dataplane {

struct ShapeConfig {
  int64_t Bytes = 0;  // per-flow budget; 0 or less: shaping off
  std::chrono::nanoseconds Idle{std::chrono::seconds(30)};
  int MaxFlows = 4096;
  std::function<std::chrono::system_clock::time_point()> Now;  // empty: the system clock
};

class FlowShaper final : public Shaper {
 public:
  explicit FlowShaper(ShapeConfig cfg);

  // fullSize while the packet's flow has budget left and the packet is shorter; else 0.
  // Packets without a flow key (not IP, truncated headers) are not shaped.
  size_t Target(ByteView inner, int fullSize) override;
  size_t Flows() const { return flows.size(); }

 private:
  struct flowKey {
    std::array<uint8_t, 16> src{}, dst{};
    uint16_t sport = 0, dport = 0;
    uint8_t proto = 0;
    uint8_t family = 0;
    friend bool operator==(const flowKey&, const flowKey&) = default;
  };
  struct keyHash {
    size_t operator()(const flowKey& k) const;
  };
  struct flowState {
    int64_t remaining = 0;
    int64_t lastSeen = 0;  // ns since 1970
  };
  static bool keyOf(ByteView p, flowKey& k);
  int64_t nowNanos() const;

  ShapeConfig cfg;
  std::unordered_map<flowKey, flowState, keyHash> flows;
  int since = 0;  // calls since the last sweep
};

}  // namespace kestrune::dataplane
