// Inner addresses handed to peers. A pool's first host is the gateway's own inner address
// and is never leased. An identity holds at most one address per family; asking again
// while it holds one gives the same address, and after a release it gets that address
// back as long as nobody else took it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/error.h"
#include "base/netip.h"
#include "engine/internal/ikev2/ike/client.h"

namespace kestrune::responder {

// Wrapped when a pool has no free address: "responder: address pool exhausted".
extern const base::Error ErrPoolExhausted;

// The addresses of one identity; an invalid address where that family was not leased.
struct Lease {
  base::IPAddr V4, V6;
  int Bits4 = 0, Bits6 = 0;  // the pools' prefix lengths
  friend bool operator==(const Lease&, const Lease&) = default;
};

// Orders identities for the tables below.
struct identityLess {
  bool operator()(const ike::Identity& a, const ike::Identity& b) const {
    if (a.Type != b.Type) return a.Type < b.Type;
    return a.Data < b.Data;
  }
};

// Safe for concurrent use.
class leasePool {
 public:
  // Fails for a pool too small to hold the gateway and one peer (IPv4: at least /30).
  static base::Result<std::unique_ptr<leasePool>> New(std::optional<base::Prefix> v4, std::optional<base::Prefix> v6);

  // Leases the wanted families that have a pool; a wanted family whose pool is full fails
  // the whole call (wrapping ErrPoolExhausted) and leases nothing new. Asking for no family
  // that has a pool fails too.
  base::Result<Lease> Acquire(const ike::Identity& id, bool want4, bool want6);
  // What id holds now (invalid addresses when nothing).
  Lease Held(const ike::Identity& id) const;
  // Gives back every address of id.
  void Release(const ike::Identity& id);

  // The gateway's own inner addresses (invalid when that pool is absent).
  base::IPAddr Gateway4() const;
  base::IPAddr Gateway6() const;
  std::optional<base::Prefix> Pool4() const;
  std::optional<base::Prefix> Pool6() const;
  size_t Leased() const;

 private:
  // One family: offsets from the network address; offset 1 is the gateway.
  struct family {
    base::Prefix net;
    uint64_t first = 2, last = 0;  // leasable offsets, inclusive
    uint64_t next = 2;             // lowest offset never handed out
    std::set<uint64_t> freed;      // offsets handed out once and free again
    std::map<ike::Identity, uint64_t, identityLess> held;
    std::map<ike::Identity, uint64_t, identityLess> remembered;  // released, may come back
    std::map<uint64_t, ike::Identity> rememberedBy;
    std::set<uint64_t> inUse;
  };
  static base::Result<family> makeFamily(const base::Prefix& p);
  static base::Result<uint64_t> take(family& f, const ike::Identity& id);  // mu held
  static void give(family& f, const ike::Identity& id);                    // mu held
  static base::IPAddr addrAt(const family& f, uint64_t off);

  mutable std::mutex mu;
  std::optional<family> f4, f6;
};

}  // namespace kestrune::responder
