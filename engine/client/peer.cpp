/*
 * Converts a peer row between its struct and JSON forms and fills in traffic figures. WithTraffic
 * overlays tunnel counters on a copy and renders the last-seen time through FormatRFC3339. ToJSON
 * and FromJSON share their keys, so a written row reads back equal.
 */
#include "engine/client/peer.h"

#include <fmt/format.h>

#include "base/localtime.h"

namespace kestrune::client {

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  base::LocalTime lt = base::ToLocal(t);
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", lt.year, lt.month, lt.day, lt.hour,
                              lt.minute, lt.second);
  int off = lt.offsetSeconds;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first, because dividing a negative offset would give negative parts: -12600
  // becomes '-', 3 and 30, printed as "-03:30".
  if (off < 0) off = -off;
  return s + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

PeerInfo PeerInfo::WithTraffic(const dataplane::TunnelStats& stats, bool ok) const {
  PeerInfo p = *this;
  if (!ok) return p;
  p.RxBytes = stats.RxBytes;
  p.TxBytes = stats.TxBytes;
  p.RxPackets = stats.RxPackets;
  p.TxPackets = stats.TxPackets;
  // A default time point means no traffic was seen yet; the copy then keeps the LastSeen it had
  // instead of showing the clock's epoch.
  if (stats.LastSeen != std::chrono::system_clock::time_point{}) p.LastSeen = FormatRFC3339(stats.LastSeen);
  return p;
}

nlohmann::ordered_json PeerInfo::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  if (!Name.empty()) j["name"] = Name;
  j["address"] = Address;
  j["state"] = State;
  if (!LastHandshake.empty()) j["last_handshake"] = LastHandshake;
  j["rx_bytes"] = RxBytes;
  j["tx_bytes"] = TxBytes;
  j["rx_packets"] = RxPackets;
  j["tx_packets"] = TxPackets;
  if (!LastSeen.empty()) j["last_seen"] = LastSeen;
  return j;
}

namespace {

// Reads one key into out. A missing key or a null succeeds and leaves the target untouched; a
// value of the wrong type gives an error that names the key.
template <typename T>
base::Error field(const nlohmann::ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return base::Errorf("client: peer {} is not a string", key);
    out = it->template get<std::string>();
  } else {
    // A non-negative number built from a signed C++ integer is stored as signed, so it is accepted
    // too. -1 and 1.0 are refused.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->template get<int64_t>() >= 0)) {
      return base::Errorf("client: peer {} is not an unsigned integer", key);
    }
    out = it->template get<uint64_t>();
  }
  return {};
}

}  // namespace

base::Result<PeerInfo> PeerInfo::FromJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return base::Fail(base::Error::New("client: peer is not an object"));
  PeerInfo p;
  // The braced list runs all the reads before the loop starts, and the first error in list order
  // is returned. Unknown keys are ignored.
  for (base::Error e : {field(j, "id", p.ID), field(j, "name", p.Name), field(j, "address", p.Address),
                        field(j, "state", p.State), field(j, "last_handshake", p.LastHandshake),
                        field(j, "rx_bytes", p.RxBytes), field(j, "tx_bytes", p.TxBytes),
                        field(j, "rx_packets", p.RxPackets), field(j, "tx_packets", p.TxPackets),
                        field(j, "last_seen", p.LastSeen)}) {
    if (e) return base::Fail(e);
  }
  return p;
}

}  // namespace kestrune::client
