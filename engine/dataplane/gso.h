// Packets that a Linux TUN adapter with segmentation offload hands over (IFF_VNET_HDR):
// each read starts with a virtio-net header, and a TCP or UDP packet may be a
// "super-packet" of up to 64 KiB that still has to be cut into segments of gso_size
// payload octets, with a checksum the kernel left for us to finish.
//
// gsoSplitter takes one such packet and gives out the packets the wire would have carried,
// one per Next. Nothing in the header is believed on its own: lengths come from the
// packet's own IP and TCP headers, and a header that disagrees with them is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace kestrune::dataplane {

inline constexpr size_t kVirtioNetHdrLen = 10;

struct virtioNetHdr {
  static constexpr uint8_t kNeedsCsum = 0x01;
  static constexpr uint8_t kGSONone = 0, kGSOTCPv4 = 1, kGSOUDP = 3, kGSOTCPv6 = 4, kGSOUDPL4 = 5, kGSOECN = 0x80;

  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  // The header as the adapter writes it: the host's byte order.
  static virtioNetHdr Parse(const uint8_t* b);
  void Put(uint8_t* b) const;
};

// The Internet checksum's running sum over data (RFC 1071), not yet folded.
uint64_t checksumAdd(uint64_t sum, std::span<const uint8_t> data);
// Folds a running sum to 16 bits and complements it.
uint16_t checksumFinish(uint64_t sum);

class gsoSplitter {
 public:
  // Takes one packet as read after its header. A packet without segmentation gets its
  // checksum finished in place; a TCP or UDP super-packet is checked and kept for Next. pkt must
  // stay untouched until Next has given out the last packet.
  base::Error Start(const virtioNetHdr& h, std::span<uint8_t> pkt);
  // Writes the next packet at the start of dst and returns its length; 0 when every packet
  // has been given out (or dst is too small for the next, which is then skipped).
  size_t Next(std::span<uint8_t> dst);
  bool Pending() const { return pos_ < total_ || whole_; }

 private:
  std::span<uint8_t> pkt_;
  bool whole_ = false;    // one packet as it stands
  bool v6_ = false;
  bool udp_ = false;      // UDP datagrams, else TCP segments
  size_t ipLen_ = 0;      // IP header octets
  size_t hdrs_ = 0;       // IP and TCP or UDP header octets
  size_t mss_ = 0;        // payload octets per segment
  size_t pos_ = 0;        // payload octets given out so far
  size_t total_ = 0;      // payload octets in all
  uint16_t ipID_ = 0;     // the first segment's IPv4 identification
  uint32_t seq_ = 0;      // the first segment's TCP sequence number
  unsigned segment_ = 0;  // segments given out so far
};

// The other way: consecutive TCP segments of one flow joined into one packet for an
// adapter with offload, so that the system takes many segments in one write (and its
// receiving stack handles them as one). Only plain bulk data joins: IPv4 without options
// or IPv6 without extension headers, ACK (and a closing PSH) as the only flags, the same
// headers apart from the sequence number, payloads of one size with at most a shorter
// last one, checksums that verify. Anything else is written as it came, in order.
class groCoalescer {
 public:
  groCoalescer();
  // Joins pkt to the packet being built, or starts one with it; false when it can do
  // neither (flush and write it alone) or when it would not continue the packet being
  // built (flush, then Add again).
  bool Add(std::span<const uint8_t> pkt);
  bool Empty() const { return segments_ == 0; }
  // The packet built and the header to write in front of it (one segment alone goes out
  // unchanged, without segmentation); the coalescer is empty afterwards.
  std::span<const uint8_t> Take(virtioNetHdr& h);

 private:
  std::vector<uint8_t> buf_;
  size_t len_ = 0;
  size_t ipLen_ = 0, hdrs_ = 0;
  size_t mss_ = 0;          // the first segment's payload
  uint32_t nextSeq_ = 0;
  unsigned segments_ = 0;
  bool closed_ = false;     // a PSH or a short segment ended it
};

}  // namespace kestrune::dataplane
