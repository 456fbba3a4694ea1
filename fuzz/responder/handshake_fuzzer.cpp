// The responder's handshake on arbitrary requests.
//
// Input: one octet of setup, then the rest.
//   bit 0 clear: the rest is a first IKE_SA_INIT request; when it starts an IKE SA, it is
//                also sent again (the cached answer must come back unchanged) and offered
//                as an IKE_AUTH request.
//   bit 0 set:   a well-formed IKE_SA_INIT starts the IKE SA; the rest is the inner chain
//                of the IKE_AUTH request (its first octet is the first inner payload
//                type), sealed under the IKE SA's keys, as fragments when bit 1 is set.
//                With bit 2 set the rest goes in unsealed as the whole IKE_AUTH message.
//                With bit 3 set the chain starts with a valid IDi and AUTH (so the
//                fuzzer gets past the key check) and the rest follows them.
//                With bit 4 set the initiator offers ML-KEM-768 and the rest is the
//                inner chain of its IKE_INTERMEDIATE request instead (first octet: the
//                first inner payload type).
#include <cstddef>
#include <cstdint>

#include "engine/internal/ikev2/responder/handshake.h"
#include "engine/internal/ikev2/responder/handshake_testing.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune;
using namespace kestrune::responder;

namespace {

const ike::Identity kFuzzPeer{2, {'p', 'e', 'e', 'r'}};
const Bytes kFuzzKey{'k', 'e', 'y'};
const base::AddrPort kLocal{base::IPAddr::V4(192, 0, 2, 1), 500};
const base::AddrPort kPeer{base::IPAddr::V4(198, 51, 100, 9), 4500};

handshakeDeps& deps() {
  static handshakeDeps d = [] {
    Config c;
    c.LocalID = {2, {'g', 'w'}};
    c.PSKFor = [](const ike::Identity&) -> std::optional<Bytes> { return kFuzzKey; };
    c.Pool4 = *base::Prefix::Parse("10.7.0.0/24");
    c.Pool6 = *base::Prefix::Parse("fd00:7::/64");
    c.DNS = {base::IPAddr::V4(10, 7, 0, 1)};
    c.CookieThreshold = 1 << 30;
    c.PostQuantum = true;
    return std::move(*handshakeDeps::New(std::move(c)));
  }();
  return d;
}

// IDi and a valid AUTH for it, the AUTH's Next Payload pointing at `next`.
Bytes authenticatedPrefix(const testing::initiator& i, uint8_t next) {
  payload::Builder b;
  Bytes idi = ike::idBody(kFuzzPeer);
  Bytes mac = *ike::PSKAuth(*i.suite.PRF, kFuzzKey, *ike::AuthOctets(*i.suite.PRF, i.req, i.nr(), i.keys.SKpi, idi, {}));
  b.Add(payload::PayloadType::IDi, false, idi);
  b.Add(payload::PayloadType::AUTH, false, payload::MarshalAuth(payload::AuthMethod::SHARED_KEY_MIC, mac));
  Bytes out = b.Bytes();
  out[payload::kGenericHeaderLen + idi.size()] = next;  // the AUTH payload's Next Payload
  return out;
}

void authOutcome(const AuthAnswer& a) {
  FUZZ_CHECK(!(a.Done && a.Err));
  if (a.Done) {
    FUZZ_CHECK(a.Done->SA.LastResponse == a.Msgs);
    FUZZ_CHECK(a.Done->Lease.V4.valid() || a.Done->Lease.V6.valid());
    deps().Pool->Release(a.Done->Peer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t setup = data[0];
  const ByteView rest(data + 1, size - 1);
  handshake hs(deps());

  if (!(setup & 1)) {
    InitAnswer a = hs.OnSAInit(rest, kLocal, kPeer);
    if (!a.Started) return 0;
    FUZZ_CHECK(a.Msgs.size() == 1);
    InitAnswer again = hs.OnSAInit(rest, kLocal, kPeer);
    FUZZ_CHECK(again.Started && again.Msgs == a.Msgs);
    authOutcome(hs.OnAuth(rest, kLocal, kPeer));
    return 0;
  }

  testing::initiator i;
  i.offerPQ = (setup & 16) != 0;
  InitAnswer a = hs.OnSAInit(i.saInit(), kLocal, kPeer);
  FUZZ_CHECK(a.Started && a.Msgs.size() == 1);
  FUZZ_CHECK(!i.readSAInit(a.Msgs[0]));
  if (setup & 16) {
    if (rest.empty()) return 0;
    auto req = i.sealIntermediate(static_cast<payload::PayloadType>(rest[0]), rest.subspan(1));
    if (!req) return 0;
    AuthAnswer r = hs.OnIntermediate(*req, kPeer);
    FUZZ_CHECK(!r.Done && r.Msgs.size() <= 1);
    FUZZ_CHECK(!r.Err || hs.Finished());
    // Answered: the same request again gets the same octets.
    if (!r.Err && !r.Msgs.empty()) FUZZ_CHECK(hs.OnIntermediate(*req, kPeer).Msgs == r.Msgs);
    return 0;
  }
  if (setup & 4) {
    authOutcome(hs.OnAuth(rest, kLocal, kPeer));
    return 0;
  }
  if (rest.empty()) return 0;
  auto first = static_cast<payload::PayloadType>(rest[0]);
  Bytes chain(rest.begin() + 1, rest.end());
  if (setup & 8) {
    chain = authenticatedPrefix(i, rest[0]);
    chain.insert(chain.end(), rest.begin() + 1, rest.end());
    first = payload::PayloadType::IDi;
  }
  auto msgs = i.seal(first, chain, (setup & 2) != 0);
  if (!msgs) return 0;
  for (const Bytes& m : *msgs) {
    AuthAnswer r = hs.OnAuth(m, kLocal, kPeer);
    authOutcome(r);
    if (r.Finished()) {
      // The same request again: the same answer, nothing new.
      AuthAnswer again = hs.OnAuth(msgs->front(), kLocal, kPeer);
      FUZZ_CHECK(!again.Done && again.Msgs == r.Msgs);
      break;
    }
  }
  return 0;
}
