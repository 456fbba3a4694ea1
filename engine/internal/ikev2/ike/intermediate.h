// The additional key exchange of RFC 9370 (ML-KEM-768, ADDKE1) carried in one
// IKE_INTERMEDIATE exchange (RFC 9242), for both sides of an IKE SA:
//
//   initiator                                   responder
//   IKE_SA_INIT: ADDKE1 36 offered,  ───────►   ADDKE1 36 chosen,
//     INTERMEDIATE_EXCHANGE_SUPPORTED  ◄───────  INTERMEDIATE_EXCHANGE_SUPPORTED
//   IKE_INTERMEDIATE (msg 1): KE(36, ek) ───►   encapsulate to ek
//                              ◄───────────────  KE(36, ciphertext)
//   both: IntAuth_i/r chained over the two messages with the old SK_pi/SK_pr, then every
//   IKE SA key replaced: SKEYSEED' = prf(SK_d, secret | Ni | Nr), the keys by prf+
//   IKE_AUTH (msg 2): each AUTH covers IntAuth_i | IntAuth_r | IKE_AUTH message ID
//
// Everything here is a pure function.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "engine/internal/ikev2/ike/sk.h"
#include "engine/internal/ikev2/ike/suites.h"
#include "engine/internal/ikev2/payload/payload.h"

namespace kestrune::ike {

// The only additional key exchange method: ML-KEM-768 (transform type 6, ID 36).
inline constexpr uint16_t kMLKEM768 = 36;

// Adds INTERMEDIATE_EXCHANGE_SUPPORTED (protocol 0, no SPI, no data).
void addIntermediateNotify(payload::Builder& b);
// Any Notify payload of type INTERMEDIATE_EXCHANGE_SUPPORTED.
bool hasIntermediateSupport(std::span<const payload::RawPayload> payloads);
// Every proposal with one more transform: ADDKE1 ML-KEM-768.
void appendADDKE(std::vector<payload::Proposal>& proposals);
// The ADDKE1 method the first IKE proposal of an answer chose: kMLKEM768 or 0.
uint16_t chosenADDKE(std::span<const payload::Proposal> answer);

// The octets one IntAuth step covers for an IKE_INTERMEDIATE message: its IKE header
// (Next Payload SK, Version 0x20, Length 32 + inner length), the SK header (Next Payload
// `first`, Length 4 + inner length) and the plaintext inner chain, as if the message had
// no IV, padding, Pad Length and ICV (RFC 9242 section 3.2).
Bytes intAuthBlob(uint64_t spiI, uint64_t spiR, payload::ExchangeType exch, uint8_t flags, uint32_t msgID,
                  payload::PayloadType first, ByteView inner);
// prf(key, previous | blob); prf(key, blob) when there is no previous value.
base::Result<Bytes> chainIntAuth(const cryptoutil::PRF& prf, ByteView key, ByteView previous, ByteView blob);
// IntAuth_i | IntAuth_r | the IKE_AUTH message ID (32 bits): what each AUTH covers after
// an intermediate exchange; empty when none ran.
Bytes intAuthValue(ByteView intAuthI, ByteView intAuthR, uint32_t authMsgID);
// The inner payloads written again: generic headers linking each to the next (0 after
// the last), the C flag kept, lengths recomputed. Fails for an empty list with
// "ike: no inner payloads to re-encode".
base::Result<Bytes> reencodeInners(std::span<const payload::RawPayload> payloads);

// prf(SK_d, secret | Ni | Nr).
base::Result<Bytes> DeriveIntermediateSKEYSEED(const cryptoutil::PRF& prf, ByteView oldSKd, ByteView secret,
                                               ByteView ni, ByteView nr);
// The seven keys from DeriveIntermediateSKEYSEED by prf+(SKEYSEED', Ni | Nr | SPIi | SPIr),
// sized by the unchanged suite.
base::Result<SAKeys> rekeyFromAdditionalExchange(const Suite& suite, const SAKeys& old, ByteView secret, ByteView ni,
                                                 ByteView nr, uint64_t spiI, uint64_t spiR);

struct KEMEncapsulation {
  Bytes Ciphertext;
  Bytes Secret;
};
// The responder's step: encapsulation to the peer's key. Method 36 only ("ike: unsupported
// additional key exchange method %d"); a bad key fails with
// "ike: ml-kem-768 encapsulation key: %w".
base::Result<KEMEncapsulation> kemEncapsulate(uint16_t method, ByteView encapsulationKey);

}  // namespace kestrune::ike
