// Dial: turns a configuration into a running VPN session.
#pragma once

#include <memory>
#include <utility>

#include "base/context.h"
#include "engine/client/client.h"
#include "engine/ikev2/config.h"

namespace kestrune::ikev2 {

// ctx bounds the handshake only. Failures read "ikev2: …"; authentication failures wrap
// client::ErrAuthFailed.
base::Result<std::pair<std::shared_ptr<client::Session>, client::Result>> Dial(const base::Context& ctx,
                                                                               const Config& cfg);

}  // namespace kestrune::ikev2
