#include "engine/dataplane/pump.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <thread>

#include "base/bytes.h"
#include "engine/dataplane/inner.h"

namespace kestrune::dataplane {

const base::Error ErrDummyPacket = base::Error::New("dataplane: dummy packet");

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr size_t kReadBuf = 65535;
// Around each read buffer: room for the ESP header and IV in front of the packet, and for
// padding, trailer and ICV behind it, so that packets are encapsulated where they were read.
constexpr size_t kHeadroom = 64, kTailroom = 64;
constexpr size_t kReadStride = kHeadroom + kReadBuf + kTailroom;
constexpr size_t kOutBuf = 2048;
// Adapter packets read (and ESP packets sent) per system call at most.
constexpr size_t kReadBatch = 32;

// Batches smaller than this are sealed on Run's task alone: handing work to another
// thread costs more than it saves.
constexpr size_t kParallelSealMin = 16;

// With two cores, the other direction, the system's own work and the applications keep
// both busy, and a sealing thread only adds hand-overs: measured end to end on two cores,
// it cost a fifth of the rate with CBC and half with AES-GCM. From four cores on, half of
// them beyond the first two.
size_t defaultSealThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores >= 4 ? std::min<size_t>(cores / 2 - 1, Pump::kMaxSealThreads) : 0;
}

}  // namespace

// Threads that each seal one share of a batch while Run's task seals the first. Every
// thread takes part in every batch, and the next batch is only posted once all are done,
// so the one posted job is never rewritten under a reader. A mutex and condition
// variables rather than atomic waits: GCC 12's atomic wait can miss a wake-up where there
// is no futex (MinGW).
class Pump::sealPool {
 public:
  explicit sealPool(size_t threads) {
    for (size_t i = 0; i < threads; i++) workers.emplace_back([this, lane = i + 1] { loop(lane); });
  }
  ~sealPool() {
    {
      std::lock_guard lk(mu);
      stop = true;
      gen++;
    }
    wake.notify_all();
    workers.clear();
  }
  size_t lanes() const { return workers.size() + 1; }

  // Seals slots on every lane; failed gets 1 for each packet that did not seal.
  void seal(LanedTunnel* t, std::span<const std::span<uint8_t>> slots, std::span<uint8_t> failed) {
    {
      std::lock_guard lk(mu);
      job = {t, slots, failed};
      done = 0;
      gen++;
    }
    wake.notify_all();
    share(0);
    std::unique_lock lk(mu);
    finished.wait(lk, [&] { return done == workers.size(); });
  }

 private:
  struct work {
    LanedTunnel* t = nullptr;
    std::span<const std::span<uint8_t>> slots;
    std::span<uint8_t> failed;
  };

  void share(size_t lane) {
    size_t n = job.slots.size(), per = (n + lanes() - 1) / lanes();
    for (size_t i = lane * per; i < std::min(n, (lane + 1) * per); i++) {
      job.failed[i] = job.t->SealAppended(job.slots[i], lane) ? 1 : 0;
    }
  }

  void loop(size_t lane) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lk(mu);
        wake.wait(lk, [&] { return gen != seen; });
        seen = gen;
        if (stop) return;
      }
      share(lane);
      {
        std::lock_guard lk(mu);
        done++;
      }
      finished.notify_one();
    }
  }

  std::mutex mu;
  std::condition_variable wake, finished;
  uint64_t gen = 0;  // batches posted
  size_t done = 0;   // workers finished with the current one
  bool stop = false;
  work job;
  std::vector<std::jthread> workers;  // last: joined before the rest goes
};

std::optional<uint32_t> SPIDemux(ByteView p) {
  if (p.size() < 4) return std::nullopt;
  return base::getBE32(p.data());
}

std::string_view DropReasonName(DropReason r) {
  static constexpr std::string_view kNames[kDropReasons] = {"no_key",      "unknown_key", "decap_failed", "not_ip",
                                                            "no_route",    "too_big",     "encap_failed", "tun_write",
                                                            "pacer_full",  "spoofed_source", "dummy"};
  int i = static_cast<int>(r);
  return i >= 0 && i < kDropReasons ? kNames[i] : "unknown";
}

Pump::Pump(std::shared_ptr<PacketDevice> device, Sender sender, Demux dm, std::optional<base::log::Logger> logger)
    : tun(std::move(device)),
      log(vlog::From(logger)),
      send(std::move(sender)),
      demux(dm ? std::move(dm) : Demux(SPIDemux)),
      lastInbound(nowNanos()),
      sealThreads(defaultSealThreads()),
      tables(std::make_shared<const view>()) {
  multiScratch.reserve(64);
  if (tun->OffloadWrites()) joined.emplace();
}

Pump::~Pump() = default;

void Pump::SetLogInterval(std::chrono::nanoseconds interval, MonoClock clock) {
  for (LogLimit* l : {&decapLog, &encapLog, &tunWriteLog, &fragLog}) l->Configure(interval, clock);
}

void Pump::Run() {
  // Kept for the next Run. Untouched pages of the read buffers cost no memory: packets
  // fill only the start of each.
  if (!readStore) readStore = std::make_unique_for_overwrite<uint8_t[]>(kReadBatch * kReadStride);
  std::array<std::span<uint8_t>, kReadBatch> bufs;
  for (size_t i = 0; i < kReadBatch; i++) bufs[i] = std::span<uint8_t>(readStore.get() + i * kReadStride + kHeadroom, kReadBuf);
  std::array<size_t, kReadBatch> sizes{};
  if (batchSend && pending.slots.empty()) {
    pending.slots.resize(kReadBatch);
    pending.pkts.resize(kReadBatch);
    pending.views.resize(kReadBatch);
    pending.failed.resize(kReadBatch);
    for (Bytes& b : pending.slots) b.reserve(kOutBuf);
  }
  if (batchSend && sealThreads > 0 && !sealers) sealers = std::make_unique<sealPool>(sealThreads);
  for (;;) {
    auto n = tun->ReadBatch(bufs, sizes);
    if (!n) {
      if (!closing.load()) log.Warnf("dataplane: TUN read error: %v", n.error());
      return;
    }
    // One snapshot per batch: the batch's pending tunnels point into it.
    std::shared_ptr<const view> v = tables.load(std::memory_order_acquire);
    for (size_t i = 0; i < *n && i < kReadBatch; i++) {
      std::span<uint8_t> room(readStore.get() + i * kReadStride, kReadStride);
      routeOutbound(*v, room, bufs[i].first(sizes[i]));
    }
    flushOut();
  }
}

void Pump::flushOut() {
  if (pending.n == 0) return;
  if (pending.unsealed) sealPending();
  for (size_t i = 0; i < pending.n; i++) pending.views[i] = pending.pkts[i];
  if (pending.n > 0) batchSend(std::span<const ByteView>(pending.views.data(), pending.n), pending.to->t->PeerAddr());
  pending.n = 0;
  pending.to = nullptr;
}

void Pump::sealPending() {
  pending.unsealed = false;
  LanedTunnel* t = pending.to->laned;
  std::span<const std::span<uint8_t>> pkts(pending.pkts.data(), pending.n);
  std::span<uint8_t> failed(pending.failed.data(), pending.n);
  if (sealers && pending.n >= kParallelSealMin && t->SpreadSealing() && !t->PrepareLanes(sealers->lanes())) {
    sealers->seal(t, pkts, failed);
  } else {
    for (size_t i = 0; i < pending.n; i++) failed[i] = t->SealAppended(pkts[i], 0) ? 1 : 0;
  }
  // The rare packet that did not seal leaves the batch; the rest keep their order.
  size_t kept = 0;
  for (size_t i = 0; i < pending.n; i++) {
    if (failed[i]) continue;
    if (kept != i) {
      std::swap(pending.slots[kept], pending.slots[i]);
      pending.pkts[kept] = pending.pkts[i];
    }
    kept++;
  }
  if (kept != pending.n) {
    for (size_t i = kept; i < pending.n; i++) drop(DropReason::EncapFailed);
    if (auto held = encapLog.Admit()) {
      log.Warnf("dataplane: encap failed: %d packets did not seal%s", pending.n - kept, heldBack(*held));
    }
  }
  pending.n = kept;
}

void Pump::routeOutbound(const view& v, std::span<uint8_t> room, std::span<uint8_t> pkt) {
  auto dst = innerDest(pkt);
  if (!dst) return drop(DropReason::NotIP);
  const bound* b = v.routes.lookup(*dst);
  if (!b) return drop(DropReason::NoRoute);
  int m = mtu.load(std::memory_order_relaxed);
  if (NeedsFragmentation(pkt, m)) {
    drop(DropReason::TooBig);
    uint8_t reply[kFragNeededMax];
    auto r = FragNeeded(pkt, m, reply);
    if (!r.empty()) {
      if (auto w = tun->Write(r); !w) {
        if (auto held = fragLog.Admit()) log.Printf("dataplane: writing ICMP frag-needed: %v%s", w.error(), heldBack(*held));
      }
    }
    return;
  }
  if (b->paced) {
    if (!b->paced->Enqueue(pkt)) return drop(DropReason::PacerFull);
    b->c->txPackets.fetch_add(1, std::memory_order_relaxed);
    b->c->txBytes.fetch_add(pkt.size(), std::memory_order_relaxed);
    return;
  }
  // Packets for one tunnel keep their order in one batch; another tunnel starts the next.
  bool batched = !pending.slots.empty();
  if (batched && pending.to && pending.to->tunnel != b->tunnel) flushOut();
  Bytes& dstBuf = batched ? pending.slots[pending.n] : outBuf;
  size_t target = shaper ? shaper->Target(pkt, m) : 0;
  base::Error err;
  if (batched && b->laned) {
    // Sealed with the rest of the batch, maybe on several threads, before it is sent;
    // built around the packet where the adapter read it, else copied.
    std::span<uint8_t>& out = pending.pkts[pending.n];
    auto wrapped = b->laned->WrapUnsealed(room, static_cast<size_t>(pkt.data() - room.data()), pkt.size(), target);
    if (wrapped) {
      out = *wrapped;
    } else {
      if (dstBuf.capacity() < kOutBuf) dstBuf.reserve(kOutBuf);
      dstBuf.clear();
      err = b->laned->AppendUnsealed(dstBuf, pkt, target);
      out = std::span<uint8_t>(dstBuf.data(), dstBuf.size());
    }
    if (!err) pending.unsealed = true;
  } else if (b->appender) {
    if (dstBuf.capacity() < kOutBuf) dstBuf.reserve(kOutBuf);
    dstBuf.clear();
    err = b->appender->AppendEncapsulated(dstBuf, pkt, target);
  } else {
    auto r = target > 0 && b->pad ? b->pad->EncapsulatePadded(pkt, target) : b->t->Encapsulate(pkt);
    if (r) {
      dstBuf = std::move(*r);
    } else {
      err = r.error();
    }
  }
  if (err) {
    drop(DropReason::EncapFailed);
    if (auto held = encapLog.Admit()) log.Warnf("dataplane: encap failed: %v%s", err, heldBack(*held));
    return;
  }
  b->c->txPackets.fetch_add(1, std::memory_order_relaxed);
  b->c->txBytes.fetch_add(pkt.size(), std::memory_order_relaxed);
  if (!batched) return send(dstBuf, b->t->PeerAddr());
  if (!b->laned) pending.pkts[pending.n] = std::span<uint8_t>(dstBuf.data(), dstBuf.size());
  pending.to = b;
  pending.n++;
}

void Pump::roamTo(const bound& b, const std::optional<UDPAddr>& from) {
  if (!from || !b.roam) return;
  // A joined read brings dozens of datagrams from one sender: tell the tunnel once.
  if (lastRoam == b.roam && lastFrom == *from) return;
  b.roam->SetPeerAddr(from);
  lastRoam = b.roam;
  lastFrom = *from;
}

void Pump::HandleInbound(std::span<uint8_t> esp, const std::optional<UDPAddr>& from) {
  lastRoam = nullptr;
  std::shared_ptr<const view> v = tables.load(std::memory_order_acquire);
  handleOne(*v, esp, from, nowNanos());
  flushJoined();
}

void Pump::HandleInboundBatch(std::span<const std::span<uint8_t>> pkts, std::span<const std::optional<UDPAddr>> from) {
  lastRoam = nullptr;
  std::shared_ptr<const view> v = tables.load(std::memory_order_acquire);
  int64_t now = nowNanos();
  static const std::optional<UDPAddr> kNone;
  for (size_t i = 0; i < pkts.size(); i++) handleOne(*v, pkts[i], from.empty() ? kNone : from[i], now);
  flushJoined();
}

bool Pump::writeInner(ByteView inner) {
  if (auto w = tun->Write(inner); !w) {
    drop(DropReason::TUNWrite);
    if (auto held = tunWriteLog.Admit()) log.Warnf("dataplane: TUN write failed: %v%s", w.error(), heldBack(*held));
    return false;
  }
  return true;
}

bool Pump::flushJoined() {
  if (!joined || joined->Empty()) return true;
  virtioNetHdr h;
  ByteView p = joined->Take(h);
  if (auto w = tun->WriteOffload(h, p); !w) {
    drop(DropReason::TUNWrite);
    if (auto held = tunWriteLog.Admit()) log.Warnf("dataplane: TUN write failed: %v%s", w.error(), heldBack(*held));
    return false;
  }
  return true;
}

bool Pump::deliver(ByteView inner) {
  if (!joined) return writeInner(inner);
  if (joined->Add(inner)) return true;
  // Order is kept: what was joined so far goes first.
  bool ok = flushJoined();
  if (joined->Add(inner)) return ok;
  return writeInner(inner) && ok;
}

void Pump::received(const bound& b, size_t len, int64_t now) {
  b.c->rxPackets.fetch_add(1, std::memory_order_relaxed);
  b.c->rxBytes.fetch_add(len, std::memory_order_relaxed);
  b.c->lastSeen.store(now, std::memory_order_relaxed);
}

bool Pump::sourceOK(const bound& b, ByteView inner) {
  if (!b.srcRoutes || SourceWithin(inner, *b.srcRoutes)) return true;
  drop(DropReason::SpoofedSource);
  return false;
}

void Pump::handleOne(const view& v, std::span<uint8_t> esp, const std::optional<UDPAddr>& from, int64_t now) {
  auto key = demux(esp);
  if (!key) return drop(DropReason::NoKey);
  auto it = v.byKey.find(*key);
  if (it == v.byKey.end()) return drop(DropReason::UnknownKey);
  const bound& b = it->second;

  if (b.multi) {
    multiScratch.clear();
    base::Error e = b.multi->DecapsulateMulti(esp, multiScratch);
    bool dummy = e && errors::Is(e, ErrDummyPacket);
    if (e && !dummy) {
      drop(DropReason::DecapFailed);
      if (auto held = decapLog.Admit()) log.Warnf("dataplane: aggregated decap failed: %v%s", e, heldBack(*held));
      return;
    }
    roamTo(b, from);
    lastInbound.store(now, std::memory_order_relaxed);
    // Authentic all the same, but nothing to deliver: a dummy packet (counted as the
    // single path does), or an AGGFRAG payload of padding or of a packet's middle.
    if (dummy) {
      drop(DropReason::Dummy);
      b.c->rxPackets.fetch_add(1, std::memory_order_relaxed);
    }
    if (dummy || multiScratch.empty()) {
      b.c->lastSeen.store(now, std::memory_order_relaxed);
      return;
    }
    for (ByteView inner : multiScratch) {
      if (inner.empty() || !sourceOK(b, inner)) continue;
      received(b, inner.size(), now);
      if (!deliver(inner)) return;
    }
    return;
  }

  auto inner = b.t->Decapsulate(esp);
  bool dummy = !inner && errors::Is(inner.error(), ErrDummyPacket);
  if (!inner && !dummy) {
    drop(DropReason::DecapFailed);
    if (auto held = decapLog.Admit()) log.Warnf("dataplane: decap key %#x failed: %v%s", *key, inner.error(), heldBack(*held));
    return;
  }
  // A dummy packet is authentic: it proves the peer alive like any other.
  roamTo(b, from);
  lastInbound.store(now, std::memory_order_relaxed);
  if (dummy) drop(DropReason::Dummy);
  if (dummy || inner->empty()) {
    b.c->rxPackets.fetch_add(1, std::memory_order_relaxed);
    b.c->lastSeen.store(now, std::memory_order_relaxed);
    return;
  }
  if (!sourceOK(b, *inner)) return;
  received(b, inner->size(), now);
  deliver(*inner);
}

Pump::bound Pump::makeBound(const std::shared_ptr<Tunnel>& t) {
  auto& c = stats[t.get()];
  if (!c) c = std::make_shared<TunnelCounters>();
  bound b;
  b.t = t;
  b.c = c;
  b.tunnel = t.get();
  b.multi = dynamic_cast<MultiTunnel*>(t.get());
  b.paced = dynamic_cast<PacedTunnel*>(t.get());
  b.roam = dynamic_cast<peerRoamer*>(t.get());
  b.pad = dynamic_cast<PaddingTunnel*>(t.get());
  b.appender = dynamic_cast<AppendTunnel*>(t.get());
  b.laned = dynamic_cast<LanedTunnel*>(t.get());
  if (auto* sc = dynamic_cast<SourceCheckedTunnel*>(t.get()); sc && sc->VerifyInboundSource()) b.srcRoutes = t->Routes();
  return b;
}

std::shared_ptr<Pump::view> Pump::cloneView() const {
  auto cur = tables.load(std::memory_order_acquire);
  auto v = std::make_shared<view>();
  v->byKey.reserve(cur->byKey.size() + 1);
  v->byKey = cur->byKey;
  v->routes = cur->routes;
  return v;
}

void Pump::AddTunnel(const std::shared_ptr<Tunnel>& t) {
  PacedTunnel* paced = nullptr;
  std::vector<std::shared_ptr<Tunnel>> superseded;  // paced tunnels left without a route
  {
    std::lock_guard lk(mu);
    bound b = makeBound(t);
    paced = b.paced;
    auto v = cloneView();
    v->byKey[t->InboundKey()] = b;
    std::vector<std::shared_ptr<Tunnel>> displaced;
    for (const auto& p : t->Routes()) {
      if (const auto* n = v->routes.node(p.Masked()); n && n->set && n->val.paced && n->val.t != t) {
        if (std::find(displaced.begin(), displaced.end(), n->val.t) == displaced.end()) displaced.push_back(n->val.t);
      }
      v->routes = v->routes.insert(p, b);
    }
    for (const auto& old : displaced) {
      bool owns = false;
      for (const auto& p : old->Routes()) {
        const auto* n = v->routes.node(p.Masked());
        owns = owns || (n && n->set && n->val.tunnel == old.get());
      }
      if (!owns) superseded.push_back(old);
    }
    tables.store(std::move(v), std::memory_order_release);
  }
  if (paced) paced->StartPacing(send);
  for (const auto& old : superseded) {
    if (auto* p = dynamic_cast<PacedTunnel*>(old.get())) p->Retire();
  }
}

void Pump::RemoveTunnel(const std::shared_ptr<Tunnel>& t) {
  {
    std::lock_guard lk(mu);
    auto v = cloneView();
    std::erase_if(v->byKey, [&](const auto& kv) { return kv.second.t == t; });
    for (const auto& p : t->Routes()) v->routes = v->routes.removeOwned(p, static_cast<const Tunnel*>(t.get()));
    tables.store(std::move(v), std::memory_order_release);
    if (auto it = stats.find(t.get()); it != stats.end()) {
      TunnelStats s = snapshot(*it->second);
      std::lock_guard rk(retiredMu);
      retired.RxPackets += s.RxPackets;
      retired.RxBytes += s.RxBytes;
      retired.TxPackets += s.TxPackets;
      retired.TxBytes += s.TxBytes;
      retired.LastSeen = std::max(retired.LastSeen, s.LastSeen);
      stats.erase(it);
    }
  }
  if (auto* p = dynamic_cast<PacedTunnel*>(t.get())) p->StopPacing();
}

void Pump::AddInboundKey(uint32_t key, const std::shared_ptr<Tunnel>& t) {
  std::lock_guard lk(mu);
  bound b = makeBound(t);
  auto v = cloneView();
  v->byKey[key] = b;
  tables.store(std::move(v), std::memory_order_release);
}

void Pump::RemoveInboundKey(uint32_t key) {
  std::lock_guard lk(mu);
  auto v = cloneView();
  v->byKey.erase(key);
  tables.store(std::move(v), std::memory_order_release);
}

std::chrono::nanoseconds Pump::IdleFor() const {
  return std::chrono::nanoseconds(nowNanos() - lastInbound.load(std::memory_order_relaxed));
}

TunnelStats Pump::snapshot(const TunnelCounters& c) {
  TunnelStats s;
  s.RxPackets = c.rxPackets.load();
  s.RxBytes = c.rxBytes.load();
  s.TxPackets = c.txPackets.load();
  s.TxBytes = c.txBytes.load();
  int64_t ls = c.lastSeen.load();
  if (ls != 0) s.LastSeen = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ls)));
  return s;
}

PumpStats Pump::Stats() const {
  PumpStats out;
  for (int i = 0; i < kDropReasons; i++) out.Drops[std::string(DropReasonName(static_cast<DropReason>(i)))] = drops[i].load();
  {
    std::lock_guard rk(retiredMu);
    out.Total = retired;
  }
  std::lock_guard lk(mu);
  out.Tunnels = static_cast<int>(stats.size());
  for (const auto& [t, c] : stats) {
    TunnelStats s = snapshot(*c);
    out.Total.RxPackets += s.RxPackets;
    out.Total.RxBytes += s.RxBytes;
    out.Total.TxPackets += s.TxPackets;
    out.Total.TxBytes += s.TxBytes;
    out.Total.LastSeen = std::max(out.Total.LastSeen, s.LastSeen);
  }
  return out;
}

std::optional<TunnelStats> Pump::TunnelStatsOf(const std::shared_ptr<Tunnel>& t) const {
  std::lock_guard lk(mu);
  auto it = stats.find(t.get());
  if (it == stats.end()) return std::nullopt;
  return snapshot(*it->second);
}

}  // namespace kestrune::dataplane
