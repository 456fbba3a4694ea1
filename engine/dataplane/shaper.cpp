#include "engine/dataplane/shaper.h"

#include <algorithm>

namespace kestrune::dataplane {

namespace {
constexpr int kSweepEvery = 1024;

bool hasPorts(uint8_t proto) { return proto == 6 || proto == 17 || proto == 132; }  // TCP, UDP, SCTP
}  // namespace

FlowShaper::FlowShaper(ShapeConfig c) : cfg(std::move(c)) {
  if (cfg.MaxFlows > 0) flows.reserve(static_cast<size_t>(cfg.MaxFlows));
}

size_t FlowShaper::keyHash::operator()(const flowKey& k) const {
  // FNV-1a over the tuple.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (uint8_t b : k.src) mix(b);
  for (uint8_t b : k.dst) mix(b);
  mix(static_cast<uint8_t>(k.sport >> 8));
  mix(static_cast<uint8_t>(k.sport));
  mix(static_cast<uint8_t>(k.dport >> 8));
  mix(static_cast<uint8_t>(k.dport));
  mix(k.proto);
  mix(k.family);
  return static_cast<size_t>(h);
}

bool FlowShaper::keyOf(ByteView p, flowKey& k) {
  if (p.empty()) return false;
  size_t ports = 0;  // where the ports start; 0: none
  if ((p[0] >> 4) == 4) {
    size_t h = 4 * static_cast<size_t>(p[0] & 0x0f);
    if (h < 20 || h > p.size()) return false;
    k.family = 4;
    std::copy_n(p.begin() + 12, 4, k.src.begin());
    std::copy_n(p.begin() + 16, 4, k.dst.begin());
    k.proto = p[9];
    bool firstFragment = ((p[6] & 0x1f) << 8 | p[7]) == 0;
    if (hasPorts(k.proto) && firstFragment && p.size() >= h + 4) ports = h;
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40) return false;
    k.family = 6;
    std::copy_n(p.begin() + 8, 16, k.src.begin());
    std::copy_n(p.begin() + 24, 16, k.dst.begin());
    k.proto = p[6];  // extension headers are not followed
    if (hasPorts(k.proto) && p.size() >= 44) ports = 40;
  } else {
    return false;
  }
  if (ports) {
    k.sport = static_cast<uint16_t>(p[ports] << 8 | p[ports + 1]);
    k.dport = static_cast<uint16_t>(p[ports + 2] << 8 | p[ports + 3]);
  }
  return true;
}

int64_t FlowShaper::nowNanos() const {
  auto t = cfg.Now ? cfg.Now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

size_t FlowShaper::Target(ByteView inner, int fullSize) {
  if (cfg.Bytes <= 0 || fullSize <= 0) return 0;
  flowKey k;
  if (!keyOf(inner, k)) return 0;
  const int64_t now = nowNanos(), idle = cfg.Idle.count();
  auto it = flows.find(k);
  int64_t budget = it != flows.end() && now - it->second.lastSeen < idle ? it->second.remaining : cfg.Bytes;
  if (it == flows.end()) {
    if (static_cast<int64_t>(flows.size()) >= cfg.MaxFlows) flows.clear();
    it = flows.emplace(k, flowState{}).first;
  }
  const int64_t full = fullSize, len = static_cast<int64_t>(inner.size());
  it->second.remaining = budget > 0 ? budget - std::max(len, full) : budget;
  it->second.lastSeen = now;
  if (++since >= kSweepEvery) {
    since = 0;
    std::erase_if(flows, [&](const auto& kv) { return now - kv.second.lastSeen >= idle; });
  }
  return budget > 0 && len < full ? static_cast<size_t>(full) : 0;
}

}  // namespace kestrune::dataplane
