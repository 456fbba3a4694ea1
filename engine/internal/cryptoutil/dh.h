// Key-exchange groups. A group object serves one exchange: Generate stores the private
// value inside it, ComputeSecret uses it. A new exchange (retry, rekey) makes a new object.
#pragma once

#include <memory>

#include "engine/internal/cryptoutil/cryptoutil.h"

namespace kestrune::cryptoutil {

class DHGroup {
 public:
  virtual ~DHGroup() = default;
  // Peer public value -> shared secret.
  virtual base::Result<Bytes> ComputeSecret(ByteView peer) = 0;
  // Makes the private value and returns this side's public value.
  virtual base::Result<Bytes> Generate() = 0;
};

enum class Curve { P256, P384, P521, X25519 };

// RFC 3526 groups 14, 15, 16 (g = 2).
std::unique_ptr<DHGroup> NewMODP2048();
std::unique_ptr<DHGroup> NewMODP3072();
std::unique_ptr<DHGroup> NewMODP4096();
// The RFC 3526 prime of the MODP group whose values are size octets (256, 384 or 512),
// big-endian.
Bytes modpPrime(size_t size);
// With stripPointPrefix the public values are x | y without the 0x04 octet (RFC 5903).
std::unique_ptr<DHGroup> NewECDH(Curve curve, bool stripPointPrefix);

// Known-answer test hooks: groups whose Generate uses the given private value instead of a
// random one (NIST curves: big-endian scalar; X25519: the 32 raw octets; MODP: the
// exponent, big-endian). Never used outside tests.
std::unique_ptr<DHGroup> newECDHWithPrivate(Curve curve, bool stripPointPrefix, ByteView priv);
std::unique_ptr<DHGroup> newMODPWithPrivate(size_t size, ByteView x);

}  // namespace kestrune::cryptoutil
