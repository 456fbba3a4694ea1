#pragma once

#include <chrono>

namespace kestrune::base {

struct LocalTime {
  int year, month, day, hour, minute, second;
  int nanos;
  int offsetSeconds;  // east of UTC
};

// Breaks t down in the machine's local time zone.
LocalTime ToLocal(std::chrono::system_clock::time_point t);

}  // namespace kestrune::base
