#include "engine/internal/cryptoutil/sk_cipher.h"

#include <array>
#include <cstring>

#include "engine/internal/cryptoutil/gcry.h"

namespace kestrune::cryptoutil {

namespace {

constexpr size_t kSaltLen = 4;
constexpr size_t kAEADIVLen = 8;
constexpr size_t kTagLen = 16;
constexpr size_t kBlock = 16;

const base::Error ErrCBCRequiresSealETM = base::Error::New("cryptoutil: CBC requires SealETM");
const base::Error ErrCBCRequiresOpenETM = base::Error::New("cryptoutil: CBC requires OpenETM");
const base::Error ErrSKIntegrityCheckFailed = base::Error::New("cryptoutil: SK integrity check failed");

int aesAlgo(size_t keyLen) {
  switch (keyLen) {
    case 16: return GCRY_CIPHER_AES128;
    case 24: return GCRY_CIPHER_AES192;
    default: return GCRY_CIPHER_AES256;
  }
}

class aeadCipher final : public SKCipher {
 public:
  aeadCipher(size_t keyLen, int algo, int mode) : keyLen_(keyLen), algo_(algo), mode_(mode) {}

  bool AEAD() const override { return true; }
  size_t BlockLen() const override { return 1; }
  size_t ICVLen() const override { return kTagLen; }
  size_t IVLen() const override { return kAEADIVLen; }
  size_t KeyLen() const override { return keyLen_ + kSaltLen; }

  base::Result<Bytes> Seal(ByteView key, ByteView aad, ByteView plaintext) const override {
    gcry::CipherHandle c;
    std::array<uint8_t, 12> nonce;
    if (base::Error e = newAEAD(key, c, nonce)) return base::Fail(e);
    Bytes out(kAEADIVLen + plaintext.size() + kTagLen);
    ivBytes(std::span<uint8_t>(out.data(), kAEADIVLen));
    std::memcpy(nonce.data() + kSaltLen, out.data(), kAEADIVLen);
    uint8_t* ct = out.data() + kAEADIVLen;
    if (gcry_error_t e = gcry_cipher_setiv(c.h, nonce.data(), nonce.size())) return base::Fail(gcry::libError(e));
    if (gcry_error_t e = gcry_cipher_authenticate(c.h, aad.data(), aad.size())) return base::Fail(gcry::libError(e));
    if (gcry_error_t e = gcry_cipher_encrypt(c.h, ct, plaintext.size(), plaintext.data(), plaintext.size())) {
      return base::Fail(gcry::libError(e));
    }
    if (gcry_error_t e = gcry_cipher_gettag(c.h, ct + plaintext.size(), kTagLen)) return base::Fail(gcry::libError(e));
    return out;
  }

  base::Result<Bytes> Open(ByteView key, ByteView aad, ByteView payload) const override {
    if (payload.size() < kAEADIVLen + kTagLen) return base::Fail(ErrAEADPayloadTooShort);
    gcry::CipherHandle c;
    std::array<uint8_t, 12> nonce;
    if (base::Error e = newAEAD(key, c, nonce)) return base::Fail(e);
    std::memcpy(nonce.data() + kSaltLen, payload.data(), kAEADIVLen);
    const size_t n = payload.size() - kAEADIVLen - kTagLen;
    Bytes out(n);
    if (gcry_error_t e = gcry_cipher_setiv(c.h, nonce.data(), nonce.size())) return base::Fail(gcry::libError(e));
    if (gcry_error_t e = gcry_cipher_authenticate(c.h, aad.data(), aad.size())) return base::Fail(gcry::libError(e));
    if (gcry_error_t e = gcry_cipher_decrypt(c.h, out.data(), n, payload.data() + kAEADIVLen, n)) {
      return base::Fail(gcry::libError(e));
    }
    if (gcry_error_t e = gcry_cipher_checktag(c.h, payload.data() + kAEADIVLen + n, kTagLen)) {
      // Never hand out plaintext that failed authentication.
      if (!out.empty()) std::memset(out.data(), 0, out.size());
      return base::Fail(gcry::libError(e));
    }
    return out;
  }

 private:
  // A fresh cipher from the first keyLen octets; the salt (next 4) goes to the front of
  // the nonce.
  base::Error newAEAD(ByteView key, gcry::CipherHandle& c, std::array<uint8_t, 12>& nonce) const {
    if (key.size() < keyLen_ + kSaltLen) return gcry::libError(GPG_ERR_INV_KEYLEN);
    if (base::Error e = c.open(algo_, mode_, key.first(keyLen_))) return e;
    std::memcpy(nonce.data(), key.data() + keyLen_, kSaltLen);
    return {};
  }

  size_t keyLen_;
  int algo_;
  int mode_;
};

class cbcCipher final : public SKCipher, public ETMCipher {
 public:
  explicit cbcCipher(size_t keyLen) : keyLen_(keyLen) {}

  bool AEAD() const override { return false; }
  size_t BlockLen() const override { return kBlock; }
  size_t ICVLen() const override { return 0; }
  size_t IVLen() const override { return kBlock; }
  size_t KeyLen() const override { return keyLen_; }

  base::Result<Bytes> Open(ByteView, ByteView, ByteView) const override {
    return base::Fail(ErrCBCRequiresOpenETM);
  }
  base::Result<Bytes> Seal(ByteView, ByteView, ByteView) const override {
    return base::Fail(ErrCBCRequiresSealETM);
  }

  base::Result<Bytes> SealETM(ByteView encKey, ByteView integKey, const Integrity& integrity, ByteView aad,
                              ByteView plaintext) const override {
    gcry::CipherHandle c;
    if (base::Error e = c.open(aesAlgoFor(encKey), GCRY_CIPHER_MODE_CBC, encKey)) {
      return base::Fail(e);
    }
    if (plaintext.size() % kBlock != 0) {
      return base::Fail(base::Errorf("cryptoutil: CBC plaintext not block-aligned ({})", plaintext.size()));
    }
    Bytes out(kBlock + plaintext.size());
    ivBytes(std::span<uint8_t>(out.data(), kBlock));
    if (gcry_error_t e = gcry_cipher_setiv(c.h, out.data(), kBlock)) return base::Fail(gcry::libError(e));
    if (gcry_error_t e =
            gcry_cipher_encrypt(c.h, out.data() + kBlock, plaintext.size(), plaintext.data(), plaintext.size())) {
      return base::Fail(gcry::libError(e));
    }
    auto icv = integrity.Sum(integKey, {aad, ByteView(out)});
    if (!icv) return base::Fail(icv.error());
    out.insert(out.end(), icv->begin(), icv->end());
    return out;
  }

  base::Result<Bytes> OpenETM(ByteView encKey, ByteView integKey, const Integrity& integrity, ByteView aad,
                              ByteView payload) const override {
    const size_t icvLen = integrity.ICVLen();
    if (payload.size() < icvLen + kBlock) return base::Fail(ErrCBCPayloadTooShort);
    ByteView body = payload.first(payload.size() - icvLen);
    auto icv = integrity.Sum(integKey, {aad, body});
    if (!icv) return base::Fail(icv.error());
    if (!SecretEqual(*icv, payload.last(icvLen))) return base::Fail(ErrSKIntegrityCheckFailed);
    const size_t n = body.size() - kBlock;
    if (n % kBlock != 0) return base::Fail(ErrCBCCiphertextNotAligned);
    gcry::CipherHandle c;
    if (base::Error e = c.open(aesAlgoFor(encKey), GCRY_CIPHER_MODE_CBC, encKey)) return base::Fail(e);
    if (gcry_error_t e = gcry_cipher_setiv(c.h, body.data(), kBlock)) return base::Fail(gcry::libError(e));
    Bytes out(n);
    if (gcry_error_t e = gcry_cipher_decrypt(c.h, out.data(), n, body.data() + kBlock, n)) {
      return base::Fail(gcry::libError(e));
    }
    return out;
  }

 private:
  // The AES variant follows the key handed in; a key of another length than 16, 24 or 32
  // octets is refused by the library's setkey.
  static int aesAlgoFor(ByteView key) { return aesAlgo(key.size()); }

  size_t keyLen_;
};

}  // namespace

base::Result<std::shared_ptr<const SKCipher>> NewAESGCMSKCipher(int keyBits) {
  auto n = aesKeyLen(keyBits);
  if (!n) return base::Fail(n.error());
  return std::make_shared<aeadCipher>(*n, aesAlgo(*n), GCRY_CIPHER_MODE_GCM);
}

base::Result<std::shared_ptr<const SKCipher>> NewAESCBCSKCipher(int keyBits) {
  auto n = aesKeyLen(keyBits);
  if (!n) return base::Fail(n.error());
  return std::make_shared<cbcCipher>(*n);
}

std::shared_ptr<const SKCipher> NewChaCha20Poly1305SKCipher() {
  return std::make_shared<aeadCipher>(32, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305);
}

}  // namespace kestrune::cryptoutil
