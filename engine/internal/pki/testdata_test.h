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

// A DER element with the given tag and content.
inline Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Time at(int y, unsigned m, unsigned d) {
  return Time(std::chrono::sys_days(
      std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d))));
}

}  // namespace kestrune::pki::testing
