// "lumarit connect": dial, apply the result to the system, and run until interrupted.
#pragma once

#include <memory>
#include <string>

#include "cmd/lumarit/args.h"
#include "engine/client/client.h"

namespace kestrune::lumarit {

// opts are the parsed options with secrets resolved: never print or log them.
// Returns the process exit code.
int runConnect(const std::string& variant, std::shared_ptr<client::Dialer> dialer, const Options& opts);

}  // namespace kestrune::lumarit
