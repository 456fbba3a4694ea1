/*
 * Selects cryptoutil algorithm objects by negotiated transform ID, one switch per transform type.
 * IDs without a case leave the switch and reach the error at the end of the function, which
 * carries the number. ESPCrypter is the one function that combines two types, calling Integrity
 * when the cipher is AES-CBC.
 */
#include "engine/internal/ikev2/transform/transform.h"

namespace kestrune::transform {

using cryptoutil::Hash;

// IDs have meaning only within their transform type: 20 is AES-GCM here but the P-384 group in DH.
// As all are plain ints, the compiler does not notice one passed to the wrong function.
base::Result<std::shared_ptr<const cryptoutil::SKCipher>> Cipher(int id, int keyLenBits) {
  switch (id) {
    case kENCR_AES_CBC: return cryptoutil::NewAESCBCSKCipher(keyLenBits);
    case kENCR_AES_GCM_16: return cryptoutil::NewAESGCMSKCipher(keyLenBits);
    // ChaCha20-Poly1305 has one key size, so keyLenBits is ignored.
    case kENCR_CHACHA20_POLY1305: return cryptoutil::NewChaCha20Poly1305SKCipher();
  }
  return base::Fail(base::Errorf("transform: unsupported ENCR {}", id));
}

base::Result<cryptoutil::PRF> PRF(int id) {
  switch (id) {
    case kPRF_HMAC_SHA1: return cryptoutil::NewHMACPRF(Hash::SHA1);
    case kPRF_HMAC_SHA2_256: return cryptoutil::NewHMACPRF(Hash::SHA256);
    case kPRF_HMAC_SHA2_384: return cryptoutil::NewHMACPRF(Hash::SHA384);
    case kPRF_HMAC_SHA2_512: return cryptoutil::NewHMACPRF(Hash::SHA512);
  }
  return base::Fail(base::Errorf("transform: unsupported PRF {}", id));
}

base::Result<cryptoutil::Integrity> Integrity(int id) {
  switch (id) {
    // The numbers are key and ICV octets. The key is as long as the hash output and the ICV is its
    // truncation: 12 octets are the 96 bits in the name.
    case kAUTH_HMAC_SHA1_96: return cryptoutil::NewHMACIntegrity(Hash::SHA1, 20, 12);
    case kAUTH_HMAC_SHA2_256_128: return cryptoutil::NewHMACIntegrity(Hash::SHA256, 32, 16);
    case kAUTH_HMAC_SHA2_384_192: return cryptoutil::NewHMACIntegrity(Hash::SHA384, 48, 24);
    case kAUTH_HMAC_SHA2_512_256: return cryptoutil::NewHMACIntegrity(Hash::SHA512, 64, 32);
  }
  return base::Fail(base::Errorf("transform: unsupported integrity {}", id));
}

base::Result<std::unique_ptr<cryptoutil::DHGroup>> DH(int id) {
  switch (id) {
    case kMODP2048: return cryptoutil::NewMODP2048();
    case kMODP3072: return cryptoutil::NewMODP3072();
    case kMODP4096: return cryptoutil::NewMODP4096();
    case kECP256: return cryptoutil::NewECDH(cryptoutil::Curve::P256, true);
    case kECP384: return cryptoutil::NewECDH(cryptoutil::Curve::P384, true);
    case kECP521: return cryptoutil::NewECDH(cryptoutil::Curve::P521, true);
    case kCurve25519: return cryptoutil::NewECDH(cryptoutil::Curve::X25519, false);
  }
  return base::Fail(base::Errorf("transform: unsupported DH group {}", id));
}

base::Result<std::unique_ptr<cryptoutil::ESPCrypter>> ESPCrypter(int encrID, int keyLenBits,
                                                                 cryptoutil::ByteView encKey, int integID,
                                                                 cryptoutil::ByteView integKey) {
  switch (encrID) {
    case kENCR_AES_CBC: {
      // CBC gives no integrity protection of its own, so an unknown ID, 0 included, must end here
      // and not yield a crypter without a check.
      auto integ = Integrity(integID);
      if (!integ) return base::Fail(integ.error());
      return cryptoutil::NewAESCBCESPCrypter(keyLenBits, encKey, *integ, integKey);
    }
    case kENCR_AES_GCM_16: return cryptoutil::NewAESGCMESPCrypter(keyLenBits, encKey);
    case kENCR_CHACHA20_POLY1305: return cryptoutil::NewChaCha20Poly1305ESPCrypter(encKey);
  }
  return base::Fail(base::Errorf("transform: unsupported ESP ENCR {}", encrID));
}

}  // namespace kestrune::transform
