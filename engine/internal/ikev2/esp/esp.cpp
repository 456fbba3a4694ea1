/*
 * Turns inner packets into sealed ESP packets and back, working inside the buffer that holds the
 * packet. Sending has two entries that lay out plaintext, one copying the inner packet and one
 * wrapping it where it lies; both take their number from nextSeq, write through layOut and leave
 * the sealing to SealAppended. Receiving tests the number against top and mask, opens the packet
 * and then records it. Both directions first go through prepare, which builds the crypters on
 * first use.
 */
#include "engine/internal/ikev2/esp/esp.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "base/bytes.h"
#include "engine/internal/ikev2/transform/transform.h"

namespace kestrune::esp {

const base::Error ErrSeqExhausted = base::Error::New("esp: sequence number exhausted; rekey required");
const base::Error ErrTooShort = base::Error::New("esp: packet too short");
const base::Error ErrUnknownSPI = base::Error::New("esp: unknown SPI");
const base::Error ErrReplay = base::Error::New("esp: replayed sequence");
const base::Error ErrTrailerShort = base::Error::New("esp: plaintext too short for trailer");
const base::Error ErrBadPadLength = base::Error::New("esp: bad pad length");
const base::Error ErrNoRoom = base::Error::New("esp: no room around the packet");

namespace {

// Must not exceed the 64 bits of mask. The comparisons with it also keep the shifts below 64,
// beyond which they are undefined.
constexpr uint32_t kWindow = 64;

// The plaintext block is padded to a multiple of this: the cipher's block size, and never
// less than 4 octets, so that the trailer ends on a 4-octet boundary (RFC 4303 section
// 2.4). Stacks that check the alignment drop AEAD packets that skip it.
size_t alignFor(const cryptoutil::ESPCrypter& c) { return std::lcm(std::max<size_t>(c.BlockLen(), 1), size_t{4}); }

// Padding octets that bring m + 2 (payload and trailer) to a multiple of a.
size_t padFor(size_t m, size_t a) { return (a - (m + 2) % a) % a; }

}  // namespace

base::Result<std::unique_ptr<cryptoutil::ESPCrypter>> crypterFor(const Transform& t) {
  return transform::ESPCrypter(t.EncrID, t.EncrKeyLn, t.EncKey, t.IntegID, t.IntegKey);
}

SA::SA(uint32_t spiOut, uint32_t spiIn, Transform out, Transform in)
    : SPIOut(spiOut), SPIIn(spiIn), Out(std::move(out)), In(std::move(in)) {}

// Either direction may be first to call this, from its own thread, hence call_once. The crypters
// are stored after both could be made, and a failure is final: later calls return the same error.
base::Error SA::prepare() {
  std::call_once(prepOnce, [this] {
    auto o = crypterFor(Out);
    if (!o) {
      prepErr = o.error();
      return;
    }
    auto i = crypterFor(In);
    if (!i) {
      prepErr = i.error();
      return;
    }
    outCrypter = std::move(*o);
    inCrypter = std::move(*i);
  });
  return prepErr;
}

base::Result<Bytes> SA::Encapsulate(ByteView inner, uint8_t nextHeader) {
  return EncapsulatePadded(inner, nextHeader, 0);
}

base::Result<Bytes> SA::EncapsulatePadded(ByteView inner, uint8_t nextHeader, size_t paddedLen) {
  if (base::Error e = prepare()) return base::Fail(e);
  size_t m = std::max(inner.size(), paddedLen);
  // With m = 100 and a 16-octet block, 102 % 16 = 6, so pad = 10 and the plaintext block is 112.
  // With a block of 1 the alignment is 4, pad = 2 and the block is 104.
  size_t pad = padFor(m, alignFor(*outCrypter));
  Bytes dst;
  dst.reserve(m + outCrypter->Overhead() + pad + 10);
  if (base::Error e = AppendEncapsulated(dst, inner, nextHeader, paddedLen)) return base::Fail(e);
  return dst;
}

base::Error SA::AppendEncapsulated(Bytes& dst, ByteView inner, uint8_t nextHeader, size_t paddedLen) {
  size_t off = dst.size();
  if (base::Error e = AppendUnsealed(dst, inner, nextHeader, paddedLen)) return e;
  // The span is formed after the append, which may have moved dst's storage. If sealing fails, dst
  // gets its old length back, but the sequence number stays used.
  base::Error e = SealAppended(std::span<uint8_t>(dst.data() + off, dst.size() - off), 0);
  if (e) dst.resize(off);
  return e;
}

base::Result<uint32_t> SA::nextSeq() {
  // One encapsulating thread at a time: the counter needs no lock, only to stay exhausted.
  uint32_t seq = seqOut.load(std::memory_order_relaxed);
  // The first packet gets 1 and the last 0xFFFFFFFF. Going on would wrap to 0 and repeat numbers
  // that serve as the AEADs' IV under the same key.
  if (seq == 0xFFFFFFFFu) return base::Fail(ErrSeqExhausted);
  seqOut.store(++seq, std::memory_order_relaxed);
  return seq;
}

// Needs m >= len, or the memset length would wrap. The IV's room is left for the crypter. For m =
// 100 and pad = 2, pt[100] and pt[101] hold 1 and 2, pt[102] holds the pad length 2 and pt[103]
// the next header.
void SA::layOut(uint8_t* h, uint32_t seq, size_t len, size_t m, size_t pad, uint8_t nextHeader) {
  base::putBE32(h, SPIOut);
  base::putBE32(h + 4, seq);
  uint8_t* pt = h + 8 + outCrypter->IVLen();
  // These zeros lie in front of the ESP padding, so Decapsulate hands them out as part of the
  // payload; the inner packet's own length has to tell where it ends.
  std::memset(pt + len, 0, m - len);
  for (size_t i = 0; i < pad; i++) pt[m + i] = static_cast<uint8_t>(i + 1);
  pt[m + pad] = static_cast<uint8_t>(pad);
  pt[m + pad + 1] = nextHeader;
}

base::Error SA::AppendUnsealed(Bytes& dst, ByteView inner, uint8_t nextHeader, size_t paddedLen) {
  if (base::Error e = prepare()) return e;
  auto seq = nextSeq();
  if (!seq) return seq.error();
  size_t m = std::max(inner.size(), paddedLen);
  size_t pad = padFor(m, alignFor(*outCrypter));
  size_t off = dst.size();
  // The packet is built where it is sent from: header, then the plaintext block behind
  // the IV's room, to be sealed in place.
  dst.resize(off + 8 + outCrypter->Overhead() + m + pad + 2);
  uint8_t* h = dst.data() + off;
  if (!inner.empty()) std::memcpy(h + 8 + outCrypter->IVLen(), inner.data(), inner.size());
  layOut(h, *seq, inner.size(), m, pad, nextHeader);
  return {};
}

base::Result<std::span<uint8_t>> SA::WrapUnsealed(std::span<uint8_t> room, size_t at, size_t len, uint8_t nextHeader,
                                                  size_t paddedLen) {
  if (base::Error e = prepare()) return base::Fail(e);
  size_t front = 8 + outCrypter->IVLen();
  size_t m = std::max(len, paddedLen);
  size_t pad = padFor(m, alignFor(*outCrypter));
  size_t espLen = 8 + outCrypter->Overhead() + m + pad + 2;
  // The order matters: the first two tests keep at - front and the subtraction from room.size()
  // from wrapping. With an 8-octet IV, 24 octets of overhead, alignment 4 and len = 100, front is
  // 16 and espLen is 8 + 24 + 100 + 2 + 2 = 136. The test precedes nextSeq so that a refusal costs
  // no number.
  if (at < front || at > room.size() || room.size() - (at - front) < espLen) return base::Fail(ErrNoRoom);
  auto seq = nextSeq();
  if (!seq) return base::Fail(seq.error());
  uint8_t* h = room.data() + at - front;
  layOut(h, *seq, len, m, pad, nextHeader);
  return std::span<uint8_t>(h, espLen);
}

base::Error SA::SealAppended(std::span<uint8_t> esp, size_t lane) {
  cryptoutil::ESPCrypter* c = lane == 0 ? outCrypter.get() : lane < kMaxLanes ? lanes[lane].get() : nullptr;
  if (!c) return base::Errorf("esp: lane {} not prepared", lane);
  if (esp.size() < 8) return ErrTooShort;
  // The 8 header octets are authenticated but stay readable. The sequence number is read back from
  // the packet, so a lane never touches seqOut.
  base::Error e = c->SealInPlace(ByteView(esp.data(), 8), esp.subspan(8), base::getBE32(esp.data() + 4));
  // Nothing of the plaintext stays behind a failed seal.
  if (e) std::memset(esp.data(), 0, esp.size());
  return e;
}

bool SA::SealingCostly() { return !prepare() && outCrypter->Costly(); }

base::Error SA::PrepareLanes(size_t n) {
  if (base::Error e = prepare()) return e;
  for (size_t i = 1; i < std::min(n, kMaxLanes); i++) {
    // Lanes already made are kept, so a later call with a larger n just adds the rest. The
    // pointers have no lock: finish this before another thread seals on a new lane.
    if (lanes[i]) continue;
    auto c = crypterFor(Out);
    if (!c) return c.error();
    lanes[i] = std::move(*c);
  }
  return {};
}

base::Result<size_t> SA::MaxInnerLen(size_t espLen) {
  if (base::Error e = prepare()) return base::Fail(e);
  size_t fixed = 8 + outCrypter->Overhead() + 2;
  if (espLen < fixed) return size_t{0};
  size_t a = alignFor(*outCrypter);
  // The largest m with 8 + (m + pad + 2) + overhead <= espLen: the block rounded down
  // to the alignment, less the two trailer octets.
  size_t block = (espLen - 8 - outCrypter->Overhead()) / a * a;
  // Rounding down can leave 0, from which 2 must not be subtracted.
  return block < 2 ? 0 : block - 2;
}

// Bit d of mask stands for number top - d. With top = 100, number 37 (d = 63) is the oldest still
// looked up, and 36 counts as replayed. Zero is refused because senders start at 1.
bool SA::replayed(uint32_t s) const {
  if (s == 0) return true;
  if (s > top) return false;
  uint32_t d = top - s;
  if (d >= kWindow) return true;
  return (mask >> d) & 1;
}

void SA::advance(uint32_t s) {
  if (s > top) {
    uint32_t d = s - top;
    // Going from 100 to 103 shifts by 3 and sets bit 0; bits 1 and 2 stay clear, so 102 and 101
    // can still arrive late.
    mask = d >= kWindow ? 0 : mask << d;
    mask |= 1;
    top = s;
  } else {
    mask |= uint64_t(1) << (top - s);
  }
}

base::Result<Decapsulated> SA::Decapsulate(std::span<uint8_t> pkt) {
  if (base::Error e = prepare()) return base::Fail(e);
  if (pkt.size() < 8) return base::Fail(ErrTooShort);
  if (base::getBE32(pkt.data()) != SPIIn) return base::Fail(ErrUnknownSPI);
  uint32_t seq = base::getBE32(pkt.data() + 4);
  if (replayed(seq)) return base::Fail(ErrReplay);
  auto pt = inCrypter->OpenInPlace(ByteView(pkt.data(), 8), pkt.subspan(8));
  if (!pt) return base::Fail(pt.error());
  if (pt->size() < 2) return base::Fail(ErrTrailerShort);
  size_t p = (*pt)[pt->size() - 2];
  uint8_t next = (*pt)[pt->size() - 1];
  if (pt->size() < p + 2) return base::Fail(ErrBadPadLength);
  if (replayed(seq)) return base::Fail(ErrReplay);
  // Reached after the packet has opened and its trailer fits, so a damaged packet cannot move the
  // window, whatever number it carries.
  advance(seq);
  return Decapsulated{pt->first(pt->size() - p - 2), next};
}

// Besides the window this sets the outbound counter back, so the next packet sent is number 1. It
// writes state of both directions without a lock.
void SA::ResetReplayWindow() {
  top = 0;
  mask = 0;
  seqOut.store(0, std::memory_order_relaxed);
}

}  // namespace kestrune::esp
