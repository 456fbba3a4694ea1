/*
 * Computes HMACs from libgcrypt's plain hashes and builds the PRF, prf+ and truncated integrity
 * values on them. HMAC::New turns the key into two padded blocks once and leaves the object ready
 * for Write; Sum ends a message, and Reset must come before the next one. Sum's result is a view
 * into the outer handle, valid until the next Sum or the object's end, so the PRF and Integrity
 * methods copy it out of their local HMAC.
 */
#include "engine/internal/cryptoutil/hmac.h"

#include <algorithm>
#include <array>

#include "engine/internal/cryptoutil/gcry.h"

namespace kestrune::cryptoutil {

namespace {

int mdAlgo(Hash h) {
  switch (h) {
    case Hash::SHA1: return GCRY_MD_SHA1;
    case Hash::SHA256: return GCRY_MD_SHA256;
    case Hash::SHA384: return GCRY_MD_SHA384;
    case Hash::SHA512: return GCRY_MD_SHA512;
  }
  return GCRY_MD_SHA256;
}

}  // namespace

size_t hashSize(Hash h) {
  switch (h) {
    case Hash::SHA1: return 20;
    case Hash::SHA256: return 32;
    case Hash::SHA384: return 48;
    case Hash::SHA512: return 64;
  }
  return 0;
}

size_t blockSize(Hash h) { return h == Hash::SHA384 || h == Hash::SHA512 ? 128 : 64; }

// The pads have room for the largest block, 128 octets; only the first block octets are used, 64
// for SHA-1 and SHA-256.
struct HMAC::Impl {
  int algo = 0;
  size_t block = 0;
  gcry::MdHandle inner;
  gcry::MdHandle outer;
  std::array<uint8_t, 128> ipad{};
  std::array<uint8_t, 128> opad{};
  ~Impl() {
    std::fill(ipad.begin(), ipad.end(), 0);
    std::fill(opad.begin(), opad.end(), 0);
  }
};

base::Result<std::unique_ptr<HMAC>> HMAC::New(Hash h, ByteView key) {
  gcry::ensureInit();
  std::unique_ptr<HMAC> m(new HMAC());
  m->impl_ = std::make_unique<Impl>();
  Impl& im = *m->impl_;
  im.algo = mdAlgo(h);
  im.block = blockSize(h);
  m->size_ = hashSize(h);
  if (base::Error e = im.inner.open(im.algo)) return base::Fail(e);
  if (base::Error e = im.outer.open(im.algo)) return base::Fail(e);
  // RFC 2104: a key longer than the block is hashed first; then zero-padded to the block.
  std::array<uint8_t, 128> k0{};
  // A 100-octet key is hashed to 32 octets for SHA-256 but copied as it is for SHA-512, whose
  // block is 128.
  if (key.size() > im.block) {
    gcry_md_hash_buffer(im.algo, k0.data(), key.data(), key.size());
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), k0.begin());
  }
  for (size_t i = 0; i < im.block; ++i) {
    im.ipad[i] = static_cast<uint8_t>(k0[i] ^ 0x36);
    im.opad[i] = static_cast<uint8_t>(k0[i] ^ 0x5c);
  }
  std::fill(k0.begin(), k0.end(), 0);
  m->Reset();
  return m;
}

HMAC::~HMAC() = default;

void HMAC::Reset() {
  gcry_md_reset(impl_->inner.h);
  gcry_md_write(impl_->inner.h, impl_->ipad.data(), impl_->block);
}

void HMAC::Write(ByteView data) {
  if (!data.empty()) gcry_md_write(impl_->inner.h, data.data(), data.size());
}

// Reading finalises the inner hash. innerSum points into the inner handle, so resetting the outer
// one leaves it intact.
ByteView HMAC::Sum() {
  const uint8_t* innerSum = gcry_md_read(impl_->inner.h, impl_->algo);
  gcry_md_reset(impl_->outer.h);
  gcry_md_write(impl_->outer.h, impl_->opad.data(), impl_->block);
  gcry_md_write(impl_->outer.h, innerSum, size_);
  return ByteView(gcry_md_read(impl_->outer.h, impl_->algo), size_);
}

PRF::PRF(Hash h) : hash_(h), size_(hashSize(h)) {}

PRF NewHMACPRF(Hash h) { return PRF(h); }

base::Result<Bytes> PRF::Apply(ByteView key, ByteView data) const {
  auto m = HMAC::New(hash_, key);
  if (!m) return base::Fail(m.error());
  (*m)->Write(data);
  ByteView s = (*m)->Sum();
  return Bytes(s.begin(), s.end());
}

base::Result<Bytes> PRF::Plus(ByteView key, ByteView seed, size_t length) const {
  if (length > 255 * size_) {
    return base::Fail(base::Errorf("cryptoutil: prf+ length {} exceeds 255 blocks", length));
  }
  auto m = HMAC::New(hash_, key);
  if (!m) return base::Fail(m.error());
  HMAC& h = **m;
  Bytes out;
  // Whole blocks are appended, fewer than length + size_ octets in all, so out never reallocates
  // and prev, a view into it, stays valid.
  out.reserve(length + size_);
  ByteView prev;
  // Each block is the HMAC of previous block, seed and counter. For SHA-256 and length 48, two
  // rounds give 64 octets, cut to 48 below. The length limit keeps n within one octet.
  for (unsigned n = 1; out.size() < length; ++n) {
    h.Reset();
    h.Write(prev);
    h.Write(seed);
    const uint8_t counter = static_cast<uint8_t>(n);
    h.Write(ByteView(&counter, 1));
    ByteView t = h.Sum();
    size_t start = out.size();
    out.insert(out.end(), t.begin(), t.end());
    prev = ByteView(out.data() + start, size_);
  }
  out.resize(length);
  return out;
}

// The ICV is capped at the digest size, so Sum never copies past the digest.
Integrity NewHMACIntegrity(Hash h, size_t keyLen, size_t icvLen) {
  return Integrity(h, keyLen, std::min(icvLen, hashSize(h)));
}

base::Result<Bytes> Integrity::Sum(ByteView key, ByteView data) const { return Sum(key, {data}); }

base::Result<Bytes> Integrity::Sum(ByteView key, std::initializer_list<ByteView> parts) const {
  auto m = HMAC::New(hash_, key);
  if (!m) return base::Fail(m.error());
  for (ByteView p : parts) (*m)->Write(p);
  ByteView s = (*m)->Sum();
  return Bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(icvLen_));
}

}  // namespace kestrune::cryptoutil
