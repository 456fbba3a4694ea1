// Bodies with a fixed prefix and opaque data: KE, Nonce, ID, AUTH, CERT, CERTREQ.
#include "engine/internal/ikev2/payload/payload.h"
#include "engine/internal/ikev2/payload/wire.h"

namespace kestrune::payload {

namespace {

// KE, ID and AUTH: a 4-octet prefix (one or two meaningful octets, the rest reserved 0).
constexpr size_t kPrefixLen = 4;

// Writes a and b, then two zero octets, then the data. KE uses a and b as the two halves of its
// group number; ID and AUTH pass 0 for b, so that three octets are reserved.
Bytes withPrefix(uint8_t a, uint8_t b, ByteView data) {
  Bytes out;
  out.reserve(kPrefixLen + data.size());
  wire::put8(out, a);
  wire::put8(out, b);
  wire::put16(out, 0);
  wire::append(out, data);
  return out;
}

}  // namespace

Bytes MarshalKE(uint16_t group, ByteView data) {
  // The group goes out high octet first: 31 becomes 00 1f.
  return withPrefix(static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group), data);
}

base::Result<KEPayload> ParseKE(ByteView body) {
  // The check must precede get16 and subspan, which need the 4 octets to be there. A body of
  // exactly 4 octets is valid and gives empty data. The reserved octets are not examined.
  if (body.size() < kPrefixLen) return base::Fail(wire::truncated("KE body", kPrefixLen, body.size()));
  return KEPayload{wire::get16(body.data()), wire::copy(body.subspan(kPrefixLen))};
}

Bytes MarshalNonce(ByteView nonce) { return wire::copy(nonce); }

Bytes ParseNonce(ByteView body) { return wire::copy(body); }

// Returns an empty error if the length is within the limits, both inclusive. ParseNonce accepts a
// nonce of any length, so a caller that needs the limits must call this too.
base::Error CheckNonce(ByteView nonce) {
  if (nonce.size() >= kMinNonceLen && nonce.size() <= kMaxNonceLen) return {};
  return base::Errorf("payload: nonce of {} octets, not {} to {}", nonce.size(), kMinNonceLen, kMaxNonceLen);
}

Bytes MarshalID(IDType type, ByteView data) { return withPrefix(static_cast<uint8_t>(type), 0, data); }

base::Result<IDPayload> ParseID(ByteView body) {
  if (body.size() < kPrefixLen) return base::Fail(wire::truncated("ID body", kPrefixLen, body.size()));
  // Octets 1 to 3 are skipped, whatever they hold. The data is copied, so the result does not
  // depend on the body staying alive.
  return IDPayload{static_cast<IDType>(body[0]), wire::copy(body.subspan(kPrefixLen))};
}

Bytes MarshalAuth(AuthMethod method, ByteView data) { return withPrefix(static_cast<uint8_t>(method), 0, data); }

base::Result<AuthPayload> ParseAuth(ByteView body) {
  if (body.size() < kPrefixLen) return base::Fail(wire::truncated("AUTH body", kPrefixLen, body.size()));
  return AuthPayload{static_cast<AuthMethod>(body[0]), wire::copy(body.subspan(kPrefixLen))};
}

Bytes MarshalCert(CertEncoding encoding, ByteView data) {
  Bytes out;
  out.reserve(1 + data.size());
  wire::put8(out, static_cast<uint8_t>(encoding));
  wire::append(out, data);
  return out;
}

// CERTREQ has the same layout as CERT, one encoding octet and then data, so ParseCert can read
// either.
Bytes MarshalCertReq(CertEncoding encoding, ByteView data) { return MarshalCert(encoding, data); }

base::Result<CertPayload> ParseCert(ByteView body) {
  if (body.empty()) return base::Fail(wire::truncated("CERT body", 1, 0));
  return CertPayload{static_cast<CertEncoding>(body[0]), wire::copy(body.subspan(1))};
}

}  // namespace kestrune::payload
