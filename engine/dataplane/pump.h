// The packet pump: moves inner IP packets between the tunnel adapter and the ESP tunnels.
//
// Outbound (Run task): 1. read a batch of packets from the adapter (those already waiting)
//   then for each: 2. find the tunnel by destination  3. answer oversized packets with a
//   too-big reply  4. encapsulate into the batch's reused buffers  5. hand the ESP packets
//   to the batch sender, one call per run of packets for the same tunnel (or each to the
//   sender when there is no batch sender)
// Inbound (socket reader): 1. key from the packet  2. tunnel by key  3. decapsulate in place
//   4. source check  5. write the inner packet to the adapter
//
// Both paths read one immutable snapshot of the tables through an atomic pointer: no lock
// and no allocation per packet. Table changes copy the snapshot under mu and publish it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/netip.h"
#include "engine/dataplane/gso.h"
#include "engine/dataplane/log_limit.h"
#include "engine/dataplane/route_table.h"
#include "engine/internal/vlog/vlog.h"

namespace kestrune::dataplane {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using UDPAddr = base::AddrPort;

// Called with each outbound ESP packet and the tunnel's peer; done with the buffer when it
// returns. May be called from several threads at once.
using Sender = std::function<void(ByteView esp, const std::optional<UDPAddr>& peer)>;
using BatchSender = std::function<void(std::span<const ByteView> esp, const std::optional<UDPAddr>& peer)>;
// The inbound key of a received packet, or nullopt.
using Demux = std::function<std::optional<uint32_t>(ByteView pkt)>;

// What a tunnel's Decapsulate returns for an authentic packet that carries nothing (an
// ESP dummy packet, next header 59): the pump counts it as traffic and as "dummy" and
// drops it without a log line. "dataplane: dummy packet"
extern const base::Error ErrDummyPacket;

// The first four octets, big-endian; shorter packets have no key.
std::optional<uint32_t> SPIDemux(ByteView pkt);

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Decrypts in place; the inner packet is a view into esp.
  virtual base::Result<std::span<uint8_t>> Decapsulate(std::span<uint8_t> esp) = 0;
  virtual base::Result<Bytes> Encapsulate(ByteView inner) = 0;
  virtual uint32_t InboundKey() const = 0;
  virtual std::optional<UDPAddr> PeerAddr() const = 0;
  virtual std::vector<base::Prefix> Routes() const = 0;
};

// Optional capabilities; the pump looks them up once when a tunnel is added.
class MultiTunnel {
 public:
  virtual ~MultiTunnel() = default;
  // Appends every inner packet of one ESP packet to out: views into esp or into the
  // tunnel's own storage, valid until its next DecapsulateMulti. A dummy packet gives
  // ErrDummyPacket.
  virtual base::Error DecapsulateMulti(std::span<uint8_t> esp, std::vector<ByteView>& out) = 0;
};
class PacedTunnel {
 public:
  virtual ~PacedTunnel() = default;
  virtual bool Enqueue(ByteView inner) = 0;
  virtual void StartPacing(Sender send) = 0;
  // Returns after the pacing task has ended.
  virtual void StopPacing() = 0;
  // Another tunnel has taken over the routes (a rekey): send what is queued, then nothing,
  // so that two tunnels do not both keep the rate until this one is removed.
  virtual void Retire() {}
};
class PaddingTunnel {
 public:
  virtual ~PaddingTunnel() = default;
  virtual base::Result<Bytes> EncapsulatePadded(ByteView inner, size_t paddedLen) = 0;
};
class AppendTunnel {
 public:
  virtual ~AppendTunnel() = default;
  virtual base::Error AppendEncapsulated(Bytes& dst, ByteView inner, size_t paddedLen) = 0;
};
// Sealing spread over threads: AppendUnsealed lays a packet out on the pump's task,
// SealAppended seals it on a lane (one thread per lane at a time, lane 0 the pump's own)
// once PrepareLanes made that many ready.
class LanedTunnel {
 public:
  virtual ~LanedTunnel() = default;
  // Whether sealing costs enough per packet for lanes to pay at all.
  virtual bool SpreadSealing() = 0;
  virtual base::Error PrepareLanes(size_t n) = 0;
  virtual base::Error AppendUnsealed(Bytes& dst, ByteView inner, size_t paddedLen) = 0;
  // AppendUnsealed around an inner packet that lies at room[at, at + len), where the
  // adapter read it: the packet is laid out in the room around it, and the result is a
  // view into room. Fails when the room is too short or the tunnel does not build its
  // packets in place; the pump then copies with AppendUnsealed.
  virtual base::Result<std::span<uint8_t>> WrapUnsealed(std::span<uint8_t> room, size_t at, size_t len,
                                                        size_t paddedLen) = 0;
  virtual base::Error SealAppended(std::span<uint8_t> esp, size_t lane) = 0;
};
class SourceCheckedTunnel {
 public:
  virtual ~SourceCheckedTunnel() = default;
  virtual bool VerifyInboundSource() const = 0;
};
class peerRoamer {
 public:
  virtual ~peerRoamer() = default;
  virtual void SetPeerAddr(const std::optional<UDPAddr>& addr) = 0;
};

// Per-flow padding targets (traffic shaping); absent in the client.
class Shaper {
 public:
  virtual ~Shaper() = default;
  // The padded length for this packet, or 0 to leave it as it is.
  virtual size_t Target(ByteView inner, int fullSize) = 0;
};

// The tunnel adapter as the pump uses it.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Result<size_t> Write(ByteView pkt) = 0;
  // Reads at least one packet and as many more as are waiting, one per buffer; sizes gets
  // one length per packet. By default one packet per call.
  virtual base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
    if (bufs.empty() || sizes.empty()) return size_t(0);
    auto n = Read(bufs[0]);
    if (!n) return n;
    sizes[0] = *n;
    return size_t(1);
  }
  // Whether WriteOffload takes joined TCP segments (see groCoalescer).
  virtual bool OffloadWrites() const { return false; }
  virtual base::Result<size_t> WriteOffload(const virtioNetHdr& h, ByteView pkt) {
    (void)h;
    return Write(pkt);
  }
};

// Wraps any object with Read and Write of those shapes (the TUN).
template <typename T>
class DeviceOf final : public PacketDevice {
 public:
  explicit DeviceOf(T& t) : t_(t) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return t_.Read(buf); }
  base::Result<size_t> Write(ByteView pkt) override { return t_.Write(pkt); }
  base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
    if constexpr (requires { t_.ReadBatch(bufs, sizes); }) {
      return t_.ReadBatch(bufs, sizes);
    } else {
      return PacketDevice::ReadBatch(bufs, sizes);
    }
  }
  bool OffloadWrites() const override {
    if constexpr (requires { t_.GSO(); }) {
      return t_.GSO();
    } else {
      return false;
    }
  }
  base::Result<size_t> WriteOffload(const virtioNetHdr& h, ByteView pkt) override {
    if constexpr (requires { t_.WriteOffload(h, pkt); }) {
      return t_.WriteOffload(h, pkt);
    } else {
      return t_.Write(pkt);
    }
  }

 private:
  T& t_;
};

enum class DropReason : int {
  NoKey = 0,
  UnknownKey,
  DecapFailed,
  NotIP,
  NoRoute,
  TooBig,
  EncapFailed,
  TUNWrite,
  PacerFull,
  SpoofedSource,
  Dummy,  // not a fault: authentic padding traffic, discarded
};
inline constexpr int kDropReasons = 11;
// "no_key", "unknown_key", …
std::string_view DropReasonName(DropReason r);

struct TunnelCounters {
  std::atomic<uint64_t> rxPackets{0}, rxBytes{0}, txPackets{0}, txBytes{0};
  std::atomic<int64_t> lastSeen{0};  // ns since 1970; 0 = never
};

struct TunnelStats {
  uint64_t RxPackets = 0, RxBytes = 0, TxPackets = 0, TxBytes = 0;
  std::chrono::system_clock::time_point LastSeen{};  // the zero time when never

  friend bool operator==(const TunnelStats&, const TunnelStats&) = default;
};

struct PumpStats {
  TunnelStats Total;
  int Tunnels = 0;
  std::map<std::string, uint64_t> Drops;
};

class Pump {
 public:
  // An absent demux means SPIDemux; an absent logger discards.
  Pump(std::shared_ptr<PacketDevice> tun, Sender send, Demux demux = {},
       std::optional<base::log::Logger> logger = std::nullopt);
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  void SetShaper(std::shared_ptr<Shaper> s) { shaper = std::move(s); }
  void SetBatchSender(BatchSender b) { batchSend = std::move(b); }
  // Threads besides Run's own that seal the packets of large outbound batches, in order
  // (tunnels whose sealing is costly enough, with a batch sender). By default none below
  // four cores, then one per two cores beyond the first two, at most 3; 0 seals
  // everything on Run's task. Call before Run.
  void SetSealThreads(size_t n) { sealThreads = std::min(n, kMaxSealThreads); }
  static constexpr size_t kMaxSealThreads = 3;
  // Warnings about single packets (failed decapsulation or encapsulation, adapter
  // writes) are limited to one line per kind and interval; tests pass their own clock.
  // Call before traffic starts.
  void SetLogInterval(std::chrono::nanoseconds interval, MonoClock clock = {});

  // The outbound loop; returns when reading the adapter fails.
  void Run();
  // The inbound path; driven by one thread at a time.
  void HandleInbound(std::span<uint8_t> esp, const std::optional<UDPAddr>& from = std::nullopt);
  // from, when not empty, has an entry for every packet.
  void HandleInboundBatch(std::span<const std::span<uint8_t>> pkts, std::span<const std::optional<UDPAddr>> from = {});

  void AddTunnel(const std::shared_ptr<Tunnel>& t);
  void RemoveTunnel(const std::shared_ptr<Tunnel>& t);
  void AddInboundKey(uint32_t key, const std::shared_ptr<Tunnel>& t);
  void RemoveInboundKey(uint32_t key);

  std::chrono::nanoseconds IdleFor() const;
  void SetInnerMTU(int bytes) { mtu.store(bytes); }
  PumpStats Stats() const;
  std::optional<TunnelStats> TunnelStatsOf(const std::shared_ptr<Tunnel>& t) const;
  uint64_t Drops(DropReason r) const { return drops[static_cast<int>(r)].load(); }
  void Close() { closing.store(true); }

 private:
  struct bound {
    std::shared_ptr<Tunnel> t;
    std::shared_ptr<TunnelCounters> c;
    MultiTunnel* multi = nullptr;
    PacedTunnel* paced = nullptr;
    peerRoamer* roam = nullptr;
    PaddingTunnel* pad = nullptr;
    AppendTunnel* appender = nullptr;
    LanedTunnel* laned = nullptr;
    std::optional<std::vector<base::Prefix>> srcRoutes;
    // The route table compares this for ownership.
    const Tunnel* tunnel = nullptr;
  };
  struct view {
    std::unordered_map<uint32_t, bound> byKey;
    routeTable<bound> routes;
  };

  // Encapsulated packets of one adapter batch waiting for the batch sender; Run's task only.
  // pkts[i] lies in the adapter's read buffer (built in place) or in slots[i] (copied).
  struct outBatch {
    std::vector<Bytes> slots;
    std::vector<std::span<uint8_t>> pkts;
    std::vector<ByteView> views;  // pkts as the sender takes them
    size_t n = 0;
    const bound* to = nullptr;  // the tunnel of slots[0, n), inside the batch's view
    bool unsealed = false;      // slots laid out by LanedTunnel, still to be sealed
    std::vector<uint8_t> failed;  // per slot, after sealing
  };
  class sealPool;
  // room holds pkt and the space around it that the ESP packet may take.
  void routeOutbound(const view& v, std::span<uint8_t> room, std::span<uint8_t> pkt);
  void flushOut();
  void sealPending();
  void handleOne(const view& v, std::span<uint8_t> esp, const std::optional<UDPAddr>& from, int64_t now);
  // Hands one inner packet to the adapter: joined with the segments before it where the
  // adapter takes that, else written at once. false when a write failed.
  bool deliver(ByteView inner);
  bool writeInner(ByteView inner);
  bool flushJoined();
  bool sourceOK(const bound& b, ByteView inner);
  // Tells the tunnel of an authentic packet where it came from.
  void roamTo(const bound& b, const std::optional<UDPAddr>& from);
  void received(const bound& b, size_t len, int64_t now);
  void drop(DropReason r) { drops[static_cast<int>(r)].fetch_add(1, std::memory_order_relaxed); }
  bound makeBound(const std::shared_ptr<Tunnel>& t);  // mu held
  std::shared_ptr<view> cloneView() const;             // mu held
  static TunnelStats snapshot(const TunnelCounters& c);

  std::shared_ptr<PacketDevice> tun;
  vlog::Logger log;
  Sender send;
  BatchSender batchSend;
  Demux demux;
  std::shared_ptr<Shaper> shaper;
  std::atomic<int64_t> lastInbound;
  std::vector<ByteView> multiScratch;  // inbound path; keeps its capacity
  // Inbound path, within one batch: the tunnel last told its peer's address, and that address.
  const peerRoamer* lastRoam = nullptr;
  UDPAddr lastFrom;
  std::optional<groCoalescer> joined;  // inbound path; with an adapter that takes joined segments
  Bytes outBuf;
  outBatch pending;
  size_t sealThreads;
  std::unique_ptr<sealPool> sealers;  // Run's; made by the first Run that has use for it
  std::unique_ptr<uint8_t[]> readStore;  // Run's adapter buffers
  std::array<std::atomic<uint64_t>, kDropReasons> drops{};
  TunnelStats retired;
  mutable std::mutex retiredMu;
  std::atomic<std::shared_ptr<const view>> tables;
  // Lock order: mu before retiredMu; never mu while holding retiredMu.
  mutable std::mutex mu;
  std::unordered_map<const Tunnel*, std::shared_ptr<TunnelCounters>> stats;
  std::atomic<int> mtu{0};
  LogLimit decapLog, encapLog, tunWriteLog, fragLog;
  std::atomic<bool> closing{false};
};

}  // namespace kestrune::dataplane
