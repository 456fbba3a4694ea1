/*
 * Builds and opens the encrypted SK payload of IKEv2 messages. Going out, buildEncryptedMessage
 * writes the headers, sealSK pads and encrypts the inner chain with those headers as authenticated
 * data, and the result is appended. Coming in, decryptAndParseInners finds the SK payload,
 * decryptSK opens it and strips the padding, and innerPayloadsOf splits the chain into payloads.
 * Both directions pick keys by the sender's role, and a suite with Integ goes through the cipher's
 * ETM calls instead of plain Seal and Open.
 */
#include "engine/internal/ikev2/ike/sk.h"

#include <cstdint>

#include "engine/internal/ikev2/ike/sk_internal.h"

namespace kestrune::ike {

using payload::PayloadType;
using payload::RawPayload;

const base::Error ErrNoSealETM = base::Error::New("ike: non-AEAD cipher lacks SealETM");
const base::Error ErrNoOpenETM = base::Error::New("ike: non-AEAD cipher lacks OpenETM");
const base::Error ErrMalformedSKFraming = base::Error::New("ike: malformed SK payload framing");
const base::Error ErrMalformedSKFFraming = base::Error::New("ike: malformed SKF framing");
const base::Error ErrSKFTooShort = base::Error::New("ike: SKF payload too short");
const base::Error ErrMissingSK = base::Error::New("ike: missing SK payload");

namespace sk {

const base::Error ErrNoCipher = base::Error::New("ike: no SK cipher negotiated");

// Finds the smallest n that makes inner, n pad octets and the pad length octet a multiple of the
// block. For 20 octets and block 16, 21 % 16 is 5, so n is 11 and the total is 32. The outer
// modulo turns a full block into 0, as for 15 octets. The early return also keeps a block of 0 out
// of the division.
size_t padLen(size_t innerLen, size_t block) {
  if (block <= 1) return 0;
  return (block - (innerLen + 1) % block) % block;
}

// Keeps only the low 16 bits, so the caller must check the range first.
void put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

Bytes header(uint64_t spiI, uint64_t spiR, PayloadType next, payload::ExchangeType exch, uint8_t flags,
             uint32_t msgID, size_t length) {
  payload::Header h;
  h.InitiatorSPI = spiI;
  h.ResponderSPI = spiR;
  h.NextPayload = next;
  h.Version = payload::kVersion;
  h.ExchangeType = exch;
  h.Flags = flags;
  h.MessageID = msgID;
  h.Length = static_cast<uint32_t>(length);
  return h.Marshal();
}

// Keys follow the direction of the message, not the end that runs this code: SKei and SKai serve
// whatever the initiator sends, both when it seals and when the responder opens.
KeyViews keyViews(const SAKeys& keys, bool senderIsResponder) {
  if (senderIsResponder) return {keys.SKer, keys.SKar};
  return {keys.SKei, keys.SKai};
}

// Where a received SK/SKF body starts in its message. The body runs to the end of the
// message; a body that lies inside the message anywhere else is framed wrongly.
std::optional<size_t> bodyOffset(ByteView message, ByteView body) {
  // Must come before the subtraction, which would wrap for a body larger than the message.
  if (body.size() > message.size()) return std::nullopt;
  const size_t off = message.size() - body.size();
  // Addresses are compared as integers because ordering pointers into unrelated buffers is
  // unspecified. A body held in another buffer skips the position test and is placed by its size
  // alone.
  const auto m = reinterpret_cast<uintptr_t>(message.data());
  const auto b = reinterpret_cast<uintptr_t>(body.data());
  if (!body.empty() && b >= m && b <= m + message.size() && b != m + off) return std::nullopt;
  return off;
}

}  // namespace sk

SKKeys keysOf(const SAKeys& keys, bool senderIsResponder) {
  sk::KeyViews k = sk::keyViews(keys, senderIsResponder);
  return SKKeys{Bytes(k.enc.begin(), k.enc.end()), Bytes(k.integ.begin(), k.integ.end())};
}

size_t skIVLen(const Suite& suite) { return suite.Cipher ? suite.Cipher->IVLen() : 0; }

size_t skICVLen(const Suite& suite) {
  // Integ decides when present; the cipher's own ICV length counts only without it.
  if (suite.Integ) return suite.Integ->ICVLen();
  return suite.Cipher ? suite.Cipher->ICVLen() : 0;
}

base::Result<Bytes> sealSK(const Suite& suite, ByteView encKey, ByteView integKey, ByteView aad, ByteView inner) {
  if (!suite.Cipher) return base::Fail(sk::ErrNoCipher);
  // inner | 1, 2, …, n | n  (with no padding for the AEAD ciphers: inner | 0)
  const size_t n = sk::padLen(inner.size(), suite.Cipher->BlockLen());
  Bytes plain;
  plain.reserve(inner.size() + n + 1);
  plain.assign(inner.begin(), inner.end());
  for (size_t i = 1; i <= n; i++) plain.push_back(static_cast<uint8_t>(i));
  plain.push_back(static_cast<uint8_t>(n));
  if (suite.Integ) {
    // With a separate integrity algorithm the cipher must offer the combined ETM call. If it does
    // not, sealing fails rather than going on without the integrity algorithm.
    const auto* etm = dynamic_cast<const cryptoutil::ETMCipher*>(suite.Cipher.get());
    if (!etm) return base::Fail(ErrNoSealETM);
    return etm->SealETM(encKey, integKey, *suite.Integ, aad, plain);
  }
  return suite.Cipher->Seal(encKey, aad, plain);
}

base::Result<Bytes> buildEncryptedMessage(uint64_t spiI, uint64_t spiR, payload::ExchangeType exch, uint8_t flags,
                                          uint32_t msgID, bool asResponder, const Suite& suite, const SAKeys& keys,
                                          PayloadType first, ByteView inner) {
  if (!suite.Cipher) return base::Fail(sk::ErrNoCipher);
  const sk::KeyViews k = sk::keyViews(keys, asResponder);
  const size_t iv = skIVLen(suite);
  const size_t icv = skICVLen(suite);
  // Repeats the padding sum of sealSK, because the lengths go into the headers before anything is
  // encrypted. With 20 inner octets, block 16, and IV and ICV of 16 each, p is 32, skLen is 4 + 16
  // + 32 + 16 = 68 and the message has 96 octets.
  const size_t p = inner.size() + sk::padLen(inner.size(), suite.Cipher->BlockLen()) + 1;
  const size_t skLen = payload::kGenericHeaderLen + iv + p + icv;
  // The generic header's length field is 16 bits; a larger message must be fragmented.
  if (skLen > 0xffff) {
    return base::Fail(base::Errorf("ike: SK payload of {} octets exceeds the 65535-octet length field", skLen));
  }

  // The 32 octets of IKE header and SK header are the authenticated data.
  Bytes msg = sk::header(spiI, spiR, PayloadType::SK, exch, flags, msgID, payload::kHeaderLen + skLen);
  // The SK header's next-payload octet carries the type of the first inner payload; decryptSK
  // reads it back from there.
  msg.push_back(static_cast<uint8_t>(first));
  msg.push_back(0);
  sk::put16(msg, skLen);

  // At this point msg holds just the headers, which makes it the authenticated data. The body may
  // be appended only afterwards, and no header octet may change from here on.
  auto body = sealSK(suite, k.enc, k.integ, msg, inner);
  if (!body) return base::Fail(body.error());
  // The headers already state the computed length, so a body of another size would make the
  // message contradict itself.
  if (body->size() != iv + p + icv) {
    return base::Fail(base::Errorf("ike: SK body length mismatch: got {} want {}", body->size(), iv + p + icv));
  }
  msg.insert(msg.end(), body->begin(), body->end());
  return msg;
}

// Reverses sealSK except for the padding, which is still on the returned plaintext.
base::Result<Bytes> openSK(const Suite& suite, ByteView encKey, ByteView integKey, ByteView aad, ByteView body) {
  if (!suite.Cipher) return base::Fail(sk::ErrNoCipher);
  if (suite.Integ) {
    const auto* etm = dynamic_cast<const cryptoutil::ETMCipher*>(suite.Cipher.get());
    if (!etm) return base::Fail(ErrNoOpenETM);
    return etm->OpenETM(encKey, integKey, *suite.Integ, aad, body);
  }
  return suite.Cipher->Open(encKey, aad, body);
}

base::Result<ByteView> stripRFC7296Pad(ByteView plain) {
  if (plain.empty()) return plain;
  const size_t pad = plain.back();
  // The pad length octet itself is not counted in pad, hence size - 1. For 32 octets ending in 11,
  // 20 remain; pad equal to size - 1 leaves an empty chain. The values of the pad octets are not
  // looked at.
  if (pad > plain.size() - 1) return base::Fail(base::Errorf("ike: bad SK pad length {}", pad));
  return plain.first(plain.size() - 1 - pad);
}

base::Result<DecryptedSK> decryptSK(ByteView message, ByteView skBody, bool fromResponder, const Suite& suite,
                                    const SAKeys& keys) {
  constexpr size_t kAADLen = payload::kHeaderLen + payload::kGenericHeaderLen;
  std::optional<size_t> off = sk::bodyOffset(message, skBody);
  // An offset of at least kAADLen also keeps the header read on the next line inside the message.
  if (!off || *off < kAADLen) return base::Fail(ErrMalformedSKFraming);
  const auto first = static_cast<PayloadType>(message[*off - payload::kGenericHeaderLen]);
  const sk::KeyViews k = sk::keyViews(keys, fromResponder);

  // Everything before the body is authenticated, including any payloads that precede SK.
  auto plain = openSK(suite, k.enc, k.integ, message.first(*off), skBody);
  if (!plain) return base::Fail(plain.error());
  auto inner = stripRFC7296Pad(*plain);
  if (!inner) return base::Fail(inner.error());
  // inner is a view into *plain and starts at its first octet, so shrinking the buffer drops the
  // padding without a copy.
  plain->resize(inner->size());
  return DecryptedSK{first, std::move(*plain)};
}

base::Result<std::vector<RawPayload>> parseInnerPayloads(PayloadType first, ByteView chain) {
  std::vector<RawPayload> out;
  PayloadType next = first;
  size_t off = 0;
  while (next != PayloadType::None) {
    // Cannot wrap: len is checked against left before it is added to off, so off never passes the
    // end of the chain.
    const size_t left = chain.size() - off;
    if (left < payload::kGenericHeaderLen) return base::Fail(payload::ErrTruncated);
    const uint8_t* p = chain.data() + off;
    const size_t len = size_t{p[2]} << 8 | p[3];
    // A length below the header size would wrap the body size below, and a length of 0 would keep
    // the loop on the same payload.
    if (len < payload::kGenericHeaderLen || len > left) {
      return base::Fail(base::Errorf("ike: bad inner payload length {} for {}", len, payload::String(next)));
    }
    out.push_back(RawPayload{next, (p[1] & 0x80) != 0,
                             chain.subspan(off + payload::kGenericHeaderLen, len - payload::kGenericHeaderLen)});
    next = static_cast<PayloadType>(p[0]);
    off += len;
  }
  return out;
}

// Payload bodies are views into Chain, so a memberwise copy would leave them pointing into the
// other object's buffer. Each body is placed again at the same offset in the new Chain: one that
// began 4 octets into the old buffer begins 4 octets into this one.
InnerPayloads::InnerPayloads(const InnerPayloads& other) : First(other.First), Chain(other.Chain) {
  Payloads.reserve(other.Payloads.size());
  for (const RawPayload& p : other.Payloads) {
    const size_t at = static_cast<size_t>(p.Body.data() - other.Chain.data());
    Payloads.push_back(RawPayload{p.Type, p.Critical, ByteView(Chain).subspan(at, p.Body.size())});
  }
}

InnerPayloads& InnerPayloads::operator=(const InnerPayloads& other) {
  // Copies into a temporary with the constructor above, then moves it in. The moved Chain keeps
  // its buffer, so the rebased views still hold.
  if (this != &other) *this = InnerPayloads(other);
  return *this;
}

// Returns the first match; its Body still points into Chain and is usable only while this object
// keeps that buffer.
std::optional<RawPayload> InnerPayloads::Find(PayloadType t) const {
  for (const RawPayload& p : Payloads) {
    if (p.Type == t) return p;
  }
  return std::nullopt;
}

std::vector<RawPayload> InnerPayloads::FindAll(PayloadType t) const {
  std::vector<RawPayload> out;
  for (const RawPayload& p : Payloads) {
    if (p.Type == t) out.push_back(p);
  }
  return out;
}

base::Result<InnerPayloads> innerPayloadsOf(PayloadType first, Bytes chain) {
  InnerPayloads in;
  in.First = first;
  // The chain moves into the result before it is parsed, so the payload views refer to the buffer
  // the result owns.
  in.Chain = std::move(chain);
  auto ps = parseInnerPayloads(first, in.Chain);
  if (!ps) return base::Fail(ps.error());
  in.Payloads = std::move(*ps);
  return in;
}

base::Result<InnerPayloads> decryptAndParseInners(ByteView message, bool fromResponder, const Suite& suite,
                                                  const SAKeys& keys) {
  auto m = payload::ParseMessage(message);
  if (!m) return base::Fail(m.error());
  std::optional<RawPayload> skp = m->Find(PayloadType::SK);
  if (!skp) return base::Fail(ErrMissingSK);
  auto d = decryptSK(message, skp->Body, fromResponder, suite, keys);
  if (!d) return base::Fail(d.error());
  // The type from the SK header goes along because the decrypted chain does not state the type of
  // its own first payload.
  return innerPayloadsOf(d->First, std::move(d->Chain));
}

}  // namespace kestrune::ike
