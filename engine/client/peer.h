// One peer row of a status listing, with its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "engine/dataplane/pump.h"

namespace kestrune::client {

struct PeerInfo {
  std::string ID;
  std::string Name;           // omitted from JSON when empty
  std::string Address;
  std::string State;
  std::string LastHandshake;  // omitted when empty
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  uint64_t RxPackets = 0;
  uint64_t TxPackets = 0;
  std::string LastSeen;       // RFC 3339; omitted when empty

  // A copy with the counters taken from stats when ok, and LastSeen when stats has seen
  // traffic; without ok the copy is unchanged.
  PeerInfo WithTraffic(const dataplane::TunnelStats& stats, bool ok) const;
  PeerInfo WithTraffic(const std::optional<dataplane::TunnelStats>& stats) const {
    return stats ? WithTraffic(*stats, true) : *this;
  }

  // Keys "id", "name", "address", "state", "last_handshake", "rx_bytes", "tx_bytes",
  // "rx_packets", "tx_packets", "last_seen", in that order.
  nlohmann::ordered_json ToJSON() const;
  static base::Result<PeerInfo> FromJSON(const nlohmann::ordered_json& j);

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// "2006-01-02T15:04:05+01:00" in local time, "Z" for a zero offset.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

}  // namespace kestrune::client
