// The real /dev/net/tun adapter inside a namespace of the test's own.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>
#include <future>
#include <thread>

#include "engine/dataplane/gso.h"
#include "engine/dataplane/inner.h"
#include "engine/dataplane/netns_test_util.h"
#include "engine/dataplane/tun.h"

namespace kestrune::dataplane {
namespace {

using TUNIntegration = NetnsTest;

TEST_F(TUNIntegration, OpensWithDefaultNameMTUAndLinkUp) {
  base::Result<std::unique_ptr<TUN>> t = OpenTUN("");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ((*t)->Name(), "lumarit");
  EXPECT_TRUE((*t)->GSO());  // this kernel offers TCP segmentation offload
  nlohmann::json link = ipJSON({"link", "show", "dev", "lumarit"});
  ASSERT_TRUE(link.is_array() && link.size() == 1) << link.dump();
  EXPECT_EQ(link[0]["mtu"], 1420);
  EXPECT_NE(link[0]["flags"].dump().find("\"UP\""), std::string::npos) << link.dump();
  EXPECT_EQ(link[0]["link_type"], "none");  // layer 3: no Ethernet header

  // Close twice: the device goes away once and the second call is a no-op.
  EXPECT_FALSE((*t)->Close());
  EXPECT_EQ(::if_nametoindex("lumarit"), 0u);
  EXPECT_FALSE((*t)->Close());
}

TEST_F(TUNIntegration, NameChosenByTheKernelIsReported) {
  base::Result<std::unique_ptr<TUN>> t = OpenTUN("ktun%d");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ((*t)->Name(), "ktun0");
  EXPECT_GT(::if_nametoindex("ktun0"), 0u);
}

TEST_F(TUNIntegration, CreationFailuresCarryTheSystemsReason) {
  base::Result<std::unique_ptr<TUN>> first = OpenTUN("ktbusy");
  ASSERT_TRUE(first) << first.error().message();
  sh("ip", {"link", "add", "ktveth", "type", "veth", "peer", "name", "ktveth2"});
  struct Case {
    std::string name;
    std::string err;
  };
  const Case kCases[] = {
      {"ktbusy", "dataplane: create TUN adapter \"ktbusy\": TUNSETIFF: Device or resource busy"},
      {"ktveth", "dataplane: create TUN adapter \"ktveth\": TUNSETIFF: Invalid argument"},
      {"a-name-far-too-long", "dataplane: create TUN adapter \"a-name-far-too-long\": name longer "
                              "than 15 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::unique_ptr<TUN>> t = OpenTUN(c.name);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.err);
  }
}

TEST_F(TUNIntegration, ReadAndWriteAfterCloseFail) {
  base::Result<std::unique_ptr<TUN>> t = OpenTUN("ktclosed");
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_FALSE((*t)->Close());
  std::vector<uint8_t> buf(2048);
  base::Result<size_t> r = (*t)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dataplane: TUN is closed");
  EXPECT_TRUE(errors::Is(r.error(), ErrTUNClosed));
  base::Result<size_t> w = (*t)->Write(std::span<const uint8_t>(buf.data(), 20));
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::Is(w.error(), ErrTUNClosed));
}

TEST_F(TUNIntegration, CloseWakesAReadBlockedInAnotherThread) {
  base::Result<std::unique_ptr<TUN>> t = OpenTUN("ktwake");
  ASSERT_TRUE(t) << t.error().message();
  TUN* tun = t->get();
  std::promise<base::Result<size_t>> done;
  std::future<base::Result<size_t>> result = done.get_future();
  std::jthread reader([&] {
    std::vector<uint8_t> buf(2048);
    base::Result<size_t> r;
    // The kernel may send a few packets of its own (IPv6 solicitations) first.
    while ((r = tun->Read(buf))) {
    }
    done.set_value(r);
  });
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_FALSE(tun->Close());
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  base::Result<size_t> r = result.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrTUNClosed));
}

// A packet the stack routes to the adapter comes out of Read; a packet written to the
// adapter is delivered to a local socket.
TEST_F(TUNIntegration, CarriesWholeIPPackets) {
  base::Result<std::unique_ptr<TUN>> t = OpenTUN("ktio");
  ASSERT_TRUE(t) << t.error().message();
  TUN& tun = **t;
  sh("ip", {"address", "add", "10.9.0.1/24", "dev", "ktio"});

  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(5555);
  inet_pton(AF_INET, "10.9.0.1", &local.sin_addr);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);

  // Outbound: a datagram to a peer on the adapter's subnet.
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(7777);
  inet_pton(AF_INET, "10.9.0.2", &peer.sin_addr);
  const char msg[] = "kestrune";
  ASSERT_EQ(::sendto(s, msg, 8, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 8);
  std::vector<uint8_t> buf(2048);
  base::Result<size_t> n;
  for (;;) {  // skip whatever the kernel sends on its own (IPv6 router solicitations)
    n = tun.Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n >= 20 && (buf[0] >> 4) == 4 && buf[9] == 17) break;
  }
  ASSERT_EQ(*n, 20u + 8u + 8u);
  EXPECT_EQ(innerDest(std::span<const uint8_t>(buf.data(), *n))->String(), "10.9.0.2");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&buf[28]), 8), "kestrune");

  // Inbound: the reply, addressed back to the socket.
  std::vector<uint8_t> reply = {
      0x45, 0, 0, 20 + 8 + 5, 0, 1, 0x40, 0, 64, 17, 0, 0,  // header, checksum below
      10, 9, 0, 2, 10, 9, 0, 1,
      0x1e, 0x61, 0x15, 0xb3, 0, 8 + 5, 0, 0,  // 7777 -> 5555, no UDP checksum
      'h', 'e', 'l', 'l', 'o'};
  uint16_t sum = InternetChecksum(std::span<const uint8_t>(reply.data(), 20));
  reply[10] = static_cast<uint8_t>(sum >> 8);
  reply[11] = static_cast<uint8_t>(sum);
  base::Result<size_t> w = tun.Write(reply);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, reply.size());
  char got[16] = {};
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::recv(s, got, sizeof got, 0), 5);
  EXPECT_EQ(std::string(got, 5), "hello");
  ::close(s);
}

// Datagrams queued at the adapter come out of ReadBatch whole and in order, however the
// batches fall.
TEST_F(TUNIntegration, ReadBatchCarriesQueuedPacketsInOrder) {
  base::Result<std::unique_ptr<TUN>> t = OpenTUN("ktib");
  ASSERT_TRUE(t) << t.error().message();
  TUN& tun = **t;
  sh("ip", {"address", "add", "10.9.1.1/24", "dev", "ktib"});
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(7777);
  inet_pton(AF_INET, "10.9.1.2", &peer.sin_addr);
  constexpr int kCount = 5;
  for (int i = 0; i < kCount; i++) {
    std::vector<uint8_t> msg(static_cast<size_t>(100 + i), static_cast<uint8_t>(i));
    ASSERT_EQ(::sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
              static_cast<ssize_t>(msg.size()));
  }
  std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(bufs.size());
  int seen = 0;
  while (seen < kCount) {
    base::Result<size_t> n = tun.ReadBatch(bufs, sizes);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GE(*n, 1u);
    for (size_t i = 0; i < *n; i++) {
      const auto& p = store[i];
      // Skip what the kernel sends on its own (IPv6 router solicitations).
      if (sizes[i] < 28 || (p[0] >> 4) != 4 || p[9] != 17) continue;
      EXPECT_EQ(sizes[i], 28u + 100u + static_cast<size_t>(seen));
      EXPECT_EQ(p[28], seen);
      seen++;
    }
  }
  ::close(s);
}

// A real TCP connection through the adapter, with and without segmentation offload: the
// test turns the adapter into a mirror that swaps addresses, so that a connection to
// 10.77.0.9 comes back in from 10.77.0.8 to a listener of this namespace. With offload the
// system hands over 64 KiB packets and takes joined segments back; everything the mirror
// reads must still be a packet the adapter's MTU allows, and what it writes must carry
// checksums the receiving stack accepts, or the data would not arrive whole.
TEST_F(TUNIntegration, TCPThroughTheAdapterWithAndWithoutOffload) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offload" : "no offload");
    auto t = OpenTUN("ktgso", 1420, TUNOptions{.Offload = offload});
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ((*t)->GSO(), offload);
    sh("ip", {"addr", "add", "10.77.0.1/24", "dev", "ktgso"});
    TUN& tun = **t;

    std::atomic<size_t> packets{0}, oversized{0}, joinedWrites{0};
    std::thread mirror([&] {
      constexpr size_t kBatch = 16;
      std::vector<std::vector<uint8_t>> store(kBatch, std::vector<uint8_t>(65536));
      std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
      std::vector<size_t> sizes(kBatch);
      groCoalescer joined;
      auto flush = [&] {
        if (joined.Empty()) return;
        virtioNetHdr h;
        auto p = joined.Take(h);
        if (h.gsoType != virtioNetHdr::kGSONone) joinedWrites++;
        (void)tun.WriteOffload(h, p);
      };
      for (;;) {
        auto n = tun.ReadBatch(bufs, sizes);
        if (!n) return;
        for (size_t k = 0; k < *n; k++) {
          std::span<uint8_t> p(bufs[k].data(), sizes[k]);
          if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) continue;
          packets++;
          if (p.size() > 1420) oversized++;
          // 10.77.0.1 → .9 becomes .8 → .1; .1 → .8 becomes .9 → .1.
          uint8_t to = p[19];
          if (to != 9 && to != 8) continue;
          p[15] = to == 9 ? 8 : 9;
          p[19] = 1;
          size_t ihl = 4u * (p[0] & 0x0f);
          auto sum = [](std::span<const uint8_t> b, uint32_t s) {
            for (size_t i = 0; i < b.size(); i += 2) s += (b[i] << 8) + (i + 1 < b.size() ? b[i + 1] : 0);
            while (s > 0xffff) s = (s & 0xffff) + (s >> 16);
            return static_cast<uint16_t>(~s);
          };
          p[10] = p[11] = 0;
          uint16_t ipSum = sum(p.first(ihl), 0);
          p[10] = static_cast<uint8_t>(ipSum >> 8), p[11] = static_cast<uint8_t>(ipSum);
          size_t tcpLen = p.size() - ihl;
          p[ihl + 16] = p[ihl + 17] = 0;
          uint32_t pseudo = 6 + static_cast<uint32_t>(tcpLen);
          for (size_t i = 12; i < 20; i += 2) pseudo += p[i] << 8 | p[i + 1];
          uint16_t tcpSum = sum(p.subspan(ihl), pseudo);
          p[ihl + 16] = static_cast<uint8_t>(tcpSum >> 8), p[ihl + 17] = static_cast<uint8_t>(tcpSum);
          // With offload, segments of one flow go back joined, as the pump writes them.
          if (offload && joined.Add(p)) continue;
          flush();
          if (offload && joined.Add(p)) continue;
          (void)tun.Write(p);
        }
        flush();
      }
    });

    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ls, 0);
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5555);
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(ls, 1), 0);
    constexpr size_t kBytes = 4 << 20;
    auto received = std::async(std::launch::async, [ls] {
      std::vector<uint8_t> got;
      int c = ::accept(ls, nullptr, nullptr);
      if (c < 0) return got;
      std::vector<uint8_t> b(1 << 16);
      for (;;) {
        ssize_t n = ::recv(c, b.data(), b.size(), 0);
        if (n <= 0) break;
        got.insert(got.end(), b.begin(), b.begin() + n);
      }
      ::close(c);
      return got;
    });
    std::vector<uint8_t> data(kBytes);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + i / 4096);
    int cs = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(cs, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5555);
    ::inet_pton(AF_INET, "10.77.0.9", &to.sin_addr);
    ASSERT_EQ(::connect(cs, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(cs, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      sent += static_cast<size_t>(n);
    }
    ::close(cs);
    std::vector<uint8_t> got = received.get();
    ::close(ls);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_GT(packets.load(), kBytes / 1420);
    EXPECT_EQ(oversized.load(), 0u);
    if (offload) {
      EXPECT_GT(joinedWrites.load(), 0u);
    }
    ASSERT_FALSE(tun.Close());
    mirror.join();
  }
}

// A UDP socket that sends one segmented datagram (as QUIC stacks do) through the adapter:
// with offload the system may hand it over whole, and the reader must still see the
// datagrams the wire carries, each within the MTU with its own valid checksum.
TEST_F(TUNIntegration, SegmentedUDPLeavesAsDatagrams) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offload" : "no offload");
    auto t = OpenTUN("ktuso", 1420, TUNOptions{.Offload = offload});
    ASSERT_TRUE(t) << t.error().message();
    sh("ip", {"addr", "add", "10.78.0.1/24", "dev", "ktuso"});
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7777);
    ::inet_pton(AF_INET, "10.78.0.9", &to.sin_addr);
    std::vector<uint8_t> data(3500);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
    iovec iov{data.data(), data.size()};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = 1000;
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    ASSERT_EQ(::sendmsg(s, &m, 0), static_cast<ssize_t>(data.size())) << std::strerror(errno);
    ::close(s);

    std::vector<uint8_t> got;
    std::vector<size_t> lens;
    std::vector<uint8_t> buf(65536);
    while (got.size() < data.size()) {
      auto n = (*t)->Read(buf);
      ASSERT_TRUE(n) << n.error().message();
      std::span<const uint8_t> p(buf.data(), *n);
      if (p.size() < 28 || p[0] != 0x45 || p[9] != 17 || p[19] != 9) continue;  // not ours
      ASSERT_LE(p.size(), 1420u);
      EXPECT_EQ(size_t(p[24] << 8 | p[25]), p.size() - 20);
      uint64_t pseudo = checksumAdd(0, p.subspan(12, 8)) + 17 + (p.size() - 20);
      EXPECT_EQ(checksumFinish(checksumAdd(pseudo, p.subspan(20))), 0);
      EXPECT_EQ(checksumFinish(checksumAdd(0, p.first(20))), 0);
      lens.push_back(p.size() - 28);
      got.insert(got.end(), p.begin() + 28, p.end());
    }
    EXPECT_EQ(lens, (std::vector<size_t>{1000, 1000, 1000, 500}));
    EXPECT_TRUE(got == data);
    ASSERT_FALSE((*t)->Close());
  }
}

}  // namespace
}  // namespace kestrune::dataplane
