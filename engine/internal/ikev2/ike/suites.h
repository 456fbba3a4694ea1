// What the client offers, how a suite is taken from an answer, and how IKE SA and Child
// SA keys are derived. Everything here is a pure function.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "engine/internal/cryptoutil/hmac.h"
#include "engine/internal/cryptoutil/sk_cipher.h"
#include "engine/internal/ikev2/payload/payload.h"

namespace kestrune::ike {

using cryptoutil::Bytes;
using cryptoutil::ByteView;

extern const base::Error ErrNoIKEProposal;  // "ike: no acceptable IKE proposal"
extern const base::Error ErrNoESPProposal;  // "ike: no acceptable ESP proposal"

struct Suite {
  uint16_t EncrID = 0;
  uint16_t EncrKeyLn = 0;  // bits as received; 0 for ChaCha20-Poly1305
  uint16_t PRFID = 0;
  uint16_t IntegID = 0;  // 0 for AEAD suites
  uint16_t DHID = 0;
  std::shared_ptr<const cryptoutil::SKCipher> Cipher;
  std::optional<cryptoutil::PRF> PRF;
  std::optional<cryptoutil::Integrity> Integ;  // absent for AEAD

  size_t encKeyLen() const { return Cipher->KeyLen(); }
  size_t integKeyLen() const { return Integ ? Integ->KeyLen() : 0; }
};

struct ESPSuite {
  uint16_t EncrID = 0;
  uint16_t EncrKeyLn = 0;
  uint16_t IntegID = 0;
  std::shared_ptr<const cryptoutil::SKCipher> Cipher;
  std::optional<cryptoutil::Integrity> Integ;

  size_t encKeyLen() const { return Cipher->KeyLen(); }
  size_t integKeyLen() const { return Integ ? Integ->KeyLen() : 0; }
};

// Each key is wiped when the record holding it goes.
struct SAKeys {
  base::Secret SKd, SKai, SKar, SKei, SKer, SKpi, SKpr;
};

// Each call builds a fresh list: callers add SPIs and transforms to what they get.
std::vector<payload::Proposal> wideIKEProposals();
std::vector<payload::Proposal> DefaultIKEProposals();
std::vector<payload::Proposal> wideESPProposals(ByteView inboundSPI);
std::vector<payload::Proposal> rekeyESPProposals(ByteView inboundSPI);

struct SelectedIKE {
  Suite suite;
  payload::Proposal chosen;
};
struct SelectedESP {
  ESPSuite suite;
  payload::Proposal chosen;
};

// An answer must be one of the offered proposals cut down to one transform of each type
// it offers (RFC 7296 section 3.3): the same Num and protocol, exactly one transform of
// each type that proposal lists (an additional key exchange, ADDKE1, may be left out),
// each one of the offered values (key length included), and nothing else. The selection
// functions below take the first usable transform of whatever they are given, so an
// initiator runs this on an answer first.
// "ENCR 20 (256 bits)", "PRF 5", "ESN 0": one transform as a person reads it.
std::string transformText(const payload::Transform& t);

base::Error checkChosenProposal(std::span<const payload::Proposal> offered,
                                std::span<const payload::Proposal> answer);

base::Result<SelectedIKE> SelectIKESuite(std::span<const payload::Proposal> proposals);
base::Result<SelectedESP> SelectESPSuite(std::span<const payload::Proposal> proposals);
base::Result<Suite> buildSuite(uint16_t encrID, uint16_t encrKeyLn, uint16_t prfID, uint16_t integID, uint16_t dhID);

struct IKEKeys {
  base::Secret SKEYSEED;
  SAKeys keys;
};

base::Result<IKEKeys> DeriveIKEKeys(const cryptoutil::PRF& prf, ByteView shared, ByteView ni, uint64_t spii,
                                    uint64_t spir, ByteView nr, size_t encKeyLen, size_t integKeyLen);
base::Result<SAKeys> DeriveRekeyedIKEKeys(const cryptoutil::PRF& prf, ByteView oldSKd, ByteView shared, uint64_t spii,
                                          uint64_t spir, ByteView ni, ByteView nr, size_t encKeyLen,
                                          size_t integKeyLen);
base::Result<SAKeys> expandIKEKeys(const cryptoutil::PRF& prf, ByteView skeyseed, ByteView ni, uint64_t spii,
                                   uint64_t spir, ByteView nr, size_t encKeyLen, size_t integKeyLen);
// KEYMAT = prf+(SK_d, [g^ir |] Ni | Nr), `length` octets.
base::Result<base::Secret> DeriveChildKeys(const cryptoutil::PRF& prf, ByteView skd, ByteView shared, size_t length,
                                    ByteView ni, ByteView nr);

// Child SA keys cut from KEYMAT: initiator-to-responder first.
struct ChildKeys {
  base::Secret outEnc, outInteg, inEnc, inInteg;
};
ChildKeys splitChildKeys(ByteView keymat, size_t encKeyLen, size_t integKeyLen);

// Fills its argument with random octets.
using RandomSource = std::function<void(std::span<uint8_t>)>;

// Random SPIs from the system's random source. An IKE SPI is never zero; an inbound Child
// SPI is never below 256, the values RFC 4303 section 2.1 reserves.
uint64_t newIKESPI();
uint32_t newChildSPI();
uint64_t newIKESPI(const RandomSource& random);
uint32_t newChildSPI(const RandomSource& random);

}  // namespace kestrune::ike
