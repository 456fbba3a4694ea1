// The files of testdata/, compiled into the test program (see CMakeLists.txt).
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal/pki/pki.h"

namespace kestrune::pki::testing {

const std::vector<std::pair<std::string_view, ByteView>>& fixtures();

// The contents of testdata/<name>; aborts the test program for an unknown name.
inline ByteView fixture(std::string_view name) {
  for (const auto& [n, data] : fixtures())
    if (n == name) return data;
  ADD_FAILURE() << "no fixture " << name;
  std::abort();
}

inline CertPtr cert(std::string_view name) {
  auto certs = ParseCertificates(fixture(name));
  if (!certs) {
    ADD_FAILURE() << name << ": " << certs.error().message();
    std::abort();
  }
  return certs->front();
}

inline Time at(int y, unsigned m, unsigned d) {
  return Time(std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d))));
}

}  // namespace kestrune::pki::testing
