#pragma once

#include <chrono>
#include <string>

namespace kestrune::base {

// Compact duration text: "0s", "250ms", "5s", "1.5s", "2m40s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kestrune::base
