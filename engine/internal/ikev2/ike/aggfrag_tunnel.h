// ESP tunnels whose payload is AGGFRAG (RFC 9347, next header 144).
//
// aggfragTunnel: every inner packet leaves in a payload of its own (padded to the length
// the pump asks for, the padding inside the AGGFRAG payload); what arrives may hold
// several packets and pieces of packets, reassembled in ESP sequence order.
//
// pacedTunnel: constant-rate sending. The pump's task only queues packets (Enqueue);
// the pacing task sends perTick payloads of exactly payloadSize octets every interval,
// filled from the queue, split across payloads where they do not fit, and padded, so
// the outer datagrams are all of one size and leave at one rate with or without traffic.
//   pump Run ──Enqueue──► queue (256) ──► pacing task: Pack → seal → send
//            ◄── free (256) ◄── emptied buffers
// queue and free have one producer and one consumer each, so neither needs a lock; the
// pump keeps one spare buffer of its own for a packet the full queue refused.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/internal/ikev2/aggfrag/aggfrag.h"
#include "engine/internal/ikev2/ike/esp_tunnel.h"

namespace kestrune::ike {

class aggfragTunnel : public espTunnel, public dataplane::MultiTunnel {
 public:
  using espTunnel::espTunnel;

  base::Result<Bytes> Encapsulate(ByteView inner) override;
  // The payload is max(inner + 4, paddedLen) octets.
  base::Result<Bytes> EncapsulatePadded(ByteView inner, size_t paddedLen) override;
  base::Error AppendEncapsulated(Bytes& dst, ByteView inner, size_t paddedLen) override;
  base::Error AppendUnsealed(Bytes& dst, ByteView inner, size_t paddedLen) override;
  // Never in place: the payload is packed into the packer's own buffer.
  base::Result<std::span<uint8_t>> WrapUnsealed(std::span<uint8_t> room, size_t at, size_t len,
                                                size_t paddedLen) override;
  // IPv4 and IPv6 payloads as espTunnel gives them; AGGFRAG payloads reassembled. The
  // views live until the next call. A dummy packet gives dataplane::ErrDummyPacket.
  base::Error DecapsulateMulti(std::span<uint8_t> esp, std::vector<ByteView>& out) override;
  // The AGGFRAG header takes 4 octets of what plain ESP would carry.
  base::Result<int> InnerMTU(bool outerIPv6, int outerMTU = kOuterMTU) override;

 protected:
  // The payload of one packet; empty for an empty packet.
  ByteView packOne(ByteView inner, size_t paddedLen);

  aggfrag::Packer packer;       // the pump's task (aggfragTunnel) or the pacing task (pacedTunnel)
  aggfrag::Reassembler reasm;   // the inbound path
};

// A bounded queue of buffers between one producer thread and one consumer thread. Buffers
// are swapped in and out, so their storage circulates instead of being freed.
template <size_t N>
class bufferRing {
 public:
  // Takes b's content on success (b gets an emptied buffer back); leaves b alone when full.
  bool push(Bytes& b) {
    size_t t = tail.load(std::memory_order_relaxed);
    size_t next = (t + 1) % (N + 1);
    if (next == head.load(std::memory_order_acquire)) return false;
    slots[t].swap(b);
    tail.store(next, std::memory_order_release);
    return true;
  }
  bool pop(Bytes& b) {
    size_t h = head.load(std::memory_order_relaxed);
    if (h == tail.load(std::memory_order_acquire)) return false;
    b.swap(slots[h]);
    head.store((h + 1) % (N + 1), std::memory_order_release);
    return true;
  }

 private:
  std::array<Bytes, N + 1> slots;
  std::atomic<size_t> head{0}, tail{0};
};

struct Pacing {
  std::chrono::nanoseconds interval{0};  // 0: never sends
  int perTick = 0;
};
inline constexpr size_t kPacedPayload = 1400;
inline constexpr std::chrono::nanoseconds kMinPacingInterval = std::chrono::microseconds(100);
// More payloads per tick than a queue holds packets would only send padding.
inline constexpr int kMaxPerTick = 256;
// interval = payloadSize · 10⁹ / rate ns with one payload per tick; below 100 µs the
// interval is 100 µs and a tick sends ceil(100 µs / that interval) payloads (at most
// kMaxPerTick). A rate below 1 never sends.
Pacing pacingFor(int64_t bytesPerSecond, size_t payloadSize = kPacedPayload);

class pacedTunnel final : public aggfragTunnel, public dataplane::PacedTunnel {
 public:
  static constexpr size_t kQueue = 256;

  pacedTunnel(std::shared_ptr<esp::SA> sa, uint32_t inSPI, std::vector<base::Prefix> routes,
              std::optional<dataplane::UDPAddr> peer, bool server, int64_t bytesPerSecond,
              size_t payloadSize = kPacedPayload);
  ~pacedTunnel() override;

  // Copies the packet into a recycled buffer and queues it; false when the queue is full
  // (or the tunnel never sends). The pump's task only.
  bool Enqueue(ByteView inner) override;
  // Starts the pacing task once; nothing after StopPacing.
  void StartPacing(dataplane::Sender send) override;
  // Ends the pacing task and waits for it; at once when it never started. Packets still
  // queued are dropped.
  void StopPacing() override;
  uint64_t Sent() const { return sent.load(std::memory_order_relaxed); }
  // The peer takes only whole packets: none is split across payloads, and one longer than
  // a payload is dropped (counted by Dropped). Before StartPacing.
  void SetNoSplit(bool on) { packer.SetNoSplit(on); }
  // Sends what is queued, then nothing more (a tunnel that replaced this one paces now).
  void Retire() override { retired.store(true, std::memory_order_release); }
  uint64_t Dropped() const { return dropped.load(std::memory_order_relaxed); }
  Pacing pacing() const { return pace; }

  // One tick's work: perTick payloads, each sealed and handed to send. The pacing task
  // calls it; tests drive it directly.
  void Tick(const dataplane::Sender& send);

 private:
  void run(dataplane::Sender send);

  const size_t payloadSize;
  const Pacing pace;
  bufferRing<kQueue> queue, freeBufs;
  Bytes spare;                    // the pump's: a buffer the full queue gave back
  std::vector<Bytes> held;        // the pacing task's: packets taken off the queue, not yet packed
  std::vector<ByteView> heldViews;
  Bytes out;                      // the pacing task's ESP packet
  std::once_flag startOnce, stopOnce;
  std::mutex mu;                  // guards stopping; with wake, the stop signal
  std::condition_variable wake;
  bool stopping = false;
  std::thread task;
  std::atomic<uint64_t> sent{0}, dropped{0};
  std::atomic<bool> retired{false};
};

}  // namespace kestrune::ike
