// Option-text helpers the client and the server tables of "ikev2" share.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "engine/client/client.h"

namespace kestrune::ikev2 {

// A decimal integer option within [lo, hi]; an absent or empty text leaves out unchanged.
// Fails with "bad <key> <quoted text>: <conversion error>".
base::Error signedOpt(const client::Options& opts, const char* key, int64_t lo, int64_t hi, int64_t& out);

}  // namespace kestrune::ikev2
