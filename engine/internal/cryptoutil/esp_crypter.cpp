/*
 * Packet encryption for ESP in two forms: AEAD with a counter IV, and AES-CBC with a separate
 * HMAC. Seal appends room for IV, ciphertext and tag to the caller's buffer, copies the plaintext
 * into place, takes an IV from nextIV and leaves the encryption to SealInPlace. Open and
 * OpenInPlace reverse this, one appending to a buffer and the other working inside the packet.
 * Keys are set once by the factory functions at the end, which check lengths first; after that
 * each packet changes only the IV, the nonce and the MAC state. That state belongs to the object,
 * so two calls in the same direction must not overlap.
 */
#include "engine/internal/cryptoutil/esp_crypter.h"

#include <array>
#include <cstring>
#include <limits>

#include "engine/internal/cryptoutil/gcry.h"

namespace kestrune::cryptoutil {

namespace {

// Salt and IV together fill the 12-octet nonce. Only the IV travels in the packet; the salt comes
// with the key material.
constexpr size_t kEspSaltLen = 4;
constexpr size_t kIVLen = 8;
constexpr size_t kEspTagLen = 16;
// The AES block size, which is also the length of the CBC IV.
constexpr size_t kEspBlock = 16;

// Expects a length that came from aesKeyLen, since anything other than 16 or 24 selects AES-256.
int espAesAlgo(size_t keyLen) {
  return keyLen == 16 ? GCRY_CIPHER_AES128 : keyLen == 24 ? GCRY_CIPHER_AES192 : GCRY_CIPHER_AES256;
}

// AES-GCM and ChaCha20-Poly1305. Per packet:
//   1. IV = next value of the 64-bit counter (big-endian), nonce = salt | IV
//   2. setiv, authenticate(aad), encrypt/decrypt, tag
// Two handles, one for each way of use, so that Seal and Open never share state.
class espAEAD final : public ESPCrypter {
 public:
  // Copies four salt octets without checking the view; the factories make sure that they are
  // there.
  base::Error init(int algo, int mode, ByteView key, ByteView salt) {
    costly_ = mode != GCRY_CIPHER_MODE_GCM;
    if (base::Error e = seal_.open(algo, mode, key)) return e;
    if (base::Error e = open_.open(algo, mode, key)) return e;
    std::memcpy(sealNonce_.data(), salt.data(), kEspSaltLen);
    std::memcpy(openNonce_.data(), salt.data(), kEspSaltLen);
    return {};
  }

  size_t BlockLen() const override { return 1; }
  bool Costly() const override { return costly_; }
  size_t Overhead() const override { return kIVLen + kEspTagLen; }

  size_t IVLen() const override { return kIVLen; }

  // The payload is laid out as IV (8) | plaintext (n) | room for the tag (16), and all three parts
  // are overwritten. With 100 octets, n is 76. The caller must not repeat an iv under one key,
  // because a repeated nonce breaks both secrecy and authentication in these modes.
  base::Error SealInPlace(ByteView aad, std::span<uint8_t> payload, uint64_t iv) override {
    if (payload.size() < kIVLen + kEspTagLen) return ErrAEADPayloadTooShort;
    uint8_t* ivp = sealNonce_.data() + kEspSaltLen;
    // Big-endian: i = 0 shifts by 56 and takes the top octet, i = 7 shifts by 0 and takes the
    // lowest. An iv of 258 ends in 01 02.
    for (size_t i = 0; i < kIVLen; ++i) ivp[i] = static_cast<uint8_t>(iv >> (56 - 8 * i));
    const size_t n = payload.size() - kIVLen - kEspTagLen;
    uint8_t* out = payload.data();
    std::memcpy(out, ivp, kIVLen);
    gcry_error_t e = gcry_cipher_setiv(seal_.h, sealNonce_.data(), sealNonce_.size());
    // The order is fixed by the mode: nonce, then associated data, then the text, and the tag
    // last. The first error skips the remaining steps.
    if (!e) e = gcry_cipher_authenticate(seal_.h, aad.data(), aad.size());
    if (!e) e = gcry_cipher_encrypt(seal_.h, out + kIVLen, n, nullptr, 0);
    if (!e) e = gcry_cipher_gettag(seal_.h, out + kIVLen + n, kEspTagLen);
    return e ? gcry::libError(e) : base::Error{};
  }

  base::Error Open(Bytes& dst, ByteView aad, ByteView payload) override {
    if (payload.size() < kIVLen + kEspTagLen) return ErrAEADPayloadTooShort;
    const size_t n = payload.size() - kIVLen - kEspTagLen;
    const size_t off = dst.size();
    // Growing dst may move its storage, so neither aad nor payload may point into it.
    dst.resize(off + n);
    if (!decrypt(aad, payload.data(), dst.data() + off, n)) {
      // The plaintext is written before the tag is checked. On failure it is wiped and dst goes
      // back to its old length, so no unauthenticated octets reach the caller.
      if (n) std::memset(dst.data() + off, 0, n);
      dst.resize(off);
      return ErrESPAEADAuthFailed;
    }
    return {};
  }

  base::Result<std::span<uint8_t>> OpenInPlace(ByteView aad, std::span<uint8_t> payload) override {
    if (payload.size() < kIVLen + kEspTagLen) return base::Fail(ErrAEADPayloadTooShort);
    const size_t n = payload.size() - kIVLen - kEspTagLen;
    uint8_t* body = payload.data() + kIVLen;
    if (!decrypt(aad, payload.data(), body, n)) {
      // The ciphertext was overwritten during decryption, so after a failure the packet is lost
      // and cannot be tried again with another key.
      if (n) std::memset(body, 0, n);
      return base::Fail(ErrESPAEADAuthFailed);
    }
    return payload.subspan(kIVLen, n);
  }

  void setCounter(uint64_t v) { iv_ = v; }

 protected:
  base::Result<uint64_t> nextIV() override {
    // Tested before the increment, so 2^64 - 1 is still handed out once and the call after it
    // fails. Wrapping around would repeat nonces.
    if (iv_ == std::numeric_limits<uint64_t>::max()) return base::Fail(ErrESPAEADIVExhausted);
    return ++iv_;
  }

 private:
  // payload points at IV | ciphertext (n) | tag; out may equal payload + kIVLen.
  bool decrypt(ByteView aad, const uint8_t* payload, uint8_t* out, size_t n) {
    std::memcpy(openNonce_.data() + kEspSaltLen, payload, kIVLen);
    const uint8_t* ct = payload + kIVLen;
    if (gcry_cipher_setiv(open_.h, openNonce_.data(), openNonce_.size())) return false;
    if (gcry_cipher_authenticate(open_.h, aad.data(), aad.size())) return false;
    // libgcrypt expects a null input for in-place work, so the same buffer is not passed as both
    // output and input.
    if (out == ct) {
      if (gcry_cipher_decrypt(open_.h, out, n, nullptr, 0)) return false;
    } else if (gcry_cipher_decrypt(open_.h, out, n, ct, n)) {
      return false;
    }
    return gcry_cipher_checktag(open_.h, ct + n, kEspTagLen) == 0;
  }

  gcry::CipherHandle seal_;
  gcry::CipherHandle open_;
  // The first four octets hold the salt from init on; the last eight are rewritten for each
  // packet.
  std::array<uint8_t, 12> sealNonce_{};
  std::array<uint8_t, 12> openNonce_{};
  uint64_t iv_ = 0;  // last IV used; the first packet carries 1
  bool costly_ = true;
};

// AES-CBC with encrypt-then-MAC. Per packet:
//   Seal: random IV, CBC-encrypt behind it, ICV = HMAC(aad | IV | ciphertext) truncated
//   Open: length checks, ICV compared in constant time, only then decrypt
// The CBC handles are keyed once and only get a new IV; each way of use has its own
// keyed HMAC, reset (not re-keyed) per packet.
class espCBC final : public ESPCrypter {
 public:
  explicit espCBC(const Integrity& integ) : integ_(integ) {}

  base::Error init(ByteView key, ByteView integKey) {
    const int algo = espAesAlgo(key.size());
    if (base::Error e = enc_.open(algo, GCRY_CIPHER_MODE_CBC, key)) return e;
    if (base::Error e = dec_.open(algo, GCRY_CIPHER_MODE_CBC, key)) return e;
    // Two HMAC objects under the same key, so a Seal does not disturb the running hash of an Open.
    auto s = integ_.NewHMAC(integKey);
    if (!s) return s.error();
    sealMac_ = std::move(*s);
    auto o = integ_.NewHMAC(integKey);
    if (!o) return o.error();
    openMac_ = std::move(*o);
    return {};
  }

  size_t BlockLen() const override { return kEspBlock; }
  bool Costly() const override { return true; }
  // With an ICV of 16 octets this is 32. Padding is not included, as the plaintext must arrive
  // already aligned.
  size_t Overhead() const override { return kEspBlock + integ_.ICVLen(); }

  size_t IVLen() const override { return kEspBlock; }

  // The counter argument is ignored, because the IV is drawn at random below.
  base::Error SealInPlace(ByteView aad, std::span<uint8_t> payload, uint64_t) override {
    const size_t icvLen = integ_.ICVLen();
    if (payload.size() < kEspBlock + icvLen) return ErrCBCPayloadTooShort;
    const size_t n = payload.size() - kEspBlock - icvLen;
    if (n % kEspBlock != 0) return base::Errorf("cryptoutil: CBC plaintext not block-aligned ({})", n);
    uint8_t* iv = payload.data();
    // CBC needs an IV that cannot be predicted, so a counter would not do here.
    ivBytes(std::span<uint8_t>(iv, kEspBlock));
    gcry_error_t e = gcry_cipher_setiv(enc_.h, iv, kEspBlock);
    if (!e) e = gcry_cipher_encrypt(enc_.h, iv + kEspBlock, n, nullptr, 0);
    if (e) return gcry::libError(e);
    // The MAC covers the ciphertext and so has to follow the encryption. It takes in aad, IV and
    // ciphertext, which are kEspBlock + n octets behind the aad.
    sealMac_->Reset();
    sealMac_->Write(aad);
    sealMac_->Write(ByteView(iv, kEspBlock + n));
    // Keeps only the first icvLen octets of the digest: with an ICV of 16, a 32-octet digest loses
    // its second half.
    std::memcpy(iv + kEspBlock + n, sealMac_->Sum().data(), icvLen);
    return {};
  }

  base::Error Open(Bytes& dst, ByteView aad, ByteView payload) override {
    // Runs before dst is touched, so a forged or damaged packet leaves the buffer as it was and is
    // never decrypted.
    if (base::Error e = verify(aad, payload)) return e;
    const size_t n = payload.size() - kEspBlock - integ_.ICVLen();
    const size_t off = dst.size();
    dst.resize(off + n);
    gcry_error_t e = gcry_cipher_setiv(dec_.h, payload.data(), kEspBlock);
    if (!e) e = gcry_cipher_decrypt(dec_.h, dst.data() + off, n, payload.data() + kEspBlock, n);
    if (e) {
      dst.resize(off);
      return gcry::libError(e);
    }
    return {};
  }

  base::Result<std::span<uint8_t>> OpenInPlace(ByteView aad, std::span<uint8_t> payload) override {
    // A packet refused here is left unmodified, as decryption in place has not started.
    if (base::Error e = verify(aad, payload)) return base::Fail(e);
    const size_t n = payload.size() - kEspBlock - integ_.ICVLen();
    gcry_error_t e = gcry_cipher_setiv(dec_.h, payload.data(), kEspBlock);
    if (!e) e = gcry_cipher_decrypt(dec_.h, payload.data() + kEspBlock, n, nullptr, 0);
    if (e) return base::Fail(gcry::libError(e));
    return payload.subspan(kEspBlock, n);
  }

 private:
  base::Error verify(ByteView aad, ByteView payload) {
    const size_t icvLen = integ_.ICVLen();
    if (payload.size() < icvLen + kEspBlock) return ErrCBCPayloadTooShort;
    // Everything before the ICV. With 80 octets and an ICV of 16, body is 64: 16 of IV and 48 of
    // ciphertext, or three blocks.
    const size_t body = payload.size() - icvLen;
    openMac_->Reset();
    openMac_->Write(aad);
    openMac_->Write(payload.first(body));
    if (!SecretEqual(openMac_->Sum().first(icvLen), payload.subspan(body))) return ErrESPIntegrityCheckFailed;
    // Looked at only after the ICV matched, so this error means that the sender produced an odd
    // length. The length check above keeps body at 16 or more, so the subtraction cannot wrap.
    if ((body - kEspBlock) % kEspBlock != 0) return ErrCBCCiphertextNotAligned;
    return {};
  }

  // A placeholder that always succeeds, so the shared Seal can ask either kind for an IV.
  base::Result<uint64_t> nextIV() override { return uint64_t{0}; }

  Integrity integ_;
  gcry::CipherHandle enc_;
  gcry::CipherHandle dec_;
  std::unique_ptr<HMAC> sealMac_;
  std::unique_ptr<HMAC> openMac_;
};

}  // namespace

// Appends to dst and leaves its earlier contents alone. A GCM plaintext of 100 octets adds 124: it
// is copied to offset 8 of the new part and the last 16 stay free for the tag. plaintext and aad
// must not point into dst, which may move when it grows.
base::Error ESPCrypter::Seal(Bytes& dst, ByteView aad, ByteView plaintext) {
  const size_t off = dst.size();
  dst.resize(off + Overhead() + plaintext.size());
  std::span<uint8_t> payload(dst.data() + off, dst.size() - off);
  if (!plaintext.empty()) std::memcpy(payload.data() + IVLen(), plaintext.data(), plaintext.size());
  auto iv = nextIV();
  // An AEAD IV is used up even if the encryption then fails, so a later packet cannot get the same
  // one.
  base::Error e = iv ? SealInPlace(aad, payload, *iv) : iv.error();
  if (e) {
    // The new part may still hold plaintext, so it is cleared before dst shrinks back.
    std::memset(payload.data(), 0, payload.size());
    dst.resize(off);
  }
  return e;
}

// The key material is key | salt: 20 octets for a 128-bit key and 36 for 256 bits. Octets beyond
// that are ignored.
base::Result<std::unique_ptr<ESPCrypter>> NewAESGCMESPCrypter(int keyBits, ByteView keyMaterial) {
  auto kl = aesKeyLen(keyBits);
  if (!kl) return base::Fail(kl.error());
  const size_t need = *kl + kEspSaltLen;
  // first and subspan do not check their bounds, so the length must be settled before they are
  // used.
  if (keyMaterial.size() < need) {
    return base::Fail(base::Errorf("cryptoutil: GCM key too short ({}, need {})", keyMaterial.size(), need));
  }
  auto c = std::make_unique<espAEAD>();
  if (base::Error e = c->init(espAesAlgo(*kl), GCRY_CIPHER_MODE_GCM, keyMaterial.first(*kl),
                              keyMaterial.subspan(*kl, kEspSaltLen))) {
    return base::Fail(e);
  }
  return std::unique_ptr<ESPCrypter>(std::move(c));
}

base::Result<std::unique_ptr<ESPCrypter>> NewChaCha20Poly1305ESPCrypter(ByteView keyMaterial) {
  // A 32-octet key followed by the salt, 36 octets in all; there is no key length to choose.
  constexpr size_t kNeed = 32 + kEspSaltLen;
  if (keyMaterial.size() < kNeed) {
    return base::Fail(base::Errorf("cryptoutil: ChaCha20 key too short ({}, need {})", keyMaterial.size(), kNeed));
  }
  auto c = std::make_unique<espAEAD>();
  if (base::Error e = c->init(GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, keyMaterial.first(32),
                              keyMaterial.subspan(32, kEspSaltLen))) {
    return base::Fail(e);
  }
  return std::unique_ptr<ESPCrypter>(std::move(c));
}

base::Result<std::unique_ptr<ESPCrypter>> NewAESCBCESPCrypter(int keyBits, ByteView keyMaterial,
                                                              const std::optional<Integrity>& integ,
                                                              ByteView integKey) {
  auto kl = aesKeyLen(keyBits);
  if (!kl) return base::Fail(kl.error());
  if (keyMaterial.size() < *kl) return base::Fail(base::Error::New("cryptoutil: CBC key too short"));
  // CBC gives no authentication by itself, so a missing integrity transform is an error and not a
  // weaker mode.
  if (!integ) return base::Fail(base::Error::New("cryptoutil: CBC ESP requires an integrity transform"));
  auto c = std::make_unique<espCBC>(*integ);
  if (base::Error e = c->init(keyMaterial.first(*kl), integKey)) return base::Fail(e);
  return std::unique_ptr<ESPCrypter>(std::move(c));
}

void setAEADCounterForTest(ESPCrypter& c, uint64_t lastIV) {
  // Does nothing for a CBC object, which has no counter. With lastIV = 2^64 - 2, one more packet
  // can be sealed and the next one reports exhaustion.
  if (auto* a = dynamic_cast<espAEAD*>(&c)) a->setCounter(lastIV);
}

}  // namespace kestrune::cryptoutil
