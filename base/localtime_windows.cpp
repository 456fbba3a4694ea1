#include <time.h>

#include "base/localtime.h"

namespace kestrune::base {

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  __time64_t secs = ns / 1000000000;
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  struct tm tm {};
  _localtime64_s(&tm, &secs);
  // The offset is what separates the local wall clock from UTC at this instant.
  struct tm copy = tm;
  __time64_t asUTC = _mkgmtime64(&copy);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,    tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     static_cast<int>(frac), static_cast<int>(asUTC - secs)};
}

}  // namespace kestrune::base
