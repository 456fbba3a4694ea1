/*
 * Runs the Winsock UDPSocket over loopback and pins down where it differs from a batching system:
 * a batch read yields one datagram per call. It also checks that one Close releases several
 * readers sharing the socket's event, that a wait ended early leaves the socket usable, and that
 * an unreachable port is reported to a dialled socket but does not disturb a listening one.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/udp.h"

namespace kestrune::base {
namespace {

using namespace std::chrono_literals;

AddrPort loopback(uint16_t port = 0) { return {IPAddr::V4(127, 0, 0, 1), port}; }

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports wine_get_version and the Windows one does not, so finding the symbol is
  // enough.
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST(UDPWindows, ConnectedPairExchangesAndBatches) {
  auto server = UDPSocket::Listen(loopback());
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto client = UDPSocket::Dial((*server)->LocalAddr());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ((*client)->RemoteAddr(), (*server)->LocalAddr());

  const uint8_t hello[] = {1, 2, 3};
  ASSERT_FALSE((*client)->Write(hello));
  uint8_t buf[64];
  AddrPort from;
  auto n = (*server)->Read(buf, Context(), &from);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 3u);
  // The client never bound an address itself; connect chose one, and LocalAddr reads it back
  // through getsockname.
  EXPECT_EQ(from, (*client)->LocalAddr());

  // Five go out in one batch call; reads return them one per call, in order.
  std::vector<std::vector<uint8_t>> pkts;
  for (uint8_t i = 0; i < 5; i++) pkts.push_back(std::vector<uint8_t>(10 + i, i));
  std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
  auto [sent, err] = (*server)->WriteBatch(views, from);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(sent, 5u);
  std::vector<std::vector<uint8_t>> bufs(8, std::vector<uint8_t>(64));
  std::vector<std::span<uint8_t>> bviews(bufs.begin(), bufs.end());
  std::vector<size_t> sizes(8);
  std::vector<AddrPort> froms(8);
  for (size_t i = 0; i < 5; i++) {
    auto [ctx, cancel] = WithTimeout(Context(), 10s);
    // Each call starts again at slot 0 and overwrites it, so the checks look only there. On the
    // third pass (i = 2) it holds 12 bytes of value 2.
    auto r = (*client)->ReadBatch(bviews, sizes, froms, ctx);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(*r, 1u);
    EXPECT_EQ(sizes[0], 10 + i);
    EXPECT_EQ(bufs[0][0], i);
    EXPECT_EQ(froms[0], (*server)->LocalAddr());
  }
  // Empty spans return 0 before the socket is touched, so this cannot block although nothing is
  // waiting.
  auto none = (*client)->ReadBatch({}, {}, {}, Context());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);

  // A datagram larger than the buffer arrives cut to it.
  const uint8_t big[32] = {7};
  ASSERT_FALSE((*client)->Write(big));
  // Only 8 of the 32 bytes fit. Winsock reports WSAEMSGSIZE, which Read turns into a success of
  // buf.size(); the rest of the datagram is dropped.
  auto cut = (*server)->Read(std::span(buf, 8), Context());
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(*cut, 8u);
}

TEST(UDPWindows, CloseWakesBlockedReadersAndContextEndsWait) {
  auto s = UDPSocket::Listen(loopback());
  ASSERT_TRUE(s.has_value());
  // Two readers block; one Close wakes both.
  std::vector<Error> errs(2);
  {
    // The jthreads join when this block ends, so errs is complete before it is checked.
    std::vector<std::jthread> readers;
    for (int i = 0; i < 2; i++) {
      // The index is captured by value because the loop changes it. Each reader writes only its
      // own slot of errs, so no lock is needed.
      readers.emplace_back([&, i] {
        uint8_t b[16];
        auto r = (*s)->Read(b, Context());
        errs[static_cast<size_t>(i)] = r ? Error::New("read returned data") : r.error();
      });
    }
    // Gives both readers time to block. Close sets the event once, and a reader that finds closed_
    // set sets it again for the other.
    std::this_thread::sleep_for(50ms);
    (*s)->Close();
  }
  for (const Error& e : errs) EXPECT_TRUE(errors::Is(e, ErrNetClosed)) << e.message();
  uint8_t buf[16];
  // Close only marks the socket and sets the event; the handle lives until the destructor. Write
  // and Read both test closed_ before any socket call.
  EXPECT_TRUE(errors::Is((*s)->Write(std::span<const uint8_t>(buf, 1), loopback(9)), ErrNetClosed));
  EXPECT_TRUE(errors::Is((*s)->Read(buf, Context()).error(), ErrNetClosed));

  auto s2 = UDPSocket::Listen(loopback());
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  // The wait is rounded up by a millisecond: 29.4 ms left is cut to 29 and waits 30, so the
  // deadline has passed when the context is asked again.
  auto r2 = (*s2)->Read(buf, ctx);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(errors::Is(r2.error(), ErrDeadlineExceeded)) << r2.error().message();
  auto [ctx3, cancel3] = WithCancel(Context());
  std::thread c3([&] {
    std::this_thread::sleep_for(20ms);
    cancel3();
  });
  // Cancelling sets an event made for this one wait, not the socket's own.
  auto r3 = (*s2)->Read(buf, ctx3);
  c3.join();
  ASSERT_FALSE(r3.has_value());
  EXPECT_TRUE(errors::Is(r3.error(), ErrCanceled)) << r3.error().message();
  // The socket still works after a wait that ended early.
  auto c = UDPSocket::Dial((*s2)->LocalAddr());
  const uint8_t x[] = {9};
  ASSERT_FALSE((*c)->Write(x));
  auto [ctx4, cancel4] = WithTimeout(Context(), 10s);
  auto r4 = (*s2)->Read(buf, ctx4);
  ASSERT_TRUE(r4.has_value()) << r4.error().message();
  EXPECT_EQ(*r4, 1u);
}

TEST(UDPWindows, RefusedIsRecognisable) {
  if (underWine()) GTEST_SKIP() << "Wine reports no ICMP port unreachable on UDP (the read times out)";
  auto gone = UDPSocket::Listen(loopback());
  auto port = (*gone)->LocalAddr().port;
  gone->reset();
  auto c = UDPSocket::Dial(loopback(port));
  const uint8_t x[] = {1};
  ASSERT_FALSE((*c)->Write(x));
  uint8_t buf[8];
  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  auto r = (*c)->Read(buf, ctx);  // Windows reports the port unreachable as a reset
  ASSERT_FALSE(r.has_value());
  // Both kinds pass because sysErr keeps reset and refused apart.
  EXPECT_TRUE(errors::Is(r.error(), ErrConnReset) || errors::Is(r.error(), ErrConnRefused)) << r.error().message();

  // A listening socket serves its other peers after one of them went away.
  auto server = UDPSocket::Listen(loopback());
  // Provokes an unreachable reply to the listener itself. Listen switched that report off, so the
  // Read below must return the peer's datagram instead of failing.
  ASSERT_FALSE((*server)->Write(x, loopback(port)));
  auto peer = UDPSocket::Dial((*server)->LocalAddr());
  ASSERT_FALSE((*peer)->Write(x));
  auto [ctx2, cancel2] = WithTimeout(Context(), 5s);
  auto r2 = (*server)->Read(buf, ctx2);
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
}

TEST(UDPWindows, BindFailureNamesTheAddress) {
  auto a = UDPSocket::Listen(loopback());
  auto b = UDPSocket::Listen((*a)->LocalAddr());
  ASSERT_FALSE(b.has_value());
  // rfind from position 0 compares only the start of the message; the system's own error text
  // after it is left open.
  EXPECT_EQ(b.error().message().rfind("listen udp " + (*a)->LocalAddr().String() + ": bind: ", 0), 0u)
      << b.error().message();
}

TEST(UDPWindows, ResolvesNamesAndLiterals) {
  // An IPv4-mapped literal is parsed without a lookup and unmapped to plain 192.0.2.1.
  auto lit = ResolveUDP("::ffff:192.0.2.1", 500);
  ASSERT_TRUE(lit.has_value());
  EXPECT_EQ(*lit, (AddrPort{IPAddr::V4(192, 0, 2, 1), 500}));
  auto local = ResolveUDP("localhost", 4500);
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_EQ(local->port, 4500);
  // IPv4 is preferred whatever the order of the results, so ::1 appears only when the lookup gave
  // no IPv4 address.
  EXPECT_TRUE(local->addr == IPAddr::V4(127, 0, 0, 1) || local->addr.String() == "::1") << local->addr.String();
}

}  // namespace
}  // namespace kestrune::base
