// The authenticator side of EAP-MSCHAPv2, for the gateway: one Authenticator per peer,
// fed the peer's EAP packets in order, and the user file it checks them against.
//
//   Start()          → Request/Identity
//   Identity         → Request/Challenge
//   Response         → Request/Success (S=authenticator response) or Request/Failure
//   Success ack      → EAP-Success: done, MSK() valid
//   Failure ack      → EAP-Failure: done, refused
//
// The gateway never holds a password, only its NT hash (MD4 of the UTF-16LE password),
// which is all MS-CHAPv2 needs and still a password equivalent: the file must be private.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/internal/ikev2/eap/eap.h"

namespace kestrune::eap {

// The NT hash (16 octets) of a user name as sent in the MS-CHAPv2 Response, or nullopt
// for a user not known.
using HashLookup = std::function<std::optional<base::Secret>(std::string_view user)>;

// A user file: lines "NAME : HASH", HASH being 32 hex digits; blank lines and lines
// starting with '#' are skipped; the last colon ends the name. Errors name the line, never a hash.
base::Result<std::map<std::string, base::Secret, std::less<>>> ParseUserFile(std::string_view text);

class Authenticator {
 public:
  struct Step {
    Bytes Reply;      // the EAP packet to send back; empty: the packet was ignored
    bool Done = false;
    base::Error Err;  // set when done without success (wraps the reason)
  };

  // name: this side's name in the Challenge.
  Authenticator(HashLookup lookup, std::string name);

  // The Identity request.
  Bytes Start();
  // The peer's next packet.
  Step OnPacket(ByteView packet);
  // After a successful Done: the 64-octet MSK and the user whose password hash the peer
  // proved (the MS-CHAPv2 name).
  const base::Secret& MSK() const { return msk; }
  const std::string& User() const { return user; }
  // The identity the peer gave, as it gave it (not proved by itself).
  const std::string& Identity() const { return identity; }

 private:
  enum class stage { fresh, identity, challenged, succeeded, refused, done };
  Bytes request(uint8_t op, std::string_view message);
  Bytes challengeRequest();
  Step fail(base::Error why);

  HashLookup lookup;
  std::string name;
  stage st = stage::fresh;
  uint8_t ident = 0;     // EAP Identifier of the last request
  uint8_t msID = 0;      // MS-CHAPv2-ID of the exchange
  Bytes challenge;
  std::string user, identity;
  base::Secret msk;
  base::Error refusal;
};

}  // namespace kestrune::eap
