// The session's UDP socket seen as batches: on Linux one call may move many datagrams
// (recvmmsg/sendmmsg).
#pragma once

#include "base/udp.h"
#include "engine/dataplane/pump.h"

namespace kestrune::dataplane {

class BatchConn {
 public:
  explicit BatchConn(base::UDPSocket& s) : s_(s) {}

  // Reads at least one datagram into bufs, one size per buffer; 0 for no buffers. With
  // segments, a buffer may hold several (see UDPSocket::ReadBatch).
  base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 const base::Context& ctx, std::span<size_t> segments = {}) {
    if (bufs.empty()) return size_t(0);
    return s_.ReadBatch(bufs, sizes, {}, ctx, segments);
  }
  // Writes in order, to `to` or on the connected socket; stops at the first error.
  std::pair<size_t, base::Error> WriteBatch(std::span<const std::span<const uint8_t>> pkts,
                                            const std::optional<UDPAddr>& to = std::nullopt) {
    if (pkts.empty()) return {0, {}};
    return s_.WriteBatch(pkts, to);
  }

 private:
  base::UDPSocket& s_;
};

}  // namespace kestrune::dataplane
