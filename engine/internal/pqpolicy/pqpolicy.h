// When a post-quantum option counts as set: only for the exact text "true", so that a
// typo ("ture", "yes", "1") never quietly turns the key exchange on or off.
#pragma once

#include <string_view>

namespace kestrune::pqpolicy {

inline bool Requested(std::string_view value) { return value == "true"; }

}  // namespace kestrune::pqpolicy
