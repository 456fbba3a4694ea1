/*
 * Checks SKF sealing and opening from both ends: which inputs are split, how the pieces look on
 * the wire, and that a shuffled delivery with duplicates rebuilds the original chain. Real suites
 * come with random keys from the shared helpers, while a fake cipher with adjustable overhead
 * covers the case where no data fits. Receiver joins parsing, decryption and reassembly for the
 * end-to-end test. Expected lengths are mostly written as sums, so that headers, IV, padded text
 * and ICV can be told apart when one of them changes.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/internal/ikev2/ike/sk.h"
#include "engine/internal/ikev2/ike/sk_testing.h"

namespace kestrune::ike {
namespace {

using payload::ExchangeType;
using payload::PayloadType;

constexpr uint64_t kSkfSPIi = 0xa1a2a3a4a5a6a7a8;
constexpr uint64_t kSkfSPIr = 0xb1b2b3b4b5b6b7b8;

// Reads a big-endian 16-bit field; at + 1 must lie inside the view, as nothing checks it.
size_t get16(ByteView b, size_t at) { return size_t{b[at]} << 8 | b[at + 1]; }

// Runs each size just below, at or above a limit through sealMaybeFragment and, where it was
// split, decrypts every piece and joins the shares again.
TEST(SKF, FragmentOrSendWhole) {
  struct Case {
    std::string name;
    size_t suite;  // index into allSuites()
    size_t inner;
    bool negotiated;
    std::vector<size_t> shares;  // empty: one SK message
    size_t firstLen;             // length of the first message on the wire
  };
  // Lengths on the wire can be below the estimate that decides on splitting. For AES-CBC with 1199
  // octets the estimate is 1280, but 1199 plus the Pad Length octet is already 75 blocks, so the
  // real message has 32 + 16 + 1200 + 16 = 1264. A full share of 1195 needs 4 octets of padding to
  // reach the same 1200.
  const std::vector<Case> kCases = {
      // AES-GCM: 1223 + 16 + 8 + 33 = 1280 is not over the threshold.
      {"GCM at the threshold", 0, 1223, true, {}, 1280},
      {"GCM one over", 0, 1224, true, {1219, 5}, 1280},
      {"GCM 1247", 1, 1247, true, {1219, 28}, 1280},
      {"not negotiated: whole", 0, 3000, false, {}, 32 + 8 + 3001 + 16},
      {"ChaCha20-Poly1305 like GCM", 2, 1247, true, {1219, 28}, 1280},
      // AES-CBC with HMAC-SHA2-256-128: 1199 + 16 + 16 + 33 + 16 = 1280.
      {"CBC at the threshold", 4, 1199, true, {}, 32 + 16 + 1200 + 16},
      {"CBC one over", 4, 1200, true, {1195, 5}, 36 + 16 + 1200 + 16},
      {"CBC three fragments", 4, 1195 * 2 + 1, true, {1195, 1195, 1}, 36 + 16 + 1200 + 16},
      // HMAC-SHA1-96: 1243 − 12 − 16 − 16 = 1199 octets per fragment.
      {"CBC SHA1-96", 3, 2000, true, {1199, 801}, 36 + 16 + 1200 + 12},
      // HMAC-SHA2-512-256: 1243 − 32 − 16 − 16 = 1179.
      {"CBC SHA2-512", 6, 2400, true, {1179, 1179, 42}, 36 + 16 + 1184 + 32},
      {"empty chain, negotiated", 0, 0, true, {}, 32 + 8 + 1 + 16},
  };
  for (const Case& c : kCases) {
    const auto& sc = testing::allSuites()[c.suite];
    SCOPED_TRACE(sc.name + ": " + c.name);
    const Suite s = testing::suiteOf(sc);
    const SAKeys k = testing::keysFor(s);
    const Bytes inner = testing::patterned(c.inner, 0x11);

    // Works out the estimate a second time, apart from the code under test; 16 is the AES block
    // charged as worst padding.
    const size_t whole = c.inner + skICVLen(s) + skIVLen(s) + 33 + (s.Cipher->BlockLen() > 1 ? 16 : 0);
    // The predicate knows nothing of negotiation, so it must be true even for the 3000-octet case
    // that is then sent whole.
    EXPECT_EQ(wouldExceedThreshold(s, c.inner), whole > 1280);

    auto msgs = sealMaybeFragment(kSkfSPIi, kSkfSPIr, ExchangeType::IKE_AUTH, payload::kFlagInitiator, 1, false, s, k,
                                  PayloadType::IDi, inner, c.negotiated);
    ASSERT_TRUE(msgs.has_value()) << msgs.error().message();
    ASSERT_FALSE(msgs->empty());
    EXPECT_EQ(msgs->front().size(), c.firstLen);

    // An empty list means no splitting, which includes the empty chain: it still has to produce
    // one SK message rather than none.
    if (c.shares.empty()) {
      ASSERT_EQ(msgs->size(), 1u);
      auto m = payload::ParseMessage(msgs->front());
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->Header.NextPayload, PayloadType::SK);
      continue;
    }
    ASSERT_EQ(msgs->size(), c.shares.size());
    Bytes joined;
    for (size_t i = 0; i < msgs->size(); i++) {
      SCOPED_TRACE("fragment " + std::to_string(i + 1));
      const Bytes& f = (*msgs)[i];
      // Holds for the last, shorter fragment as well as for the full ones.
      EXPECT_LE(f.size(), 1280u);
      auto m = payload::ParseMessage(f);
      ASSERT_TRUE(m.has_value()) << m.error().message();
      EXPECT_EQ(m->Header.NextPayload, PayloadType::SKF);
      EXPECT_EQ(m->Header.MessageID, 1u);
      EXPECT_EQ(m->Header.Flags, payload::kFlagInitiator);
      // Major version 2, minor version 0.
      EXPECT_EQ(m->Header.Version, 0x20);
      // SKF header: first inner type in fragment 1 only, length 8 + IV + P + ICV.
      EXPECT_EQ(f[28], i == 0 ? static_cast<uint8_t>(PayloadType::IDi) : 0);
      EXPECT_EQ(f[29], 0);
      // The SKF payload runs from octet 28 to the end of the message, so its length field must
      // equal the rest of the datagram.
      EXPECT_EQ(get16(f, 30), f.size() - 28);
      // Numbers count from 1, while the loop index counts from 0.
      EXPECT_EQ(get16(f, 32), i + 1);
      EXPECT_EQ(get16(f, 34), msgs->size());

      auto skf = m->Find(PayloadType::SKF);
      ASSERT_TRUE(skf.has_value());
      // The message was sealed with asResponder false, so it is opened with fromResponder false;
      // both select the same direction's keys.
      auto part = decryptSKF(f, skf->Body, false, s, k);
      ASSERT_TRUE(part.has_value()) << part.error().message();
      EXPECT_EQ(part->Number, i + 1);
      EXPECT_EQ(part->Total, msgs->size());
      EXPECT_EQ(part->NextPayload, i == 0 ? static_cast<uint8_t>(PayloadType::IDi) : 0);
      EXPECT_EQ(part->Share.size(), c.shares[i]);
      joined.insert(joined.end(), part->Share.begin(), part->Share.end());
    }
    // The pattern differs by position, so shares that are swapped, lost or overlapping show up
    // here even if their lengths are right.
    EXPECT_EQ(joined, inner);
  }
}

// Pins the limit from both sides: 1219 × 64 octets fill exactly 64 fragments, and one octet more
// would need a 65th.
TEST(SKF, FragmentLimit) {
  const Suite s = testing::suiteOf(testing::allSuites()[0]);
  const SAKeys k = testing::keysFor(s);
  auto at = buildFragmentedMessage(kSkfSPIi, kSkfSPIr, ExchangeType::IKE_AUTH, 0x08, 1, false, s, k, PayloadType::IDi,
                                   Bytes(1219 * 64));
  ASSERT_TRUE(at.has_value()) << at.error().message();
  EXPECT_EQ(at->size(), 64u);
  // Every share is full, so each fragment has 36 + 8 + 1220 + 16 = 1280 octets, the last one too.
  for (const Bytes& f : *at) EXPECT_EQ(f.size(), 1280u);

  auto over = buildFragmentedMessage(kSkfSPIi, kSkfSPIr, ExchangeType::IKE_AUTH, 0x08, 1, false, s, k, PayloadType::IDi,
                                     Bytes(1219 * 64 + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "ike: message needs 65 fragments, over the 64 limit");
  // The error must pass through unchanged; there is no fallback to one oversized SK message.
  auto viaSeal = sealMaybeFragment(kSkfSPIi, kSkfSPIr, ExchangeType::IKE_AUTH, 0x08, 1, false, s, k, PayloadType::IDi,
                                   Bytes(1219 * 64 + 1), true);
  ASSERT_FALSE(viaSeal.has_value());
  EXPECT_EQ(viaSeal.error().message(), "ike: message needs 65 fragments, over the 64 limit");
}

// A cipher whose IV and ICV take the whole fragment.
class bulkyAEAD final : public cryptoutil::SKCipher {
 public:
  explicit bulkyAEAD(size_t overhead) : overhead_(overhead) {}
  bool AEAD() const override { return true; }
  // Block length 1 means no padding allowance, so overhead_ alone decides how much room is left.
  size_t BlockLen() const override { return 1; }
  size_t ICVLen() const override { return overhead_; }
  size_t IVLen() const override { return 0; }
  size_t KeyLen() const override { return 16; }
  base::Result<Bytes> Open(ByteView, ByteView, ByteView p) const override { return Bytes(p.begin(), p.end()); }
  // Zeros of the right length are enough, since sealSKF compares only the size of the sealed body
  // with its own sum.
  base::Result<Bytes> Seal(ByteView, ByteView, ByteView p) const override { return Bytes(p.size() + overhead_); }

 private:
  size_t overhead_;
};

// With 1243 octets of overhead the room is exactly 0, with 5000 it is −3757. The second value
// would become a huge positive size if the subtraction were unsigned, and the error would not
// appear.
TEST(SKF, NoRoomForData) {
  for (size_t overhead : {size_t{1243}, size_t{5000}}) {
    Suite s;
    s.Cipher = std::make_shared<bulkyAEAD>(overhead);
    auto got = buildFragmentedMessage(kSkfSPIi, kSkfSPIr, ExchangeType::IKE_AUTH, 0x08, 1, false, s, SAKeys{},
                                      PayloadType::IDi, Bytes(10));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "ike: cipher overhead leaves no room under the 1280-octet fragment threshold");
  }
  Suite s;
  s.Cipher = std::make_shared<bulkyAEAD>(1242);  // one octet of data per fragment
  auto got = buildFragmentedMessage(kSkfSPIi, kSkfSPIr, ExchangeType::IKE_AUTH, 0x08, 1, false, s, SAKeys{},
                                    PayloadType::IDi, Bytes(3));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // One octet of room and three octets of data give three fragments, so the smallest positive room
  // still works.
  EXPECT_EQ(got->size(), 3u);
}

// An IKE_AUTH with a certificate chain: about 3000 octets of inner payloads.
struct SkfChain {
  PayloadType first;
  Bytes bytes;
};
// The bodies alone add up to 3008 octets. The tightest suite in allSuites() leaves 1179 octets per
// fragment, so two fragments (2358) are too few for every suite and three (3537) are enough. Each
// payload has its own seed, which makes the two certificates differ in content as well as in
// length.
SkfChain handshakeChain(uint8_t seed) {
  payload::Builder b;
  b.Add(PayloadType::IDi, false, payload::MarshalID(payload::IDType::ID_FQDN, testing::patterned(20, seed)));
  b.Add(PayloadType::CERT, false,
        payload::MarshalCert(payload::CertEncoding::X509_CERT_SIGNATURE, testing::patterned(1500, seed + 1)));
  b.Add(PayloadType::CERT, false,
        payload::MarshalCert(payload::CertEncoding::X509_CERT_SIGNATURE, testing::patterned(1100, seed + 2)));
  b.Add(PayloadType::AUTH, false,
        payload::MarshalAuth(payload::AuthMethod::DIGITAL_SIGNATURE, testing::patterned(264, seed + 3)));
  // SA, TSi and TSr get plain pattern octets instead of encoded bodies; the test compares the
  // chain as octets and only counts the CERT payloads.
  b.Add(PayloadType::SA, false, testing::patterned(44, seed + 4));
  b.Add(PayloadType::TSi, false, testing::patterned(40, seed + 5));
  b.Add(PayloadType::TSr, false, testing::patterned(40, seed + 6));
  return {b.FirstType(), b.Bytes()};
}

// Receives datagrams the way the client does: SKF first (decrypt, reassemble), else SK.
struct Receiver {
  // Held by reference, so the suite and keys must outlive the receiver. The fields are filled by
  // position, so their order matters to the test that creates the receivers.
  const Suite& suite;
  const SAKeys& keys;
  bool peerIsResponder;
  fragReassembler reasm;
  int completed = 0;
  std::optional<InnerPayloads> last;

  // A failed ASSERT ends only this method, not the test, so the caller has to look for a fatal
  // failure after each call. Each datagram given here must contain an SKF payload.
  void deliver(const Bytes& datagram) {
    auto m = payload::ParseMessage(datagram);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    auto skf = m->Find(PayloadType::SKF);
    ASSERT_TRUE(skf.has_value());
    auto part = decryptSKF(datagram, skf->Body, peerIsResponder, suite, keys);
    ASSERT_TRUE(part.has_value()) << part.error().message();
    auto done = reasm.add(m->Header.MessageID, part->Number, part->Total, part->NextPayload, part->Share);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    // An incomplete set is a normal outcome, so it returns without touching completed or last.
    if (!done->Complete) return;
    completed++;
    auto in = innerPayloadsOf(done->First, std::move(done->Chain));
    ASSERT_TRUE(in.has_value()) << in.error().message();
    last = std::move(*in);
  }
};

// Sends a request and a response through separate receivers, each picking keys by its peer's role.
// Both legs use message ID 1, and the reassembly state of one side never meets fragments of the
// other.
TEST(SKF, HandshakeExchangeBothDirections) {
  for (const auto& c : testing::allSuites()) {
    SCOPED_TRACE(c.name);
    const Suite s = testing::suiteOf(c);
    const SAKeys k = testing::keysFor(s);
    Receiver atResponder{s, k, false, {}};
    Receiver atInitiator{s, k, true, {}};

    struct Leg {
      std::string name;
      bool senderIsResponder;
      uint8_t flags;
      std::vector<size_t> order;  // indexes of fragments as delivered: shuffled, with duplicates
    };
    // The request completes at its fourth delivery, when index 1 arrives, and the last duplicate
    // is not sent any more. The response gets two duplicated fragments first and completes at the
    // fifth.
    const Leg kLegs[] = {
        {"request", false, payload::kFlagInitiator, {2, 0, 2, 1, 0}},
        {"response", true, payload::kFlagResponse, {1, 1, 2, 2, 0}},
    };
    for (const Leg& leg : kLegs) {
      SCOPED_TRACE(leg.name);
      const SkfChain chain = handshakeChain(leg.senderIsResponder ? 0x30 : 0x70);
      ASSERT_GT(chain.bytes.size(), 3000u);
      auto msgs = sealMaybeFragment(kSkfSPIi, kSkfSPIr, ExchangeType::IKE_AUTH, leg.flags, 1, leg.senderIsResponder, s, k,
                                    chain.first, chain.bytes, true);
      ASSERT_TRUE(msgs.has_value()) << msgs.error().message();
      ASSERT_EQ(msgs->size(), 3u);
      for (const Bytes& f : *msgs) EXPECT_LE(f.size(), 1280u);

      Receiver& rx = leg.senderIsResponder ? atInitiator : atResponder;
      // A set, so duplicates do not count towards completion; completed must stay 0 until all
      // three indexes were seen.
      std::set<size_t> seen;
      for (size_t i : leg.order) {
        rx.deliver((*msgs)[i]);
        if (::testing::Test::HasFatalFailure()) return;
        seen.insert(i);
        // Complete exactly when the last missing fragment arrives.
        if (seen.size() == msgs->size()) break;
        EXPECT_EQ(rx.completed, 0) << "after fragment " << i + 1;
      }
      ASSERT_EQ(rx.completed, 1);
      ASSERT_TRUE(rx.last.has_value());
      EXPECT_EQ(rx.last->First, chain.first);
      EXPECT_EQ(rx.last->Chain, chain.bytes);
      EXPECT_EQ(rx.last->FindAll(PayloadType::CERT).size(), 2u);
      // A finished message must leave nothing waiting in the reassembler.
      EXPECT_FALSE(rx.reasm.pending());

      // The receiving side of the other role cannot open these fragments.
      auto m = payload::ParseMessage(msgs->front());
      ASSERT_TRUE(m.has_value());
      EXPECT_FALSE(decryptSKF(msgs->front(), m->Find(PayloadType::SKF)->Body, !leg.senderIsResponder, s, k)
                       .has_value());
    }
  }
}

// Covers refusals caused by a wrong body view and by changed header octets, after showing that the
// untouched fragment opens.
TEST(SKF, OpeningErrors) {
  const Suite s = testing::suiteOf(testing::allSuites()[4]);
  const SAKeys k = testing::keysFor(s);
  auto frag = sealSKF(kSkfSPIi, kSkfSPIr, ExchangeType::IKE_AUTH, 0x20, 9, true, s, k, PayloadType::IDr, 1, 2,
                      testing::patterned(100, 5));
  ASSERT_TRUE(frag.has_value()) << frag.error().message();
  const ByteView m(*frag);
  // 100 octets of share, 11 of padding and the Pad Length octet make 112, between a 16-octet IV
  // and a 16-octet ICV.
  ASSERT_EQ(m.size(), 36u + 16 + 112 + 16);

  // The body starts at 32, after the 28-octet IKE header and the 4-octet generic header.
  auto ok = decryptSKF(m, m.subspan(32), true, s, k);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->Number, 1);
  EXPECT_EQ(ok->Total, 2);
  EXPECT_EQ(ok->NextPayload, static_cast<uint8_t>(PayloadType::IDr));
  EXPECT_EQ(ok->Share, testing::patterned(100, 5));

  struct Case {
    std::string name;
    ByteView body;
    std::string err;
  };
  // A body cut 8 octets short of the end still starts at 32 and passes the header length check, so
  // its refusal comes from sk::bodyOffset. The one starting at 30 fails that length check, as 30 +
  // 4 is below 36.
  const Case kCases[] = {
      {"3-octet body", m.last(3), "ike: SKF payload too short"},
      {"empty body", m.last(0), "ike: SKF payload too short"},
      {"body starts inside the SKF header", m.subspan(30), "ike: malformed SKF framing"},
      {"body starts inside the IKE header", m.subspan(10), "ike: malformed SKF framing"},
      {"body not at the end", m.subspan(32, m.size() - 40), "ike: malformed SKF framing"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = decryptSKF(m, c.body, true, s, k);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.err);
  }
  // The text alone is not enough: callers must be able to match the error value itself.
  EXPECT_TRUE(errors::Is(decryptSKF(m, m.last(3), true, s, k).error(), ErrSKFTooShort));
  EXPECT_TRUE(errors::Is(decryptSKF(m, m.subspan(30), true, s, k).error(), ErrMalformedSKFFraming));

  // Fragment Number, Total Fragments and the SKF header are authenticated.
  for (size_t at : {29u, 33u, 35u, 28u}) {
    SCOPED_TRACE("octet " + std::to_string(at));
    Bytes bad(m.begin(), m.end());
    // One flipped bit turns Fragment Number 1 into 0 at octet 33, and Total Fragments 2 into 3 at
    // octet 35.
    bad[at] ^= 0x01;
    // The body view is taken from the changed copy, because decryptSKF has to find it inside the
    // message it is given.
    auto got = decryptSKF(bad, ByteView(bad).subspan(32), true, s, k);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "cryptoutil: SK integrity check failed");
  }
}

}  // namespace
}  // namespace kestrune::ike
