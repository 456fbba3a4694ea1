// Choosing from a peer's SA offer: this gateway's proposals are walked in its own order of
// preference; the first one that shares a transform of every type the peer's proposal
// lists wins, cut to one transform per type (this side's favourite of the shared ones).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "engine/internal/ikev2/ike/suites.h"
#include "engine/internal/ikev2/payload/payload.h"

namespace kestrune::responder {

// Nothing acceptable in the offer (NO_PROPOSAL_CHOSEN): "responder: no proposal chosen".
extern const base::Error ErrNoProposalChosen;
// The chosen proposal wants another key exchange group than the KE payload carries
// (INVALID_KE_PAYLOAD); the error carries a wantGroup detail: "responder: key exchange
// group not accepted".
extern const base::Error ErrInvalidKE;
struct wantGroup {
  uint16_t Group = 0;
};
// The group an ErrInvalidKE asks for, or nullopt.
std::optional<uint16_t> wantedGroup(const base::Error& err);

struct ikeChoice {
  ike::Suite Suite;
  payload::Proposal Chosen;  // the peer's proposal number, one transform per type, no SPI
};
struct espChoice {
  ike::ESPSuite Suite;
  payload::Proposal Chosen;  // the peer's proposal number and SPI, one transform per type
};

// The configured lists, or the defaults when empty.
std::vector<payload::Proposal> ikeProposalsOr(std::span<const payload::Proposal> configured);
std::vector<payload::Proposal> espProposalsOr(std::span<const payload::Proposal> configured);

// An ADDKE1 transform of the offer is chosen only when `mine` lists one too; otherwise it
// is passed over (the answer declines it by leaving the type out).
// keGroup: the group of the peer's KE payload. When the chosen proposal shares that group
// it is taken; otherwise the answer is ErrInvalidKE naming this side's favourite shared
// group.
base::Result<ikeChoice> chooseIKE(std::span<const payload::Proposal> mine, std::span<const payload::Proposal> offered,
                                  uint16_t keGroup);
// For the Child SA of IKE_AUTH: key exchange transforms in the offer are passed over (no
// key exchange happens there); an ESP proposal whose SPI is not 4 octets is skipped.
base::Result<espChoice> chooseESP(std::span<const payload::Proposal> mine, std::span<const payload::Proposal> offered);

}  // namespace kestrune::responder
