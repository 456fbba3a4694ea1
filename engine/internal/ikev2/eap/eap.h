// EAP packets (RFC 3748) as IKEv2 carries them in its EAP payload, and the peer side of
// EAP-MSCHAPv2 (type 26): reading the authenticator's challenge, answering it (RFC 2759)
// and the 64-octet Master Session Key both ends derive from the answer (RFC 3079).
// Peer runs a whole conversation: Identity, Notification and requests for methods we do
// not speak (answered with a Nak offering MS-CHAPv2) before the challenge.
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
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace kestrune::eap {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint8_t kRequest = 1, kResponse = 2, kSuccess = 3, kFailure = 4;
inline constexpr uint8_t kTypeIdentity = 1, kTypeNotification = 2, kTypeNak = 3, kTypeMSCHAPv2 = 26;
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
  Bytes Data;         // the Response type data
  base::Secret MSK;   // kMSKLen octets
};

// The Response to c with a fresh Peer-Challenge, and the MSK it leads to. The password is
// UTF-8; each character counts as its UTF-16 code unit (the low 16 bits).
base::Result<Answer> BuildResponse(const ClientChallenge& c, std::string_view user, std::string_view password);

// The peer's acknowledgement of an MS-CHAPv2 Success: the single OpCode octet 3.
Bytes SuccessResponseData();

// How a method reads in messages: "EAP-TLS", "EAP type 99" for one without a name here.
std::string MethodName(uint8_t type);

// The authenticator answered the MS-CHAPv2 Response with a Failure, or ended the
// conversation with EAP-Failure before any method ran.
extern const base::Error ErrRejected;
// The authenticator asked only for methods we do not speak (wrapped by the error that
// names the method).
extern const base::Error ErrNoCommonMethod;

// The peer side of one EAP conversation, fed the authenticator's packets in order:
//
//   Request/Identity         → Response/Identity (the user name), at most kMaxIdentityRounds
//   Request/Notification     → an empty Response/Notification, its text in Step::Note
//   Request/another method   → Legacy Nak offering MS-CHAPv2; a second such request ends it
//   Request/MS-CHAPv2 Challenge → Response (stage responded; MSK() valid from here)
//   MS-CHAPv2 Success        → the acknowledgement (stage acknowledged)
//   EAP-Success              → Step::Done
//
// The user name and password are viewed, not copied: they must outlive the Peer.
class Peer {
 public:
  static constexpr int kMaxIdentityRounds = 3;
  static constexpr int kMaxNotifications = 8;

  enum class Stage { opening, responded, acknowledged };

  struct Step {
    Packet Reply;      // the Response to send, unless Done
    bool Done = false;
    std::string Note;  // what to log about this round (never a secret), may be empty
  };

  Peer(std::string_view u, std::string_view pw) : user(u), password(pw) {}

  base::Result<Step> OnRequest(ByteView packet);
  Stage stage() const { return st; }
  // The 64-octet MSK once the challenge is answered.
  const base::Secret& MSK() const { return msk; }

 private:
  base::Result<Step> opening(const Packet& p);

  std::string_view user, password;
  Stage st = Stage::opening;
  int identityRounds = 0, notifications = 0;
  std::optional<uint8_t> nakked;  // the method we declined
  base::Secret msk;
};

}  // namespace kestrune::eap
