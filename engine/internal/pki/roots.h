// The platform's trusted root certificates. Package-internal; one implementation per
// platform (roots_linux.cpp, roots_windows.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace kestrune::pki {

// The DER of every certificate in the system's root store; fails when it cannot be read.
base::Result<std::vector<std::vector<uint8_t>>> systemRootDERs();

}  // namespace kestrune::pki
