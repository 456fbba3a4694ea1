/*
 * Computes the MS-CHAPv2 hashes, responses and keys as functions that keep nothing between calls.
 * The answer to a challenge runs from challengeHash into challengeResponse, which encrypts the
 * 8-octet result three times with desEncrypt. The MSK runs from the password hash through its own
 * hash and the master key to two start keys, which deriveMSK joins. The digests are all made in
 * secretDigest, and intermediate keys are held in base::Secret. Callers must pass views of the
 * right length, as the functions index into them without checking.
 */
#include "engine/internal/ikev2/eap/mschapv2.h"

#include <algorithm>

#include "base/printf.h"
#include "engine/internal/cryptoutil/gcry.h"

namespace kestrune::eap {

namespace {

ByteView text(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The first n octets of the digest (all of it when n is 0), as a Secret: most digests
// here are keys or hashes of the password.
base::Secret secretDigest(int algo, std::initializer_list<ByteView> parts, size_t n = 0) {
  cryptoutil::gcry::MdHandle md;
  // MD4 and SHA-1 are always present in the libgcrypt builds we link; without them no
  // MS-CHAPv2 exchange can run at all.
  if (md.open(algo)) std::abort();
  // The parts are hashed as one run of octets, without separators, so their order decides the
  // result.
  for (ByteView p : parts) gcry_md_write(md.h, p.data(), p.size());
  // The pointer leads into the handle's own buffer and holds only as long as md is open.
  const uint8_t* out = gcry_md_read(md.h, algo);
  size_t len = gcry_md_get_algo_dlen(algo);
  // With n = 16 a 20-octet SHA-1 digest is cut to its first 16; an n beyond the digest length
  // gives the whole digest.
  return base::Secret(ByteView(out, n && n < len ? n : len));
}

Bytes digest(int algo, std::initializer_list<ByteView> parts) {
  base::Secret d = secretDigest(algo, parts);
  return Bytes(d.begin(), d.end());
}

// UTF-8 to code points; an octet that starts no valid sequence counts as U+FFFD.
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    // The lead octet gives the sequence length: 0x41 is 1, 0xc3 is 2, 0xe2 is 3, 0xf0 is 4. A
    // stray continuation octet such as 0x80 gives 0 and is refused below.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    char32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    // Checked before the loop so that a sequence cut off by the end of the string is not read past
    // it.
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) {
      auto cc = static_cast<uint8_t>(s[i + k]);
      ok = (cc & 0xc0) == 0x80;
      cp = cp << 6 | (cc & 0x3f);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin holds the smallest code point for each length, which rules out overlong forms: c0 af
    // decodes to 0x2f, below 0x80. Surrogates and values above 0x10ffff are refused as well.
    if (ok && (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (!ok) {
      out.push_back(0xfffd);
      // Only the one octet is skipped, so decoding resumes at the next: c0 af becomes two U+FFFD,
      // not one.
      i++;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

constexpr std::string_view kAuthMagic1 = "Magic server to client signing constant";
constexpr std::string_view kAuthMagic2 = "Pad to make it do more than one iteration";
constexpr std::string_view kMasterMagic = "This is the MPPE Master Key";
constexpr std::string_view kKeyMagic2 =
    "On the client side, this is the send key; on the server side, it is the receive key.";
constexpr std::string_view kKeyMagic3 =
    "On the client side, this is the receive key; on the server side, it is the send key.";

}  // namespace

Bytes md4(ByteView data) { return digest(GCRY_MD_MD4, {data}); }

base::Secret ntPasswordHash(std::string_view password) {
  std::vector<char32_t> cps = codePoints(password);
  base::Secret units(2 * cps.size());
  for (size_t i = 0; i < cps.size(); i++) {
    // Low octet first: U+20AC becomes ac 20. A code point above U+FFFF keeps its low 16 bits, so
    // U+1F600 becomes 00 f6.
    units.data()[2 * i] = static_cast<uint8_t>(cps[i]);
    units.data()[2 * i + 1] = static_cast<uint8_t>(cps[i] >> 8);
  }
  // cps is an ordinary vector that does not wipe itself, so its buffer is cleared by hand before
  // it is freed.
  base::secureWipe(cps.data(), cps.size() * sizeof(char32_t));
  return secretDigest(GCRY_MD_MD4, {units});
}

base::Secret ntPasswordHashHash(ByteView passwordHash) { return secretDigest(GCRY_MD_MD4, {passwordHash}); }

Bytes challengeHash(ByteView peerChallenge, ByteView authChallenge, std::string_view user) {
  Bytes d = digest(GCRY_MD_SHA1, {peerChallenge, authChallenge, text(user)});
  d.resize(8);
  return d;
}

Bytes expandDESKey(ByteView k) {
  Bytes out(8);
  out[0] = static_cast<uint8_t>(k[0] & 0xfe);
  // Each output octet takes the low bits left over from one key octet and the high bits of the
  // next. With k[0] = 01 and the rest 0, out[0] is 0 and out[1] is 01 << 7 = 80.
  for (size_t i = 1; i < 7; i++) out[i] = static_cast<uint8_t>(((k[i - 1] << (8 - i)) | (k[i] >> i)) & 0xfe);
  out[7] = static_cast<uint8_t>(k[6] << 1);
  return out;
}

base::Result<Bytes> desEncrypt(ByteView clear8, ByteView key7) {
  cryptoutil::gcry::ensureInit();
  base::Secret key(expandDESKey(key7));
  gcry_cipher_hd_t h = nullptr;
  if (gcry_error_t e = gcry_cipher_open(&h, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0)) {
    return base::Fail(cryptoutil::gcry::libError(e));
  }
  // A password hash can spread into a weak DES key (two zero octets at its end give an
  // all-zero third key); the algorithm uses it all the same.
  gcry_cipher_ctl(h, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
  gcry_error_t e = gcry_cipher_setkey(h, key.data(), key.size());
  // A weak-key code is passed over, and the encryption below goes on with that key; other errors
  // end the call, after the handle is closed.
  if (e && gcry_err_code(e) != GPG_ERR_WEAK_KEY) {
    gcry_cipher_close(h);
    return base::Fail(cryptoutil::gcry::libError(e));
  }
  Bytes out(8);
  e = gcry_cipher_encrypt(h, out.data(), out.size(), clear8.data(), 8);
  gcry_cipher_close(h);
  if (e) return base::Fail(cryptoutil::gcry::libError(e));
  return out;
}

base::Result<Bytes> challengeResponse(ByteView challenge, ByteView passwordHash) {
  // The 16-octet hash is padded with zeros to 21, which divides into three 7-octet DES keys.
  base::Secret z(21);
  std::copy(passwordHash.begin(), passwordHash.end(), z.data());
  Bytes out;
  for (size_t i = 0; i < 3; i++) {
    // The keys are octets 0-6, 7-13 and 14-20, so the third holds only the last two octets of the
    // hash and five zeros. Each encrypts the same challenge, giving 3 x 8 = 24 octets.
    auto block = desEncrypt(challenge, z.view().subspan(7 * i, 7));
    if (!block) return base::Fail(block.error());
    out.insert(out.end(), block->begin(), block->end());
  }
  return out;
}

base::Result<Bytes> generateNTResponse(ByteView authChallenge, ByteView peerChallenge, std::string_view user,
                                       ByteView passwordHash) {
  // challengeHash takes the peer's challenge first, the reverse of this function's own parameters;
  // swapped, the authenticator would compute another response.
  return challengeResponse(challengeHash(peerChallenge, authChallenge, user), passwordHash);
}

std::string generateAuthenticatorResponse(ByteView passwordHash, ByteView ntResponse, ByteView peerChallenge,
                                          ByteView authChallenge, std::string_view user) {
  base::Secret hh = ntPasswordHashHash(passwordHash);
  Bytes d = digest(GCRY_MD_SHA1, {hh, ntResponse, text(kAuthMagic1)});
  // The first digest is fed into the second before d is overwritten with the result.
  d = digest(GCRY_MD_SHA1, {d, challengeHash(peerChallenge, authChallenge, user), text(kAuthMagic2)});
  std::string s = "S=";
  for (uint8_t b : d) s += base::Sprintf("%02X", b);
  return s;
}

base::Secret getMasterKey(ByteView passwordHashHash, ByteView ntResponse) {
  return secretDigest(GCRY_MD_SHA1, {passwordHashHash, ntResponse, text(kMasterMagic)}, 16);
}

base::Secret getAsymmetricStartKey(ByteView masterKey, size_t n, bool isSend, bool isServer) {
  static const Bytes pad1(40, 0x00), pad2(40, 0xf2);
  // The four cases share two strings: server send and client receive use kKeyMagic3, server
  // receive and client send use kKeyMagic2. Each direction thus has one key, known to both ends.
  std::string_view magic = isSend == isServer ? kKeyMagic3 : kKeyMagic2;
  base::Secret full = secretDigest(GCRY_MD_SHA1, {masterKey, pad1, text(magic), pad2});
  base::Secret d(n);
  std::copy_n(full.begin(), std::min(n, full.size()), d.data());
  return d;
}

base::Secret deriveMSK(ByteView passwordHash, ByteView ntResponse) {
  base::Secret mk = getMasterKey(ntPasswordHashHash(passwordHash), ntResponse);
  // isServer is true for both keys although the peer calls this too; passing its own side instead
  // would swap the halves of the MSK.
  base::Secret recv = getAsymmetricStartKey(mk, 16, false, true);
  base::Secret send = getAsymmetricStartKey(mk, 16, true, true);
  base::Secret msk(kMSKLen);  // the receive key, the send key, zeros
  std::copy(recv.begin(), recv.end(), msk.data());
  std::copy(send.begin(), send.end(), msk.data() + recv.size());
  return msk;
}

}  // namespace kestrune::eap
