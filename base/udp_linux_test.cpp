/*
 * Runs UDPSocket end to end over real loopback sockets: a listener takes a port the kernel picks,
 * and a dialled client learns it through LocalAddr. The transfer tests finish their sends before
 * they read, so no helper thread is needed there. The waiting tests end a blocked Read by Close,
 * by timeout and by cancellation, and check which error comes out with errors::Is.
 */
#include "base/udp.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrune::base {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the kernel choose a free port, so tests do not collide; the real number is read back
// from LocalAddr.
AddrPort loopback(uint16_t port = 0) { return {IPAddr::V4(127, 0, 0, 1), port}; }

TEST(UDP, ConnectedPairExchangesAndBatches) {
  auto server = UDPSocket::Listen(loopback());
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto client = UDPSocket::Dial((*server)->LocalAddr());
  ASSERT_TRUE(client.has_value()) << client.error().message();

  const uint8_t hello[] = {1, 2, 3};
  // Write returns an Error that tests true on failure, so ASSERT_FALSE means it was sent.
  ASSERT_FALSE((*client)->Write(hello));
  uint8_t buf[64];
  AddrPort from;
  auto n = (*server)->Read(buf, Context(), &from);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(from, (*client)->LocalAddr());

  // A batch of five goes out in one call and may come back in one.
  std::vector<std::vector<uint8_t>> pkts;
  // Packet i holds 10 + i bytes of value i, so the lengths 10 to 14 tell the packets apart.
  for (uint8_t i = 0; i < 5; i++) pkts.push_back(std::vector<uint8_t>(10 + i, i));
  std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
  // The listener is not connected, so the batch needs the address the first Read stored in from.
  auto [sent, err] = (*server)->WriteBatch(views, from);
  ASSERT_FALSE(err);
  EXPECT_EQ(sent, 5u);
  std::vector<std::vector<uint8_t>> bufs(8, std::vector<uint8_t>(64));
  std::vector<std::span<uint8_t>> bviews(bufs.begin(), bufs.end());
  std::vector<size_t> sizes(8);
  size_t got = 0;
  while (got < 5) {
    // Both spans advance by got, so a later read fills the slots after the earlier ones: a read of
    // 2 fills slots 0 and 1, and the next starts at 2.
    auto r = (*client)->ReadBatch(std::span(bviews).subspan(got), std::span(sizes).subspan(got), {}, Context());
    ASSERT_TRUE(r.has_value());
    got += *r;
  }
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(sizes[i], 10 + i);
}

// Runs of one size leave as segmented sends where the system takes them, and may arrive
// joined where the reader lets them; either way the reader gets every datagram as it was,
// in order, with a shorter one ending a run.
TEST(UDP, BatchesOfOneSizeArriveAsTheyWereSent) {
  struct Case {
    const char* name;
    bool segmented, joined;
  } cases[] = {{"segmented, joined reads", true, true},
               {"segmented, plain reads", true, false},
               {"one per packet, joined reads", false, true},
               {"one per packet, plain reads", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = UDPSocket::Listen(loopback());
    ASSERT_TRUE(server.has_value()) << server.error().message();
    auto client = UDPSocket::Dial((*server)->LocalAddr());
    ASSERT_TRUE(client.has_value()) << client.error().message();
    if (!c.segmented) (*client)->DisableSegmentOffload();
    // The && means offload is requested only in the joined cases. The system may refuse it, so the
    // checks below follow the answer and not the request.
    bool joining = c.joined && (*server)->EnableReceiveOffload();
    // Three runs: 1200, 1200, 1200 ended by 600; 1200, 1200 ended by 7; then three of 1300, which
    // cannot extend a run of smaller ones.
    const size_t kSizes[] = {1200, 1200, 1200, 600, 1200, 1200, 7, 1300, 1300, 1300};
    std::vector<std::vector<uint8_t>> pkts;
    for (size_t i = 0; i < std::size(kSizes); i++) {
      std::vector<uint8_t> p(kSizes[i]);
      // The start value shifts by 31 per packet (0, 31, 62 and so on, modulo 256), so two packets
      // of equal size still differ if swapped.
      for (size_t j = 0; j < p.size(); j++) p[j] = static_cast<uint8_t>(i * 31 + j);
      pkts.push_back(std::move(p));
    }
    std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
    auto [sent, err] = (*client)->WriteBatch(views);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(sent, pkts.size());
    std::vector<std::vector<uint8_t>> got;
    // A joined read puts several datagrams into one buffer, hence the full 65535 bytes. Four
    // buffers for ten datagrams also force plain reads through the loop at least three times.
    std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(65535));
    std::vector<std::span<uint8_t>> bviews(bufs.begin(), bufs.end());
    std::vector<size_t> sizes(4), segments(4);
    size_t joinedReads = 0;
    while (got.size() < pkts.size()) {
      auto n = (*server)->ReadBatch(bviews, sizes, {}, Context(), segments);
      ASSERT_TRUE(n.has_value());
      std::vector<std::span<uint8_t>> dgs;
      for (size_t i = 0; i < *n; i++) {
        // A non-zero segment size marks a joined read. A first run of 4200 bytes with segment 1200
        // has to split into 1200, 1200, 1200 and 600 for the final comparison to hold.
        if (segments[i] != 0) joinedReads++;
        SplitDatagrams(bviews[i], sizes[i], segments[i], dgs);
      }
      // The split pieces are views into bufs, which the next ReadBatch overwrites, so they are
      // copied out first.
      for (auto d : dgs) got.emplace_back(d.begin(), d.end());
    }
    EXPECT_EQ(got, pkts);
    // A segmented send reaches a joining reader whole on loopback; nothing else joins.
    if (!joining) {
      EXPECT_EQ(joinedReads, 0u);
    } else if (c.segmented) {
      EXPECT_GT(joinedReads, 0u);
    }
  }
}

TEST(UDP, CloseWakesBlockedReaderAndContextEndsWait) {
  auto s = UDPSocket::Listen(loopback());
  ASSERT_TRUE(s.has_value());
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    (*s)->Close();
  });
  uint8_t buf[16];
  auto start = Clock::now();
  auto r = (*s)->Read(buf, Context());
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrNetClosed));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(errors::Is((*s)->Write(std::span<const uint8_t>(buf, 1), loopback(9)), ErrNetClosed));

  auto s2 = UDPSocket::Listen(loopback());
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  // Nobody sends to s2, so only the context can end this read.
  auto r2 = (*s2)->Read(buf, ctx);
  EXPECT_TRUE(errors::Is(r2.error(), ErrDeadlineExceeded));
  auto [ctx3, cancel3] = WithCancel(Context());
  std::thread c3([&] {
    std::this_thread::sleep_for(20ms);
    cancel3();
  });
  auto r3 = (*s2)->Read(buf, ctx3);
  c3.join();
  EXPECT_TRUE(errors::Is(r3.error(), ErrCanceled));
}

TEST(UDP, RefusedIsRecognisable) {
  auto gone = UDPSocket::Listen(loopback());
  auto port = (*gone)->LocalAddr().port;
  // Destroying the socket frees its port, leaving a number on which nothing is expected to listen.
  gone->reset();
  auto c = UDPSocket::Dial(loopback(port));
  const uint8_t x[] = {1};
  // The send itself succeeds; the refusal comes back only after the datagram has reached the
  // closed port.
  ASSERT_FALSE((*c)->Write(x));
  uint8_t buf[8];
  auto [ctx, cancel] = WithTimeout(Context(), 2s);
  auto r = (*c)->Read(buf, ctx);  // the port-unreachable reply surfaces on the next read
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrConnRefused)) << r.error().message();
}

TEST(UDP, BindFailureNamesTheAddress) {
  auto a = UDPSocket::Listen(loopback());
  // LocalAddr includes the port, so this asks for exactly the address that a still holds.
  auto b = UDPSocket::Listen((*a)->LocalAddr());
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().message().find("bind: Address already in use"), std::string::npos) << b.error().message();
}

}  // namespace
}  // namespace kestrune::base
