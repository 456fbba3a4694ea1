// The computations of RFC 2759 (MS-CHAPv2) and RFC 3079 (its key derivation), named after
// the RFCs' functions. The password enters once, in ntPasswordHash; everything after works
// from its hash, which is also all an authenticator keeps.
#pragma once

#include <string>
#include <string_view>

#include "base/secret.h"
#include "engine/internal/ikev2/eap/eap.h"

namespace kestrune::eap {

Bytes md4(ByteView data);
// MD4 of the password as UTF-16LE code units.
base::Secret ntPasswordHash(std::string_view password);
base::Secret ntPasswordHashHash(ByteView passwordHash);
// The first 8 octets of SHA-1(peer | authenticator challenge | user).
Bytes challengeHash(ByteView peerChallenge, ByteView authChallenge, std::string_view user);
// 7 key octets spread over 8, seven bits each, the low (parity) bit left 0.
Bytes expandDESKey(ByteView key7);
// One DES block under a 7-octet key (weak keys included: a hash may make one).
base::Result<Bytes> desEncrypt(ByteView clear8, ByteView key7);
// The 24-octet answer to an 8-octet challenge under a 16-octet password hash.
base::Result<Bytes> challengeResponse(ByteView challenge, ByteView passwordHash);
base::Result<Bytes> generateNTResponse(ByteView authChallenge, ByteView peerChallenge, std::string_view user,
                                       ByteView passwordHash);
// "S=" and 40 upper-case hex digits.
std::string generateAuthenticatorResponse(ByteView passwordHash, ByteView ntResponse, ByteView peerChallenge,
                                          ByteView authChallenge, std::string_view user);
base::Secret getMasterKey(ByteView passwordHashHash, ByteView ntResponse);
base::Secret getAsymmetricStartKey(ByteView masterKey, size_t n, bool isSend, bool isServer);
// Receive key ‖ send key, both as the authenticator sees them, then 32 zero octets: both
// ends compute it in this order and so agree.
base::Secret deriveMSK(ByteView passwordHash, ByteView ntResponse);

}  // namespace kestrune::eap
