// HMAC (RFC 2104) as the IKE pseudo-random function with prf+ (RFC 7296 2.13) and as the
// truncated integrity MAC. Both are small values without key or state: every call keys
// its own HMAC, so they may be shared between threads.
#pragma once

#include <memory>

#include "engine/internal/cryptoutil/cryptoutil.h"

namespace kestrune::cryptoutil {

enum class Hash { SHA1, SHA256, SHA384, SHA512 };

// Output octets of the hash.
size_t hashSize(Hash h);

// A keyed HMAC, the "constructor" both PRF and Integrity hand out. Reset returns to the
// keyed start state, so one object serves many messages without allocating: libgcrypt's
// own HMAC mode allocates a buffer in every finalisation, so the two hash passes of
// RFC 2104 run here over plain hash handles with the padded key blocks kept.
class HMAC {
 public:
  static base::Result<std::unique_ptr<HMAC>> New(Hash h, ByteView key);
  ~HMAC();
  HMAC(const HMAC&) = delete;
  HMAC& operator=(const HMAC&) = delete;

  // Starts a new message (a new object starts ready).
  void Reset();
  void Write(ByteView data);
  // Finishes the MAC; the view stays valid until the next Reset. Call Reset before
  // writing the next message.
  ByteView Sum();
  size_t Size() const { return size_; }

 private:
  HMAC() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t size_ = 0;
};

class PRF {
 public:
  size_t Size() const { return size_; }
  size_t PreferredKeyLen() const { return size_; }
  Hash hash() const { return hash_; }

  base::Result<std::unique_ptr<HMAC>> NewHMAC(ByteView key) const { return HMAC::New(hash_, key); }

  // HMAC(key, data), full output.
  base::Result<Bytes> Apply(ByteView key, ByteView data) const;
  // prf+: T1 = prf(K, S | 0x01), Tn = prf(K, Tn-1 | S | n), concatenated and cut to length.
  // The counter is one octet, so at most 255 blocks can be produced.
  base::Result<Bytes> Plus(ByteView key, ByteView seed, size_t length) const;

 private:
  friend PRF NewHMACPRF(Hash h);
  explicit PRF(Hash h);
  Hash hash_;
  size_t size_;
};

class Integrity {
 public:
  size_t KeyLen() const { return keyLen_; }
  size_t ICVLen() const { return icvLen_; }
  Hash hash() const { return hash_; }

  base::Result<std::unique_ptr<HMAC>> NewHMAC(ByteView key) const { return HMAC::New(hash_, key); }

  // HMAC(key, data) cut to ICVLen octets.
  base::Result<Bytes> Sum(ByteView key, ByteView data) const;
  // The same over the concatenation of parts (no copy of the parts).
  base::Result<Bytes> Sum(ByteView key, std::initializer_list<ByteView> parts) const;

 private:
  friend Integrity NewHMACIntegrity(Hash h, size_t keyLen, size_t icvLen);
  Integrity(Hash h, size_t keyLen, size_t icvLen) : hash_(h), keyLen_(keyLen), icvLen_(icvLen) {}
  Hash hash_;
  size_t keyLen_;
  size_t icvLen_;
};

PRF NewHMACPRF(Hash h);
// icvLen is clamped to the hash size.
Integrity NewHMACIntegrity(Hash h, size_t keyLen, size_t icvLen);

}  // namespace kestrune::cryptoutil
