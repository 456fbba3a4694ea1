// "lumarit serve": run a variant's gateway until interrupted.
#pragma once

#include <memory>
#include <string>

#include "engine/client/client.h"

namespace kestrune::lumarit {

// Returns the process exit code.
int runServe(const std::string& variant, std::shared_ptr<client::Server> server);

}  // namespace kestrune::lumarit
