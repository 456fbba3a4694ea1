/*
 * Encodes and decodes EAP packets and runs the peer's half of an EAP-MSCHAPv2 conversation as a
 * small state machine. Each incoming packet goes to Peer::OnRequest, which acts on the current
 * stage; in the first stage it hands the parsed packet to Peer::opening, which answers identity,
 * notification and foreign-method requests until a challenge arrives. The challenge passes through
 * ParseChallenge and BuildResponse, giving the response to send and the MSK the Peer keeps. The
 * stage moves forward only, from opening to responded to acknowledged, and an error leaves it
 * where it was.
 */
#include "engine/internal/ikev2/eap/eap.h"

#include <algorithm>

#include "base/printf.h"
#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/ikev2/eap/mschapv2.h"

namespace kestrune::eap {

namespace {

constexpr size_t kHeaderLen = 4;
constexpr size_t kChallengeLen = 16;
// OpCode, MS-CHAPv2-ID, MS-Length (2), Value-Size, Challenge.
constexpr size_t kChallengeNameAt = 5 + kChallengeLen;
// Peer-Challenge 16, reserved 8, NT-Response 24 and flags 1 make 49; the user name that follows is
// not counted.
constexpr uint8_t kResponseValueSize = 49;

}  // namespace

Bytes Packet::Marshal() const {
  if (Code == kSuccess || Code == kFailure) return Bytes{Code, Identifier, 0, 4};
  // Length covers the header, the type octet and the data, high octet first: 300 data octets give
  // n = 305, written as 01 31.
  size_t n = kHeaderLen + 1 + Data.size();
  Bytes out{Code, Identifier, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), Type};
  out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

base::Result<Packet> Parse(ByteView b) {
  if (b.size() < kHeaderLen) return base::Fail(base::Error::New("eap: packet too short"));
  size_t length = static_cast<size_t>(b[2]) << 8 | b[3];
  // Both bounds matter further down: Data is cut out by length, so a length past the view would
  // read beyond its end.
  if (length < kHeaderLen || length > b.size()) {
    return base::Fail(base::Error::New(base::Sprintf("eap: bad length %d", length)));
  }
  Packet p;
  p.Code = b[0];
  p.Identifier = b[1];
  // Returning here leaves Type 0 and Data empty even when length leaves room for more octets.
  if (p.Code == kSuccess || p.Code == kFailure) return p;
  if (length < kHeaderLen + 1) return base::Fail(base::Error::New("eap: request/response missing type"));
  p.Type = b[4];
  // The end comes from length, not from b.size(): 01 05 00 07 1a 01 02 09 09 gives Data {1, 2} and
  // drops the two nines.
  p.Data.assign(b.begin() + kHeaderLen + 1, b.begin() + static_cast<ptrdiff_t>(length));
  return p;
}

std::optional<ClientChallenge> ParseChallenge(ByteView d) {
  // The name starts at offset 21 and must hold at least one octet, so 22 octets is the shortest
  // challenge accepted. The size is tested first, so d[0] is not read from an empty view.
  if (d.size() <= kChallengeNameAt || d[0] != kOpChallenge) return std::nullopt;
  ClientChallenge c;
  c.ID = d[1];
  std::copy(d.begin() + 5, d.begin() + kChallengeNameAt, c.Challenge.begin());
  c.Name.assign(d.begin() + kChallengeNameAt, d.end());
  return c;
}

base::Result<Answer> BuildResponse(const ClientChallenge& c, std::string_view user, std::string_view password) {
  Bytes peer(kChallengeLen);
  cryptoutil::randomBytes(peer);
  base::Secret hash = ntPasswordHash(password);
  auto nt = generateNTResponse(c.Challenge, peer, user, hash);
  if (!nt) return base::Fail(nt.error());
  // MS-Length counts the whole type data from the OpCode on: for the user "bob" it is 4 + 1 + 49 +
  // 3 = 57.
  size_t msLength = 4 + 1 + kResponseValueSize + user.size();
  Answer a;
  a.Data = {kOpResponse, c.ID, static_cast<uint8_t>(msLength >> 8), static_cast<uint8_t>(msLength), kResponseValueSize};
  a.Data.insert(a.Data.end(), peer.begin(), peer.end());
  a.Data.insert(a.Data.end(), 8, 0);  // reserved
  a.Data.insert(a.Data.end(), nt->begin(), nt->end());
  a.Data.push_back(0);  // flags
  a.Data.insert(a.Data.end(), user.begin(), user.end());
  // The MSK must come from the same NT-Response that goes out, since the authenticator derives its
  // own from the one it receives.
  a.MSK = deriveMSK(hash, *nt);
  return a;
}

Bytes SuccessResponseData() { return Bytes{kOpSuccess}; }

const base::Error ErrRejected = base::Error::New("eap: credentials rejected");
const base::Error ErrNoCommonMethod = base::Error::New("eap: no method in common");

std::string MethodName(uint8_t type) {
  switch (type) {
    case kTypeIdentity: return "EAP-Identity";
    case kTypeNotification: return "EAP-Notification";
    case kTypeNak: return "EAP-Nak";
    case 4: return "EAP-MD5";
    case 5: return "EAP-OTP";
    case 6: return "EAP-GTC";
    case 13: return "EAP-TLS";
    case 17: return "LEAP";
    case 18: return "EAP-SIM";
    case 21: return "EAP-TTLS";
    case 23: return "EAP-AKA";
    case 25: return "PEAP";
    case kTypeMSCHAPv2: return "EAP-MSCHAPv2";
    case 43: return "EAP-FAST";
    case 47: return "EAP-PSK";
    case 49: return "EAP-IKEv2";
    case 50: return "EAP-AKA'";
    case 52: return "EAP-PWD";
    case 53: return "EAP-EKE";
    case 55: return "TEAP";
    case 254: return "an expanded EAP type";
    default: return base::Sprintf("EAP type %d", type);
  }
}

base::Result<Peer::Step> Peer::OnRequest(ByteView packet) {
  switch (st) {
    case Stage::opening: {
      auto p = Parse(packet);
      if (!p) return base::Fail(p.error());
      return opening(*p);
    }
    case Stage::responded: {
      // Anything but a refusal is acknowledged, even a packet that does not parse: the
      // gateway's AUTH over the MSK decides in the end.
      auto p = Parse(packet);
      // A refusal comes in two forms, a bare EAP-Failure or a Request whose first data octet is
      // the Failure OpCode. Data may be empty, so that is tested before the octet is read.
      if (p && (p->Code == kFailure || (p->Code == kRequest && !p->Data.empty() && p->Data[0] == kOpFailure))) {
        return base::Fail(ErrRejected);
      }
      // The reply has to echo an Identifier even when parsing failed: it is then the raw second
      // octet, or 0 when the packet has fewer than two.
      uint8_t id = p ? p->Identifier : packet.size() > 1 ? packet[1] : 0;
      st = Stage::acknowledged;
      return Step{Packet{kResponse, id, kTypeMSCHAPv2, SuccessResponseData()}, false, {}};
    }
    case Stage::acknowledged: {
      auto p = Parse(packet);
      // Unlike the stage before, a packet that does not parse ends the conversation with an error
      // here.
      if (!p) return base::Fail(p.error());
      if (p->Code != kSuccess) return base::Fail(base::Error::New(base::Sprintf("expected EAP-Success, got code %d", p->Code)));
      return Step{{}, true, {}};
    }
  }
  return base::Fail(base::Error::New("eap: conversation over"));
}

base::Result<Peer::Step> Peer::opening(const Packet& p) {
  if (p.Code == kFailure) {
    // A Failure after our Nak means the gateway would not take MS-CHAPv2, so the error names the
    // method it first asked for and not bad credentials.
    if (nakked) {
      return base::Fail(base::Error::Wrapping(
          base::Sprintf("gateway asked for %s; only EAP-MSCHAPv2 is supported", MethodName(*nakked)), {ErrNoCommonMethod}));
    }
    return base::Fail(ErrRejected);
  }
  if (p.Code == kSuccess) return base::Fail(base::Error::New("eap: EAP-Success before any method ran"));
  switch (p.Type) {
    case kTypeIdentity:
      // Counted before the test: three requests are answered, and the fourth fails with a message
      // that says 4 times.
      if (++identityRounds > kMaxIdentityRounds) {
        return base::Fail(base::Error::New(base::Sprintf("gateway asked for the EAP identity %d times", identityRounds)));
      }
      return Step{Packet{kResponse, p.Identifier, kTypeIdentity, Bytes(user.begin(), user.end())}, false,
                  base::Sprintf("EAP-Identity requested; answering %q", user)};
    case kTypeNotification: {
      if (++notifications > kMaxNotifications) return base::Fail(base::Error::New("eap: too many EAP notifications"));
      constexpr size_t kShown = 200;
      // At most 200 octets of the text reach the note, so the gateway cannot make the log entry as
      // long as it likes. The reply does not depend on the text.
      std::string text(p.Data.begin(), p.Data.begin() + static_cast<ptrdiff_t>(std::min(p.Data.size(), kShown)));
      return Step{Packet{kResponse, p.Identifier, kTypeNotification, {}}, false,
                  base::Sprintf("EAP notification from the gateway: %q", text)};
    }
    case kTypeMSCHAPv2: {
      auto challenge = ParseChallenge(p.Data);
      if (!challenge) return base::Fail(base::Error::New("EAP request was not an MSCHAPv2 challenge"));
      auto resp = BuildResponse(*challenge, user, password);
      if (!resp) return base::Fail(resp.error());
      // The key and the stage change only once the response has been built, so a failure above
      // leaves the stage at opening.
      msk = std::move(resp->MSK);
      st = Stage::responded;
      return Step{Packet{kResponse, p.Identifier, kTypeMSCHAPv2, std::move(resp->Data)}, false,
                  base::Sprintf("EAP-MSCHAPv2 challenge from %q; answering as %q",
                                std::string(challenge->Name.begin(), challenge->Name.end()), user)};
    }
    default:
      // One Nak: a gateway that then asks for another method we lack has nothing for us.
      if (nakked) {
        return base::Fail(base::Error::Wrapping(
            base::Sprintf("gateway asked for %s; only EAP-MSCHAPv2 is supported", MethodName(p.Type)), {ErrNoCommonMethod}));
      }
      // Remembered for two uses: a second foreign method then ends the conversation, and a later
      // EAP-Failure can name this one.
      nakked = p.Type;
      return Step{Packet{kResponse, p.Identifier, kTypeNak, Bytes{kTypeMSCHAPv2}}, false,
                  base::Sprintf("gateway asked for %s; offering EAP-MSCHAPv2 instead", MethodName(p.Type))};
  }
}

}  // namespace kestrune::eap
