// A persistent longest-prefix-match table. Every change yields a new version and leaves
// older ones intact, so a reader may keep routing through a snapshot while the writer
// publishes the next one. Versions share every node off the changed path.
#pragma once

#include <array>
#include <memory>

#include "base/netip.h"

namespace kestrune::dataplane {

// V is the binding stored per prefix; it has a member `tunnel` that removeOwned compares
// for identity.
template <typename V>
class routeTable {
 public:
  struct routeNode {
    std::array<std::shared_ptr<const routeNode>, 2> child;
    V val{};
    bool set = false;
  };

  // A new version in which the (masked) prefix maps to b.
  routeTable insert(const base::Prefix& p, const V& b) const {
    base::Prefix m = p.Masked();
    routeTable t = *this;
    t.root(m.Addr()) = copyPath(root(m.Addr()), m.Addr(), m.Bits(), 0, [&](routeNode& n) {
      n.val = b;
      n.set = true;
    });
    return t;
  }

  // A new version without the prefix, but only if it is bound to `tunnel`; otherwise an
  // unchanged copy. Emptied nodes are kept.
  template <typename T>
  routeTable removeOwned(const base::Prefix& p, const T& tunnel) const {
    base::Prefix m = p.Masked();
    const routeNode* n = node(m);
    if (!n || !n->set || !(n->val.tunnel == tunnel)) return *this;
    routeTable t = *this;
    t.root(m.Addr()) = copyPath(root(m.Addr()), m.Addr(), m.Bits(), 0, [](routeNode& x) {
      x.val = V{};
      x.set = false;
    });
    return t;
  }

  // The binding of the longest prefix that contains a, or nullptr. Allocates nothing; the
  // pointer stays valid while this version lives.
  const V* lookup(const base::IPAddr& a) const {
    const routeNode* n = rootOf(a);
    const V* best = nullptr;
    int len = a.BitLen();
    const uint8_t* bytes = a.data();
    for (int depth = 0; n; depth++) {
      if (n->set) best = &n->val;
      if (depth == len) break;
      n = n->child[bit(bytes, depth)].get();
    }
    return best;
  }

  // The node at the prefix's exact position, or nullptr.
  const routeNode* node(const base::Prefix& p) const {
    const base::IPAddr addr = p.Addr();
    const routeNode* n = rootOf(addr);
    const uint8_t* bytes = addr.data();
    for (int depth = 0; n && depth < p.Bits(); depth++) n = n->child[bit(bytes, depth)].get();
    return n;
  }

 private:
  using NodePtr = std::shared_ptr<const routeNode>;

  static int bit(const uint8_t* b, int i) { return (b[i / 8] >> (7 - i % 8)) & 1; }

  // IPv4 in its own trie; IPv6, IPv4-mapped included, in the other.
  const routeNode* rootOf(const base::IPAddr& a) const {
    if (!a.valid()) return nullptr;
    return (a.Is4() ? root4 : root6).get();
  }
  NodePtr& root(const base::IPAddr& a) { return a.Is4() ? root4 : root6; }
  const NodePtr& root(const base::IPAddr& a) const { return a.Is4() ? root4 : root6; }

  template <typename F>
  static NodePtr copyPath(const NodePtr& n, const base::IPAddr& a, int bits, int depth, const F& atEnd) {
    auto copy = n ? std::make_shared<routeNode>(*n) : std::make_shared<routeNode>();
    if (depth == bits) {
      atEnd(*copy);
    } else {
      int b = bit(a.data(), depth);
      copy->child[b] = copyPath(copy->child[b], a, bits, depth + 1, atEnd);
    }
    return copy;
  }

  NodePtr root4;
  NodePtr root6;
};

}  // namespace kestrune::dataplane
