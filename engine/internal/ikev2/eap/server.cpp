/*
 * Runs the answering half of an MS-CHAPv2 login as a state machine and reads the text file of
 * password hashes. Start opens the exchange and must come first; after that OnPacket takes one
 * peer packet, moves st and returns the packet to send back. The random challenge made after the
 * identity is kept, because the peer's answer is checked against it. The reason for a refusal
 * waits in refusal until the peer answers the Failure request, and the key waits in msk until the
 * peer confirms success.
 */
#include "engine/internal/ikev2/eap/server.h"

#include "base/printf.h"
#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/ikev2/eap/mschapv2.h"

namespace kestrune::eap {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Two characters make one octet, high digit first: "1f" gives 1, then 1 << 4 | 15 = 31. Both
// letter cases are taken; a wrong length or a non-hex character gives nullopt.
std::optional<base::Secret> hexHash(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  base::Secret out(16);
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (char c : s.substr(i, 2)) {
      int n = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (n < 0) return std::nullopt;
      v = v << 4 | n;
    }
    out.data()[i / 2] = static_cast<uint8_t>(v);
  }
  return out;
}

// Response type data: OpCode, MS-CHAPv2-ID, MS-Length (2), Value-Size 49, Peer-Challenge
// (16), Reserved (8), NT-Response (24), Flags, Name.
constexpr size_t kNameAt = 54;

const base::Error errRefused = base::Error::New("eap: credentials refused");

}  // namespace

// The first bad line ends the parse, so the caller gets a whole map or an error. Blank and comment
// lines count towards lineNo, which therefore matches what an editor shows.
base::Result<std::map<std::string, base::Secret, std::less<>>> ParseUserFile(std::string_view text) {
  std::map<std::string, base::Secret, std::less<>> users;
  int lineNo = 0;
  for (std::string_view rest = text; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = trim(rest.substr(0, end));
    // A last line without a newline needs its own case: npos + 1 wraps to 0, and substr(0) would
    // return the same text for ever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    lineNo++;
    if (line.empty() || line.starts_with('#')) continue;
    // Searching from the right lets a name hold colons: "a:b : HASH" gives the name "a:b".
    size_t sep = line.rfind(':');
    if (sep == std::string_view::npos) return base::Fail(base::Errorf("line {}: not of the form \"NAME : HASH\"", lineNo));
    std::string_view name = trim(line.substr(0, sep));
    if (name.empty()) return base::Fail(base::Errorf("line {}: no user name", lineNo));
    auto hash = hexHash(trim(line.substr(sep + 1)));
    if (!hash) return base::Fail(base::Errorf("line {}: the hash is not 32 hex digits", lineNo));
    if (!users.emplace(std::string(name), std::move(*hash)).second) {
      return base::Fail(base::Errorf("line {}: user {} given twice", lineNo, base::Quote(name)));
    }
  }
  if (users.empty()) return base::Fail(base::Error::New("no user"));
  return users;
}

Authenticator::Authenticator(HashLookup l, std::string n) : lookup(std::move(l)), name(std::move(n)) {}

Bytes Authenticator::request(uint8_t op, std::string_view message) {
  Bytes d{op, msID, 0, 0};
  d.insert(d.end(), message.begin(), message.end());
  // MS-Length counts from the OpCode on, so it is filled in once the message is there. A
  // 52-character message gives 56, stored as 0x00 0x38.
  d[2] = static_cast<uint8_t>(d.size() >> 8);
  d[3] = static_cast<uint8_t>(d.size());
  ident++;
  return Packet{kRequest, ident, kTypeMSCHAPv2, std::move(d)}.Marshal();
}

Bytes Authenticator::Start() {
  uint8_t r[2];
  cryptoutil::randomBytes(r);
  ident = r[0];
  msID = r[1];
  st = stage::identity;
  return Packet{kRequest, ident, kTypeIdentity, {}}.Marshal();
}

Bytes Authenticator::challengeRequest() {
  challenge.assign(16, 0);
  cryptoutil::randomBytes(challenge);
  Bytes d{kOpChallenge, msID, 0, 0, 16};
  d.insert(d.end(), challenge.begin(), challenge.end());
  d.insert(d.end(), name.begin(), name.end());
  d[2] = static_cast<uint8_t>(d.size() >> 8);
  d[3] = static_cast<uint8_t>(d.size());
  st = stage::challenged;
  ident++;
  return Packet{kRequest, ident, kTypeMSCHAPv2, std::move(d)}.Marshal();
}

// The EAP-Failure carries the Identifier of the request being answered, so ident is not advanced.
// Clearing msk drops a key already derived when the peer fails at the success step.
Authenticator::Step Authenticator::fail(base::Error why) {
  st = stage::done;
  msk.clear();
  return {Packet{kFailure, ident, 0, {}}.Marshal(), true, std::move(why)};
}

Authenticator::Step Authenticator::OnPacket(ByteView packet) {
  auto p = Parse(packet);
  // Only an answer to the request outstanding counts.
  if (!p || p->Code != kResponse || p->Identifier != ident) return {};
  if (st == stage::identity) {
    constexpr size_t kMaxIdentity = 253;
    if (p->Type != kTypeIdentity || p->Data.size() > kMaxIdentity) {
      return fail(base::Errorf("{}: the peer answered the identity request with EAP type {}", base::wrap(errRefused), p->Type));
    }
    identity.assign(p->Data.begin(), p->Data.end());
    return {challengeRequest(), false, {}};
  }
  // An empty body is refused here because the code below reads d[0] unconditionally.
  if (p->Type != kTypeMSCHAPv2 || p->Data.empty()) {
    return fail(base::Errorf("{}: the peer answered with EAP type {}", base::wrap(errRefused), p->Type));
  }
  const Bytes& d = p->Data;
  switch (st) {
    case stage::challenged: {
      // The size test stands before d[4] so that a short packet is not read past its end. The
      // EAP-Failure follows after the peer's next answer.
      if (d[0] != kOpResponse || d.size() < kNameAt || d[4] != 49) {
        st = stage::refused;
        refusal = base::Errorf("{}: not an MS-CHAPv2 Response", base::wrap(errRefused));
        return {request(kOpFailure, "E=691 R=0 C=00000000000000000000000000000000 V=3 M=refused"), false, {}};
      }
      // The fields start at 5 (Peer-Challenge), 21 (Reserved, skipped), 29 (NT-Response) and 53
      // (Flags). Both views point into p and live no longer than it.
      ByteView peer(d.data() + 5, 16), nt(d.data() + 29, 24);
      std::string who(d.begin() + kNameAt, d.end());
      std::optional<base::Secret> hash = lookup ? lookup(who) : std::nullopt;
      // An unknown user costs the same work as a wrong password and gets the same answer.
      base::Secret h = hash ? std::move(*hash) : base::Secret(16);
      auto want = generateNTResponse(challenge, peer, who, h);
      // Without the !hash test, an answer computed from sixteen zero octets would pass for an
      // unknown user.
      if (!hash || !want || !cryptoutil::SecretEqual(*want, nt)) {
        st = stage::refused;
        refusal = base::Errorf("{}: {} {}", base::wrap(errRefused), hash ? "wrong password for user" : "no such user",
                               base::Quote(who));
        return {request(kOpFailure, "E=691 R=0 C=00000000000000000000000000000000 V=3 M=refused"), false, {}};
      }
      user = who;
      // The key is set before the peer has checked our own proof; it counts once the step with
      // Done comes back.
      msk = deriveMSK(h, nt);
      st = stage::succeeded;
      return {request(kOpSuccess, generateAuthenticatorResponse(h, nt, peer, challenge, who) + " M=welcome"), false, {}};
    }
    case stage::succeeded:
      // Another OpCode leaves the switch and reaches fail below, which also empties msk.
      if (d[0] != kOpSuccess) break;
      st = stage::done;
      return {Packet{kSuccess, ident, 0, {}}.Marshal(), true, {}};
    // The OpCode is not looked at: whatever MS-CHAPv2 answer comes, the result is the stored
    // refusal.
    case stage::refused:
      st = stage::done;
      return {Packet{kFailure, ident, 0, {}}.Marshal(), true, refusal};
    default:
      break;
  }
  return fail(base::Errorf("{}: unexpected MS-CHAPv2 OpCode {}", base::wrap(errRefused), d[0]));
}

}  // namespace kestrune::eap
