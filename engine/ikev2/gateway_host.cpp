#include "engine/ikev2/gateway_host.h"

#include <array>

namespace kestrune::ikev2 {

base::Prefix gatewayAddress(const base::Prefix& pool) {
  base::Prefix net = pool.Masked();
  std::array<uint8_t, 16> b = net.Addr().As16();
  for (size_t i = b.size(); i-- > 0;) {
    if (++b[i] != 0) break;
  }
  base::IPAddr a = net.Addr().Is4() ? base::IPAddr::From16(b).Unmap() : base::IPAddr::From16(b);
  return *base::Prefix::Make(a, net.Bits());
}

base::Error gatewayHost::Apply(const std::string& tun, const std::optional<base::Prefix>& addr4,
                               const std::optional<base::Prefix>& addr6) {
  auto fail = [&](base::Error e) {
    (void)Revert();
    return e;
  };
  for (const auto* a : {&addr4, &addr6}) {
    if (!*a) continue;
    base::Prefix p = **a;
    if (base::Error e = ops_->addAddress(tun, p)) {
      return fail(base::Errorf("gateway: address {} on {}: {}", p.String(), tun, base::wrap(e)));
    }
    undo_.push_back([this, tun, p]() -> base::Error {
      if (base::Error e = ops_->removeAddress(tun, p)) {
        return base::Errorf("gateway: removing address {} from {}: {}", p.String(), tun, base::wrap(e));
      }
      return {};
    });
  }
  if (base::Error e = ops_->linkUp(tun)) return fail(base::Errorf("gateway: setting {} up: {}", tun, base::wrap(e)));
  for (bool v6 : {false, true}) {
    if (!(v6 ? addr6 : addr4)) continue;
    const char* family = v6 ? "IPv6" : "IPv4";
    auto was = ops_->forwarding(v6);
    if (!was) return fail(base::Errorf("gateway: reading {} forwarding: {}", family, base::wrap(was.error())));
    if (*was) continue;  // already on: someone else's setting, left as found
    if (base::Error e = ops_->setForwarding(v6, true)) {
      return fail(base::Errorf("gateway: turning {} forwarding on: {}", family, base::wrap(e)));
    }
    undo_.push_back([this, v6, family]() -> base::Error {
      if (base::Error e = ops_->setForwarding(v6, false)) {
        return base::Errorf("gateway: turning {} forwarding off again: {}", family, base::wrap(e));
      }
      return {};
    });
  }
  return {};
}

base::Error gatewayHost::Revert() {
  base::Error first;
  while (!undo_.empty()) {
    auto step = std::move(undo_.back());
    undo_.pop_back();
    if (base::Error e = step(); e && !first) first = e;
  }
  return first;
}

}  // namespace kestrune::ikev2
