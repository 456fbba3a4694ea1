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
constexpr uint8_t kResponseValueSize = 49;

}  // namespace

Bytes Packet::Marshal() const {
  if (Code == kSuccess || Code == kFailure) return Bytes{Code, Identifier, 0, 4};
  size_t n = kHeaderLen + 1 + Data.size();
  Bytes out{Code, Identifier, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), Type};
  out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

base::Result<Packet> Parse(ByteView b) {
  if (b.size() < kHeaderLen) return base::Fail(base::Error::New("eap: packet too short"));
  size_t length = static_cast<size_t>(b[2]) << 8 | b[3];
  if (length < kHeaderLen || length > b.size()) {
    return base::Fail(base::Error::New(base::Sprintf("eap: bad length %d", length)));
  }
  Packet p;
  p.Code = b[0];
  p.Identifier = b[1];
  if (p.Code == kSuccess || p.Code == kFailure) return p;
  if (length < kHeaderLen + 1) return base::Fail(base::Error::New("eap: request/response missing type"));
  p.Type = b[4];
  p.Data.assign(b.begin() + kHeaderLen + 1, b.begin() + static_cast<ptrdiff_t>(length));
  return p;
}

std::optional<ClientChallenge> ParseChallenge(ByteView d) {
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
  Bytes hash = ntPasswordHash(password);
  auto nt = generateNTResponse(c.Challenge, peer, user, hash);
  if (!nt) return base::Fail(nt.error());
  size_t msLength = 4 + 1 + kResponseValueSize + user.size();
  Answer a;
  a.Data = {kOpResponse, c.ID, static_cast<uint8_t>(msLength >> 8), static_cast<uint8_t>(msLength), kResponseValueSize};
  a.Data.insert(a.Data.end(), peer.begin(), peer.end());
  a.Data.insert(a.Data.end(), 8, 0);  // reserved
  a.Data.insert(a.Data.end(), nt->begin(), nt->end());
  a.Data.push_back(0);  // flags
  a.Data.insert(a.Data.end(), user.begin(), user.end());
  a.MSK = deriveMSK(hash, *nt);
  return a;
}

Bytes SuccessResponseData() { return Bytes{kOpSuccess}; }

}  // namespace kestrune::eap
