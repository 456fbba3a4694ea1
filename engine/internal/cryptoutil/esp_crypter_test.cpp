/*
 * Runs the ESP crypters through their factories and the ESPCrypter interface: key checks, round
 * trips, tampering, published vectors, IV counter limits, CBC failure order, threads and
 * allocation. Tests that cover both kinds walk one table of factories, build a fresh crypter per
 * entry and tell CBC from the AEADs by BlockLen, 16 against 1. A packet normally goes from Seal to
 * Open, and where the same buffer also goes to OpenInPlace, that call comes last because it
 * decrypts inside the buffer. Failures are matched by error identity or by exact message, and
 * appended output is compared together with what stood in dst before.
 */
#include "engine/internal/cryptoutil/esp_crypter.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "engine/internal/cryptoutil/testutil.h"

namespace kestrune::cryptoutil {
namespace {

using testing::bytesOf;
using testing::concat;
using testing::hex;
using testing::toHex;

// Uses EXPECT rather than ASSERT because a fatal gtest assertion needs a function returning void.
// A failed construction therefore comes back as nullptr with the error text already reported, and
// the caller decides whether to stop.
std::unique_ptr<ESPCrypter> must(base::Result<std::unique_ptr<ESPCrypter>> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : nullptr;
}

// Holds a factory instead of a finished crypter, so each test starts with its own keys, IV counter
// and handles and no state leaks from one test into the next.
struct Made {
  const char* name;
  std::function<base::Result<std::unique_ptr<ESPCrypter>>()> make;
};

// One of each crypter the transform table can produce.
std::vector<Made> allCrypters() {
  // Static, because the lambdas below name these without capturing them and run after allCrypters
  // has returned. 36 octets cover the largest AEAD need, a 32-octet key plus a 4-octet salt;
  // GCM-128 uses only the first 20.
  static const Bytes k36(36, 0x24), k32(32, 0x32), ik(64, 0x64);
  return {
      {"GCM-128", [] { return NewAESGCMESPCrypter(128, k36); }},
      {"GCM-192", [] { return NewAESGCMESPCrypter(192, k36); }},
      {"GCM-256", [] { return NewAESGCMESPCrypter(0, k36); }},
      {"ChaCha20-Poly1305", [] { return NewChaCha20Poly1305ESPCrypter(k36); }},
      {"CBC-128/SHA1-96", [] { return NewAESCBCESPCrypter(128, k32, NewHMACIntegrity(Hash::SHA1, 20, 12), ByteView(ik).first(20)); }},
      {"CBC-256/SHA256-128", [] { return NewAESCBCESPCrypter(256, k32, NewHMACIntegrity(Hash::SHA256, 32, 16), ByteView(ik).first(32)); }},
      {"CBC-192/SHA384-192", [] { return NewAESCBCESPCrypter(192, k32, NewHMACIntegrity(Hash::SHA384, 48, 24), ByteView(ik).first(48)); }},
      {"CBC-256/SHA512-256", [] { return NewAESCBCESPCrypter(0, k32, NewHMACIntegrity(Hash::SHA512, 64, 32), ik); }},
  };
}

// Wrong key lengths and a missing integrity transform must be refused when the crypter is built,
// with these exact messages.
TEST(ESPCrypter, ConstructionErrors) {
  const Integrity sha256 = NewHMACIntegrity(Hash::SHA256, 32, 16);
  struct Case {
    const char* name;
    base::Result<std::unique_ptr<ESPCrypter>> r;
    const char* want;
  };
  // The AEAD minimum is key plus salt: 128 bits need 16 + 4 = 20 octets, and the default of 0
  // means 256 bits, so 32 + 4 = 36. CBC has no salt and needs 16 or 32. The row with 16 octets and
  // no integrity has two faults at once and pins that the key length is reported first.
  Case cases[] = {
      {"GCM 64 bits", NewAESGCMESPCrypter(64, Bytes(36)), "cryptoutil: bad AES key length 64 bits"},
      {"GCM-128 19 octets", NewAESGCMESPCrypter(128, Bytes(19)), "cryptoutil: GCM key too short (19, need 20)"},
      {"GCM default 35 octets", NewAESGCMESPCrypter(0, Bytes(35)), "cryptoutil: GCM key too short (35, need 36)"},
      {"ChaCha 35 octets", NewChaCha20Poly1305ESPCrypter(Bytes(35)), "cryptoutil: ChaCha20 key too short (35, need 36)"},
      {"CBC 100 bits", NewAESCBCESPCrypter(100, Bytes(32), sha256, Bytes(32)), "cryptoutil: bad AES key length 100 bits"},
      {"CBC-128 15 octets", NewAESCBCESPCrypter(128, Bytes(15), sha256, Bytes(32)), "cryptoutil: CBC key too short"},
      {"CBC short key before missing integrity", NewAESCBCESPCrypter(0, Bytes(16), std::nullopt, Bytes{}),
       "cryptoutil: CBC key too short"},
      {"CBC without integrity", NewAESCBCESPCrypter(0, Bytes(32), std::nullopt, Bytes{}),
       "cryptoutil: CBC ESP requires an integrity transform"},
  };
  // By reference, since each result owns its crypter through a unique_ptr and cannot be copied.
  for (auto& c : cases) {
    ASSERT_FALSE(c.r) << c.name;
    EXPECT_EQ(c.r.error().message(), c.want) << c.name;
  }
  // Longer key material is fine: the octets after the salt are ignored.
  EXPECT_TRUE(NewAESGCMESPCrypter(128, Bytes(40)));
  EXPECT_TRUE(NewChaCha20Poly1305ESPCrypter(Bytes(64)));
}

// Checks that the sizes a crypter announces agree with what Seal writes, and that both ways of
// opening give the plaintext back.
TEST(ESPCrypter, SizesAndRoundTrips) {
  for (const auto& m : allCrypters()) {
    auto c = must(m.make());
    ASSERT_TRUE(c) << m.name;
    const bool cbc = c->BlockLen() == 16;
    EXPECT_EQ(c->BlockLen(), cbc ? 16u : 1u) << m.name;
    const Bytes aad = hex("0000100100000001");  // SPI | sequence number
    // Every size is a multiple of 16 so that CBC accepts it too; 0 covers a packet with nothing
    // but IV and ICV.
    for (size_t n : {0u, 16u, 64u, 1408u}) {
      Bytes plain(n);
      // 7 is odd, so the pattern repeats only after 256 octets and neighbouring cipher blocks
      // differ; swapped or repeated blocks would show up.
      for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 7);
      Bytes dst = bytesOf("hdr");
      ASSERT_FALSE(c->Seal(dst, aad, plain)) << m.name;
      // With CBC-256/SHA256-128 and n = 16 this is 3 + 16 + 32 = 51: the old contents, the
      // plaintext block, then 16 octets of IV and 16 of ICV.
      ASSERT_EQ(dst.size(), 3 + n + c->Overhead()) << m.name;
      EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 3), bytesOf("hdr")) << m.name;

      Bytes payload(dst.begin() + 3, dst.end());
      Bytes out = bytesOf("x");
      ASSERT_FALSE(c->Open(out, aad, payload)) << m.name;
      EXPECT_EQ(out, concat({bytesOf("x"), plain})) << m.name;

      // Must follow the Open above: it overwrites the ciphertext in payload, which could not be
      // verified a second time.
      auto in = c->OpenInPlace(aad, payload);
      ASSERT_TRUE(in) << m.name;
      EXPECT_EQ(Bytes(in->begin(), in->end()), plain) << m.name;
      EXPECT_EQ(in->data(), payload.data() + (cbc ? 16 : 8)) << m.name;  // a view, no copy
    }
  }
}

TEST(ESPCrypter, FailedOpenLeavesCrypterUsable) {
  for (const auto& m : allCrypters()) {
    auto c = must(m.make());
    const Bytes aad = hex("0000100100000002");
    Bytes sealed;
    ASSERT_FALSE(c->Seal(sealed, aad, Bytes(32, 0xab)));
    const bool cbc = c->BlockLen() == 16;
    const base::Error& authErr = cbc ? ErrESPIntegrityCheckFailed : ErrESPAEADAuthFailed;

    // One flipped bit in each part of the packet. Position 0 lies in the IV, the last octet in the
    // ICV, and 20 in the ciphertext for both kinds: octet 12 after an 8-octet IV, octet 4 after a
    // 16-octet one.
    for (size_t pos : {size_t{0}, size_t{20}, sealed.size() - 1}) {
      Bytes bad = sealed;
      bad[pos] ^= 0x04;
      Bytes out = bytesOf("keep");
      // Open runs first and only reads bad, so OpenInPlace below still gets the packet with just
      // the one flipped bit.
      base::Error e = c->Open(out, aad, bad);
      EXPECT_TRUE(errors::Is(e, authErr)) << m.name << " " << e.message();
      EXPECT_EQ(out, bytesOf("keep")) << m.name;
      auto in = c->OpenInPlace(aad, bad);
      ASSERT_FALSE(in) << m.name;
      EXPECT_TRUE(errors::Is(in.error(), authErr)) << m.name;
    }
    // Changes the sequence number from 2 to 3 while the packet stays intact, which shows that the
    // aad is covered by the ICV.
    Bytes otherAAD = aad;
    otherAAD[7] = 3;
    Bytes out;
    EXPECT_TRUE(errors::Is(c->Open(out, otherAAD, sealed), authErr)) << m.name;
    // The genuine packet still opens.
    EXPECT_FALSE(c->Open(out, aad, sealed)) << m.name;
    // Exact equality also proves that the failed Open before it left out empty, since Open
    // appends.
    EXPECT_EQ(out, Bytes(32, 0xab)) << m.name;
  }
}

// The AEAD crypters against published vectors: the 96-bit nonce splits into the 4-octet
// salt (end of the key material) and the 8-octet IV that travels in the packet, so with the
// counter set just below the vector's IV, Seal reproduces the published output exactly.
TEST(ESPAEAD, PublishedVectors) {
  // 60 octets, that is three full AES blocks and 12 octets more, so the vectors cover a partial
  // last block as well.
  const Bytes gcmPlain = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  const Bytes gcmAAD = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  struct Case {
    const char* name;
    std::unique_ptr<ESPCrypter> c;
    uint64_t iv;
    Bytes aad, plain, wantCipherAndTag;
  };
  Case cases[] = {
      // McGrew & Viega test case 4: AES-128, IV cafebabe | facedbaddecaf888.
      {"GCM TC4", must(NewAESGCMESPCrypter(128, hex("feffe9928665731c6d6a8f9467308308 cafebabe"))),
       0xfacedbaddecaf888, gcmAAD, gcmPlain,
       hex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
           "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091"
           "5bc94fbc3221a5db94fae95ae7121a47")},
      // Test case 16: AES-256.
      {"GCM TC16",
       must(NewAESGCMESPCrypter(256, hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308 cafebabe"))),
       0xfacedbaddecaf888, gcmAAD, gcmPlain,
       hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
           "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
           "76fc6ece0f4e1768cddf8853bb2d551b")},
      // RFC 8439 section 2.8.2: nonce 07000000 | 4041424344454647.
      {"RFC 8439",
       must(NewChaCha20Poly1305ESPCrypter(
           hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f 07000000"))),
       0x4041424344454647, hex("50515253c0c1c2c3c4c5c6c7"),
       bytesOf("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
               "sunscreen would be it."),
       hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
           "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
           "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
           "3ff4def08e4b7a9de576d26586cec64b6116"
           "1ae10b594f09e26a7e902ecbd0600691")},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.c);
    Bytes ivOctets(8);
    // The IV travels big-endian: 0xfacedbaddecaf888 gives fa first, with a shift of 56, and 88
    // last, with a shift of 0.
    for (int i = 0; i < 8; ++i) ivOctets[i] = static_cast<uint8_t>(c.iv >> (56 - 8 * i));
    const Bytes want = concat({ivOctets, c.wantCipherAndTag});

    // The counter holds the last IV used and Seal takes the next one, hence one less than the
    // vector's IV.
    setAEADCounterForTest(*c.c, c.iv - 1);
    Bytes sealed;
    ASSERT_FALSE(c.c->Seal(sealed, c.aad, c.plain)) << c.name;
    EXPECT_EQ(toHex(sealed), toHex(want)) << c.name;

    Bytes opened;
    // Opens the published octets rather than sealed, so Open is checked against the vector and not
    // against Seal's output.
    ASSERT_FALSE(c.c->Open(opened, c.aad, want)) << c.name;
    EXPECT_EQ(opened, c.plain) << c.name;
  }
}

TEST(ESPAEAD, IVCounterStartsAtOne) {
  for (const auto& m : allCrypters()) {
    auto c = must(m.make());
    // CBC draws random IVs, so there is no sequence to check.
    if (c->BlockLen() != 1) continue;
    Bytes a, b;
    ASSERT_FALSE(c->Seal(a, Bytes(8), Bytes(10)));
    ASSERT_FALSE(c->Seal(b, Bytes(8), Bytes(10)));
    EXPECT_EQ(toHex(ByteView(a).first(8)), "0000000000000001") << m.name;
    EXPECT_EQ(toHex(ByteView(b).first(8)), "0000000000000002") << m.name;
  }
}

TEST(ESPAEAD, RefusesToSealOnceTheIVSpaceIsExhausted) {
  auto c = must(NewAESGCMESPCrypter(128, Bytes(20, 1)));
  // Leaves exactly one IV, the maximum itself, which must still be usable.
  setAEADCounterForTest(*c, std::numeric_limits<uint64_t>::max() - 1);
  Bytes last;
  ASSERT_FALSE(c->Seal(last, Bytes(8), Bytes(4)));
  EXPECT_EQ(toHex(ByteView(last).first(8)), "ffffffffffffffff");
  // Repeated attempts show that the refusal lasts. A counter wrapping to 0 would pass a single
  // check and then reuse IVs under the same key.
  for (int i = 0; i < 3; ++i) {
    Bytes dst = bytesOf("dst");
    base::Error e = c->Seal(dst, Bytes(8), Bytes(4));
    EXPECT_TRUE(errors::Is(e, ErrESPAEADIVExhausted));
    EXPECT_EQ(e.message(), "cryptoutil: ESP AEAD IV space exhausted; rekey required");
    EXPECT_EQ(dst, bytesOf("dst"));
  }
  // Opening is not affected.
  Bytes out;
  EXPECT_FALSE(c->Open(out, Bytes(8), last));
}

// The shortest AEAD payload is an 8-octet IV plus a 16-octet ICV. 23 octets fail on length, while
// 24 zero octets get past that check and fail authentication.
TEST(ESPAEAD, ShortPayload) {
  auto c = must(NewChaCha20Poly1305ESPCrypter(Bytes(36, 9)));
  Bytes out, p23(23), p24(24);
  EXPECT_TRUE(errors::Is(c->Open(out, Bytes(8), p23), ErrAEADPayloadTooShort));
  EXPECT_TRUE(errors::Is(c->OpenInPlace(Bytes(8), p23).error(), ErrAEADPayloadTooShort));
  EXPECT_TRUE(errors::Is(c->Open(out, Bytes(8), p24), ErrESPAEADAuthFailed));
}

TEST(ESPCBC, LayoutAndPublishedCipher) {
  // RFC 3602 section 4 case 1 (AES-128-CBC "Single block msg"), wrapped with a valid ICV.
  const Integrity integ = NewHMACIntegrity(Hash::SHA256, 32, 16);
  const Bytes integKey(32, 0x77);
  auto c = must(NewAESCBCESPCrypter(128, hex("06a9214036b8a15b512e03d534120006"), integ, integKey));
  EXPECT_EQ(c->Overhead(), 32u);
  const Bytes aad = hex("0000abcd00000005");
  Bytes body = hex("3dafba429d9eb430b422da802c9fac41 e353779c1079aeb82708942dbe77181a");
  // The ICV is computed here, independently of Seal, over aad, IV and ciphertext, so opening the
  // vector checks layout and cipher together.
  Bytes payload = concat({body, *integ.Sum(integKey, concat({aad, body}))});
  auto in = c->OpenInPlace(aad, payload);
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(Bytes(in->begin(), in->end()), bytesOf("Single block msg"));

  // Seal: IV | ciphertext | HMAC(aad | IV | ciphertext) cut to 16, with random IVs.
  Bytes a, b;
  ASSERT_FALSE(c->Seal(a, aad, bytesOf("Single block msg")));
  ASSERT_FALSE(c->Seal(b, aad, bytesOf("Single block msg")));
  ASSERT_EQ(a.size(), 48u);
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
  // Recomputes the MAC over aad and the first 32 octets, IV and ciphertext, and expects it in the
  // last 16 of the 48.
  EXPECT_EQ(*integ.Sum(integKey, concat({aad, ByteView(a).first(32)})), Bytes(a.begin() + 32, a.end()));
}

TEST(ESPCBC, FailuresInCheckOrder) {
  const Integrity integ = NewHMACIntegrity(Hash::SHA1, 20, 12);
  const Bytes integKey(20, 0x55);
  auto c = must(NewAESCBCESPCrypter(128, Bytes(16, 3), integ, integKey));
  EXPECT_EQ(c->Overhead(), 28u);
  const Bytes aad(8, 0);
  Bytes out;

  EXPECT_EQ(c->Seal(out, aad, Bytes(15)).message(), "cryptoutil: CBC plaintext not block-aligned (15)");
  EXPECT_TRUE(out.empty());
  // One octet below the minimum of 16 for the IV plus 12 for the ICV.
  EXPECT_TRUE(errors::Is(c->Open(out, aad, Bytes(27)), ErrCBCPayloadTooShort));

  // Exactly ICV + 16: the MAC is verified and the plaintext is empty.
  Bytes iv(16, 0x10);
  Bytes exact = concat({iv, *integ.Sum(integKey, concat({aad, iv}))});
  ASSERT_FALSE(c->Open(out, aad, exact));
  EXPECT_TRUE(out.empty());
  auto empty = c->OpenInPlace(aad, exact);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Unaligned with a wrong ICV: the MAC is checked first.
  EXPECT_TRUE(errors::Is(c->Open(out, aad, Bytes(16 + 5 + 12)), ErrESPIntegrityCheckFailed));
  // Unaligned with a valid ICV.
  Bytes body(16 + 5, 0x21);
  // 21 octets leave 5 after the IV, which is no whole block. With a valid ICV the packet passes
  // the MAC, so the alignment check is what refuses it.
  Bytes unaligned = concat({body, *integ.Sum(integKey, concat({aad, body}))});
  EXPECT_TRUE(errors::Is(c->Open(out, aad, unaligned), ErrCBCCiphertextNotAligned));
  EXPECT_TRUE(errors::Is(c->OpenInPlace(aad, unaligned).error(), ErrCBCCiphertextNotAligned));
}

// One thread seals while another opens on the same crypter: each way of use has its own
// handles, nonce buffer and HMAC state, so neither disturbs the other.
TEST(ESPCrypter, SealAndOpenMayRunTogether) {
  for (const auto& m : allCrypters()) {
    auto c = must(m.make());
    const Bytes aad = hex("0000100100000009");
    const Bytes plain(512, 0x17);
    std::vector<Bytes> sealed(300);
    // Sealed before the threads start, so the opener has its packets ready and shares nothing with
    // the sealer but the crypter, aad and plain.
    for (auto& p : sealed) ASSERT_FALSE(c->Seal(p, aad, plain));
    // Each count is written by one thread only and read after both joins, so plain ints are
    // enough.
    int sealFailures = 0, openFailures = 0;
    std::thread sealer([&] {
      Bytes dst;
      for (int i = 0; i < 300; ++i) {
        dst.clear();
        if (c->Seal(dst, aad, plain) || dst.size() != plain.size() + c->Overhead()) ++sealFailures;
      }
    });
    std::thread opener([&] {
      Bytes out;
      for (const Bytes& p : sealed) {
        out.clear();
        if (c->Open(out, aad, p) || out != plain) ++openFailures;
      }
    });
    sealer.join();
    opener.join();
    EXPECT_EQ(sealFailures, 0) << m.name;
    EXPECT_EQ(openFailures, 0) << m.name;
  }
}

// Once warmed up, sealing and opening (also failed opening) allocate nothing: the handles,
// nonce buffers and HMAC states live in the crypter, output goes into caller buffers with
// room, and the failures are shared error values.
TEST(ESPCrypter, NoAllocationPerPacket) {
  for (const auto& m : allCrypters()) {
    auto c = must(m.make());
    const Bytes aad = hex("0000100100000001");
    const Bytes plain(1408, 0x42);
    Bytes sealed, opened, bad;
    // The largest packet here is 1408 + 16 + 32 = 1456 octets, for CBC with a 32-octet ICV, so
    // 2048 leaves room.
    sealed.reserve(2048);
    opened.reserve(2048);
    bad.reserve(2048);
    // Warm-up: first use of every path.
    ASSERT_FALSE(c->Seal(sealed, aad, plain));
    ASSERT_FALSE(c->Open(opened, aad, sealed));
    bad = sealed;
    bad[30] ^= 1;
    // opened still holds the 1408 octets from before, just as in the loop, so whatever room a
    // failed Open needs on top is obtained before counting starts.
    ASSERT_TRUE(c->Open(opened, aad, bad));

    const long before = testing::allocCount();
    // Declared outside the loop because a break on an unexpected result leaves it below 200, which
    // is reported after the allocation count has been taken.
    int i = 0;
    for (; i < 200; ++i) {
      sealed.clear();
      opened.clear();
      if (c->Seal(sealed, aad, plain)) break;
      if (c->Open(opened, aad, sealed)) break;
      bad.assign(sealed.begin(), sealed.end());
      bad[30] ^= 1;
      if (!c->Open(opened, aad, bad)) break;
      if (c->OpenInPlace(aad, bad)) break;
      // Last in the round, as it turns the ciphertext in sealed into plaintext; the next round
      // clears and seals it anew.
      if (!c->OpenInPlace(aad, sealed)) break;
    }
    EXPECT_EQ(testing::allocCount() - before, 0) << m.name;
    EXPECT_EQ(i, 200) << m.name;
    EXPECT_EQ(opened, plain) << m.name;
  }
}

}  // namespace
}  // namespace kestrune::cryptoutil
