#include "engine/internal/ikev2/responder/proposal.h"

#include <algorithm>
#include <initializer_list>

#include "base/printf.h"
#include "engine/internal/ikev2/transform/transform.h"

namespace kestrune::responder {

const base::Error ErrNoProposalChosen = base::Error::New("responder: no proposal chosen");
const base::Error ErrInvalidKE = base::Error::New("responder: key exchange group not accepted");

using payload::Proposal;
using payload::ProtocolID;
using payload::Transform;
using payload::TransformType;

namespace {

bool isAEAD(uint16_t encr) {
  return encr == transform::kENCR_AES_GCM_16 || encr == transform::kENCR_CHACHA20_POLY1305;
}

// The transform types a proposal lists, in first-seen order, less those skipped.
std::vector<TransformType> typesOf(const Proposal& p, std::initializer_list<TransformType> skip) {
  std::vector<TransformType> out;
  for (const Transform& t : p.Transforms) {
    if (std::find(skip.begin(), skip.end(), t.Type) != skip.end()) continue;
    if (std::find(out.begin(), out.end(), t.Type) == out.end()) out.push_back(t.Type);
  }
  return out;
}

bool offers(const Proposal& p, const Transform& t) {
  return std::find(p.Transforms.begin(), p.Transforms.end(), t) != p.Transforms.end();
}

// Mine cut against theirs: for every type theirs lists, my first transform of that type
// that theirs offers too. Nothing when a type has no shared transform.
std::optional<std::vector<Transform>> cut(const Proposal& mine, const Proposal& theirs,
                                          std::initializer_list<TransformType> skip) {
  std::vector<Transform> out;
  for (TransformType type : typesOf(theirs, skip)) {
    const Transform* pick = nullptr;
    for (const Transform& t : mine.Transforms) {
      if (t.Type == type && offers(theirs, t)) {
        pick = &t;
        break;
      }
    }
    if (!pick) return std::nullopt;
    out.push_back(*pick);
  }
  return out;
}

const Transform* ofType(std::span<const Transform> ts, TransformType type) {
  for (const Transform& t : ts) {
    if (t.Type == type) return &t;
  }
  return nullptr;
}

// Transforms in wire order: ENCR, PRF, INTEG, DH, ESN, then anything else.
void wireOrder(std::vector<Transform>& ts) {
  std::stable_sort(ts.begin(), ts.end(),
                   [](const Transform& a, const Transform& b) { return static_cast<int>(a.Type) < static_cast<int>(b.Type); });
}

}  // namespace

std::optional<uint16_t> wantedGroup(const base::Error& err) {
  if (!errors::Is(err, ErrInvalidKE)) return std::nullopt;
  if (const wantGroup* w = errors::As<wantGroup>(err)) return w->Group;
  return std::nullopt;
}

std::vector<Proposal> ikeProposalsOr(std::span<const Proposal> configured) {
  if (configured.empty()) return ike::DefaultIKEProposals();
  return {configured.begin(), configured.end()};
}

std::vector<Proposal> espProposalsOr(std::span<const Proposal> configured) {
  if (configured.empty()) return ike::rekeyESPProposals({});
  return {configured.begin(), configured.end()};
}

base::Result<ikeChoice> chooseIKE(std::span<const Proposal> mine, std::span<const Proposal> offered, uint16_t keGroup) {
  for (const Proposal& m : mine) {
    if (m.Protocol != ProtocolID::IKE) continue;
    for (const Proposal& o : offered) {
      if (o.Protocol != ProtocolID::IKE || !o.SPI.empty()) continue;
      // An additional key exchange this side does not list is passed over: the answer
      // leaves its type out, which declines it.
      bool addke = std::any_of(m.Transforms.begin(), m.Transforms.end(),
                               [](const Transform& t) { return t.Type == TransformType::ADDKE1; });
      auto ts = addke ? cut(m, o, {}) : cut(m, o, {TransformType::ADDKE1});
      if (!ts) continue;
      const Transform* encr = ofType(*ts, TransformType::ENCR);
      const Transform* prf = ofType(*ts, TransformType::PRF);
      const Transform* integ = ofType(*ts, TransformType::INTEG);
      const Transform* dh = ofType(*ts, TransformType::DH);
      if (!encr || !prf || !dh || (!isAEAD(encr->ID) && !integ)) continue;
      if (isAEAD(encr->ID) && integ) continue;
      if (ofType(*ts, TransformType::ESN)) continue;
      auto suite = ike::buildSuite(encr->ID, encr->KeyLen, prf->ID, integ ? integ->ID : 0, dh->ID);
      if (!suite) continue;
      if (!transform::DH(dh->ID)) continue;
      if (dh->ID != keGroup) {
        // The peer's KE group is fine when both sides list it for this proposal.
        Transform want{TransformType::DH, keGroup, 0};
        if (!offers(m, want) || !offers(o, want)) {
          return base::Fail(base::Error::Wrapping(
              base::Sprintf("%s: %d sent, %d wanted", ErrInvalidKE.message(), keGroup, dh->ID),
              {ErrInvalidKE, base::Error::WithDetail("wanted group", wantGroup{dh->ID})}));
        }
        for (Transform& t : *ts) {
          if (t.Type == TransformType::DH) t.ID = keGroup;
        }
        suite->DHID = keGroup;
      }
      Proposal chosen;
      chosen.Num = o.Num;
      chosen.Protocol = ProtocolID::IKE;
      chosen.Transforms = std::move(*ts);
      wireOrder(chosen.Transforms);
      return ikeChoice{std::move(*suite), std::move(chosen)};
    }
  }
  return base::Fail(ErrNoProposalChosen);
}

base::Result<espChoice> chooseESP(std::span<const Proposal> mine, std::span<const Proposal> offered) {
  for (const Proposal& m : mine) {
    if (m.Protocol != ProtocolID::ESP) continue;
    for (const Proposal& o : offered) {
      if (o.Protocol != ProtocolID::ESP || o.SPI.size() != 4) continue;
      auto ts = cut(m, o, {TransformType::DH});
      if (!ts) continue;
      const Transform* encr = ofType(*ts, TransformType::ENCR);
      const Transform* integ = ofType(*ts, TransformType::INTEG);
      if (!encr || (!isAEAD(encr->ID) && !integ)) continue;
      if (isAEAD(encr->ID) && integ && integ->ID != 0) continue;
      const Transform* esn = ofType(*ts, TransformType::ESN);
      if (esn && esn->ID != 0) continue;  // the ESP SA counts 32-bit sequence numbers only
      if (ofType(*ts, TransformType::ADDKE1)) continue;
      Proposal cand;
      cand.Num = o.Num;
      cand.Protocol = ProtocolID::ESP;
      cand.SPI = o.SPI;
      cand.Transforms = std::move(*ts);
      wireOrder(cand.Transforms);
      auto sel = ike::SelectESPSuite(std::span<const Proposal>(&cand, 1));
      if (!sel) continue;
      return espChoice{std::move(sel->suite), std::move(cand)};
    }
  }
  return base::Fail(ErrNoProposalChosen);
}

}  // namespace kestrune::responder
