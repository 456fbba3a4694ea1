// AGGFRAG payloads (RFC 9347, ESP next header 144): several inner packets, pieces of
// packets and padding in one ESP payload.
//
//   0        1        2       3
//   sub-type reserved block offset (BE)   data: continuation | packets… | zero padding
//
// The block offset counts the data octets that finish an inner packet begun in an earlier
// payload. An inner packet's length comes from its own header (IPv4 total length, IPv6
// payload length + 40); a first octet below 0x10 starts the padding.
//
// Packer: one thread at a time; the payload it returns lives until its next Pack.
// Reassembler: the inbound path only; the packets it returns live until its next Feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace kestrune::aggfrag {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

extern const base::Error ErrShort;         // "aggfrag: payload shorter than its header"
extern const base::Error ErrSubType;       // "aggfrag: unsupported sub-type"
extern const base::Error ErrBlockOffset;   // "aggfrag: block offset past the end of the payload"
extern const base::Error ErrUnknownBlock;  // "aggfrag: unknown data block type"

inline constexpr size_t kHeaderLen = 4;
// The longest inner packet there can be: an IPv6 payload length of 65535 plus its header.
inline constexpr size_t kMaxInner = 65535 + 40;

// The one data octet of the USE_AGGFRAG notify.
struct Flags {
  uint8_t Value = 0;

  // The peer asks that inner packets are not split across payloads.
  bool MustNotFragment() const { return (Value & 0x01) != 0; }
  // Bits this implementation does not know.
  bool Unsupported() const { return Value > 1; }
  Bytes NotifyData() const { return Bytes{Value}; }
};

// Exactly one octet, else "aggfrag: USE_AGGFRAG notify carries %d octets, want 1".
base::Result<Flags> ParseFlags(ByteView data);

class Packer {
 public:
  struct Packed {
    ByteView payload;     // exactly the requested size; empty when the size is below 5
    size_t consumed = 0;  // packets taken from the front of the list (a split one counts)
    size_t dropped = 0;   // of those, packets that could only have travelled split
  };

  // Builds one payload of exactly size octets: the waiting tail of a split packet first,
  // then (only once no tail waits) whole packets, the first that does not fit split with
  // its rest kept for the next payloads, then zero padding. The payload lives until the
  // next Pack.
  Packed Pack(std::span<const ByteView> packets, size_t size);
  bool Pending() const { return pendingLen > 0; }
  // For a peer that asked not to receive split packets: a packet that does not fit waits
  // for the next payload, and one longer than a whole payload is dropped (counted in
  // Packed::dropped) rather than split.
  void SetNoSplit(bool on) { noSplit = on; }

 private:
  // The unsent tail is pendingBuf[pendingOff, pendingOff + pendingLen).
  size_t pendingOff = 0, pendingLen = 0;
  Bytes pendingBuf;
  Bytes buf;
  bool noSplit = false;
};

// Reassembles inner packets from payloads in ESP sequence order.
//
// Sequence numbers (the ESP header's, 0 = not known) keep a lost or reordered piece from
// being glued onto the wrong packet: a packet begun in one payload is only continued by
// the payload numbered next after it. A gap drops the packet begun before it; a payload
// older than the newest seen still gives its whole packets but neither continues nor
// starts a split one; the newest number again (a duplicate) gives nothing. There is no
// reordering buffer: a reordered payload costs at most the one packet split across it.
class Reassembler {
 public:
  Reassembler();

  // The packets of one payload, or the error that ended it (the packets found before the
  // error are in Packets() but the payload counts as failed). Packets() lives until the
  // next Feed: views into payload or into the reassembler's own storage.
  base::Error Feed(ByteView payload, uint32_t seq = 0);
  std::span<const ByteView> Packets() const { return out; }
  // Octets of a begun packet waiting for its end (0: none).
  size_t PartialLen() const { return partial.size(); }

 private:
  void startPartial(ByteView b);
  // Adds the k continuation octets; true when they finish the packet exactly.
  bool continuePartial(ByteView cont);

  Bytes partial;   // the beginning of a packet whose end has not come yet
  Bytes finished;  // the last packet finished from partial (Packets() may point into it)
  std::vector<ByteView> out;
  uint32_t lastSeq = 0;
};

}  // namespace kestrune::aggfrag
