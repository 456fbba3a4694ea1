// IP addresses and prefixes as plain values. An IPv4 address and its IPv4-mapped IPv6
// form are different values; Unmap() turns the second into the first.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::base {

class IPAddr {
 public:
  IPAddr() = default;  // the invalid address
  static IPAddr From4(std::array<uint8_t, 4> b);
  static IPAddr From16(std::array<uint8_t, 16> b);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return From4({a, b, c, d}); }
  // Dotted quad or RFC 4291 text (with an embedded IPv4 tail allowed); no zones.
  static Result<IPAddr> Parse(std::string_view s);

  bool valid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;
  IPAddr Unmap() const;
  int BitLen() const { return bits_; }
  bool IsUnspecified() const;

  // 4 octets for IPv4, 16 for IPv6.
  const uint8_t* data() const { return b_.data() + (Is4() ? 12 : 0); }
  size_t size() const { return Is4() ? 4 : (Is6() ? 16 : 0); }
  std::array<uint8_t, 4> As4() const;    // requires Is4() or Is4In6()
  std::array<uint8_t, 16> As16() const;  // IPv4 as IPv4-mapped

  std::string String() const;  // "invalid IP" for the zero value

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend auto operator<=>(const IPAddr&, const IPAddr&) = default;

 private:
  uint8_t bits_ = 0;  // 0 invalid, 32, 128; first so that IPv4 sorts before IPv6
  std::array<uint8_t, 16> b_{};  // IPv4 lives in the last four octets
};

class Prefix {
 public:
  Prefix() = default;
  // Keeps the address as given; Masked() clears the host bits. bits must fit the family.
  static Result<Prefix> Make(IPAddr a, int bits);
  // "10.0.0.0/8", "2001:db8::/32".
  static Result<Prefix> Parse(std::string_view s);

  bool valid() const { return addr_.valid(); }
  IPAddr Addr() const { return addr_; }
  int Bits() const { return bits_; }
  Prefix Masked() const;
  // True for an address of the same family inside the prefix.
  bool Contains(const IPAddr& a) const;
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;
  friend auto operator<=>(const Prefix&, const Prefix&) = default;

 private:
  IPAddr addr_;
  int bits_ = 0;
};

// An IP address with a port: a UDP or TCP endpoint.
struct AddrPort {
  IPAddr addr;
  uint16_t port = 0;

  bool valid() const { return addr.valid(); }
  // "192.0.2.1:4500", "[2001:db8::1]:4500".
  std::string String() const;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend auto operator<=>(const AddrPort&, const AddrPort&) = default;
};

// The IPv4 netmask of a prefix length, such as 255.255.255.0 for 24.
IPAddr MaskV4(int bits);

}  // namespace kestrune::base

template <>
struct fmt::formatter<kestrune::base::IPAddr> : fmt::formatter<std::string_view> {
  auto format(const kestrune::base::IPAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<kestrune::base::AddrPort> : fmt::formatter<std::string_view> {
  auto format(const kestrune::base::AddrPort& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<kestrune::base::Prefix> : fmt::formatter<std::string_view> {
  auto format(const kestrune::base::Prefix& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};
