#include "engine/internal/ikev2/ike/aggfrag_tunnel.h"

#include <algorithm>

#include "base/bytes.h"

namespace kestrune::ike {

namespace {
const base::Error ErrEmptyPacket = base::Error::New("ike: nothing to aggregate: empty inner packet");
const base::Error ErrNotInPlace = base::Error::New("ike: AGGFRAG payloads are not built in place");
}  // namespace

ByteView aggfragTunnel::packOne(ByteView inner, size_t paddedLen) {
  const ByteView one[] = {inner};
  // Large enough that the packet fits whole: nothing is ever left pending here.
  return packer.Pack(one, std::max(inner.size() + aggfrag::kHeaderLen, paddedLen)).payload;
}

base::Result<Bytes> aggfragTunnel::Encapsulate(ByteView inner) { return EncapsulatePadded(inner, 0); }

base::Result<Bytes> aggfragTunnel::EncapsulatePadded(ByteView inner, size_t paddedLen) {
  ByteView p = packOne(inner, paddedLen);
  if (p.empty()) return base::Fail(ErrEmptyPacket);
  return SA().Encapsulate(p, esp::kNextAggfrag);
}

base::Error aggfragTunnel::AppendEncapsulated(Bytes& dst, ByteView inner, size_t paddedLen) {
  ByteView p = packOne(inner, paddedLen);
  if (p.empty()) return ErrEmptyPacket;
  return SA().AppendEncapsulated(dst, p, esp::kNextAggfrag, 0);
}

base::Error aggfragTunnel::AppendUnsealed(Bytes& dst, ByteView inner, size_t paddedLen) {
  ByteView p = packOne(inner, paddedLen);
  if (p.empty()) return ErrEmptyPacket;
  return SA().AppendUnsealed(dst, p, esp::kNextAggfrag, 0);
}

base::Result<std::span<uint8_t>> aggfragTunnel::WrapUnsealed(std::span<uint8_t>, size_t, size_t, size_t) {
  return base::Fail(ErrNotInPlace);
}

base::Error aggfragTunnel::DecapsulateMulti(std::span<uint8_t> pkt, std::vector<ByteView>& out) {
  // Read before decryption; it is only believed once the packet has authenticated.
  uint32_t seq = pkt.size() >= 8 ? base::getBE32(pkt.data() + 4) : 0;
  auto d = SA().Decapsulate(pkt);
  if (!d) return d.error();
  switch (d->nextHeader) {
    case esp::kNextIPv4:
    case esp::kNextIPv6: {
      auto t = TrimToIP(d->payload);
      if (!t) return ErrInnerLength;
      out.push_back(*t);
      return {};
    }
    case esp::kNextNone:
      return dataplane::ErrDummyPacket;
    case esp::kNextAggfrag: {
      if (base::Error e = reasm.Feed(d->payload, seq)) return e;
      auto got = reasm.Packets();
      out.insert(out.end(), got.begin(), got.end());
      return {};
    }
    default:
      return ErrInnerLength;
  }
}

base::Result<int> aggfragTunnel::InnerMTU(bool outerIPv6, int outerMTU) {
  auto n = espTunnel::InnerMTU(outerIPv6, outerMTU);
  if (!n) return n;
  return std::max(0, *n - static_cast<int>(aggfrag::kHeaderLen));
}

Pacing pacingFor(int64_t rate, size_t payloadSize) {
  if (rate < 1) return {};
  Pacing p;
  p.interval = std::chrono::nanoseconds(static_cast<int64_t>(payloadSize) * 1'000'000'000 / rate);
  p.perTick = 1;
  if (p.interval < kMinPacingInterval) {
    int64_t iv = std::max<int64_t>(p.interval.count(), 1);
    int64_t min = kMinPacingInterval.count();
    p.perTick = static_cast<int>(std::min<int64_t>((min + iv - 1) / iv, kMaxPerTick));
    p.interval = kMinPacingInterval;
  }
  return p;
}

pacedTunnel::pacedTunnel(std::shared_ptr<esp::SA> s, uint32_t in, std::vector<base::Prefix> r,
                         std::optional<dataplane::UDPAddr> p, bool srv, int64_t rate, size_t size)
    : aggfragTunnel(std::move(s), in, std::move(r), p, srv),
      payloadSize(std::max(size, aggfrag::kHeaderLen + 1)),
      pace(pacingFor(rate, payloadSize)) {
  held.reserve(kQueue);
  heldViews.reserve(kQueue);
  out.reserve(payloadSize + 128);
}

pacedTunnel::~pacedTunnel() { StopPacing(); }

bool pacedTunnel::Enqueue(ByteView inner) {
  // Nothing would ever take it off the queue.
  if (pace.interval.count() == 0) return false;
  Bytes b = std::move(spare);
  spare = Bytes();
  if (b.capacity() == 0 && !freeBufs.pop(b)) b.reserve(payloadSize);
  b.assign(inner.begin(), inner.end());
  if (queue.push(b)) return true;
  spare = std::move(b);
  return false;
}

void pacedTunnel::Tick(const dataplane::Sender& send) {
  for (int i = 0; i < pace.perTick; i++) {
    while (held.size() < kQueue) {
      Bytes b;
      if (!queue.pop(b)) break;
      held.push_back(std::move(b));
    }
    // Retired and drained: the tunnel that replaced this one keeps the rate alone.
    if (held.empty() && !packer.Pending() && retired.load(std::memory_order_acquire)) return;
    heldViews.clear();
    for (const Bytes& h : held) heldViews.push_back(h);
    auto packed = packer.Pack(heldViews, payloadSize);
    if (packed.dropped) dropped.fetch_add(packed.dropped, std::memory_order_relaxed);
    size_t back = 0;
    while (back < packed.consumed) {
      held[back].clear();
      if (!freeBufs.push(held[back])) break;
      back++;
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(packed.consumed));
    out.clear();
    if (SA().AppendEncapsulated(out, packed.payload, esp::kNextAggfrag, 0)) continue;
    sent.fetch_add(1, std::memory_order_relaxed);
    send(out, PeerAddr());
  }
}

void pacedTunnel::run(dataplane::Sender send) {
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + pace.interval;
  std::unique_lock lk(mu);
  for (;;) {
    if (wake.wait_until(lk, next, [this] { return stopping; })) return;
    lk.unlock();
    Tick(send);
    lk.lock();
    next += pace.interval;
    // Behind by more than a tick (a slow sender, a descheduled thread): the missed ticks
    // are skipped rather than sent in a burst.
    if (auto now = clock::now(); next < now) next = now + pace.interval;
  }
}

void pacedTunnel::StartPacing(dataplane::Sender send) {
  std::call_once(startOnce, [&] {
    std::lock_guard lk(mu);
    if (stopping || pace.interval.count() == 0) return;
    task = std::thread([this, s = std::move(send)] { run(s); });
  });
}

void pacedTunnel::StopPacing() {
  std::call_once(stopOnce, [&] {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    wake.notify_all();
    if (task.joinable()) task.join();
  });
}

}  // namespace kestrune::ike
