// Conversions between AddrPort and the socket API's address structures, shared by the
// socket implementations of both platforms.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cstring>

#include "base/netip.h"

namespace kestrune::base {

// Fills ss from a and returns the length the socket calls take.
inline int toSockaddr(const AddrPort& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.addr.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.addr.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  std::memcpy(&s->sin6_addr, a.addr.data(), 16);
  return sizeof(sockaddr_in6);
}

// IPv4-mapped IPv6 addresses come back as IPv4; an unknown family as the zero value.
inline AddrPort fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &s->sin_addr, 4);
    return {IPAddr::From4(b), ntohs(s->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &s->sin6_addr, 16);
    return {IPAddr::From16(b).Unmap(), ntohs(s->sin6_port)};
  }
  return {};
}

}  // namespace kestrune::base
