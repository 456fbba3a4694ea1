// Narrowing traffic selectors (RFC 7296 2.9): what the peer proposes, cut down to what this
// side allows, selector by selector.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/netip.h"
#include "engine/internal/ikev2/payload/payload.h"

namespace kestrune::responder {

// Every protocol and port inside the prefix.
payload::TrafficSelector selectorOf(const base::Prefix& p);

// The intersection of each proposed selector with each allowed one of the same type
// (addresses, ports and protocol), in the peer's order, duplicates dropped. Empty: the
// peer's proposal is not acceptable (TS_UNACCEPTABLE).
std::vector<payload::TrafficSelector> narrowTS(std::span<const payload::TrafficSelector> proposed,
                                               std::span<const payload::TrafficSelector> allowed);

}  // namespace kestrune::responder
