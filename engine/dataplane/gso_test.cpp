#include "engine/dataplane/gso.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrune::dataplane {
namespace {

using Bytes = std::vector<uint8_t>;

// The Internet checksum written out plainly, to check the code's against.
uint16_t plainChecksum(const Bytes& b) {
  uint32_t s = 0;
  for (size_t i = 0; i < b.size(); i += 2) s += (b[i] << 8) + (i + 1 < b.size() ? b[i + 1] : 0);
  while (s > 0xffff) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t{be16(p)} << 16 | be16(p + 2); }

// The pseudo-header and the transport segment, whose checksum is 0 when the field is right.
Bytes pseudoAndSegment(const Bytes& pkt, size_t ipLen, uint8_t proto) {
  Bytes b;
  bool v6 = (pkt[0] >> 4) == 6;
  size_t len = pkt.size() - ipLen;
  if (v6) {
    b.insert(b.end(), pkt.begin() + 8, pkt.begin() + 40);
    b.insert(b.end(), {0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0, proto});
  } else {
    b.insert(b.end(), pkt.begin() + 12, pkt.begin() + 20);
    b.insert(b.end(), {0, proto, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  }
  b.insert(b.end(), pkt.begin() + static_cast<std::ptrdiff_t>(ipLen), pkt.end());
  return b;
}

// A TCP packet as the system hands it over for segmentation: headers for the whole, any
// checksum (the splitter computes its own), payload octets counting up.
Bytes superPacket(bool v6, size_t tcpHdr, size_t payload, uint8_t flags) {
  size_t ip = v6 ? 40 : 20;
  Bytes p(ip + tcpHdr + payload, 0);
  if (v6) {
    p[0] = 0x60;
    p[6] = 6;
    p[7] = 64;
    for (int i = 0; i < 16; i++) p[8 + i] = static_cast<uint8_t>(0x20 + i), p[24 + i] = static_cast<uint8_t>(0x40 + i);
  } else {
    p[0] = 0x45;
    p[4] = 0x12, p[5] = 0x34;  // identification
    p[6] = 0x40;               // don't fragment
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
  }
  uint8_t* t = p.data() + ip;
  t[0] = 0xc0, t[1] = 0x01, t[2] = 0x00, t[3] = 0x50;
  t[4] = 0xff, t[5] = 0xff, t[6] = 0xff, t[7] = 0xf0;  // the sequence number wraps on the way
  t[12] = static_cast<uint8_t>((tcpHdr / 4) << 4);
  t[13] = flags;
  t[14] = 0xff;
  t[16] = 0xde, t[17] = 0xad;  // left as the system leaves it: not ours to trust
  for (size_t i = 20; i < tcpHdr; i++) t[i] = 1;  // NOP options
  for (size_t i = 0; i < payload; i++) p[ip + tcpHdr + i] = static_cast<uint8_t>(i * 7);
  return p;
}

std::vector<Bytes> splitAll(const virtioNetHdr& h, Bytes pkt) {
  gsoSplitter s;
  EXPECT_FALSE(s.Start(h, pkt));
  std::vector<Bytes> out;
  Bytes buf(65536);
  while (size_t n = s.Next(buf)) out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// Every length and start, odd ones included, against the plain sum; the running sum
// carries on across calls that start at even offsets.
TEST(Checksum, MatchesThePlainSum) {
  Bytes data(300);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 167 + 13);
  data[100] = data[101] = 0xff;
  for (size_t start = 0; start < 16; start++) {
    for (size_t len = 0; start + len <= data.size(); len++) {
      Bytes part(data.begin() + static_cast<std::ptrdiff_t>(start), data.begin() + static_cast<std::ptrdiff_t>(start + len));
      ASSERT_EQ(checksumFinish(checksumAdd(0, part)), plainChecksum(part)) << start << "+" << len;
    }
  }
  std::span<const uint8_t> all(data);
  EXPECT_EQ(checksumFinish(checksumAdd(checksumAdd(0, all.first(138)), all.subspan(138))), plainChecksum(data));
}

// Every segment is a packet the peer would take: lengths, identifications, sequence
// numbers, flags and both checksums right, and the payloads together are the original.
TEST(GSOSplitter, SegmentsCarryTheWholePayloadWithValidHeaders) {
  struct Case {
    bool v6;
    size_t tcpHdr, payload, mss;
    size_t segments;
  };
  const Case kCases[] = {
      {false, 20, 4000, 1000, 4},  // exact multiple
      {false, 32, 4001, 1000, 5},  // options; a 1-octet last segment
      {true, 20, 2500, 1200, 3},
      {true, 32, 999, 1200, 1},    // smaller than one segment
      {false, 20, 0, 1000, 1},     // headers only
      {true, 20, 65535 - 60, 1428, 46},
  };
  constexpr uint8_t kFlags = 0x80 | 0x10 | 0x08 | 0x01;  // CWR ACK PSH FIN
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.v6 ? "v6" : "v4") << " tcp " << c.tcpHdr << " payload " << c.payload);
    Bytes super = superPacket(c.v6, c.tcpHdr, c.payload, kFlags);
    virtioNetHdr h;
    h.flags = virtioNetHdr::kNeedsCsum;
    h.gsoType = c.v6 ? virtioNetHdr::kGSOTCPv6 : virtioNetHdr::kGSOTCPv4;
    h.hdrLen = 0;  // never looked at
    h.gsoSize = static_cast<uint16_t>(c.mss);
    auto segs = splitAll(h, super);
    ASSERT_EQ(segs.size(), c.segments);
    size_t ip = c.v6 ? 40 : 20, hdrs = ip + c.tcpHdr;
    Bytes payload;
    for (size_t i = 0; i < segs.size(); i++) {
      const Bytes& s = segs[i];
      ASSERT_GE(s.size(), hdrs);
      EXPECT_LE(s.size() - hdrs, c.mss);
      if (c.v6) {
        EXPECT_EQ(be16(&s[4]), s.size() - 40);
      } else {
        EXPECT_EQ(be16(&s[2]), s.size());
        EXPECT_EQ(be16(&s[4]), 0x1234 + i);
        EXPECT_EQ(plainChecksum(Bytes(s.begin(), s.begin() + 20)), 0);
      }
      EXPECT_EQ(plainChecksum(pseudoAndSegment(s, ip, 6)), 0) << i;
      EXPECT_EQ(be32(&s[ip + 4]), static_cast<uint32_t>(0xfffffff0u + payload.size())) << i;
      bool first = i == 0, last = i + 1 == segs.size();
      uint8_t want = 0x10 | (first ? 0x80 : 0) | (last ? 0x08 | 0x01 : 0);
      EXPECT_EQ(s[ip + 13], want) << i;
      EXPECT_TRUE(std::equal(s.begin() + static_cast<std::ptrdiff_t>(ip + 20), s.begin() + static_cast<std::ptrdiff_t>(hdrs),
                             super.begin() + static_cast<std::ptrdiff_t>(ip + 20)));  // options copied
      payload.insert(payload.end(), s.begin() + static_cast<std::ptrdiff_t>(hdrs), s.end());
    }
    EXPECT_EQ(payload, Bytes(super.begin() + static_cast<std::ptrdiff_t>(hdrs), super.end()));
  }
}

// A UDP super-packet (as QUIC sends with segmentation) becomes datagrams of gso_size
// payload octets, the last one shorter, each with its own lengths and checksum.
TEST(GSOSplitter, UDPDatagramsCarryTheWholePayload) {
  struct Case {
    bool v6;
    size_t payload, size, datagrams;
  };
  const Case kCases[] = {{false, 3600, 1200, 3}, {false, 3601, 1200, 4}, {true, 2500, 1350, 2}, {true, 100, 1350, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.v6 ? "v6" : "v4") << " payload " << c.payload);
    Bytes super = superPacket(c.v6, 20, c.payload, 0);  // 8 of the TCP header's 20 become UDP's
    size_t ip = c.v6 ? 40 : 20;
    super.erase(super.begin() + static_cast<std::ptrdiff_t>(ip + 8), super.begin() + static_cast<std::ptrdiff_t>(ip + 20));
    if (c.v6) {
      super[6] = 17;
    } else {
      super[9] = 17;
    }
    virtioNetHdr h;
    h.flags = virtioNetHdr::kNeedsCsum;
    h.gsoType = virtioNetHdr::kGSOUDPL4;
    h.gsoSize = static_cast<uint16_t>(c.size);
    auto dgs = splitAll(h, super);
    ASSERT_EQ(dgs.size(), c.datagrams);
    Bytes payload;
    for (size_t i = 0; i < dgs.size(); i++) {
      const Bytes& d = dgs[i];
      EXPECT_EQ(be16(&d[ip + 4]), d.size() - ip) << i;
      EXPECT_EQ(be16(&d[ip]), 0xc001) << i;  // ports kept
      if (c.v6) {
        EXPECT_EQ(be16(&d[4]), d.size() - 40);
      } else {
        EXPECT_EQ(be16(&d[2]), d.size());
        EXPECT_EQ(be16(&d[4]), 0x1234 + i);
        EXPECT_EQ(plainChecksum(Bytes(d.begin(), d.begin() + 20)), 0);
      }
      EXPECT_NE(be16(&d[ip + 6]), 0);
      EXPECT_EQ(plainChecksum(pseudoAndSegment(d, ip, 17)), 0) << i;
      payload.insert(payload.end(), d.begin() + static_cast<std::ptrdiff_t>(ip + 8), d.end());
    }
    EXPECT_EQ(payload, Bytes(super.begin() + static_cast<std::ptrdiff_t>(ip + 8), super.end()));
  }
}

// Without segmentation a packet passes as it is, its checksum finished where the header
// says: from csum_start on, over a field that holds the pseudo-header's sum.
TEST(GSOSplitter, WholePacketChecksumFinished) {
  Bytes udp = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
               0x30, 0x39, 0x00, 0x35, 0, 13, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  udp[3] = static_cast<uint8_t>(udp.size());
  Bytes pseudo = pseudoAndSegment(udp, 20, 17);
  uint16_t partial = static_cast<uint16_t>(~plainChecksum(Bytes(pseudo.begin(), pseudo.begin() + 12)));
  udp[26] = static_cast<uint8_t>(partial >> 8), udp[27] = static_cast<uint8_t>(partial);
  virtioNetHdr h;
  h.flags = virtioNetHdr::kNeedsCsum;
  h.csumStart = 20;
  h.csumOffset = 6;
  auto out = splitAll(h, udp);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(plainChecksum(pseudoAndSegment(out[0], 20, 17)), 0);

  Bytes plain = udp;
  auto same = splitAll(virtioNetHdr{}, plain);  // no flags: untouched
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0], plain);
}

// Headers that disagree with the packet are refused rather than believed.
TEST(GSOSplitter, RefusesHeadersThatDoNotMatchThePacket) {
  auto tcp4 = [] {
    virtioNetHdr h;
    h.gsoType = virtioNetHdr::kGSOTCPv4;
    h.gsoSize = 1000;
    return h;
  };
  struct Case {
    const char* name;
    virtioNetHdr h;
    Bytes pkt;
  };
  Bytes v4 = superPacket(false, 20, 3000, 0x10), v6 = superPacket(true, 20, 3000, 0x10);
  Bytes shortIHL = v4, longDoff = v4, fragment = v4, udp4 = v4, extHdr = v6;
  shortIHL[0] = 0x44;
  longDoff[20 + 12] = 0xf0;  // 60 octets of TCP header in a 40-octet packet
  longDoff.resize(40);
  fragment[6] = 0x20;  // more fragments
  udp4[9] = 17;
  extHdr[6] = 0;  // hop-by-hop options first
  virtioNetHdr zeroSize = tcp4(), v6Type = tcp4(), udpGSO = tcp4(), udpL4 = tcp4(), badCsum;
  zeroSize.gsoSize = 0;
  v6Type.gsoType = virtioNetHdr::kGSOTCPv6;
  udpGSO.gsoType = virtioNetHdr::kGSOUDP;
  udpL4.gsoType = virtioNetHdr::kGSOUDPL4;
  badCsum.flags = virtioNetHdr::kNeedsCsum;
  badCsum.csumStart = 20;
  badCsum.csumOffset = 3020;
  const Case kCases[] = {
      {"IHL below 5", tcp4(), shortIHL},
      {"TCP header past the end", tcp4(), longDoff},
      {"a fragment", tcp4(), fragment},
      {"not TCP", tcp4(), udp4},
      {"IPv4 type on an IPv6 packet", tcp4(), v6},
      {"IPv6 type on an IPv4 packet", v6Type, v4},
      {"IPv6 extension header", v6Type, extHdr},
      {"segment size 0", zeroSize, v4},
      {"UDP fragmentation offload", udpGSO, v4},
      {"UDP segmentation of TCP", udpL4, v4},
      {"UDP segmentation of a short packet", udpL4, Bytes(v4.begin(), v4.begin() + 24)},
      {"checksum field past the end", badCsum, v4},
      {"empty", tcp4(), Bytes{}},
  };
  for (const Case& c : kCases) {
    gsoSplitter s;
    Bytes pkt = c.pkt;
    EXPECT_TRUE(s.Start(c.h, pkt)) << c.name;
    EXPECT_FALSE(s.Pending()) << c.name;
  }
}

// Segments joined by the coalescer make the packet the system would have handed over: cut
// again, it gives the very same segments.
TEST(GROCoalescer, JoinsWhatTheSplitterCut) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    Bytes super = superPacket(v6, 32, 10000, 0x10 | 0x08);  // ACK PSH
    virtioNetHdr h;
    h.gsoType = v6 ? virtioNetHdr::kGSOTCPv6 : virtioNetHdr::kGSOTCPv4;
    h.gsoSize = 1300;
    auto segs = splitAll(h, super);
    ASSERT_EQ(segs.size(), 8u);
    groCoalescer g;
    for (const Bytes& s : segs) ASSERT_TRUE(g.Add(s));
    virtioNetHdr out;
    auto joined = g.Take(out);
    EXPECT_TRUE(g.Empty());
    EXPECT_EQ(out.gsoType, h.gsoType);
    EXPECT_EQ(out.gsoSize, 1300);
    EXPECT_EQ(out.flags, virtioNetHdr::kNeedsCsum);
    EXPECT_EQ(out.hdrLen, (v6 ? 40 : 20) + 32);
    EXPECT_EQ(out.csumStart, v6 ? 40 : 20);
    EXPECT_EQ(out.csumOffset, 16);
    EXPECT_EQ(joined.size(), super.size());
    EXPECT_EQ(splitAll(out, Bytes(joined.begin(), joined.end())), segs);
  }
}

// What must not be joined stays out, and the packet being built stays as it was.
TEST(GROCoalescer, RefusesWhatDoesNotContinueTheFlow) {
  virtioNetHdr h;
  h.gsoType = virtioNetHdr::kGSOTCPv4;
  h.gsoSize = 1000;
  auto segs = splitAll(h, superPacket(false, 20, 3000, 0x10));
  ASSERT_EQ(segs.size(), 3u);
  auto changed = [&](size_t i, auto&& change) {
    Bytes b = segs[i];
    change(b);
    // Both checksums made right again, so that only the change itself can refuse it.
    b[10] = b[11] = 0;
    uint16_t c = plainChecksum(Bytes(b.begin(), b.begin() + 20));
    b[10] = static_cast<uint8_t>(c >> 8), b[11] = static_cast<uint8_t>(c);
    b[36] = b[37] = 0;
    c = plainChecksum(pseudoAndSegment(b, 20, 6));
    b[36] = static_cast<uint8_t>(c >> 8), b[37] = static_cast<uint8_t>(c);
    return b;
  };
  struct Case {
    const char* name;
    Bytes pkt;
    bool startsAlone;  // could start a packet of its own
  };
  Bytes badSum = segs[1];
  badSum[100] ^= 1;
  const Case kCases[] = {
      {"another port", changed(1, [](Bytes& b) { b[21] ^= 1; }), true},
      {"a gap", changed(2, [](Bytes&) {}), true},
      {"another ack", changed(1, [](Bytes& b) { b[31] ^= 1; }), true},
      {"another window", changed(1, [](Bytes& b) { b[34] ^= 1; }), true},
      {"another TTL", changed(1, [](Bytes& b) { b[8] = 3; }), true},
      {"FIN", changed(1, [](Bytes& b) { b[33] |= 0x01; }), false},
      {"SYN", changed(1, [](Bytes& b) { b[33] |= 0x02; }), false},
      {"bad TCP checksum", badSum, false},
      {"no payload", changed(1, [](Bytes& b) { b.resize(40); b[2] = 0, b[3] = 40; }), false},
      {"longer than the first", changed(1, [](Bytes& b) { b.push_back(0); b[3] += 1; }), true},
  };
  for (const Case& c : kCases) {
    groCoalescer g;
    ASSERT_TRUE(g.Add(segs[0]));
    EXPECT_FALSE(g.Add(c.pkt)) << c.name;
    virtioNetHdr out;
    auto first = g.Take(out);
    EXPECT_EQ(Bytes(first.begin(), first.end()), segs[0]) << c.name;  // alone, unchanged
    EXPECT_EQ(out.gsoType, virtioNetHdr::kGSONone) << c.name;
    EXPECT_EQ(out.flags, 0) << c.name;
    EXPECT_EQ(g.Add(c.pkt), c.startsAlone) << c.name;
  }
  // A shorter segment ends the packet: nothing joins after it.
  groCoalescer g;
  Bytes shortOne = changed(1, [](Bytes& b) { b.resize(b.size() - 10); b[2] = static_cast<uint8_t>(b.size() >> 8), b[3] = static_cast<uint8_t>(b.size()); });
  ASSERT_TRUE(g.Add(segs[0]));
  ASSERT_TRUE(g.Add(shortOne));
  EXPECT_FALSE(g.Add(changed(2, [](Bytes& b) { uint32_t seq = be32(&b[24]) - 10; b[24] = static_cast<uint8_t>(seq >> 24), b[25] = static_cast<uint8_t>(seq >> 16), b[26] = static_cast<uint8_t>(seq >> 8), b[27] = static_cast<uint8_t>(seq); })));
}

TEST(VirtioNetHdr, ParseAndPutRoundTrip) {
  virtioNetHdr h{virtioNetHdr::kNeedsCsum, virtioNetHdr::kGSOTCPv6, 74, 1428, 54, 16};
  uint8_t b[kVirtioNetHdrLen];
  h.Put(b);
  virtioNetHdr g = virtioNetHdr::Parse(b);
  EXPECT_EQ(g.flags, h.flags);
  EXPECT_EQ(g.gsoType, h.gsoType);
  EXPECT_EQ(g.hdrLen, 74);
  EXPECT_EQ(g.gsoSize, 1428);
  EXPECT_EQ(g.csumStart, 54);
  EXPECT_EQ(g.csumOffset, 16);
}

}  // namespace
}  // namespace kestrune::dataplane
