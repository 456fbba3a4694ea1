#include "engine/internal/ikev2/responder/pool.h"

#include "base/printf.h"

namespace kestrune::responder {

const base::Error ErrPoolExhausted = base::Error::New("responder: address pool exhausted");

namespace {

// Larger pools are cut to this many addresses; nobody leases more.
constexpr int kMaxHostBits = 62;

}  // namespace

base::Result<leasePool::family> leasePool::makeFamily(const base::Prefix& p) {
  family f;
  f.net = p.Masked();
  int hostBits = p.Addr().BitLen() - p.Bits();
  if (hostBits > kMaxHostBits) hostBits = kMaxHostBits;
  uint64_t size = uint64_t{1} << hostBits;
  // IPv4 keeps its broadcast address out; IPv6 has none.
  f.last = p.Addr().Is4() ? size - 2 : size - 1;
  if (size < 4 || f.last < f.first) {
    return base::Fail(base::Error::New(base::Sprintf("responder: pool %s is too small", p.String())));
  }
  return f;
}

base::Result<std::unique_ptr<leasePool>> leasePool::New(std::optional<base::Prefix> v4, std::optional<base::Prefix> v6) {
  auto p = std::unique_ptr<leasePool>(new leasePool());
  if (v4) {
    if (!v4->Addr().Is4()) return base::Fail(base::Error::New(base::Sprintf("responder: pool %s is not IPv4", v4->String())));
    auto f = makeFamily(*v4);
    if (!f) return base::Fail(f.error());
    p->f4 = std::move(*f);
  }
  if (v6) {
    if (!v6->Addr().Is6()) return base::Fail(base::Error::New(base::Sprintf("responder: pool %s is not IPv6", v6->String())));
    auto f = makeFamily(*v6);
    if (!f) return base::Fail(f.error());
    p->f6 = std::move(*f);
  }
  return p;
}

base::IPAddr leasePool::addrAt(const family& f, uint64_t off) {
  base::IPAddr a = f.net.Addr();
  if (a.Is4()) {
    auto b = a.As4();
    uint32_t v = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
    v += static_cast<uint32_t>(off);
    return base::IPAddr::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v));
  }
  auto b = a.As16();
  uint64_t carry = off;
  for (int i = 15; i >= 0 && carry; i--) {
    uint64_t s = b[i] + (carry & 0xff);
    b[i] = static_cast<uint8_t>(s);
    carry = (carry >> 8) + (s >> 8);
  }
  return base::IPAddr::From16(b);
}

base::Result<uint64_t> leasePool::take(family& f, const ike::Identity& id) {
  if (auto h = f.held.find(id); h != f.held.end()) return h->second;
  auto use = [&](uint64_t off) {
    f.freed.erase(off);
    if (auto r = f.rememberedBy.find(off); r != f.rememberedBy.end()) {
      f.remembered.erase(r->second);
      f.rememberedBy.erase(r);
    }
    f.held[id] = off;
    f.inUse.insert(off);
    return off;
  };
  // Its own address from before, when nobody took it meanwhile.
  if (auto r = f.remembered.find(id); r != f.remembered.end() && !f.inUse.contains(r->second)) return use(r->second);
  // Then an address nobody is waiting for, then one never handed out.
  for (uint64_t off : f.freed) {
    if (!f.rememberedBy.contains(off)) return use(off);
  }
  if (f.next <= f.last) return use(f.next++);
  if (!f.freed.empty()) return use(*f.freed.begin());
  return base::Fail(base::Errorf("{} ({})", base::wrap(ErrPoolExhausted), f.net.String()));
}

void leasePool::give(family& f, const ike::Identity& id) {
  auto h = f.held.find(id);
  if (h == f.held.end()) return;
  uint64_t off = h->second;
  f.held.erase(h);
  f.inUse.erase(off);
  f.freed.insert(off);
  if (auto r = f.remembered.find(id); r != f.remembered.end()) {
    f.rememberedBy.erase(r->second);
    f.remembered.erase(r);
  }
  f.remembered[id] = off;
  f.rememberedBy[off] = id;
}

base::Result<Lease> leasePool::Acquire(const ike::Identity& id, bool want4, bool want6) {
  std::lock_guard lk(mu);
  bool use4 = want4 && f4, use6 = want6 && f6;
  if (!use4 && !use6) return base::Fail(base::Error::New("responder: no pool for the address families asked for"));
  bool had4 = f4 && f4->held.contains(id);
  Lease l;
  if (use4) {
    auto off = take(*f4, id);
    if (!off) return base::Fail(off.error());
    l.V4 = addrAt(*f4, *off);
    l.Bits4 = f4->net.Bits();
  }
  if (use6) {
    auto off = take(*f6, id);
    if (!off) {
      if (use4 && !had4) give(*f4, id);
      return base::Fail(off.error());
    }
    l.V6 = addrAt(*f6, *off);
    l.Bits6 = f6->net.Bits();
  }
  return l;
}

Lease leasePool::Held(const ike::Identity& id) const {
  std::lock_guard lk(mu);
  Lease l;
  if (f4) {
    if (auto h = f4->held.find(id); h != f4->held.end()) {
      l.V4 = addrAt(*f4, h->second);
      l.Bits4 = f4->net.Bits();
    }
  }
  if (f6) {
    if (auto h = f6->held.find(id); h != f6->held.end()) {
      l.V6 = addrAt(*f6, h->second);
      l.Bits6 = f6->net.Bits();
    }
  }
  return l;
}

void leasePool::Release(const ike::Identity& id) {
  std::lock_guard lk(mu);
  if (f4) give(*f4, id);
  if (f6) give(*f6, id);
}

base::IPAddr leasePool::Gateway4() const { return f4 ? addrAt(*f4, 1) : base::IPAddr(); }
base::IPAddr leasePool::Gateway6() const { return f6 ? addrAt(*f6, 1) : base::IPAddr(); }
std::optional<base::Prefix> leasePool::Pool4() const {
  return f4 ? std::optional<base::Prefix>(f4->net) : std::nullopt;
}
std::optional<base::Prefix> leasePool::Pool6() const {
  return f6 ? std::optional<base::Prefix>(f6->net) : std::nullopt;
}

size_t leasePool::Leased() const {
  std::lock_guard lk(mu);
  size_t n = 0;
  if (f4) n += f4->held.size();
  if (f6) n += f6->held.size();
  return n;
}

}  // namespace kestrune::responder
