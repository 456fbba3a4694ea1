// ESP (RFC 4303) in tunnel mode for one Child SA: sequence numbers, the anti-replay window
// and the two crypters, built lazily from the negotiated transforms.
//
// Outbound: 1. prepare crypters  2. next sequence number  3. pad to the block size
//           4. SPI | seq header   5. plaintext block behind it  6. seal in place
// Inbound:  1. prepare  2. SPI and length  3. replay check  4. open in place
//           5. trailer  6. replay check again and advance the window
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "engine/internal/cryptoutil/esp_crypter.h"

namespace kestrune::esp {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

extern const base::Error ErrSeqExhausted;    // "esp: sequence number exhausted; rekey required"
extern const base::Error ErrTooShort;        // "esp: packet too short"
extern const base::Error ErrUnknownSPI;      // "esp: unknown SPI"
extern const base::Error ErrReplay;          // "esp: replayed sequence"
extern const base::Error ErrTrailerShort;    // "esp: plaintext too short for trailer"
extern const base::Error ErrBadPadLength;    // "esp: bad pad length"
extern const base::Error ErrNoRoom;          // "esp: no room around the packet"

// Next-header values.
inline constexpr uint8_t kNextIPv4 = 4, kNextIPv6 = 41, kNextNone = 59, kNextAggfrag = 144;

// One direction's algorithms and keys.
struct Transform {
  uint16_t EncrID = 0;
  uint16_t EncrKeyLn = 0;
  uint16_t IntegID = 0;
  base::Secret EncKey;    // AEAD: key | 4-octet salt
  base::Secret IntegKey;  // empty for AEAD
};

struct Decapsulated {
  std::span<uint8_t> payload;  // a view into the caller's buffer
  uint8_t nextHeader;
};

// At most one thread encapsulates and one decapsulates at a time (the crypters keep
// per-direction state): the sequence counter belongs to the one, the replay window to
// the other, and neither takes a lock.
class SA {
 public:
  SA(uint32_t spiOut, uint32_t spiIn, Transform out, Transform in);
  SA(const SA&) = delete;
  SA& operator=(const SA&) = delete;

  base::Result<Bytes> Encapsulate(ByteView inner, uint8_t nextHeader);
  // Exactly sized: the result never reallocates inside the crypter.
  base::Result<Bytes> EncapsulatePadded(ByteView inner, uint8_t nextHeader, size_t paddedLen);
  // Appends the ESP packet to dst. Allocates nothing when dst has room.
  base::Error AppendEncapsulated(Bytes& dst, ByteView inner, uint8_t nextHeader, size_t paddedLen);

  // The same in two steps, so that sealing can spread over threads: AppendUnsealed takes
  // the next sequence number and lays the packet out in dst, on the encapsulating thread;
  // SealAppended (the packet from its SPI on) seals it on a lane, any thread, one thread
  // per lane at a time. Each lane has a crypter of its own; the AEADs' IV is the sequence
  // number, unique across lanes. Lane 0 is AppendEncapsulated's.
  static constexpr size_t kMaxLanes = 4;
  base::Error AppendUnsealed(Bytes& dst, ByteView inner, uint8_t nextHeader, size_t paddedLen);
  base::Error SealAppended(std::span<uint8_t> esp, size_t lane);
  // AppendUnsealed for an inner packet that already lies at room[at, at + len): the header
  // goes into the room in front of it and the trailer behind it, so the packet is never
  // copied. Returns the ESP packet, a view into room, for SealAppended. ErrNoRoom (and no
  // sequence number taken) when either side is too short.
  base::Result<std::span<uint8_t>> WrapUnsealed(std::span<uint8_t> room, size_t at, size_t len, uint8_t nextHeader,
                                                size_t paddedLen);
  // Makes lanes 0 to n-1 (at most kMaxLanes) ready; on the encapsulating thread.
  base::Error PrepareLanes(size_t n);
  // Whether the outbound transform seals slowly enough for lanes to pay (see
  // ESPCrypter::Costly); false before the crypters could be made.
  bool SealingCostly();
  // Decrypts pkt in place; the payload is a view into pkt.
  base::Result<Decapsulated> Decapsulate(std::span<uint8_t> pkt);
  // Not while a packet is on its way in or out.
  void ResetReplayWindow();
  // The longest inner packet whose ESP packet, from the SPI to the ICV, takes at most
  // espLen octets with the outbound transform.
  base::Result<size_t> MaxInnerLen(size_t espLen);
  // Test hook: the last sequence number sent.
  void setSeqOutForTest(uint32_t last) { seqOut.store(last, std::memory_order_relaxed); }

  const uint32_t SPIOut;
  const uint32_t SPIIn;
  const Transform Out;
  const Transform In;

 private:
  base::Error prepare();
  bool replayed(uint32_t seq) const;
  void advance(uint32_t seq);
  // Takes the next sequence number; ErrSeqExhausted when none is left.
  base::Result<uint32_t> nextSeq();
  // Writes SPI and seq at h and the trailer behind the len octets of plaintext at the
  // IV's end, whose block is m octets long before padding.
  void layOut(uint8_t* h, uint32_t seq, size_t len, size_t m, size_t pad, uint8_t nextHeader);

  std::atomic<uint32_t> seqOut{0};  // the last sequence number sent
  uint32_t top = 0;
  uint64_t mask = 0;

  std::once_flag prepOnce;
  base::Error prepErr;
  std::unique_ptr<cryptoutil::ESPCrypter> outCrypter;  // lane 0
  std::unique_ptr<cryptoutil::ESPCrypter> inCrypter;
  std::array<std::unique_ptr<cryptoutil::ESPCrypter>, kMaxLanes> lanes;  // 1 and up
};

// The crypter of one direction's transform.
base::Result<std::unique_ptr<cryptoutil::ESPCrypter>> crypterFor(const Transform& t);

}  // namespace kestrune::esp
