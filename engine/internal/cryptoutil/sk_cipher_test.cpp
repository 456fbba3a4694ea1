#include "engine/internal/cryptoutil/sk_cipher.h"

#include <gtest/gtest.h>

#include "engine/internal/cryptoutil/testutil.h"

namespace kestrune::cryptoutil {
namespace {

using testing::bytesOf;
using testing::concat;
using testing::hex;
using testing::toHex;

// McGrew & Viega, "The Galois/Counter Mode of Operation", test cases 4 (AES-128) and 16
// (AES-256): 60-octet plaintext, 20-octet AAD, 96-bit IV. Split as RFC 4106 does, the IV's
// first 4 octets are the salt and the last 8 the explicit IV.
const char* kGCMPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
const char* kGCMAAD = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
const char* kGCMSalt = "cafebabe";
const char* kGCMIV = "facedbaddecaf888";
const char* kGCMKey128 = "feffe9928665731c6d6a8f9467308308";
const char* kGCMCipher128 =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091";
const char* kGCMTag128 = "5bc94fbc3221a5db94fae95ae7121a47";
const char* kGCMKey256 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const char* kGCMCipher256 =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662";
const char* kGCMTag256 = "76fc6ece0f4e1768cddf8853bb2d551b";

// RFC 8439 section 2.8.2: key 80..9f, nonce = 07000000 | 4041424344454647.
const char* kChaChaKey = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
const char* kChaChaSalt = "07000000";
const char* kChaChaIV = "4041424344454647";
const char* kChaChaAAD = "50515253c0c1c2c3c4c5c6c7";
const char* kChaChaPlainText =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
const char* kChaChaCipher =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
    "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
    "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
    "3ff4def08e4b7a9de576d26586cec64b6116";
const char* kChaChaTag = "1ae10b594f09e26a7e902ecbd0600691";

TEST(Cipher, SizesByConstructor) {
  struct Case {
    const char* name;
    std::shared_ptr<const SKCipher> c;
    bool aead;
    size_t keyLen, ivLen, icvLen, blockLen;
  };
  const Case kCases[] = {
      {"GCM 0 bits = 256", *NewAESGCMSKCipher(0), true, 36, 8, 16, 1},
      {"GCM 128", *NewAESGCMSKCipher(128), true, 20, 8, 16, 1},
      {"GCM 192", *NewAESGCMSKCipher(192), true, 28, 8, 16, 1},
      {"ChaCha20-Poly1305", NewChaCha20Poly1305SKCipher(), true, 36, 8, 16, 1},
      {"CBC 128", *NewAESCBCSKCipher(128), false, 16, 16, 0, 16},
      {"CBC 0 bits = 256", *NewAESCBCSKCipher(0), false, 32, 16, 0, 16},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.c->AEAD(), c.aead) << c.name;
    EXPECT_EQ(c.c->KeyLen(), c.keyLen) << c.name;
    EXPECT_EQ(c.c->IVLen(), c.ivLen) << c.name;
    EXPECT_EQ(c.c->ICVLen(), c.icvLen) << c.name;
    EXPECT_EQ(c.c->BlockLen(), c.blockLen) << c.name;
  }
  auto bad = NewAESGCMSKCipher(64);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cryptoutil: bad AES key length 64 bits");
  EXPECT_EQ(NewAESCBCSKCipher(100).error().message(), "cryptoutil: bad AES key length 100 bits");
}

TEST(AEADCipher, OpensPublishedVectors) {
  struct Case {
    const char* name;
    std::shared_ptr<const SKCipher> c;
    Bytes key, aad, payload, plain;
  };
  const Case kCases[] = {
      {"GCM TC4", *NewAESGCMSKCipher(128), concat({hex(kGCMKey128), hex(kGCMSalt)}), hex(kGCMAAD),
       concat({hex(kGCMIV), hex(kGCMCipher128), hex(kGCMTag128)}), hex(kGCMPlain)},
      {"GCM TC16", *NewAESGCMSKCipher(256), concat({hex(kGCMKey256), hex(kGCMSalt)}), hex(kGCMAAD),
       concat({hex(kGCMIV), hex(kGCMCipher256), hex(kGCMTag256)}), hex(kGCMPlain)},
      {"RFC 8439", NewChaCha20Poly1305SKCipher(), concat({hex(kChaChaKey), hex(kChaChaSalt)}), hex(kChaChaAAD),
       concat({hex(kChaChaIV), hex(kChaChaCipher), hex(kChaChaTag)}), bytesOf(kChaChaPlainText)},
  };
  for (const auto& c : kCases) {
    auto got = c.c->Open(c.key, c.aad, c.payload);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.plain) << c.name;

    // Any change to AAD, IV, ciphertext or tag is an authentication failure.
    for (size_t pos : {size_t{0}, size_t{8}, c.payload.size() - 1}) {
      Bytes tampered = c.payload;
      tampered[pos] ^= 0x01;
      EXPECT_FALSE(c.c->Open(c.key, c.aad, tampered)) << c.name << " at " << pos;
    }
    Bytes aad = c.aad;
    aad[0] ^= 0x80;
    EXPECT_FALSE(c.c->Open(c.key, aad, c.payload)) << c.name;
  }
}

TEST(AEADCipher, SealRoundTripsWithFreshIVs) {
  for (auto c : {*NewAESGCMSKCipher(128), *NewAESGCMSKCipher(256), NewChaCha20Poly1305SKCipher()}) {
    Bytes key(c->KeyLen());
    randomBytes(key);
    const Bytes aad = bytesOf("IKE header and SK payload header");
    const Bytes plain = bytesOf("inner payloads");
    auto a = c->Seal(key, aad, plain);
    auto b = c->Seal(key, aad, plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 8 + plain.size() + 16);
    EXPECT_NE(Bytes(a->begin(), a->begin() + 8), Bytes(b->begin(), b->begin() + 8));
    EXPECT_EQ(*c->Open(key, aad, *a), plain);
    EXPECT_EQ(*c->Open(key, aad, *b), plain);
    // Empty plaintext is legal: IV and tag only.
    auto e = c->Seal(key, aad, Bytes{});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size(), 24u);
    EXPECT_TRUE(c->Open(key, aad, *e)->empty());
  }
}

TEST(AEADCipher, ShortAndForgedPayloads) {
  auto c = *NewAESGCMSKCipher(128);
  Bytes key(c->KeyLen(), 0x42);
  auto shortErr = c->Open(key, Bytes{}, Bytes(23));
  ASSERT_FALSE(shortErr);
  EXPECT_TRUE(errors::Is(shortErr.error(), ErrAEADPayloadTooShort));

  // 24 octets get as far as the tag check; that failure is the library's own error.
  auto forged = c->Open(key, Bytes{}, Bytes(24));
  ASSERT_FALSE(forged);
  EXPECT_FALSE(errors::Is(forged.error(), ErrAEADPayloadTooShort));
  EXPECT_EQ(forged.error().message(), "libgcrypt: Checksum error");
}

// RFC 3602 section 4, case 1: AES-128-CBC of "Single block msg".
const char* kCBCKey = "06a9214036b8a15b512e03d534120006";
const char* kCBCIV = "3dafba429d9eb430b422da802c9fac41";
const char* kCBCCipher = "e353779c1079aeb82708942dbe77181a";

TEST(CBCCipher, OpenETMDecryptsPublishedVectorAfterMAC) {
  auto c = *NewAESCBCSKCipher(128);
  auto* etm = dynamic_cast<const ETMCipher*>(c.get());
  ASSERT_NE(etm, nullptr);
  Integrity integ = NewHMACIntegrity(Hash::SHA256, 32, 16);
  const Bytes integKey(32, 0x11);
  const Bytes aad = bytesOf("header");
  Bytes body = concat({hex(kCBCIV), hex(kCBCCipher)});
  Bytes icv = *integ.Sum(integKey, concat({aad, body}));
  auto got = etm->OpenETM(hex(kCBCKey), integKey, integ, aad, concat({body, icv}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, bytesOf("Single block msg"));
}

TEST(CBCCipher, SealETMRoundTripAndLayout) {
  auto c = *NewAESCBCSKCipher(256);
  auto* etm = dynamic_cast<const ETMCipher*>(c.get());
  Integrity integ = NewHMACIntegrity(Hash::SHA384, 48, 24);
  Bytes encKey(32, 0x01), integKey(48, 0x02);
  const Bytes aad = bytesOf("aad");
  const Bytes plain(48, 0x5a);
  auto sealed = etm->SealETM(encKey, integKey, integ, aad, plain);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 16 + 48 + 24u);
  // The ICV covers aad | IV | ciphertext.
  ByteView body = ByteView(*sealed).first(64);
  EXPECT_EQ(*integ.Sum(integKey, concat({aad, body})), Bytes(sealed->end() - 24, sealed->end()));
  EXPECT_EQ(*etm->OpenETM(encKey, integKey, integ, aad, *sealed), plain);
}

TEST(CBCCipher, FailuresInCheckOrder) {
  auto c = *NewAESCBCSKCipher(128);
  auto* etm = dynamic_cast<const ETMCipher*>(c.get());
  Integrity integ = NewHMACIntegrity(Hash::SHA256, 32, 16);
  const Bytes encKey(16, 0x01), integKey(32, 0x02), aad = bytesOf("aad");

  EXPECT_EQ(c->Seal(encKey, aad, Bytes(16)).error().message(), "cryptoutil: CBC requires SealETM");
  EXPECT_EQ(c->Open(encKey, aad, Bytes(64)).error().message(), "cryptoutil: CBC requires OpenETM");
  EXPECT_EQ(etm->SealETM(encKey, integKey, integ, aad, Bytes(17)).error().message(),
            "cryptoutil: CBC plaintext not block-aligned (17)");
  // A bad AES key is the library's refusal, reported before the plaintext is looked at.
  EXPECT_EQ(etm->SealETM(Bytes(15), integKey, integ, aad, Bytes(17)).error().message(),
            "libgcrypt: Invalid key length");

  auto tooShort = etm->OpenETM(encKey, integKey, integ, aad, Bytes(31));
  EXPECT_TRUE(errors::Is(tooShort.error(), ErrCBCPayloadTooShort));

  // Wrong ICV and unaligned ciphertext: the MAC is checked first.
  auto badMac = etm->OpenETM(encKey, integKey, integ, aad, Bytes(16 + 15 + 16));
  EXPECT_EQ(badMac.error().message(), "cryptoutil: SK integrity check failed");

  // Valid ICV over an unaligned ciphertext.
  Bytes body(16 + 15, 0x33);
  Bytes payload = concat({body, *integ.Sum(integKey, concat({aad, body}))});
  auto unaligned = etm->OpenETM(encKey, integKey, integ, aad, payload);
  EXPECT_TRUE(errors::Is(unaligned.error(), ErrCBCCiphertextNotAligned));
}

}  // namespace
}  // namespace kestrune::cryptoutil
