/*
 * Parses, formats and compares IP addresses and prefixes. Both families share a 16-octet array:
 * IPv4 sits in the last four octets behind the mapped prefix, and bits_ alone tells it from an
 * IPv4-mapped IPv6 address. Text goes through parse4 or parse6 into From4 or From16, and Prefix
 * builds on the resulting address. Masking works on the 16-octet form, while containment compares
 * only the octets of the address's own family.
 */
#include "base/netip.h"

#include <charconv>

namespace kestrune::base {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool parse4(std::string_view s, std::array<uint8_t, 4>& out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked at each digit, so v cannot overflow and a fourth digit fails even when the value
      // is small, as in "0001".
      if (v > 255 || i - start >= 3) return false;
      i++;
    }
    size_t n = i - start;
    if (n == 0 || (n > 1 && s[start] == '0')) return false;  // no empty or leading-zero fields
    out[static_cast<size_t>(part++)] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
  }
  // Text left after the fourth field is an error, which rejects "1.2.3.4.5". On failure out may
  // already be partly filled.
  return i == s.size();
}

// Writes groups from the left and remembers where "::" stood; the octets after it are moved to the
// end once their number is known.
bool parse6(std::string_view s, std::array<uint8_t, 16>& out) {
  out = {};
  // Octet index at which "::" occurred, or -1 when there was none.
  int ellipsis = -1;
  int n = 0;  // octets written
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    size_t start = i;
    unsigned v = 0;
    // Up to five digits are read so that an overlong group such as "12345" is seen as length 5 and
    // refused below.
    while (i < s.size() && i - start < 5) {
      char c = s[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      v = v * 16 + static_cast<unsigned>(d);
      i++;
    }
    size_t len = i - start;
    if (len == 0 || len > 4) return false;
    if (i < s.size() && s[i] == '.') {
      // Embedded IPv4 tail.
      if (n > 12) return false;
      std::array<uint8_t, 4> v4;
      // The digits just read as hex were really decimal, so parsing restarts at the group's first
      // character. parse4 must consume the rest of the string, which makes the IPv4 part the last
      // one.
      if (!parse4(s.substr(start), v4)) return false;
      for (int k = 0; k < 4; k++) out[static_cast<size_t>(n++)] = v4[static_cast<size_t>(k)];
      i = s.size();
      break;
    }
    // A group needs two octets, so this stops a ninth group from writing past the array.
    if (n > 14) return false;
    out[static_cast<size_t>(n++)] = static_cast<uint8_t>(v >> 8);
    out[static_cast<size_t>(n++)] = static_cast<uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    i++;
    if (i < s.size() && s[i] == ':') {
      // A second "::" would leave the size of each gap undecided.
      if (ellipsis >= 0) return false;
      ellipsis = n;
      i++;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single colon
    }
  }
  if (ellipsis >= 0) {
    // "::" must stand for at least one group, so eight written groups plus "::" fail.
    if (n == 16) return false;
    int shift = 16 - n;
    // For "1::2", n is 4, ellipsis 2 and shift 12: octets 2 and 3 move to 14 and 15, then 2 to 13
    // are zeroed. Copying from the top down keeps overlapping octets from being overwritten before
    // they are moved.
    for (int k = n - 1; k >= ellipsis; k--) out[static_cast<size_t>(k + shift)] = out[static_cast<size_t>(k)];
    for (int k = ellipsis; k < ellipsis + shift; k++) out[static_cast<size_t>(k)] = 0;
  } else if (n != 16) {
    return false;
  }
  return true;
}

}  // namespace

// Storing the mapped prefix as well lets As16 return the array as it is and Unmap change nothing
// but bits_.
IPAddr IPAddr::From4(std::array<uint8_t, 4> b) {
  IPAddr a;
  a.bits_ = 32;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.b_.begin());
  std::copy(b.begin(), b.end(), a.b_.begin() + 12);
  return a;
}

IPAddr IPAddr::From16(std::array<uint8_t, 16> b) {
  IPAddr a;
  a.bits_ = 128;
  a.b_ = b;
  return a;
}

Result<IPAddr> IPAddr::Parse(std::string_view s) {
  if (s.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> b;
    if (parse4(s, b)) return From4(b);
  } else {
    std::array<uint8_t, 16> b;
    if (parse6(s, b)) return From16(b);
  }
  return Fail(Error::New(fmt::format("ParseAddr(\"{}\"): unable to parse IP", s)));
}

bool IPAddr::Is4In6() const {
  return Is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b_.begin());
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  IPAddr a = *this;
  a.bits_ = 32;
  return a;
}

bool IPAddr::IsUnspecified() const {
  if (Is4()) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  if (Is6()) {
    for (auto o : b_)
      if (o) return false;
    return true;
  }
  return false;
}

std::array<uint8_t, 4> IPAddr::As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

std::array<uint8_t, 16> IPAddr::As16() const { return b_; }

std::string IPAddr::String() const {
  if (!valid()) return "invalid IP";
  if (Is4()) return fmt::format("{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  if (Is4In6()) return fmt::format("::ffff:{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  uint16_t w[8];
  for (int k = 0; k < 8; k++) w[k] = static_cast<uint16_t>(b_[static_cast<size_t>(2 * k)] << 8 | b_[static_cast<size_t>(2 * k + 1)]);
  // The longest run of two or more zero groups becomes "::" (the first one on a tie).
  int bestStart = -1, bestLen = 1;
  for (int k = 0; k < 8;) {
    if (w[k] != 0) {
      k++;
      continue;
    }
    int j = k;
    while (j < 8 && w[j] == 0) j++;
    // bestLen starts at 1, so a lone zero group is not shortened, and the strict comparison keeps
    // the earlier of two equal runs.
    if (j - k > bestLen) {
      bestStart = k;
      bestLen = j - k;
    }
    k = j;
  }
  std::string out;
  for (int k = 0; k < 8; k++) {
    if (k == bestStart) {
      out += "::";
      // Skips the rest of the run; the loop's own k++ accounts for the last group.
      k += bestLen - 1;
      continue;
    }
    // No separator is added at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[k]);
  }
  return out;
}

Result<Prefix> Prefix::Make(IPAddr a, int bits) {
  if (!a.valid() || bits < 0 || bits > a.BitLen()) {
    return Fail(Error::New(fmt::format("netip: invalid prefix {}/{}", a.String(), bits)));
  }
  Prefix p;
  p.addr_ = a;
  p.bits_ = bits;
  return p;
}

Result<Prefix> Prefix::Parse(std::string_view s) {
  auto slash = s.rfind('/');
  auto bad = [&](std::string_view why) {
    return Fail(Error::New(fmt::format("netip.ParsePrefix(\"{}\"): {}", s, why)));
  };
  if (slash == std::string_view::npos) return bad("no '/'");
  auto a = IPAddr::Parse(s.substr(0, slash));
  if (!a) return bad("bad address");
  auto bs = s.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bs.data(), bs.data() + bs.size(), bits);
  // from_chars accepts a minus sign and stops at the first non-digit, so range and full
  // consumption are checked separately. Leading zeros such as "08" are refused, but a single "0"
  // is allowed.
  if (ec != std::errc() || p != bs.data() + bs.size() || bs.empty() || (bs.size() > 1 && bs[0] == '0') ||
      bits < 0 || bits > a->BitLen()) {
    return bad("bad bits after slash");
  }
  return Make(*a, bits);
}

Prefix Prefix::Masked() const {
  if (!valid()) return *this;
  auto b = addr_.As16();
  // IPv4 bits start at bit 96 of the 16-octet form. For a /24 the bits from 96 + 24 = 120 on are
  // cleared, which is the last octet.
  int off = addr_.Is4() ? 96 : 0;
  for (int i = 0; i < 128; i++) {
    if (i >= off + bits_) b[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  }
  Prefix p = *this;
  p.addr_ = addr_.Is4() ? IPAddr::From4({b[12], b[13], b[14], b[15]}) : IPAddr::From16(b);
  return p;
}

// Host bits in the prefix's own address do not matter: only the first bits_ bits are compared. A
// length of 0 therefore contains every address of the same family.
bool Prefix::Contains(const IPAddr& a) const {
  if (!valid() || !a.valid() || a.BitLen() != addr_.BitLen()) return false;
  const uint8_t* x = addr_.data();
  const uint8_t* y = a.data();
  int full = bits_ / 8;
  for (int i = 0; i < full; i++)
    if (x[i] != y[i]) return false;
  int rest = bits_ % 8;
  // With a full-length prefix, full equals the address size, so this check also prevents a read
  // past the last octet.
  if (rest) {
    // For /52, six octets are compared whole and rest is 4, giving mask 0xF0; 0x12 and 0x1f then
    // both reduce to 0x10 and match.
    uint8_t m = static_cast<uint8_t>(0xFF << (8 - rest));
    if ((x[full] & m) != (y[full] & m)) return false;
  }
  return true;
}

std::string Prefix::String() const {
  if (!valid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

std::string AddrPort::String() const {
  // The brackets separate the address's own colons from the one before the port.
  if (addr.Is6()) return fmt::format("[{}]:{}", addr.String(), port);
  return fmt::format("{}:{}", addr.String(), port);
}

IPAddr MaskV4(int bits) {
  // The ends are handled apart because shifting a 32-bit value by 32 or by a negative count is
  // undefined. For 13 the shift is 19, giving 0xFFF80000, or 255.248.0.0.
  uint32_t m = bits <= 0 ? 0 : (bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1));
  return IPAddr::V4(static_cast<uint8_t>(m >> 24), static_cast<uint8_t>(m >> 16), static_cast<uint8_t>(m >> 8),
                    static_cast<uint8_t>(m));
}

}  // namespace kestrune::base
