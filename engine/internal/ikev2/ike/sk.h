// Encrypted payloads: building and opening SK messages (RFC 7296 3.14), and the RFC 7383
// fragments (SKF) a message is cut into when it would not fit the fragment threshold.
//
// Sending:   1. pick the keys by the sender's role  2. pad the inner chain to the block
//            3. write IKE header + SK/SKF header (the authenticated data)  4. seal
// Receiving: 1. find the SK/SKF body  2. authenticated data = everything before its IV
//            3. open (verifies the ICV first)  4. strip the padding  5. walk the inner chain
//            (SKF: feed the share to the reassembler until the message is whole)
//
// Everything here is a pure function apart from fragReassembler. Nothing logs or retries;
// every failure goes back to the exchange that called.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "engine/internal/ikev2/ike/suites.h"
#include "engine/internal/ikev2/payload/payload.h"

namespace kestrune::ike {

// Fixed failures, recognisable with errors::Is.
extern const base::Error ErrNoSealETM;            // "ike: non-AEAD cipher lacks SealETM"
extern const base::Error ErrNoOpenETM;            // "ike: non-AEAD cipher lacks OpenETM"
extern const base::Error ErrMalformedSKFraming;   // "ike: malformed SK payload framing"
extern const base::Error ErrMalformedSKFFraming;  // "ike: malformed SKF framing"
extern const base::Error ErrSKFTooShort;          // "ike: SKF payload too short"
extern const base::Error ErrMissingSK;            // "ike: missing SK payload"

// Every message is cut to fit this many octets when fragmentation was negotiated, over
// IPv4 and IPv6 alike and whatever the transport.
inline constexpr size_t kFragmentThreshold = 1280;
inline constexpr size_t kMaxFragments = 64;
inline constexpr size_t kMaxReassembled = 65536;  // octets of inner data
inline constexpr std::chrono::seconds kReassemblyTimeout{30};

// The keys that protect one direction of an IKE SA (SK_e and SK_a of the sending side;
// Integ is empty for AEAD suites).
struct SKKeys {
  Bytes Enc;
  Bytes Integ;
};
// Messages of the IKE SA initiator use SK_ei/SK_ai, those of the responder SK_er/SK_ar.
SKKeys keysOf(const SAKeys& keys, bool senderIsResponder);

// Octets the suite adds around the encrypted data.
size_t skIVLen(const Suite& suite);
size_t skICVLen(const Suite& suite);

// ---- SK ----

// One SK message: header (Next Payload 46, Version 0x20), SK header naming `first`,
// then IV | inner chain | padding | Pad Length | ICV, sealed with the keys of the sending
// role (asResponder chooses SK_er/SK_ar over SK_ei/SK_ai).
base::Result<Bytes> buildEncryptedMessage(uint64_t spiI, uint64_t spiR, payload::ExchangeType exch, uint8_t flags,
                                          uint32_t msgID, bool asResponder, const Suite& suite, const SAKeys& keys,
                                          payload::PayloadType first, ByteView inner);

// Pads `inner` for the suite and encrypts it: IV | encrypted | ICV.
base::Result<Bytes> sealSK(const Suite& suite, ByteView encKey, ByteView integKey, ByteView aad, ByteView inner);

struct DecryptedSK {
  payload::PayloadType First = payload::PayloadType::None;
  Bytes Chain;  // the inner payload chain, padding removed
};

// Opens the SK payload whose body (as ParseMessage returns it: up to the end of the
// message) is skBody. fromResponder picks the keys the sender used.
base::Result<DecryptedSK> decryptSK(ByteView message, ByteView skBody, bool fromResponder, const Suite& suite,
                                    const SAKeys& keys);

// Verifies and decrypts IV | encrypted | ICV; the result still carries the padding.
base::Result<Bytes> openSK(const Suite& suite, ByteView encKey, ByteView integKey, ByteView aad, ByteView body);

// The inner chain in front of the padding and Pad Length octet (a view into plain). The
// padding octets' values are not checked.
base::Result<ByteView> stripRFC7296Pad(ByteView plain);

// Walks an inner chain starting with `first` up to the payload whose Next Payload is 0
// (later octets are ignored). SK and SKF inside are ordinary payloads here. Bodies point
// into chain.
base::Result<std::vector<payload::RawPayload>> parseInnerPayloads(payload::PayloadType first, ByteView chain);

// A decrypted inner chain together with its parsed payloads, whose bodies point into
// Chain. Copies re-point the bodies at their own chain; moves keep the buffer.
struct InnerPayloads {
  payload::PayloadType First = payload::PayloadType::None;
  Bytes Chain;
  std::vector<payload::RawPayload> Payloads;

  InnerPayloads() = default;
  InnerPayloads(const InnerPayloads& other);
  InnerPayloads& operator=(const InnerPayloads& other);
  InnerPayloads(InnerPayloads&&) noexcept = default;
  InnerPayloads& operator=(InnerPayloads&&) noexcept = default;

  std::optional<payload::RawPayload> Find(payload::PayloadType t) const;
  std::vector<payload::RawPayload> FindAll(payload::PayloadType t) const;
};

// Takes ownership of a whole inner chain (from decryptSK or the reassembler) and parses it.
base::Result<InnerPayloads> innerPayloadsOf(payload::PayloadType first, Bytes chain);

// Parses a whole message, opens its first SK payload and parses the inner chain.
base::Result<InnerPayloads> decryptAndParseInners(ByteView message, bool fromResponder, const Suite& suite,
                                                  const SAKeys& keys);

// ---- Fragmentation (RFC 7383) ----

// The one function that builds every encrypted message the engine sends: a single SK
// message, or SKF fragments when fragmentation was negotiated and the message would
// exceed kFragmentThreshold.
base::Result<std::vector<Bytes>> sealMaybeFragment(uint64_t spiI, uint64_t spiR, payload::ExchangeType exch,
                                                   uint8_t flags, uint32_t msgID, bool asResponder,
                                                   const Suite& suite, const SAKeys& keys,
                                                   payload::PayloadType first, ByteView inner, bool fragNegotiated);

// Whether an SK message carrying innerLen octets could exceed the threshold (assumes the
// worst padding).
bool wouldExceedThreshold(const Suite& suite, size_t innerLen);

// Cuts the inner chain into shares that each fit kFragmentThreshold and seals them.
base::Result<std::vector<Bytes>> buildFragmentedMessage(uint64_t spiI, uint64_t spiR, payload::ExchangeType exch,
                                                        uint8_t flags, uint32_t msgID, bool asResponder,
                                                        const Suite& suite, const SAKeys& keys,
                                                        payload::PayloadType first, ByteView inner);

// One SKF message carrying `share` as fragment fragNum of total; `next` is the first inner
// type for fragment 1 and None for the others.
base::Result<Bytes> sealSKF(uint64_t spiI, uint64_t spiR, payload::ExchangeType exch, uint8_t flags, uint32_t msgID,
                            bool asResponder, const Suite& suite, const SAKeys& keys, payload::PayloadType next,
                            uint16_t fragNum, uint16_t total, ByteView share);

struct SKFFragment {
  uint16_t Number = 0;
  uint16_t Total = 0;
  uint8_t NextPayload = 0;
  Bytes Share;  // decrypted, padding removed
};

// Opens one fragment; skfBody is the SKF payload's body (Fragment Number onwards) as
// ParseMessage returns it.
base::Result<SKFFragment> decryptSKF(ByteView message, ByteView skfBody, bool fromResponder, const Suite& suite,
                                     const SAKeys& keys);

// Collects the fragments of one message at a time. Only the thread that reads its IKE
// SA's messages touches it, so it has no lock. Feed it fragments that decrypted; one that
// failed to decrypt must not reach it.
class fragReassembler {
 public:
  using NowFunc = std::function<std::chrono::steady_clock::time_point()>;

  struct Added {
    Bytes Chain;  // the joined inner chain once Complete
    payload::PayloadType First = payload::PayloadType::None;
    bool Complete = false;
  };

  fragReassembler();
  // A clock for tests.
  explicit fragReassembler(NowFunc now);

  // Stores one fragment. A fragment of another message (other ID or total), or one
  // arriving more than kReassemblyTimeout after the first of the partial message, drops
  // the partial message and starts over. A duplicate is ignored. Out-of-range numbers
  // leave the state unchanged; exceeding kMaxReassembled drops the partial message.
  base::Result<Added> add(uint32_t msgID, uint16_t fragNum, uint16_t total, uint8_t next, ByteView share);

  // True while fragments of a message are held.
  bool pending() const { return total != 0; }
  size_t heldOctets() const { return bytes; }

 private:
  void clear();

  NowFunc now;
  uint32_t msgID = 0;
  uint16_t total = 0;  // 0: no partial message
  std::vector<std::optional<Bytes>> parts;
  size_t got = 0;
  size_t bytes = 0;
  uint8_t first = 0;
  std::chrono::steady_clock::time_point started{};
};

// ---- The IKEV2_FRAGMENTATION_SUPPORTED notify (IKE_SA_INIT) ----

bool findFragSupported(std::span<const payload::RawPayload> payloads);
// Protocol 0, no SPI, no data.
void addFragSupported(payload::Builder& b);

}  // namespace kestrune::ike
