// EAP packets (RFC 3748) as IKEv2 carries them in its EAP payload, and the peer side of
// EAP-MSCHAPv2 (type 26): reading the authenticator's challenge, answering it (RFC 2759)
// and the 64-octet Master Session Key both ends derive from the answer (RFC 3079).
//
//   Code | Identifier | Length (2, whole packet) | Type | type data     Request, Response
//   Code | Identifier | 00 04                                         Success, Failure
//
// MS-CHAPv2 type data: OpCode | MS-CHAPv2-ID | MS-Length (2) | ...
//   Challenge  Value-Size 16 | Challenge (16) | Name
//   Response   Value-Size 49 | Peer-Challenge (16) | Reserved (8) | NT-Response (24) | Flags | Name
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::eap {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint8_t kRequest = 1, kResponse = 2, kSuccess = 3, kFailure = 4;
inline constexpr uint8_t kTypeMSCHAPv2 = 26;
inline constexpr uint8_t kOpChallenge = 1, kOpResponse = 2, kOpSuccess = 3, kOpFailure = 4;
inline constexpr size_t kMSKLen = 64;

struct Packet {
  uint8_t Code = 0;
  uint8_t Identifier = 0;
  uint8_t Type = 0;  // Request and Response only
  Bytes Data;        // the type data

  // Success and Failure are the four header octets whatever Type and Data hold.
  Bytes Marshal() const;
};

// Fails with "eap: packet too short", "eap: bad length %d" (Length below 4 or beyond the
// octets given) or "eap: request/response missing type". Octets after Length are ignored.
base::Result<Packet> Parse(ByteView b);

// The authenticator's MS-CHAPv2 Challenge.
struct ClientChallenge {
  uint8_t ID = 0;
  std::array<uint8_t, 16> Challenge{};
  Bytes Name;
};

// The type data of a Request when it is an MS-CHAPv2 Challenge: more than 20 octets with
// OpCode 1. MS-Length and Value-Size are not checked.
std::optional<ClientChallenge> ParseChallenge(ByteView typeData);

struct Answer {
  Bytes Data;  // the Response type data
  Bytes MSK;   // kMSKLen octets
};

// The Response to c with a fresh Peer-Challenge, and the MSK it leads to. The password is
// UTF-8; each character counts as its UTF-16 code unit (the low 16 bits).
base::Result<Answer> BuildResponse(const ClientChallenge& c, std::string_view user, std::string_view password);

// The peer's acknowledgement of an MS-CHAPv2 Success: the single OpCode octet 3.
Bytes SuccessResponseData();

}  // namespace kestrune::eap
