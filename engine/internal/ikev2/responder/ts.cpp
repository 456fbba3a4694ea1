/*
 * Turns prefixes into address-range selectors and intersects a peer's proposed selectors with the
 * allowed ones. narrowTS brings the addresses of both sides into one form, then cuts protocol,
 * ports and addresses in turn, dropping a pair as soon as one of them has nothing in common. No
 * state is kept between calls.
 */
#include "engine/internal/ikev2/responder/ts.h"

#include <algorithm>

namespace kestrune::responder {

using payload::TrafficSelector;
using payload::TSType;

namespace {

// The last address of a prefix.
base::IPAddr lastOf(const base::Prefix& p) {
  base::Prefix m = p.Masked();
  auto b = m.Addr().As16();
  int bits = m.Addr().Is4() ? p.Bits() + 96 : p.Bits();
  for (int i = bits; i < 128; i++) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  base::IPAddr a = base::IPAddr::From16(b);
  return m.Addr().Is4() ? a.Unmap() : a;
}

// Selector addresses in one form per type: IPv4 as 4 octets, IPv6 as 16.
base::IPAddr norm(const base::IPAddr& a, TSType t) {
  if (t == TSType::TS_IPV4_ADDR_RANGE) return a.Is4In6() ? a.Unmap() : a;
  return a;
}

}  // namespace

TrafficSelector selectorOf(const base::Prefix& p) {
  TrafficSelector ts;
  ts.Type = p.Addr().Is4() ? TSType::TS_IPV4_ADDR_RANGE : TSType::TS_IPV6_ADDR_RANGE;
  ts.IPProtocol = 0;
  ts.StartPort = 0;
  ts.EndPort = 65535;
  ts.StartAddr = p.Masked().Addr();
  ts.EndAddr = lastOf(p);
  return ts;
}

std::vector<TrafficSelector> narrowTS(std::span<const TrafficSelector> proposed, std::span<const TrafficSelector> allowed) {
  std::vector<TrafficSelector> out;
  for (const TrafficSelector& p : proposed) {
    if (p.Type != TSType::TS_IPV4_ADDR_RANGE && p.Type != TSType::TS_IPV6_ADDR_RANGE) continue;
    size_t want = p.Type == TSType::TS_IPV4_ADDR_RANGE ? 4 : 16;
    base::IPAddr ps = norm(p.StartAddr, p.Type), pe = norm(p.EndAddr, p.Type);
    // Malformed or reversed proposals are skipped without failing the rest.
    if (ps.size() != want || pe.size() != want || pe < ps || p.EndPort < p.StartPort) continue;
    for (const TrafficSelector& a : allowed) {
      if (a.Type != p.Type) continue;
      base::IPAddr as = norm(a.StartAddr, a.Type), ae = norm(a.EndAddr, a.Type);
      // A reversed allowed range needs no check here: its intersection comes out reversed too and
      // is dropped below.
      if (as.size() != want || ae.size() != want) continue;
      TrafficSelector n;
      n.Type = p.Type;
      if (p.IPProtocol != 0 && a.IPProtocol != 0 && p.IPProtocol != a.IPProtocol) continue;
      // Protocol 0 means any, so the more specific side wins.
      n.IPProtocol = p.IPProtocol != 0 ? p.IPProtocol : a.IPProtocol;
      n.StartPort = std::max(p.StartPort, a.StartPort);
      n.EndPort = std::min(p.EndPort, a.EndPort);
      if (n.EndPort < n.StartPort) continue;
      n.StartAddr = std::max(ps, as);
      n.EndAddr = std::min(pe, ae);
      if (n.EndAddr < n.StartAddr) continue;
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
  }
  return out;
}

}  // namespace kestrune::responder
