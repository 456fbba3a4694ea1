/*
 * Splits an encrypted IKE message into SKF fragments when a single SK message would pass the size
 * threshold, and opens single fragments again. sealMaybeFragment chooses the path;
 * buildFragmentedMessage cuts the inner chain into shares and has sealSKF encrypt them one by one
 * under the same message ID. decryptSKF reverses one fragment and returns its share with its
 * number and total, leaving reassembly to the caller. Whether the peer can take fragments is the
 * caller's knowledge; the two notify helpers at the end announce and detect that support.
 */
#include <algorithm>
#include <cstddef>

#include "engine/internal/ikev2/ike/sk.h"
#include "engine/internal/ikev2/ike/sk_internal.h"

namespace kestrune::ike {

using payload::PayloadType;

namespace {

// IKE header, SKF generic header, Fragment Number and Total Fragments.
constexpr size_t kSKFAADLen = payload::kHeaderLen + payload::kGenericHeaderLen + 4;

// The worst padding a block cipher may need; the AEAD ciphers need none.
size_t worstPad(const Suite& suite) {
  // A missing cipher yields 0 here instead of a null dereference; sealSKF refuses such a suite
  // later.
  const size_t b = suite.Cipher ? suite.Cipher->BlockLen() : 0;
  return b > 1 ? b : 0;
}

}  // namespace

// An estimate, not the exact size, since a block cipher is charged a full block of padding. The
// comparison is strict: with AES-GCM 1224 octets come to 1281 and are split, one octet less stays
// whole.
bool wouldExceedThreshold(const Suite& suite, size_t innerLen) {
  // 33 = IKE header + SK header + Pad Length octet.
  return innerLen + skICVLen(suite) + skIVLen(suite) + 33 + worstPad(suite) > kFragmentThreshold;
}

base::Result<std::vector<Bytes>> sealMaybeFragment(uint64_t spiI, uint64_t spiR, payload::ExchangeType exch,
                                                   uint8_t flags, uint32_t msgID, bool asResponder,
                                                   const Suite& suite, const SAKeys& keys, PayloadType first,
                                                   ByteView inner, bool fragNegotiated) {
  // Without agreement the message goes out whole whatever its size, because the peer could not
  // reassemble it.
  if (fragNegotiated && wouldExceedThreshold(suite, inner.size())) {
    return buildFragmentedMessage(spiI, spiR, exch, flags, msgID, asResponder, suite, keys, first, inner);
  }
  auto msg = buildEncryptedMessage(spiI, spiR, exch, flags, msgID, asResponder, suite, keys, first, inner);
  if (!msg) return base::Fail(msg.error());
  std::vector<Bytes> out;
  out.push_back(std::move(*msg));
  return out;
}

// All or nothing: if one fragment fails to seal, those already made are dropped with it.
base::Result<std::vector<Bytes>> buildFragmentedMessage(uint64_t spiI, uint64_t spiR, payload::ExchangeType exch,
                                                        uint8_t flags, uint32_t msgID, bool asResponder,
                                                        const Suite& suite, const SAKeys& keys, PayloadType first,
                                                        ByteView inner) {
  // 1243 = threshold − 36 header octets − 1 Pad Length octet.
  const ptrdiff_t room = static_cast<ptrdiff_t>(kFragmentThreshold - kSKFAADLen - 1) -
                         static_cast<ptrdiff_t>(skICVLen(suite) + skIVLen(suite) + worstPad(suite));
  // Signed arithmetic lets an overhead above 1243 show as a negative room instead of wrapping to a
  // huge size. AES-GCM leaves 1243 − 16 − 8 = 1219 octets per fragment.
  if (room <= 0) {
    return base::Fail(base::Errorf("ike: cipher overhead leaves no room under the {}-octet fragment threshold",
                                   kFragmentThreshold));
  }
  const size_t t = static_cast<size_t>(room);
  // Rounds up, and an empty chain still gives one fragment: 2500 octets at 1219 each make (2500 +
  // 1218) / 1219 = 3.
  const size_t count = std::max<size_t>(1, (inner.size() + t - 1) / t);
  // Checked before anything is encrypted; the limit also keeps the 16-bit casts below lossless.
  if (count > kMaxFragments) {
    return base::Fail(base::Errorf("ike: message needs {} fragments, over the {} limit", count, kMaxFragments));
  }
  std::vector<Bytes> out;
  out.reserve(count);
  for (size_t i = 1; i <= count; i++) {
    const size_t from = (i - 1) * t;
    const size_t to = std::min(i * t, inner.size());
    auto f = sealSKF(spiI, spiR, exch, flags, msgID, asResponder, suite, keys, i == 1 ? first : PayloadType::None,
                     static_cast<uint16_t>(i), static_cast<uint16_t>(count), inner.subspan(from, to - from));
    if (!f) return base::Fail(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

base::Result<Bytes> sealSKF(uint64_t spiI, uint64_t spiR, payload::ExchangeType exch, uint8_t flags, uint32_t msgID,
                            bool asResponder, const Suite& suite, const SAKeys& keys, PayloadType next,
                            uint16_t fragNum, uint16_t total, ByteView share) {
  if (!suite.Cipher) return base::Fail(sk::ErrNoCipher);
  const sk::KeyViews k = sk::keyViews(keys, asResponder);
  const size_t iv = skIVLen(suite);
  const size_t icv = skICVLen(suite);
  // Padded length with the Pad Length octet: under AES-CBC 100 octets take 11 of padding and 1 for
  // the length, 112 in all.
  const size_t p = share.size() + sk::padLen(share.size(), suite.Cipher->BlockLen()) + 1;
  const size_t skfLen = payload::kGenericHeaderLen + 4 + iv + p + icv;
  if (skfLen > 0xffff) {
    return base::Fail(base::Errorf("ike: SKF payload of {} octets exceeds the 65535-octet length field", skfLen));
  }

  // Lengths must be final before sealing, because these 36 octets are authenticated along with the
  // ciphertext.
  Bytes msg = sk::header(spiI, spiR, PayloadType::SKF, exch, flags, msgID, payload::kHeaderLen + skfLen);
  msg.push_back(static_cast<uint8_t>(next));
  msg.push_back(0);
  sk::put16(msg, skfLen);
  sk::put16(msg, fragNum);
  sk::put16(msg, total);

  auto body = sealSK(suite, k.enc, k.integ, msg, share);
  if (!body) return base::Fail(body.error());
  if (body->size() != iv + p + icv) {
    return base::Fail(base::Errorf("ike: SKF body length mismatch: got {} want {}", body->size(), iv + p + icv));
  }
  msg.insert(msg.end(), body->begin(), body->end());
  return msg;
}

// skfBody begins at the Fragment Number and must be a view into message, since its offset decides
// which octets are authenticated.
base::Result<SKFFragment> decryptSKF(ByteView message, ByteView skfBody, bool fromResponder, const Suite& suite,
                                     const SAKeys& keys) {
  if (skfBody.size() < 4) return base::Fail(ErrSKFTooShort);
  SKFFragment f;
  f.Number = static_cast<uint16_t>(skfBody[0] << 8 | skfBody[1]);
  f.Total = static_cast<uint16_t>(skfBody[2] << 8 | skfBody[3]);
  std::optional<size_t> off = sk::bodyOffset(message, skfBody);
  // Also keeps the subtraction below from underflowing: an offset under 32 leaves no space for
  // both headers.
  if (!off || *off + 4 < kSKFAADLen) return base::Fail(ErrMalformedSKFFraming);
  f.NextPayload = message[*off - payload::kGenericHeaderLen];
  const sk::KeyViews k = sk::keyViews(keys, fromResponder);

  auto plain = openSK(suite, k.enc, k.integ, message.first(*off + 4), skfBody.subspan(4));
  if (!plain) return base::Fail(plain.error());
  auto share = stripRFC7296Pad(*plain);
  if (!share) return base::Fail(share.error());
  // The padding is at the end, so shortening the buffer and moving it out spares a copy.
  plain->resize(share->size());
  f.Share = std::move(*plain);
  return f;
}

bool findFragSupported(std::span<const payload::RawPayload> payloads) {
  return payload::FindNotify(payloads, payload::NotifyType::IKEV2_FRAGMENTATION_SUPPORTED).has_value();
}

// Empty SPI and data: the notify speaks by its presence alone, which is all findFragSupported
// looks for.
void addFragSupported(payload::Builder& b) {
  b.Add(PayloadType::Notify, false,
        payload::MarshalNotify(payload::ProtocolID{0}, payload::NotifyType::IKEV2_FRAGMENTATION_SUPPORTED, {}, {}));
}

}  // namespace kestrune::ike
