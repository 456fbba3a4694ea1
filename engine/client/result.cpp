/*
 * Checks whether a dial's result can be applied. Validate tests presence and range first, then
 * compares the gateway with the IPv4 tunnel subnet, using masks on the 32-bit values from v4Bits.
 */
#include "engine/client/result.h"

#include <array>
#include <bit>
#include <cstdint>

#include <fmt/format.h>

namespace kestrune::client {
namespace {

uint32_t v4Bits(const base::IPAddr& a) {
  std::array<uint8_t, 4> b = a.As4();
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

bool isV4(const base::IPAddr& a) { return a.Is4() || a.Is4In6(); }

// The subnet as CIDR text; a mask with holes prints as hex, so the text never hides it.
std::string subnetText(uint32_t net, uint32_t mask) {
  base::IPAddr n = base::IPAddr::V4(uint8_t(net >> 24), uint8_t(net >> 16), uint8_t(net >> 8), uint8_t(net));
  int ones = std::countl_one(mask);
  if (ones == 32 || (mask << ones) == 0) return fmt::format("{}/{}", n, ones);
  return fmt::format("{}/{:08x}", n, mask);
}

}  // namespace

base::Error Result::Validate() const {
  if (TUNName.empty()) return base::Error::New("client: result names no interface");
  if (!Layer2 && !AssignedIP.valid() && !AssignedIP6.valid()) {
    return base::Error::New("client: result assigns no address");
  }
  if (MTU < 0) return base::Errorf("client: result MTU is negative ({})", MTU);
  // Without a gateway, a netmask or an IPv4 address there is no subnet to compare, so the rule is
  // skipped.
  if (Gateway.valid() && Netmask.valid() && isV4(AssignedIP) && isV4(Netmask)) {
    uint32_t mask = v4Bits(Netmask);
    uint32_t net = v4Bits(AssignedIP) & mask;
    if (isV4(Gateway) && (v4Bits(Gateway) & mask) == net) {
      return base::Errorf(
          "client: Gateway {} is inside the tunnel subnet {}; it must be the server's outer address, or nil "
          "for a protocol with no single peer to route to",
          Gateway.Unmap(), subnetText(net, mask));
    }
  }
  return {};
}

}  // namespace kestrune::client
