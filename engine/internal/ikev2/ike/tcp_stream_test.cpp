// The TCP framing: the frame reader over scripted reads (a table), and the stream over
// real loopback connections (wire format, concurrent writers, deadlines).
#include "engine/internal/ikev2/ike/tcp_stream.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace kestrune::ike {
namespace {

using namespace std::chrono_literals;

// Builds an IKE-like message for framing. The first octet is written unconditionally, so n must be
// at least 1, and the fill covers the octets after it.
Bytes ikeMsg(size_t n, uint8_t fill) {
  Bytes m(n, fill);
  m[0] = 0x11;  // a non-zero SPI octet: never mistaken for the marker
  return m;
}
// Stands in for an ESP packet of n octets, with n at least 1. Its first octet is non-zero too, so
// the packet cannot begin with the four zero octets that mark IKE.
Bytes espPkt(size_t n, uint8_t fill) {
  Bytes p(n, fill);
  p[0] = 0xE5;
  return p;
}
// Yields the complete wire form of one message: a 2-octet length that counts itself, four zero
// octets if ike is set, then the message. A 100-octet IKE message thus takes 106 octets and a
// 120-octet ESP packet 122.
Bytes frame(const Bytes& m, bool ike) {
  Bytes out;
  appendTCPFrame(out, m, ike);
  return out;
}
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Cuts the wire octets into reads of the given size. The min lets the last piece be shorter, as
// for 6006 octets in pieces of 1500, which give four full reads and one of 6. A size of 0 would
// never advance the loop.
std::vector<Bytes> chunks(const Bytes& all, size_t size) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < all.size(); i += size) {
    out.emplace_back(all.begin() + static_cast<ptrdiff_t>(i), all.begin() + static_cast<ptrdiff_t>(std::min(all.size(), i + size)));
  }
  return out;
}

// Hands out the reads one by one (never more than asked for), then the end of the stream.
ByteSource scripted(std::vector<Bytes> reads) {
  // The queue sits behind a shared_ptr because the lambda's call operator is const: it may change
  // what the pointer refers to, but not a deque captured by value.
  auto q = std::make_shared<std::deque<Bytes>>(reads.begin(), reads.end());
  return [q](std::span<uint8_t> buf) -> base::Result<size_t> {
    while (!q->empty() && q->front().empty()) q->pop_front();
    // Once the script is used up, every further call reports EOF, so a reader that asks again gets
    // the same answer.
    if (q->empty()) return base::Fail(base::ErrEOF);
    Bytes& f = q->front();
    size_t n = std::min(buf.size(), f.size());
    std::copy(f.begin(), f.begin() + static_cast<ptrdiff_t>(n), buf.begin());
    // Only the octets handed out are dropped. The rest of a scripted read stays at the front for
    // the next call, as unread octets do in a socket.
    f.erase(f.begin(), f.begin() + static_cast<ptrdiff_t>(n));
    return n;
  };
}

// One expected frame: the message without length or marker, and whether it must be classified as
// IKE.
struct Want {
  Bytes msg;
  bool ike;
};

// Each case runs a new reader over scripted reads, checks the frames in order, then checks the
// error that ends the stream. EOF is expected only at a frame boundary; an end inside a frame or a
// length field must be reported as truncation.
TEST(TCPFrameReader, Table) {
  const Bytes a = ikeMsg(100, 0xA1), b = espPkt(120, 0xB2), big = ikeMsg(6000, 0xC3);
  const Bytes ab = joined({frame(a, true), frame(b, false)});
  // Traffic well past the 4096-octet buffer, with frames of a size that leaves partial
  // frames at the buffer's end.
  std::vector<Want> many;
  Bytes manyWire;
  // Alternates IKE (even i) and ESP (odd i) with growing sizes. The 60 frames come to 6750 octets,
  // which the table cuts into 21 reads of up to 333, so frame ends and read ends rarely meet.
  for (int i = 0; i < 60; i++) {
    Bytes m = i % 2 ? espPkt(97 + i, static_cast<uint8_t>(i)) : ikeMsg(61 + i, static_cast<uint8_t>(i));
    many.push_back({m, i % 2 == 0});
    manyWire = joined({manyWire, frame(m, i % 2 == 0)});
  }
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    bool prefix;                // expectPrefix first
    std::vector<Want> frames;   // in order
    base::Error end;            // what the read after them fails with
  };
  // In the closed-inside-a-frame case, offset 106 is where the ESP frame starts in ab, and 121 of
  // its 122 octets arrive. Lengths 0 and 1 cannot even cover the length field, while 2 is a
  // well-formed but empty frame. A 27-octet message after the marker is one short of the 28-octet
  // IKE header.
  const Case cases[] = {
      {"whole frames, one read each", {frame(a, true), frame(b, false)}, false, {{a, true}, {b, false}}, base::ErrEOF},
      {"several in one read", {ab}, false, {{a, true}, {b, false}}, base::ErrEOF},
      {"split into single octets", chunks(ab, 1), false, {{a, true}, {b, false}}, base::ErrEOF},
      {"split across the length field", {Bytes{ab[0]}, Bytes(ab.begin() + 1, ab.end())}, false, {{a, true}, {b, false}},
       base::ErrEOF},
      {"larger than the buffer", chunks(frame(big, true), 1500), false, {{big, true}}, base::ErrEOF},
      {"past the buffer in odd pieces", chunks(manyWire, 333), false, many, base::ErrEOF},
      {"prefix then frames", {joined({Bytes{'I', 'K', 'E'}}), joined({Bytes{'T', 'C', 'P'}, ab})}, true, {{a, true}, {b, false}},
       base::ErrEOF},
      {"three zero octets are ESP", {Bytes{0, 5, 0, 0, 0}}, false, {{Bytes{0, 0, 0}, false}}, base::ErrEOF},
      {"closed inside a frame", {frame(a, true), Bytes(ab.begin() + 106, ab.end() - 1)}, false, {{a, true}},
       ErrTCPTruncated},
      {"closed inside a length field", {Bytes{0}}, false, {}, ErrTCPTruncated},
      {"length 0", {Bytes{0, 0, 1, 2, 3}}, false, {}, ErrTCPFrameLength},
      {"length 1", {Bytes{0, 1, 1, 2, 3}}, false, {}, ErrTCPFrameLength},
      {"length 2", {frame(a, true), Bytes{0, 2, 1, 2, 3}}, false, {{a, true}}, ErrTCPEmptyFrame},
      {"marker without a whole IKE header", {frame(Bytes(27, 0x11), true)}, false, {}, ErrTCPShortIKE},
      {"marker alone", {Bytes{0, 6, 0, 0, 0, 0}}, false, {}, ErrTCPShortIKE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcpReader r(scripted(c.reads));
    // The prefix is consumed before the first frame. In the prefix case it spans two reads, and
    // the second read also carries frames, so octets read beyond the prefix must be kept for Next.
    if (c.prefix) {
      ASSERT_FALSE(r.expectPrefix());
    }
    for (const Want& w : c.frames) {
      auto content = r.Next();
      ASSERT_TRUE(content) << content.error().message();
      // Next only cuts the stream into frames. classifyTCPFrame then tells IKE from ESP by the
      // marker and gives the message without it.
      auto f = classifyTCPFrame(*content);
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->ike, w.ike);
      EXPECT_EQ(Bytes(f->msg.begin(), f->msg.end()), w.msg);
    }
    // The final error may come from either stage: Next for a broken stream, or classifyTCPFrame
    // for a frame whose content is unacceptable. Both are collected in got and compared the same
    // way.
    base::Error got;
    auto content = r.Next();
    if (content) {
      auto f = classifyTCPFrame(*content);
      ASSERT_FALSE(f) << "a frame more than expected";
      got = f.error();
    } else {
      got = content.error();
    }
    EXPECT_TRUE(errors::Is(got, c.end)) << got.message();
  }
}

TEST(TCPFrameReader, PrefixChecks) {
  // Only the sixth octet differs from IKETCP. The well-formed 3-octet frame behind it must not
  // rescue the connection.
  tcpReader bad(scripted({Bytes{'I', 'K', 'E', 'T', 'C', 'X', 0, 3, 1}}));
  EXPECT_TRUE(errors::Is(bad.expectPrefix(), ErrTCPPrefix));
  // Three of the six prefix octets and then the end count as truncation, unlike a stream that ends
  // before its first octet.
  tcpReader shortOne(scripted({Bytes{'I', 'K', 'E'}}));
  EXPECT_TRUE(errors::Is(shortOne.expectPrefix(), ErrTCPTruncated));
  tcpReader none(scripted({}));
  EXPECT_TRUE(errors::Is(none.expectPrefix(), base::ErrEOF));  // a connection that said nothing
}

// A connected pair on loopback: the client side dialled with the prefix, the server side
// as a responder takes it.
struct StreamPair {
  std::unique_ptr<base::TCPListener> l;
  std::unique_ptr<TCPStream> client;
  std::unique_ptr<base::TCPConn> server;
  StreamPair() {
    // Port 0 lets the system pick a free port, which LocalAddr then reports for the dial below.
    auto ln = base::TCPListener::Listen({base::IPAddr::V4(127, 0, 0, 1), 0});
    // These checks are EXPECT because GoogleTest's ASSERT macros cannot be used in a constructor.
    // The tests therefore assert that client and server are set before using them.
    EXPECT_TRUE(ln);
    l = std::move(*ln);
    // Dialling before Accept works on a single thread, as the system completes the TCP handshake
    // for a listening socket and queues the connection.
    auto cs = TCPStream::Dial("127.0.0.1", l->LocalAddr().port, 10s);
    EXPECT_TRUE(cs) << cs.error().message();
    client = std::move(*cs);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    auto sc = l->Accept(ctx);
    EXPECT_TRUE(sc);
    server = std::move(*sc);
  }
  // Exactly n octets from the server side.
  Bytes readServer(size_t n) {
    Bytes out(n);
    size_t got = 0;
    // One 20-second limit covers the whole loop, not each read.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
    // TCP keeps no write boundaries, so one Read may return fewer octets than asked for. The loop
    // fills out until n octets have arrived; after a failure the unread tail stays zero.
    while (got < n) {
      auto k = server->Read(std::span<uint8_t>(out.data() + got, n - got), ctx);
      if (!k) {
        ADD_FAILURE() << k.error().message();
        break;
      }
      got += *k;
    }
    return out;
  }
};

TEST(TCPStream, WireFormat) {
  StreamPair p;
  ASSERT_TRUE(p.client && p.server);
  Bytes ike = ikeMsg(100, 7), esp = espPkt(120, 9);
  ASSERT_FALSE(p.client->WriteIKE(ike));
  ASSERT_FALSE(p.client->WriteESP(esp));
  // The prefix appears once, ahead of the first frame. 0x006A is 106: 2 for the length, 4 for the
  // marker and 100 for the message. The ESP length 0x7A is 122, that is 2 + 120 with no marker.
  Bytes want = {'I', 'K', 'E', 'T', 'C', 'P', 0x00, 0x6A, 0, 0, 0, 0};
  want.insert(want.end(), ike.begin(), ike.end());
  want.push_back(0x00);
  want.push_back(0x7A);
  want.insert(want.end(), esp.begin(), esp.end());
  EXPECT_EQ(p.readServer(want.size()), want);
  // A batch: one frame per packet, in order.
  std::vector<Bytes> pkts = {espPkt(10, 1), espPkt(20, 2), espPkt(30, 3)};
  // The views point into pkts, which must stay alive and unchanged during the batch write.
  std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
  ASSERT_FALSE(p.client->WriteESPBatch(views));
  // The three frames take 12 + 22 + 32 = 66 octets.
  EXPECT_EQ(p.readServer(66), joined({frame(pkts[0], false), frame(pkts[1], false), frame(pkts[2], false)}));
}

// Two threads write ESP and IKE through the same client stream while this thread reads. Frames of
// the two kinds may alternate in any order, but each must arrive whole and in its own writer's
// order.
TEST(TCPStream, ConcurrentWritersNeverInterleave) {
  StreamPair p;
  ASSERT_TRUE(p.client && p.server);
  TCPStream server(std::move(p.server));
  ASSERT_FALSE(server.expectPrefix());
  constexpr int kEach = 400;
  // The threads are declared after the pair and the server stream, so they are joined before the
  // objects they use are destroyed.
  std::jthread esp([&] {
    for (int i = 0; i < kEach; i++) ASSERT_FALSE(p.client->WriteESP(espPkt(1 + i % 1400, 0xEE)));
  });
  std::jthread ike([&] {
    for (int i = 0; i < kEach; i++) ASSERT_FALSE(p.client->WriteIKE(ikeMsg(28 + i % 900, 0x55)));
  });
  int seen[2] = {0, 0};
  // Bounds the whole read loop, so lost octets make the test fail rather than hang.
  server.SetReadDeadline(base::Clock::now() + 60s);
  while (seen[0] + seen[1] < 2 * kEach) {
    auto f = server.ReadFrame();
    ASSERT_TRUE(f) << f.error().message();
    // Every octet after the first is its writer's fill: any mix-up shows.
    uint8_t fill = f->ike ? 0x55 : 0xEE;
    EXPECT_TRUE(std::all_of(f->msg.begin() + 1, f->msg.end(), [&](uint8_t c) { return c == fill; }));
    // The count of frames already seen of one kind is the index its writer used, which gives the
    // expected size. The first IKE frame must have 28 octets and the second 29; a lost or
    // reordered frame breaks the match.
    EXPECT_EQ(f->msg.size(), f->ike ? 28 + seen[1] % 900 : 1 + seen[0] % 1400);
    seen[f->ike ? 1 : 0]++;
  }
}

TEST(TCPStream, ReadIKEAndDeadlines) {
  StreamPair p;
  ASSERT_TRUE(p.client && p.server);
  // A deadline in the middle of a frame: the octets stay, the frame completes later.
  Bytes ike = ikeMsg(300, 4);
  Bytes wire = joined({frame(espPkt(8, 1), false), frame(ike, true)});
  // The first 150 octets hold the whole 10-octet ESP frame and 140 of the 306 octets of the IKE
  // frame. No prefix is written, since the client does not expect one from the responder.
  ASSERT_FALSE(p.server->Write(std::span<const uint8_t>(wire).first(150)));
  // ReadIKE reports an ESP frame as an error but still consumes it, so the next read starts at the
  // IKE frame.
  auto esp = p.client->ReadIKE();
  ASSERT_FALSE(esp);
  EXPECT_TRUE(errors::Is(esp.error(), ErrTCPUnexpectedESP)) << esp.error().message();
  p.client->SetReadDeadline(base::Clock::now() + 50ms);
  auto none = p.client->ReadFrame();
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), base::ErrDeadlineExceeded)) << none.error().message();
  // Clearing the deadline is needed before reading on, as the old one has already passed.
  p.client->SetReadDeadline(std::nullopt);
  ASSERT_FALSE(p.server->Write(std::span<const uint8_t>(wire).subspan(150)));
  auto got = p.client->ReadIKE();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, ike);

  // Close from another thread ends a blocked read.
  std::jthread closer([&] {
    // The pause gives ReadFrame time to start waiting before the stream is closed under it.
    std::this_thread::sleep_for(20ms);
    p.client->Close();
  });
  auto after = p.client->ReadFrame();
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), base::ErrNetClosed)) << after.error().message();
  // The other side sees the end of the stream at a frame boundary: plain EOF.
  TCPStream server(std::move(p.server));
  // The prefix sent by Dial is still unread here, because the test has so far only written on the
  // server side. It has to be taken before the first frame.
  ASSERT_FALSE(server.expectPrefix());
  auto eof = server.ReadFrame();
  ASSERT_FALSE(eof);
  EXPECT_TRUE(errors::Is(eof.error(), base::ErrEOF)) << eof.error().message();
}

TEST(TCPStream, DialFailsWithTheConnectionsError) {
  auto ln = base::TCPListener::Listen({base::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(ln);
  // The port must be read while the listener still exists. Closing the listener then leaves a port
  // number at which a loopback connection is refused at once.
  uint16_t port = (*ln)->LocalAddr().port;
  ln->reset();  // nobody listens there now
  auto s = TCPStream::Dial("127.0.0.1", port, 10s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), base::ErrConnRefused)) << s.error().message();
}

}  // namespace
}  // namespace kestrune::ike
