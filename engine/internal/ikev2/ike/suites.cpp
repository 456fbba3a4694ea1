/*
 * Settles which algorithms an IKE or ESP association uses and derives its keys. The proposal lists
 * are what one side offers; SelectIKESuite and SelectESPSuite pick from a received list and return
 * both a usable suite and the proposal to answer with, and checkChosenProposal holds such an
 * answer against the offer. For IKE keys, the initial and the rekeying derivation each make their
 * own seed key and then share expandIKEKeys. Child key material comes as one stream that
 * splitChildKeys cuts up. SPI generation stands apart and needs only a random source.
 */
#include "engine/internal/ikev2/ike/suites.h"

#include <algorithm>
#include <initializer_list>

#include "base/bytes.h"
#include "base/printf.h"
#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/ikev2/transform/transform.h"

namespace kestrune::ike {

const base::Error ErrNoIKEProposal = base::Error::New("ike: no acceptable IKE proposal");
const base::Error ErrNoESPProposal = base::Error::New("ike: no acceptable ESP proposal");

namespace {

using payload::Proposal;
using payload::ProtocolID;
using payload::Transform;
using payload::TransformType;

constexpr uint16_t kAESCBC = 12, kAESGCM16 = 20, kChaCha = 28;

// An AEAD cipher brings its own integrity check, so its proposals carry no INTEG transform. An
// unknown ID counts as non-AEAD and therefore needs one.
bool isAEAD(uint16_t encr) { return encr == kAESGCM16 || encr == kChaCha; }

struct Encr {
  uint16_t id;
  // 0 where the cipher has no key length to state, as with ChaCha20-Poly1305.
  uint16_t bits;
};

// Transforms in wire order: ENCR, PRF, INTEG, DH, ESN.
Proposal proposal(uint8_t num, ProtocolID proto, std::initializer_list<Encr> encr, std::initializer_list<uint16_t> prf,
                  std::initializer_list<uint16_t> integ, std::initializer_list<uint16_t> dh, bool esn) {
  // An empty list leaves that transform type out of the proposal. The SPI stays empty too; the ESP
  // lists fill it in afterwards.
  Proposal p;
  p.Num = num;
  p.Protocol = proto;
  for (auto e : encr) p.Transforms.push_back({TransformType::ENCR, e.id, e.bits});
  for (auto id : prf) p.Transforms.push_back({TransformType::PRF, id, 0});
  for (auto id : integ) p.Transforms.push_back({TransformType::INTEG, id, 0});
  for (auto id : dh) p.Transforms.push_back({TransformType::DH, id, 0});
  if (esn) p.Transforms.push_back({TransformType::ESN, 0, 0});
  return p;
}

// The same groups SelectIKESuite accepts, in the order in which they are offered. Being at
// namespace scope, the list keeps its backing array for the whole run.
constexpr std::initializer_list<uint16_t> kWideDH = {31, 19, 20, 21, 14, 15, 16};

// The order of the proposal decides, not that of ids, which is only a membership test: with DH 14
// before 31 in the proposal, 14 is taken even if ids starts with 31. The result points into p and
// is valid only as long as p is.
const Transform* first(const Proposal& p, TransformType t, std::initializer_list<uint16_t> ids) {
  for (const Transform& x : p.Transforms) {
    if (x.Type == t && std::find(ids.begin(), ids.end(), x.ID) != ids.end()) return &x;
  }
  return nullptr;
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  size_t n = 0;
  for (auto p : parts) n += p.size();
  out.reserve(n);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string transformTypeText(TransformType t) {
  switch (t) {
    case TransformType::ENCR: return "ENCR";
    case TransformType::PRF: return "PRF";
    case TransformType::INTEG: return "INTEG";
    case TransformType::DH: return "DH";
    case TransformType::ESN: return "ESN";
    case TransformType::ADDKE1: return "ADDKE1";
  }
  // An answer may hold a type outside the enumeration, and the error text still has to name it.
  return base::Sprintf("transform type %d", static_cast<int>(t));
}

}  // namespace

// Gives for example "ENCR 20 (256 bits)"; a key length of 0 is left out.
std::string transformText(const Transform& t) {
  std::string out = base::Sprintf("%s %d", transformTypeText(t.Type), t.ID);
  if (t.KeyLen) out += base::Sprintf(" (%d bits)", t.KeyLen);
  return out;
}

// Accepts an answer only if it is one offered proposal narrowed to a single choice per transform
// type. An empty error means accepted. The number and protocol find the offer, then two passes are
// needed: the first refuses anything not offered, the second refuses types left open or answered
// twice.
base::Error checkChosenProposal(std::span<const Proposal> offered, std::span<const Proposal> answer) {
  if (answer.size() != 1) {
    return base::Error::New(base::Sprintf("ike: responder answered with %d proposals instead of one", answer.size()));
  }
  const Proposal& a = answer.front();
  const Proposal* mine = nullptr;
  for (const Proposal& p : offered) {
    // There is no early exit, so with equal numbers and protocols the last such offer would count.
    if (p.Num == a.Num && p.Protocol == a.Protocol) mine = &p;
  }
  if (!mine) {
    return base::Error::New(base::Sprintf("ike: responder chose proposal %d, which was not offered", a.Num));
  }
  for (const Transform& t : a.Transforms) {
    if (std::find(mine->Transforms.begin(), mine->Transforms.end(), t) == mine->Transforms.end()) {
      return base::Error::New(base::Sprintf("ike: responder chose %s, which was not offered", transformText(t)));
    }
  }
  // If DH 31, 19, 20 and 14 were offered, an answer with both 19 and 14 passes the loop above and
  // fails here with a count of 2. A type with several alternatives is counted once for each of
  // them, with the same result.
  for (const Transform& t : mine->Transforms) {
    auto same = [&](const Transform& x) { return x.Type == t.Type; };
    auto n = std::count_if(a.Transforms.begin(), a.Transforms.end(), same);
    // An additional key exchange may be declined by leaving its type out; the caller
    // decides whether that is acceptable.
    if (n == 0 && t.Type == TransformType::ADDKE1) continue;
    if (n != 1) {
      return base::Error::New(
          base::Sprintf("ike: responder chose %d %s transforms instead of one", n, transformTypeText(t.Type)));
    }
  }
  return {};
}

// One cipher and key size per proposal, which lets each have its own PRF and INTEG lists.
std::vector<Proposal> wideIKEProposals() {
  const auto ike = ProtocolID::IKE;
  return {
      proposal(1, ike, {{kAESGCM16, 256}}, {5, 6, 7}, {}, kWideDH, false),
      proposal(2, ike, {{kAESGCM16, 128}}, {5, 6}, {}, kWideDH, false),
      proposal(3, ike, {{kChaCha, 0}}, {5, 6, 7}, {}, kWideDH, false),
      proposal(4, ike, {{kAESCBC, 256}}, {5, 6, 7, 2}, {12, 13, 14, 2}, kWideDH, false),
      proposal(5, ike, {{kAESCBC, 128}}, {5, 2}, {12, 2}, kWideDH, false),
  };
}

// AEAD ciphers share one proposal and AES-CBC has its own, because every type offered in a
// proposal must be answered once: an INTEG list next to AES-GCM would demand an integrity choice
// that the cipher does not use.
std::vector<Proposal> DefaultIKEProposals() {
  const auto ike = ProtocolID::IKE;
  return {
      proposal(1, ike, {{kAESGCM16, 256}, {kAESGCM16, 128}, {kChaCha, 0}}, {5, 6, 7}, {}, {31, 19, 20, 14}, false),
      proposal(2, ike, {{kAESCBC, 256}}, {5, 6, 7}, {12}, {31, 19, 20, 14}, false),
  };
}

// ESP proposals carry neither PRF nor DH.
std::vector<Proposal> wideESPProposals(ByteView spi) {
  const auto esp = ProtocolID::ESP;
  std::vector<Proposal> out = {
      proposal(1, esp, {{kAESGCM16, 256}}, {}, {}, {}, true), proposal(2, esp, {{kAESGCM16, 128}}, {}, {}, {}, true),
      proposal(3, esp, {{kChaCha, 0}}, {}, {}, {}, true),     proposal(4, esp, {{kAESCBC, 256}}, {}, {12}, {}, true),
      proposal(5, esp, {{kAESCBC, 256}}, {}, {2}, {}, true),  proposal(6, esp, {{kAESCBC, 128}}, {}, {12}, {}, true),
      proposal(7, esp, {{kAESCBC, 128}}, {}, {2}, {}, true),  proposal(8, esp, {{kAESCBC, 256}}, {}, {13}, {}, true),
      proposal(9, esp, {{kAESCBC, 256}}, {}, {14}, {}, true),
  };
  // All proposals name the same SPI, so it holds whichever one the peer picks.
  for (auto& p : out) p.SPI.assign(spi.begin(), spi.end());
  return out;
}

// The short ESP list, split into AEAD and AES-CBC for the same reason as the default IKE list.
std::vector<Proposal> rekeyESPProposals(ByteView spi) {
  const auto esp = ProtocolID::ESP;
  std::vector<Proposal> out = {
      proposal(1, esp, {{kAESGCM16, 256}, {kAESGCM16, 128}, {kChaCha, 0}}, {}, {}, {}, true),
      proposal(2, esp, {{kAESCBC, 256}}, {}, {12}, {}, true),
  };
  for (auto& p : out) p.SPI.assign(spi.begin(), spi.end());
  return out;
}

// Looks up the implementations behind the IDs and returns the error of the first lookup that
// fails. For an AEAD cipher integID is ignored, so IntegID and Integ keep their defaults. dhID is
// only recorded, not looked up.
base::Result<Suite> buildSuite(uint16_t encrID, uint16_t encrKeyLn, uint16_t prfID, uint16_t integID, uint16_t dhID) {
  Suite s;
  s.EncrID = encrID;
  s.EncrKeyLn = encrKeyLn;
  s.PRFID = prfID;
  s.DHID = dhID;
  auto cipher = transform::Cipher(encrID, encrKeyLn);
  if (!cipher) return base::Fail(cipher.error());
  s.Cipher = *cipher;
  auto prf = transform::PRF(prfID);
  if (!prf) return base::Fail(prf.error());
  s.PRF = *prf;
  if (!isAEAD(encrID)) {
    auto integ = transform::Integrity(integID);
    if (!integ) return base::Fail(integ.error());
    s.Integ = *integ;
    s.IntegID = integID;
  }
  return s;
}

// Takes the first proposal in the peer's order that can be met in full. Transforms are not mixed
// across proposals: if one required type is missing or the suite cannot be built, the whole
// proposal is skipped and the next one tried.
base::Result<SelectedIKE> SelectIKESuite(std::span<const Proposal> proposals) {
  for (const Proposal& p : proposals) {
    if (p.Protocol != ProtocolID::IKE) continue;
    const Transform* encr = first(p, TransformType::ENCR, {kAESCBC, kAESGCM16, kChaCha});
    const Transform* prf = first(p, TransformType::PRF, {2, 5, 6, 7});
    const Transform* dh = first(p, TransformType::DH, {14, 15, 16, 19, 20, 21, 31});
    if (!encr || !prf || !dh) continue;
    const Transform* integ = nullptr;
    if (!isAEAD(encr->ID)) {
      integ = first(p, TransformType::INTEG, {2, 12, 13, 14});
      if (!integ) continue;
    }
    auto suite = buildSuite(encr->ID, encr->KeyLen, prf->ID, integ ? integ->ID : 0, dh->ID);
    if (!suite) continue;
    // The answer repeats the peer's proposal number and holds one transform per chosen type, the
    // form checkChosenProposal expects. The ENCR transform is copied whole so that its key length
    // comes along.
    Proposal chosen;
    chosen.Num = p.Num;
    chosen.Protocol = ProtocolID::IKE;
    chosen.Transforms.push_back(*encr);
    chosen.Transforms.push_back({TransformType::PRF, prf->ID, 0});
    if (integ) chosen.Transforms.push_back({TransformType::INTEG, integ->ID, 0});
    chosen.Transforms.push_back({TransformType::DH, dh->ID, 0});
    return SelectedIKE{std::move(*suite), std::move(chosen)};
  }
  return base::Fail(ErrNoIKEProposal);
}

// Works like SelectIKESuite but asks for neither PRF nor DH, so it does its own cipher and
// integrity lookups instead of calling buildSuite, which requires a PRF.
base::Result<SelectedESP> SelectESPSuite(std::span<const Proposal> proposals) {
  for (const Proposal& p : proposals) {
    if (p.Protocol != ProtocolID::ESP) continue;
    const Transform* encr = first(p, TransformType::ENCR, {kAESCBC, kAESGCM16, kChaCha});
    if (!encr) continue;
    const Transform* integ = nullptr;
    if (!isAEAD(encr->ID)) {
      integ = first(p, TransformType::INTEG, {2, 12, 13, 14});
      if (!integ) continue;
    }
    ESPSuite s;
    s.EncrID = encr->ID;
    s.EncrKeyLn = encr->KeyLen;
    auto cipher = transform::Cipher(encr->ID, encr->KeyLen);
    if (!cipher) continue;
    s.Cipher = *cipher;
    if (integ) {
      auto in = transform::Integrity(integ->ID);
      if (!in) continue;
      s.Integ = *in;
      s.IntegID = integ->ID;
    }
    Proposal chosen;
    chosen.Num = p.Num;
    chosen.Protocol = ProtocolID::ESP;
    // The answer keeps the SPI of the proposal it was chosen from.
    chosen.SPI = p.SPI;
    chosen.Transforms.push_back(*encr);
    if (integ) chosen.Transforms.push_back({TransformType::INTEG, integ->ID, 0});
    chosen.Transforms.push_back({TransformType::ESN, 0, 0});
    return SelectedESP{std::move(s), std::move(chosen)};
  }
  return base::Fail(ErrNoESPProposal);
}

// Both peers must cut the stream at the same places, so the order of the take calls is fixed. With
// ps, encKeyLen and integKeyLen all 32, the stream has 96 + 64 + 64 = 224 octets: SKd at 0, SKai
// 32, SKar 64, SKei 96, SKer 128, SKpi 160 and SKpr 192.
base::Result<SAKeys> expandIKEKeys(const cryptoutil::PRF& prf, ByteView skeyseed, ByteView ni, uint64_t spii,
                                   uint64_t spir, ByteView nr, size_t encKeyLen, size_t integKeyLen) {
  // The seed is both nonces followed by both SPIs in big-endian order, initiator first each time.
  Bytes seed = concat({ni, nr});
  base::appendBE64(seed, spii);
  base::appendBE64(seed, spir);
  size_t ps = prf.Size();
  auto stream = prf.Plus(skeyseed, seed, 3 * ps + 2 * encKeyLen + 2 * integKeyLen);
  if (!stream) return base::Fail(stream.error());
  base::Secret km(std::move(*stream));
  SAKeys k;
  size_t off = 0;
  auto take = [&](size_t n) {
    base::Secret b(km.view().subspan(off, n));
    off += n;
    return b;
  };
  k.SKd = take(ps);
  k.SKai = take(integKeyLen);
  k.SKar = take(integKeyLen);
  k.SKei = take(encKeyLen);
  k.SKer = take(encKeyLen);
  k.SKpi = take(ps);
  k.SKpr = take(ps);
  return k;
}

// For a new IKE SA the joined nonces are the PRF key and the shared secret is the data. The seed
// key is returned next to the keys made from it.
base::Result<IKEKeys> DeriveIKEKeys(const cryptoutil::PRF& prf, ByteView shared, ByteView ni, uint64_t spii,
                                    uint64_t spir, ByteView nr, size_t encKeyLen, size_t integKeyLen) {
  auto skeyseed = prf.Apply(concat({ni, nr}), shared);
  if (!skeyseed) return base::Fail(skeyseed.error());
  auto keys = expandIKEKeys(prf, *skeyseed, ni, spii, spir, nr, encKeyLen, integKeyLen);
  if (!keys) return base::Fail(keys.error());
  return IKEKeys{std::move(*skeyseed), std::move(*keys)};
}

// When rekeying, the old SKd is the PRF key, and the new shared secret and nonces are the data.
// The SPIs come before the nonces in this parameter list, unlike in DeriveIKEKeys, and swapped
// nonces would still compile.
base::Result<SAKeys> DeriveRekeyedIKEKeys(const cryptoutil::PRF& prf, ByteView oldSKd, ByteView shared, uint64_t spii,
                                          uint64_t spir, ByteView ni, ByteView nr, size_t encKeyLen,
                                          size_t integKeyLen) {
  auto applied = prf.Apply(oldSKd, concat({shared, ni, nr}));
  if (!applied) return base::Fail(applied.error());
  base::Secret skeyseed(std::move(*applied));
  return expandIKEKeys(prf, skeyseed, ni, spii, spir, nr, encKeyLen, integKeyLen);
}

// With an empty shared value only the nonces enter, which suits a child without its own key
// exchange. To fill all four keys in splitChildKeys, length must be 2 × (encKeyLen + integKeyLen).
base::Result<base::Secret> DeriveChildKeys(const cryptoutil::PRF& prf, ByteView skd, ByteView shared, size_t length,
                                           ByteView ni, ByteView nr) {
  auto km = prf.Plus(skd, concat({shared, ni, nr}), length);
  if (!km) return base::Fail(km.error());
  return base::Secret(std::move(*km));
}

// Takes the outbound pair first, the order that fits the side which initiated the exchange.
ChildKeys splitChildKeys(ByteView km, size_t encKeyLen, size_t integKeyLen) {
  ChildKeys k;
  size_t off = 0;
  auto take = [&](size_t n) {
    base::Secret b;
    // A key that does not fit stays empty, and so does each one after it, since off still
    // advances. With 100 octets and lengths of 32 the first three keys are filled, and inInteg,
    // which would end at 128, is empty.
    if (off + n <= km.size()) b = base::Secret(km.subspan(off, n));
    off += n;
    return b;
  };
  k.outEnc = take(encKeyLen);
  k.outInteg = take(integKeyLen);
  k.inEnc = take(encKeyLen);
  k.inInteg = take(integKeyLen);
  return k;
}

// Draws again on zero, which in an IKE header stands for a responder SPI not known yet. A source
// that yields nothing but zeros would keep this looping.
uint64_t newIKESPI(const RandomSource& random) {
  uint64_t v = 0;
  while (v == 0) {
    uint8_t b[8];
    random(b);
    for (uint8_t x : b) v = v << 8 | x;
  }
  return v;
}

uint32_t newChildSPI(const RandomSource& random) {
  // 0 is never an SPI and 1 to 255 are reserved by IANA; a peer may drop packets for them.
  constexpr uint32_t kFirstUsable = 256;
  uint32_t v = 0;
  // Octets 00 00 00 ff give 255 and are drawn again; 00 00 01 00 give 256 and are kept.
  while (v < kFirstUsable) {
    uint8_t b[4];
    random(b);
    v = 0;
    for (uint8_t x : b) v = v << 8 | x;
  }
  return v;
}

// The overloads without argument use the cryptographic generator; the others let a caller supply
// the octets.
uint64_t newIKESPI() {
  return newIKESPI([](std::span<uint8_t> b) { cryptoutil::randomBytes(b); });
}

uint32_t newChildSPI() {
  return newChildSPI([](std::span<uint8_t> b) { cryptoutil::randomBytes(b); });
}

}  // namespace kestrune::ike
