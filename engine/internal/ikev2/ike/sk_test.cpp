#include "engine/internal/ikev2/ike/sk.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/internal/cryptoutil/testutil.h"
#include "engine/internal/ikev2/ike/sk_testing.h"

namespace kestrune::ike {
namespace {

using cryptoutil::testing::hex;
using payload::ExchangeType;
using payload::PayloadType;
using payload::RawPayload;

// The two SPIs have no octet in common, so a builder that swapped them would fail the header
// checks in the round trip test.
constexpr uint64_t kSPIi = 0x0102030405060708;
constexpr uint64_t kSPIr = 0x1112131415161718;

// The type of the first payload travels beside the octets because a payload header names the type
// of the payload after it, not its own. From the octets alone the walk could not tell what the
// first body is.
struct Chain {
  PayloadType first;
  Bytes bytes;
};

// An IKE_AUTH-like inner chain; certLen 0 leaves the certificate out.
Chain authChain(size_t certLen) {
  payload::Builder b;
  const std::string id = "client.example";
  b.Add(PayloadType::IDi, false, payload::MarshalID(payload::IDType::ID_FQDN, ByteView(
                                                       reinterpret_cast<const uint8_t*>(id.data()), id.size())));
  // Without the certificate the IDi header must name AUTH as its successor instead of CERT. The
  // builder makes that link, so the chain stays well formed either way.
  if (certLen) {
    b.Add(PayloadType::CERT, false,
          payload::MarshalCert(payload::CertEncoding::X509_CERT_SIGNATURE, testing::patterned(certLen, 3)));
  }
  b.Add(PayloadType::AUTH, false, payload::MarshalAuth(payload::AuthMethod::SHARED_KEY_MIC, testing::patterned(32, 9)));
  b.Add(PayloadType(200), true, testing::patterned(5, 1));  // unknown critical payload survives
  b.Add(PayloadType::Notify, false,
        payload::MarshalNotify(payload::ProtocolID{0}, payload::NotifyType::MOBIKE_SUPPORTED, {}, {}));
  return {b.FirstType(), b.Bytes()};
}

// Copies the viewed octets into an owning buffer, so that EXPECT_EQ compares contents and prints
// them on a mismatch.
Bytes asBytes(ByteView v) { return Bytes(v.begin(), v.end()); }

// Compares an opened message with the chain that went in: first the raw octets, then payload by
// payload. The ASSERT lines leave just this helper, not the calling test, so a caller carries on
// after a failure here.
void expectSameChain(const InnerPayloads& got, const Chain& want) {
  EXPECT_EQ(got.First, want.first);
  EXPECT_EQ(got.Chain, want.bytes);
  // The reference list comes from the same parser that produced the payloads under test. A parsing
  // mistake common to both would go unnoticed here; the ParseInnerPayloads test pins the parser
  // against literal values.
  auto ref = parseInnerPayloads(want.first, want.bytes);
  ASSERT_TRUE(ref.has_value()) << ref.error().message();
  // Has to be an ASSERT, because the loop below indexes got.Payloads with the reference's size.
  ASSERT_EQ(got.Payloads.size(), ref->size());
  for (size_t i = 0; i < ref->size(); i++) {
    EXPECT_EQ(got.Payloads[i].Type, (*ref)[i].Type) << i;
    EXPECT_EQ(got.Payloads[i].Critical, (*ref)[i].Critical) << i;
    EXPECT_EQ(asBytes(got.Payloads[i].Body), asBytes((*ref)[i].Body)) << i;
  }
}

// Expected plaintext size once padding and the Pad Length octet are added, computed independently
// of the code under test. The sum inner + 1 is rounded up to a whole block: with 16-octet blocks,
// 15 gives 31 / 16 * 16 = 16, while 16 gives 32 / 16 * 16 = 32. Ciphers with a block of 1 or less
// add just the Pad Length octet.
size_t padded(size_t inner, const Suite& s) {
  const size_t b = s.Cipher->BlockLen();
  if (b <= 1) return inner + 1;
  return (inner + 1 + b - 1) / b * b;
}

TEST(SK, RoundTripEverySuiteBothRoles) {
  const Chain chain = authChain(300);
  for (const auto& c : testing::allSuites()) {
    SCOPED_TRACE(c.name);
    const Suite s = testing::suiteOf(c);
    const SAKeys k = testing::keysFor(s);
    for (bool asResponder : {false, true}) {
      SCOPED_TRACE(asResponder ? "responder sends" : "initiator sends");
      // The builder takes the flags and the sending role as separate arguments, and asResponder is
      // what selects the keys. The two are kept in step here, as in a real exchange.
      const uint8_t flags = asResponder ? payload::kFlagResponse : payload::kFlagInitiator;
      auto msg = buildEncryptedMessage(kSPIi, kSPIr, ExchangeType::IKE_AUTH, flags, 7, asResponder, s, k, chain.first,
                                       chain.bytes);
      ASSERT_TRUE(msg.has_value()) << msg.error().message();

      // 32 is the 28-octet IKE header plus the 4-octet SK header. Those octets are also the
      // authenticated data, which ends where the IV begins.
      const size_t want = 32 + skIVLen(s) + padded(chain.bytes.size(), s) + skICVLen(s);
      ASSERT_EQ(msg->size(), want);
      auto h = payload::ParseHeader(*msg);
      ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->InitiatorSPI, kSPIi);
      EXPECT_EQ(h->ResponderSPI, kSPIr);
      EXPECT_EQ(h->NextPayload, PayloadType::SK);
      EXPECT_EQ(h->Version, 0x20);
      EXPECT_EQ(h->ExchangeType, ExchangeType::IKE_AUTH);
      EXPECT_EQ(h->Flags, flags);
      EXPECT_EQ(h->MessageID, 7u);
      EXPECT_EQ(h->Length, want);
      // SK generic header: first inner type, no C flag, length to the end of the message.
      EXPECT_EQ((*msg)[28], static_cast<uint8_t>(chain.first));
      EXPECT_EQ((*msg)[29], 0);
      // The SK length counts its own 4-octet header but not the IKE header, hence want - 28. The
      // size_t cast applies before the shift, and the shift binds tighter than the OR.
      EXPECT_EQ(size_t{(*msg)[30]} << 8 | (*msg)[31], want - 28);

      auto in = decryptAndParseInners(*msg, asResponder, s, k);
      ASSERT_TRUE(in.has_value()) << in.error().message();
      expectSameChain(*in, chain);

      // The other role's keys do not open it.
      EXPECT_FALSE(decryptAndParseInners(*msg, !asResponder, s, k).has_value());
      // Every seal draws a fresh IV.
      auto again = buildEncryptedMessage(kSPIi, kSPIr, ExchangeType::IKE_AUTH, flags, 7, asResponder, s, k,
                                         chain.first, chain.bytes);
      ASSERT_TRUE(again.has_value());
      // Keys, message ID and chain are all the same as before, so only the IV, and what depends on
      // it, can make the two messages differ.
      EXPECT_NE(*again, *msg);
    }
  }
}

// An empty chain still encrypts something: the Pad Length octet, preceded by 15 padding octets for
// a cipher with 16-octet blocks. Opening must strip all of it and, with None as the first type,
// find no payload.
TEST(SK, EmptyInnerChain) {
  for (const auto& c : testing::allSuites()) {
    SCOPED_TRACE(c.name);
    const Suite s = testing::suiteOf(c);
    const SAKeys k = testing::keysFor(s);
    // An INFORMATIONAL liveness check carries no payload at all.
    auto msg = buildEncryptedMessage(kSPIi, kSPIr, ExchangeType::INFORMATIONAL, payload::kFlagInitiator, 3, false, s,
                                     k, PayloadType::None, {});
    ASSERT_TRUE(msg.has_value()) << msg.error().message();
    auto in = decryptAndParseInners(*msg, false, s, k);
    ASSERT_TRUE(in.has_value()) << in.error().message();
    EXPECT_EQ(in->First, PayloadType::None);
    EXPECT_TRUE(in->Chain.empty());
    EXPECT_TRUE(in->Payloads.empty());
  }
}

// The plaintext under the cipher: inner ‖ 1, 2, …, n ‖ n, with n = 0 for the AEAD ciphers.
TEST(SK, PaddingRule) {
  // p is the size of the decrypted plaintext with padding and Pad Length still attached; total
  // adds the 32 octets of headers, the IV and the ICV.
  struct Case {
    size_t suite;  // index into allSuites()
    size_t inner;
    size_t p;
    size_t total;  // whole message; 0 = not checked
  };
  const Case kCases[] = {
      {4, 15, 16, 32 + 16 + 16 + 16},  // AES-CBC: 15 + Pad Length fills one block, no padding octets
      {4, 16, 32, 32 + 16 + 32 + 16},  // 16 + 15 padding octets + Pad Length 15
      {4, 0, 16, 0},
      {4, 31, 32, 0},
      {4, 32, 48, 0},
      {3, 17, 32, 32 + 16 + 32 + 12},  // HMAC-SHA1-96 has a 12-octet ICV
      {0, 100, 101, 157},              // AES-GCM: 32 + 8 + 101 + 16
      {2, 0, 1, 32 + 8 + 1 + 16},      // ChaCha20-Poly1305
  };
  for (const Case& c : kCases) {
    const auto& sc = testing::allSuites()[c.suite];
    SCOPED_TRACE(sc.name + " inner " + std::to_string(c.inner));
    const Suite s = testing::suiteOf(sc);
    const SAKeys k = testing::keysFor(s);
    const Bytes inner = testing::patterned(c.inner, 0x40);
    auto msg = buildEncryptedMessage(kSPIi, kSPIr, ExchangeType::IKE_AUTH, 0x08, 1, false, s, k, PayloadType::None,
                                     inner);
    ASSERT_TRUE(msg.has_value()) << msg.error().message();
    if (c.total) {
      EXPECT_EQ(msg->size(), c.total);
    }
    // openSK is called directly because decryptSK would already have removed the padding. The
    // message is split by hand at octet 32: headers as authenticated data, then IV, ciphertext and
    // ICV. The initiator sent it, so SKei and SKai open it.
    auto plain = openSK(s, k.SKei, k.SKai, ByteView(*msg).first(32), ByteView(*msg).subspan(32));
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    ASSERT_EQ(plain->size(), c.p);
    EXPECT_EQ(Bytes(plain->begin(), plain->begin() + c.inner), inner);
    // The padding count without the Pad Length octet itself: 32 - 16 - 1 = 15 for the second case,
    // and 101 - 100 - 1 = 0 for AES-GCM. It must be zero or more, or this unsigned subtraction
    // would wrap.
    const size_t n = c.p - c.inner - 1;
    for (size_t i = 0; i < n; i++) EXPECT_EQ((*plain)[c.inner + i], i + 1) << "padding octet " << i;
    EXPECT_EQ(plain->back(), n);
  }
}

// The last octet says how many octets before it are padding, so n + 1 octets go in total. In {aa,
// 07, 07, 02} the 2 removes both 07s and itself, leaving aa. The largest valid value is the size
// minus one: three octets may end in 2 but not in 3.
TEST(SK, StripPad) {
  struct Case {
    std::string name;
    Bytes plain;
    Bytes want;
    std::string err;
  };
  const Case kCases[] = {
      {"empty stays empty", {}, {}, ""},
      {"lone Pad Length 0", {0x00}, {}, ""},
      {"no padding", {0xaa, 0xbb, 0x00}, {0xaa, 0xbb}, ""},
      {"padding values are not checked", {0xaa, 0x07, 0x07, 0x02}, {0xaa}, ""},
      {"pad fills everything", {0x01, 0x02, 0x02}, {}, ""},
      {"Pad Length 20 with 10 octets", {1, 1, 1, 1, 1, 1, 1, 1, 1, 20}, {}, "ike: bad SK pad length 20"},
      {"Pad Length one too long", {0x01, 0x02, 0x03}, {}, "ike: bad SK pad length 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = stripRFC7296Pad(c.plain);
    // An empty err marks a case that must succeed; otherwise the complete message is compared,
    // including the offending pad length.
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(asBytes(*got), c.want);
  }
}

// Any change to what was authenticated, or a cut, is refused by the cipher with its own
// error; nothing decrypted comes back.
TEST(SK, TamperingIsRejected) {
  struct Mutation {
    std::string name;
    std::function<void(Bytes&)> apply;
    bool tooShort;  // the cipher refuses the length before checking anything
  };
  // Rewrites the 32-bit IKE length and the 16-bit SK length after a cut. Without this the message
  // parser would refuse the mismatch first and the cipher's own check would not be reached.
  auto setLengths = [](Bytes& m) {
    const size_t n = m.size();
    m[24] = static_cast<uint8_t>(n >> 24);
    m[25] = static_cast<uint8_t>(n >> 16);
    m[26] = static_cast<uint8_t>(n >> 8);
    m[27] = static_cast<uint8_t>(n);
    m[30] = static_cast<uint8_t>((n - 28) >> 8);
    m[31] = static_cast<uint8_t>(n - 28);
  };
  const std::vector<Mutation> kMutations = {
      {"ICV", [](Bytes& m) { m.back() ^= 0x01; }, false},
      {"message ID in the header", [](Bytes& m) { m[23] ^= 0x01; }, false},
      {"flags in the header", [](Bytes& m) { m[19] ^= 0x20; }, false},
      {"responder SPI", [](Bytes& m) { m[8] ^= 0x80; }, false},
      {"SK Next Payload", [](Bytes& m) { m[28] = static_cast<uint8_t>(PayloadType::Nonce); }, false},
      {"IV", [](Bytes& m) { m[32] ^= 0x04; }, false},
      {"ciphertext", [](Bytes& m) { m[m.size() / 2] ^= 0x10; }, false},
      {"last octet cut, lengths fixed",
       [&](Bytes& m) {
         // The order matters: setLengths reads the size of the message, so the cut comes first.
         m.pop_back();
         setLengths(m);
       },
       false},
      {"one block cut, lengths fixed",
       [&](Bytes& m) {
         m.resize(m.size() - 16);
         setLengths(m);
       },
       false},
      {"only IV left",
       [&](Bytes& m) {
         // Keeps 8 octets after the headers. That is a complete IV but no ICV for AES-GCM, and not
         // even a whole 16-octet IV for the CBC suites, so both kinds of cipher refuse on length
         // alone.
         m.resize(32 + 8);
         setLengths(m);
       },
       true},
  };
  const Chain chain = authChain(100);
  for (const auto& c : testing::allSuites()) {
    const Suite s = testing::suiteOf(c);
    const SAKeys k = testing::keysFor(s);
    auto msg = buildEncryptedMessage(kSPIi, kSPIr, ExchangeType::IKE_AUTH, payload::kFlagResponse, 1, true, s, k,
                                     chain.first, chain.bytes);
    ASSERT_TRUE(msg.has_value());
    for (const Mutation& m : kMutations) {
      SCOPED_TRACE(c.name + ": " + m.name);
      // Each mutation works on a fresh copy; changes would otherwise pile up and hide which one
      // was detected.
      Bytes bad = *msg;
      m.apply(bad);
      auto got = decryptAndParseInners(bad, true, s, k);
      ASSERT_FALSE(got.has_value());
      std::string want;
      // The wording comes from the cipher layer and is passed up unchanged. For CBC suites every
      // change that is long enough must end in the integrity error, including the one-octet cut
      // that leaves a partial block, which shows that the ICV is verified before any decryption or
      // padding error can surface.
      if (s.Cipher->AEAD()) {
        want = m.tooShort ? "cryptoutil: AEAD payload too short" : "libgcrypt: Checksum error";
      } else {
        want = m.tooShort ? "cryptoutil: CBC payload too short" : "cryptoutil: SK integrity check failed";
      }
      EXPECT_EQ(got.error().message(), want);
    }
  }
}

TEST(SK, Framing) {
  const Suite s = testing::suiteOf(testing::allSuites()[0]);
  const SAKeys k = testing::keysFor(s);
  const Chain chain = authChain(0);
  auto msg = buildEncryptedMessage(kSPIi, kSPIr, ExchangeType::IKE_AUTH, 0x20, 1, true, s, k, chain.first,
                                   chain.bytes);
  ASSERT_TRUE(msg.has_value());
  const ByteView m(*msg);

  // A correctly placed body must open first, so that the refusals below are down to framing and
  // not to wrong keys or a damaged message.
  auto good = decryptSK(m, m.subspan(32), true, s, k);
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(good->First, chain.first);
  EXPECT_EQ(good->Chain, chain.bytes);

  struct Case {
    std::string name;
    ByteView message, body;
  };
  // A separate buffer, 10 octets shorter than the message but longer than the 20-octet prefix it
  // is paired with. Message length minus body length would be negative there, and would wrap in
  // unsigned arithmetic if it were not checked first.
  const Bytes copy(m.begin() + 10, m.end());
  // The body's place is worked out as message length minus body length, and it cannot lie before
  // octet 32. The cases give 0, 20 and 31, then a negative value. In the last one the body starts
  // at 32 but stops one octet early, so the lengths suggest 33.
  const Case kCases[] = {
      {"body is the whole message", m, m},
      {"body starts inside the header", m, m.subspan(20)},
      {"body starts inside the SK header", m, m.subspan(31)},
      {"copied body longer than the message", m.first(20), ByteView(copy)},
      {"body not at the end of the message", m, m.subspan(32, m.size() - 33)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = decryptSK(c.message, c.body, true, s, k);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), ErrMalformedSKFraming));
    EXPECT_EQ(got.error().message(), "ike: malformed SK payload framing");
  }
}

TEST(SK, MissingSKPayload) {
  const Suite s = testing::suiteOf(testing::allSuites()[0]);
  const SAKeys k = testing::keysFor(s);
  payload::Builder b;
  b.Add(PayloadType::Nonce, false, testing::patterned(16, 1));
  payload::Header h;
  h.NextPayload = b.FirstType();
  h.ExchangeType = ExchangeType::IKE_AUTH;
  // The length must match the real size, or the parser would reject the message before anyone
  // looked for an SK payload.
  h.Length = static_cast<uint32_t>(28 + b.Bytes().size());
  Bytes msg = h.Marshal();
  msg.insert(msg.end(), b.Bytes().begin(), b.Bytes().end());

  auto got = decryptAndParseInners(msg, true, s, k);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrMissingSK));
  EXPECT_EQ(got.error().message(), "ike: missing SK payload");

  // A message that does not parse reports the codec's error.
  msg.pop_back();
  got = decryptAndParseInners(msg, true, s, k);
  ASSERT_FALSE(got.has_value());
  // Cutting one octet leaves the header's length one too large. Only the prefix is compared, so
  // the codec may word the rest as it likes.
  EXPECT_EQ(got.error().message().rfind("payload: ", 0), 0u) << got.error().message();
}

TEST(SK, ParseInnerPayloads) {
  struct Want {
    PayloadType type;
    bool critical;
    std::string body;  // hex
  };
  struct Case {
    std::string name;
    PayloadType first;
    std::string chain;  // hex
    std::vector<Want> want;
    std::string err;
  };
  // Each header reads next type, flags, then a 16-bit length that includes the header's own 4
  // octets. In "29 00 0006 aabb" the length 6 leaves a 2-octet body, and 0x29 (41) makes the next
  // payload a Notify; 0x80 in the flags is the critical bit. A header that is cut short reports
  // truncation, while a complete header with an impossible length reports that length and the
  // payload's type.
  const Case kCases[] = {
      {"nothing", PayloadType::None, "", {}, ""},
      {"octets without a first type are ignored", PayloadType::None, "ffff", {}, ""},
      {"two payloads, critical bit kept", PayloadType::Nonce, "29 00 0006 aabb  00 80 0004",
       {{PayloadType::Nonce, false, "aabb"}, {PayloadType::Notify, true, ""}}, ""},
      // Inside the encrypted data SK and SKF are ordinary payloads: the walk goes on.
      {"SK inside", PayloadType::SK, "29 00 0005 aa  00 00 0004",
       {{PayloadType::SK, false, "aa"}, {PayloadType::Notify, false, ""}}, ""},
      {"octets after the last payload are ignored", PayloadType::AUTH, "00 00 0005 01 ffffff",
       {{PayloadType::AUTH, false, "01"}}, ""},
      {"empty chain where a payload is due", PayloadType::Nonce, "", {}, "payload: buffer truncated"},
      {"three octets of header", PayloadType::Nonce, "000000", {}, "payload: buffer truncated"},
      {"second header cut", PayloadType::Nonce, "29 00 0004 0000", {}, "payload: buffer truncated"},
      {"length below 4", PayloadType::Nonce, "00 00 0003", {}, "ike: bad inner payload length 3 for Nonce"},
      {"length past the end", PayloadType::AUTH, "00 00 0009 01020304", {},
       "ike: bad inner payload length 9 for AUTH"},
      {"second payload past the end", PayloadType::IDi, "27 00 0004  00 00 ffff", {},
       "ike: bad inner payload length 65535 for AUTH"},
      {"unknown type named", PayloadType(200), "00 00 0000", {},
       "ike: bad inner payload length 0 for UNKNOWN_PAYLOAD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes chain = hex(c.chain);
    auto got = parseInnerPayloads(c.first, chain);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
      // Checks both directions: truncation must be recognisable as ErrTruncated, and a bad length
      // must not be mistaken for it.
      EXPECT_EQ(errors::Is(got.error(), payload::ErrTruncated), c.err == "payload: buffer truncated");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ((*got)[i].Type, c.want[i].type);
      EXPECT_EQ((*got)[i].Critical, c.want[i].critical);
      EXPECT_EQ(asBytes((*got)[i].Body), hex(c.want[i].body));
    }
  }
}

TEST(SK, InnerPayloadsCopiesPointAtTheirOwnChain) {
  const Chain chain = authChain(40);
  auto in = innerPayloadsOf(chain.first, chain.bytes);
  ASSERT_TRUE(in.has_value());
  InnerPayloads copy = *in;
  InnerPayloads assigned;
  assigned = copy;
  // The size is unchanged, so the original buffer is overwritten in place. A copy whose bodies
  // still pointed there would now read 0xee and fail the comparison.
  in->Chain.assign(in->Chain.size(), 0xee);  // scribble over the original
  for (const InnerPayloads* p : {&copy, &assigned}) {
    expectSameChain(*p, chain);
    for (const RawPayload& r : p->Payloads) {
      // Equal contents alone would not prove ownership, so the bounds are checked too: each body
      // must lie inside the chain held by the same object.
      EXPECT_GE(r.Body.data(), p->Chain.data());
      EXPECT_LE(r.Body.data() + r.Body.size(), p->Chain.data() + p->Chain.size());
    }
  }
  // A move hands over the vector's buffer without relocating it, so the bodies stay valid without
  // being re-pointed. The source must not be read afterwards.
  InnerPayloads moved = std::move(copy);
  expectSameChain(moved, chain);
  ASSERT_TRUE(moved.Find(PayloadType::AUTH).has_value());
  EXPECT_EQ(moved.FindAll(PayloadType::CERT).size(), 1u);
}

// ---- Cipher misbehaviour, with stand-ins for the cipher object. ----

// A block cipher without the encrypt-then-MAC capability.
class noETMCipher final : public cryptoutil::SKCipher {
 public:
  bool AEAD() const override { return false; }
  size_t BlockLen() const override { return 16; }
  size_t ICVLen() const override { return 0; }
  size_t IVLen() const override { return 16; }
  size_t KeyLen() const override { return 16; }
  // Open and Seal report success, so an error in the test below can come only from the check for
  // the missing capability and not from the cipher itself.
  base::Result<Bytes> Open(ByteView, ByteView, ByteView) const override { return Bytes{}; }
  base::Result<Bytes> Seal(ByteView, ByteView, ByteView p) const override { return Bytes(16 + p.size()); }
};

// An AEAD whose output is one octet too long, or IV and ICV of the given sizes.
class oddAEAD final : public cryptoutil::SKCipher {
 public:
  oddAEAD(size_t iv, size_t icv, size_t extra) : iv_(iv), icv_(icv), extra_(extra) {}
  bool AEAD() const override { return true; }
  size_t BlockLen() const override { return 1; }
  size_t ICVLen() const override { return icv_; }
  size_t IVLen() const override { return iv_; }
  size_t KeyLen() const override { return 20; }
  base::Result<Bytes> Open(ByteView, ByteView, ByteView p) const override { return Bytes(p.begin(), p.end()); }
  // The output is zeros of a chosen length; extra_ is the surplus over IV, plaintext and ICV that
  // the caller has to notice.
  base::Result<Bytes> Seal(ByteView, ByteView, ByteView p) const override {
    return Bytes(iv_ + p.size() + icv_ + extra_);
  }

 private:
  size_t iv_, icv_, extra_;
};

TEST(SK, IntegrityNeedsETMCipher) {
  Suite s;
  s.Cipher = std::make_shared<noETMCipher>();
  s.Integ = cryptoutil::NewHMACIntegrity(cryptoutil::Hash::SHA256, 32, 16);
  const SAKeys k = testing::keysFor(s);
  const Chain chain = authChain(0);

  auto sealed = sealSK(s, k.SKei, k.SKai, {}, chain.bytes);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_TRUE(errors::Is(sealed.error(), ErrNoSealETM));
  EXPECT_EQ(sealed.error().message(), "ike: non-AEAD cipher lacks SealETM");
  auto built = buildEncryptedMessage(kSPIi, kSPIr, ExchangeType::IKE_AUTH, 0x08, 1, false, s, k, chain.first,
                                     chain.bytes);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "ike: non-AEAD cipher lacks SealETM");

  // A message sealed with a real CBC suite cannot be opened through this one.
  const Suite cbc = testing::suiteOf(testing::allSuites()[4]);
  const SAKeys kc = testing::keysFor(cbc);
  auto msg = buildEncryptedMessage(kSPIi, kSPIr, ExchangeType::IKE_AUTH, 0x20, 1, true, cbc, kc, chain.first,
                                   chain.bytes);
  ASSERT_TRUE(msg.has_value());
  auto opened = decryptAndParseInners(*msg, true, s, kc);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(errors::Is(opened.error(), ErrNoOpenETM));
  EXPECT_EQ(opened.error().message(), "ike: non-AEAD cipher lacks OpenETM");
}

// The builder writes the length fields before sealing, since they are authenticated, so it has to
// predict the size of the cipher's output. Output of another size would contradict the header and
// must be refused.
TEST(SK, CipherOutputLengthIsChecked) {
  Suite s;
  s.Cipher = std::make_shared<oddAEAD>(8, 16, 1);
  const SAKeys k = testing::keysFor(s);
  const Bytes inner = testing::patterned(10, 0);
  auto msg = buildEncryptedMessage(kSPIi, kSPIr, ExchangeType::IKE_AUTH, 0x08, 1, false, s, k, PayloadType::Nonce,
                                   inner);
  ASSERT_FALSE(msg.has_value());
  EXPECT_EQ(msg.error().message(), "ike: SK body length mismatch: got 36 want 35");  // 8 + 11 + 16 (+1)
  // The expected size is again 35: it covers what the cipher returns and leaves out the fragment
  // number and total, which sit in front of the IV.
  auto frag = sealSKF(kSPIi, kSPIr, ExchangeType::IKE_AUTH, 0x08, 1, false, s, k, PayloadType::Nonce, 1, 1, inner);
  ASSERT_FALSE(frag.has_value());
  EXPECT_EQ(frag.error().message(), "ike: SKF body length mismatch: got 36 want 35");
}

// A default Suite holds no cipher object. Both directions must return an error instead of
// dereferencing it; the message text is left open.
TEST(SK, NoCipherNegotiated) {
  const Suite none;
  const SAKeys k;
  EXPECT_FALSE(buildEncryptedMessage(kSPIi, kSPIr, ExchangeType::IKE_AUTH, 0x08, 1, false, none, k,
                                     PayloadType::None, {})
                   .has_value());
  EXPECT_FALSE(openSK(none, {}, {}, {}, Bytes(64)).has_value());
}

// The length field of the SK header has 16 bits; a chain that does not fit must be
// refused rather than written with a wrapped length.
TEST(SK, OversizedChainIsRefused) {
  const Suite s = testing::suiteOf(testing::allSuites()[0]);
  const SAKeys k = testing::keysFor(s);
  // 4 + 8 + (65506 + 1) + 16 = 65535 fits exactly; one more octet does not.
  auto fits = buildEncryptedMessage(kSPIi, kSPIr, ExchangeType::IKE_AUTH, 0x08, 1, false, s, k, PayloadType::None,
                                    Bytes(65506));
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  // The 28 octets of the IKE header do not count towards the limit, because that header has its
  // own 32-bit length field.
  EXPECT_EQ(fits->size(), 28u + 65535u);
  auto over = buildEncryptedMessage(kSPIi, kSPIr, ExchangeType::IKE_AUTH, 0x08, 1, false, s, k, PayloadType::None,
                                    Bytes(65507));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "ike: SK payload of 65536 octets exceeds the 65535-octet length field");
}

TEST(FragSupported, NotifyRoundTrip) {
  payload::Builder b;
  b.Add(PayloadType::Nonce, false, testing::patterned(16, 0));
  auto without = parseInnerPayloads(b.FirstType(), b.Bytes());
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(findFragSupported(*without));

  // Extends the chain parsed above, so the Nonce header's Next Payload has to change from 0 to
  // Notify; if it did not, the walk would stop after one payload. The bodies in the earlier result
  // point into the builder's octets, so that result is not used again once the builder has grown.
  addFragSupported(b);
  auto with = parseInnerPayloads(b.FirstType(), b.Bytes());
  ASSERT_TRUE(with.has_value());
  ASSERT_EQ(with->size(), 2u);
  EXPECT_EQ((*with)[1].Type, PayloadType::Notify);
  EXPECT_FALSE((*with)[1].Critical);
  // Protocol 0, SPI size 0, type 16430 (0x402e), no SPI, no data.
  EXPECT_EQ(asBytes((*with)[1].Body), hex("00 00 402e"));
  EXPECT_TRUE(findFragSupported(*with));
}

}  // namespace
}  // namespace kestrune::ike
