// UDP sockets that block with a context and can be closed from another thread: a reader
// waits in poll on the socket and a wake-up descriptor, and Close trips the wake-up.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"

namespace kestrune::base {

// Returned by every operation after Close: "use of closed network connection".
extern const Error ErrNetClosed;
// Wrapped by reads and writes that fail because the peer refused or reset (an ICMP
// error on a connected socket): transient for a UDP session.
extern const Error ErrConnRefused;  // "connection refused"
extern const Error ErrConnReset;    // "connection reset by peer"

// The first address of host (a name or an IP literal) with the port; IPv4 preferred.
// Fails with "lookup <host>: <reason>".
Result<AddrPort> ResolveUDP(std::string_view host, uint16_t port);

// Appends the datagrams of one buffer that ReadBatch filled (size octets, segment length
// seg, 0 for one datagram) to out.
template <typename Out>
void SplitDatagrams(std::span<uint8_t> buf, size_t size, size_t seg, Out& out) {
  buf = buf.first(size);
  if (seg == 0 || seg >= size) {
    out.push_back(buf);
    return;
  }
  for (size_t off = 0; off < size; off += seg) out.push_back(buf.subspan(off, std::min(seg, size - off)));
}

class UDPSocket {
 public:
  ~UDPSocket();
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // A socket bound to local (port 0 picks one).
  static Result<std::unique_ptr<UDPSocket>> Listen(const AddrPort& local);
  // A socket connected to remote, optionally bound to local first.
  static Result<std::unique_ptr<UDPSocket>> Dial(const AddrPort& remote, std::optional<AddrPort> local = std::nullopt);

  // Reads one datagram; blocks until one arrives, the socket is closed or ctx is done.
  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx, AddrPort* from = nullptr);
  // Reads up to bufs.size() datagrams that are ready (at least one; blocks like Read).
  // sizes (and froms, when not empty) receive one entry per buffer filled. After
  // EnableReceiveOffload a buffer may hold several datagrams of one sender back to back:
  // segments (then required) gets the length of each but the last, which may be shorter;
  // 0 for a single datagram. SplitDatagrams cuts them apart.
  Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           std::span<AddrPort> froms, const Context& ctx, std::span<size_t> segments = {});
  // Lets the system join datagrams of one flow into one read (Linux UDP_GRO). Only for a
  // socket read with ReadBatch and segments from then on. False where the system has no
  // such thing; reads then go on one datagram per buffer.
  bool EnableReceiveOffload();
  // Sends to `to`, or on the connected socket when absent.
  Error Write(std::span<const uint8_t> pkt, const std::optional<AddrPort>& to = std::nullopt);
  // Sends the packets in order; returns how many went out before the first error. Where
  // the system offers it, a run of packets of one size leaves as one segmented send.
  std::pair<size_t, Error> WriteBatch(std::span<const std::span<const uint8_t>> pkts,
                                      const std::optional<AddrPort>& to = std::nullopt);
  // Wakes blocked readers; later calls fail with ErrNetClosed. Idempotent.
  void Close();
  AddrPort LocalAddr() const;
  std::optional<AddrPort> RemoteAddr() const { return remote_; }

 private:
  UDPSocket() = default;
  Error waitReadable(const Context& ctx);
  intptr_t fd_ = -1;
  intptr_t wake_ = -1;
  std::atomic<bool> closed_{false};
  std::optional<AddrPort> remote_;
  // Segmented sends still believed to work; off for good after the first refusal.
  std::atomic<bool> segmentOffload_{true};
  bool receiveOffload_ = false;

 public:
  // Tests: sends one datagram per packet from now on.
  void DisableSegmentOffload() { segmentOffload_.store(false); }
};

}  // namespace kestrune::base
