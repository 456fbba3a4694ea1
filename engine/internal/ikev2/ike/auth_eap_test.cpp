// The EAP-MSCHAPv2 IKE_AUTH exchange against the scripted responder, which plays an
// authenticator holding only the user's password hash.
#include <gtest/gtest.h>

#include "engine/internal/ikev2/eap/mschapv2.h"
#include "engine/internal/ikev2/ike/client.h"
#include "engine/internal/ikev2/ike/client_testing.h"

namespace kestrune::ike {
namespace {

using payload::ExchangeType;
using payload::PayloadType;
using namespace scripted;

// Both the challenge packet and the check of the client's response use this value, so they have to
// read the same bytes.
const Bytes kChallenge = {0x5b, 0x5d, 0x7c, 0x7d, 0x7b, 0x3f, 0x2f, 0x3e, 0x3c, 0x2c, 0x60, 0x21, 0x32, 0x26, 0x26, 0x28};

// What the authenticator does differently from a good one.
struct Twist {
  bool noChallenge = false;      // no EAP payload in the first answer
  bool shortChallenge = false;   // a challenge of exactly 20 octets of type data
  bool noOutcome = false;        // no EAP payload in the answer to the response
  bool noEAPSuccess = false;     // no EAP payload in the answer to the acknowledgement
  bool eapFailureLast = false;   // EAP-Failure instead of EAP-Success
  bool wrongPSK = false;         // its first AUTH made with another key
  bool wrongMSK = false;         // its last AUTH made with another MSK
  std::vector<eap::Packet> pre;  // requests before the challenge (Identity, Notification, …)
};

// Plays the gateway's side as a callback, one call per request. State carries over between calls:
// the first message leaves idi and the response leaves nt, and the last AUTH check needs both. The
// tests read the recorded fields once connect returns.
class Authenticator {
 public:
  // The password is hashed here and not kept, so every later check and the MSK work from the hash
  // alone.
  Authenticator(std::string u, std::string password, Twist t)
      : user(std::move(u)), hash(eap::ntPasswordHash(password)), twist(t) {}

  void operator()(FakeResponder& gw, const payload::Header& h, const InnerPayloads& in) {
    // The tests take the same lock before they read the recorded fields.
    std::lock_guard lk(mu);
    payload::Builder b;
    Bytes idr = idBody(Identity{2, str("gateway")});
    // Signs with the responder's inputs: its own SA_INIT message, the initiator's nonce, SKpr and
    // the IDr body. The first answer passes the pre-shared key as secret, the last one the MSK.
    auto gwAuth = [&](ByteView secret) {
      Bytes octets = *AuthOctets(*gw.suite.PRF, gw.respInit, gw.ni, gw.keys.SKpr, idr, {});
      b.Add(PayloadType::AUTH, false,
            payload::MarshalAuth(payload::AuthMethod::SHARED_KEY_MIC, *PSKAuth(*gw.suite.PRF, secret, octets)));
    };
    auto eapPayload = [&](eap::Packet p) { b.Add(PayloadType::EAP, false, p.Marshal()); };
    // Expects an EAP payload to be there, since the result of Find is dereferenced unchecked; used
    // for the response and the acknowledgement.
    auto req = [&]() { return eap::Parse(in.Find(PayloadType::EAP)->Body); };
    const auto n = static_cast<uint32_t>(twist.pre.size());
    // The reply to a request arrives in the message after it, so with three requests in pre the
    // replies have IDs 2, 3 and 4. With none the range is empty.
    if (h.MessageID >= 2 && h.MessageID <= n + 1) {
      auto body = in.Find(PayloadType::EAP)->Body;
      preAnswers.emplace_back(body.begin(), body.end());
    }
    if (h.MessageID == 1) {
      firstHadAuth = in.Find(PayloadType::AUTH).has_value();
      // Copied because the octets for the client's last AUTH are computed over this body several
      // messages later.
      idi = Bytes(in.Find(PayloadType::IDi)->Body.begin(), in.Find(PayloadType::IDi)->Body.end());
      b.Add(PayloadType::IDr, false, idr);
      gwAuth(twist.wrongPSK ? str("another key") : gw.script.psk);
    }
    // Subtracting n gives the plain exchange the same step numbers whatever comes before it. With
    // n = 3, IDs 1 to 3 send pre[0] to pre[2], ID 4 sends the challenge and ID 7 is the last AUTH;
    // with n = 0, ID 1 sends the challenge.
    switch (h.MessageID <= n ? 0 : h.MessageID - n) {
      case 0:
        eapPayload(twist.pre[h.MessageID - 1]);
        break;
      case 1: {
        Bytes d = {eap::kOpChallenge, 0x33, 0, 0, 16};
        d.insert(d.end(), kChallenge.begin(), kChallenge.end());
        if (!twist.shortChallenge) d.insert(d.end(), {'g', 'w'});
        // The length can be set only once the data is complete: 5 header octets, 16 of challenge
        // and 2 of name give 23. One octet is enough while the total stays below 256.
        d[3] = static_cast<uint8_t>(d.size());
        // Without the EAP payload the answer still carries IDr and a valid AUTH, so the client
        // gets past the gateway check and fails on the missing EAP.
        if (!twist.noChallenge) eapPayload({eap::kRequest, 0x11, eap::kTypeMSCHAPv2, d});
        break;
      }
      case 2: {
        auto r = req();
        const Bytes& d = r->Data;
        // After 5 header octets come the 16-octet peer challenge (5 to 20), 8 reserved octets, the
        // 24-octet NT response (29 to 52), one flags octet and, from 54, the user name.
        ByteView peer(d.data() + 5, 16);
        nt.assign(d.begin() + 29, d.begin() + 53);
        std::string name(d.begin() + 54, d.end());
        responseID = d[1];
        // The expected response is recomputed from the stored hash and both challenges, so a wrong
        // name or a wrong password gives the failure packet.
        bool good = name == user && *eap::generateNTResponse(kChallenge, peer, user, hash) == nt;
        // Leaves an answer with no payloads while the client is in its responded stage.
        if (twist.noOutcome) break;
        if (good) {
          std::string s = eap::generateAuthenticatorResponse(hash, nt, peer, kChallenge, user) + " M=welcome";
          // The length field counts the four octets in front of the text as well.
          Bytes sd = {eap::kOpSuccess, 0x33, 0, static_cast<uint8_t>(4 + s.size())};
          sd.insert(sd.end(), s.begin(), s.end());
          eapPayload({eap::kRequest, 0x12, eap::kTypeMSCHAPv2, sd});
        } else {
          std::string s = "E=691 R=0 C=00000000000000000000000000000000 V=3 M=no";
          Bytes fd = {eap::kOpFailure, 0x33, 0, static_cast<uint8_t>(4 + s.size())};
          fd.insert(fd.end(), s.begin(), s.end());
          eapPayload({eap::kRequest, 0x12, eap::kTypeMSCHAPv2, fd});
        }
        break;
      }
      case 3: {
        auto r = req();
        // Kept as code, identifier, type and data, so a test can compare the whole acknowledgement
        // at once.
        ack = {r->Code, r->Identifier, r->Type};
        ack.insert(ack.end(), r->Data.begin(), r->Data.end());
        if (!twist.noEAPSuccess) eapPayload({twist.eapFailureLast ? eap::kFailure : eap::kSuccess, 0x12, 0, {}});
        break;
      }
      case 4: {
        // Needs nt from the response step; the client reaches the same key from the password it
        // was given.
        base::Secret msk = eap::deriveMSK(hash, nt);
        Bytes octets = *AuthOctets(*gw.suite.PRF, gw.reqInit, gw.nr, gw.keys.SKpi, idi, {});
        auto a = payload::ParseAuth(in.Find(PayloadType::AUTH)->Body);
        // Checked before the twist below changes the key, so wrongMSK spoils the gateway's AUTH
        // and not this result.
        clientMSKAuthOK = a && a->Data == *PSKAuth(*gw.suite.PRF, msk, octets);
        if (twist.wrongMSK) msk[0] ^= 1;
        gwAuth(msk);
        b.Add(PayloadType::CP, false, payload::MarshalCP(payload::CFGType::CFG_REPLY, gw.script.cp));
        payload::Proposal esp{1, payload::ProtocolID::ESP, gw.script.espSPI,
                              {{payload::TransformType::ENCR, 20, 256}, {payload::TransformType::ESN, 0, 0}}};
        b.Add(PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{esp}));
        auto ts = payload::MarshalTS(dualStackTS());
        b.Add(PayloadType::TSi, false, ts);
        b.Add(PayloadType::TSr, false, ts);
        break;
      }
      default:
        return;
    }
    // Reached only for steps that send an answer, as the default case has returned by then.
    seen.push_back(h.MessageID);
    auto msg = buildEncryptedMessage(gw.spiI, gw.spiR, ExchangeType::IKE_AUTH, payload::kFlagResponse, h.MessageID, true,
                                     gw.suite, gw.keys, b.FirstType(), b.Bytes());
    // Four zero octets in front tell IKE from ESP on the NAT traversal socket.
    Bytes marked(4, 0);
    marked.insert(marked.end(), msg->begin(), msg->end());
    (void)gw.natt->Write(marked, gw.client);
  }

  std::mutex mu;
  std::string user;
  base::Secret hash;
  Twist twist;
  // Starts true, so a test expecting false also fails if the first message never arrived.
  bool firstHadAuth = true;
  bool clientMSKAuthOK = false;
  Bytes idi, nt, ack;
  std::vector<Bytes> preAnswers;  // the client's answers to Twist::pre
  uint8_t responseID = 0;
  std::vector<uint32_t> seen;  // message IDs answered (resends included)
};

struct Outcome {
  base::Result<ClientResult> r;
  std::string log;
  uint32_t next = 0;
};

// Runs one connection as user alice, so an Authenticator made for another name would refuse it.
Outcome connect(Authenticator& a, std::string_view password) {
  Script s;
  // Passed by reference so that the caller's object collects the results; its mutex makes it
  // impossible to copy.
  s.onAuth = std::ref(a);
  FakeResponder gw(s);
  ClientConfig cfg = gw.config();
  auto w = std::make_shared<base::StringWriter>();
  cfg.Logger = vlog::Text(w);
  cfg.EAPUsername = "alice";
  cfg.EAPPassword = std::string(password);
  Client c(cfg);
  auto r = c.Connect();
  return Outcome{std::move(r), w->str(), c.nextMessageID()};
}

TEST(ClientEAP, FullExchange) {
  Authenticator a("alice", "Tr0ub4dor&3", {});
  Outcome run = connect(a, "Tr0ub4dor&3");
  ASSERT_TRUE(run.r) << run.r.error().message();
  EXPECT_EQ(run.r->AssignedIP.String(), "10.20.30.201");
  EXPECT_EQ(run.r->OutboundSPI, 0xc0ffee01u);
  // The exchange used message IDs 1 to 4.
  EXPECT_EQ(run.next, 5u);
  std::lock_guard lk(a.mu);
  EXPECT_FALSE(a.firstHadAuth);
  EXPECT_EQ(a.idi, idBody(Identity{2, str("client")}));  // the local identity, not the user
  EXPECT_EQ(a.responseID, 0x33);                          // MS-CHAPv2-ID copied from the challenge
  EXPECT_EQ(a.ack, (Bytes{eap::kResponse, 0x12, eap::kTypeMSCHAPv2, eap::kOpSuccess}));
  EXPECT_TRUE(a.clientMSKAuthOK);
  // Searches for the part before the ampersand, so a log that escaped that character would still
  // be caught.
  EXPECT_EQ(run.log.find("Tr0ub4dor"), std::string::npos) << run.log;
}

// Identity, Notification and a method we lack come first at most gateways; message IDs
// then run on past the four of the plain exchange.
TEST(ClientEAP, RoundsBeforeTheChallenge) {
  Twist t;
  t.pre = {{eap::kRequest, 1, eap::kTypeIdentity, {}},
           {eap::kRequest, 2, eap::kTypeNotification, str("Welcome")},
           {eap::kRequest, 3, 13, {0x20}}};
  Authenticator a("alice", "pw", t);
  Outcome run = connect(a, "pw");
  ASSERT_TRUE(run.r) << run.r.error().message() << "\n" << run.log;
  // Three extra rounds move the last AUTH from ID 4 to ID 7.
  EXPECT_EQ(run.next, 8u);
  std::lock_guard lk(a.mu);
  ASSERT_EQ(a.preAnswers.size(), 3u);
  EXPECT_EQ(a.preAnswers[0], (eap::Packet{eap::kResponse, 1, eap::kTypeIdentity, str("alice")}.Marshal()));
  EXPECT_EQ(a.preAnswers[1], (eap::Packet{eap::kResponse, 2, eap::kTypeNotification, {}}.Marshal()));
  EXPECT_EQ(a.preAnswers[2], (eap::Packet{eap::kResponse, 3, eap::kTypeNak, {eap::kTypeMSCHAPv2}}.Marshal()));
  EXPECT_TRUE(a.clientMSKAuthOK);
  EXPECT_NE(run.log.find("EAP notification from the gateway: \"Welcome\""), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("gateway asked for EAP-TLS; offering EAP-MSCHAPv2 instead"), std::string::npos) << run.log;
}

TEST(ClientEAP, Failures) {
  struct Case {
    const char* name;
    Twist twist;
    const char* password;
    std::string want;  // empty: connects
    // Whether the error must wrap ErrAuthFailed, which sets refused credentials or a failed proof
    // apart from an exchange that broke off.
    bool authFailed;
  };
  // For the case with two unsupported methods, the expected error names the second: the first
  // request is answered with a Nak and the next one ends the attempt.
  const Case kCases[] = {
      {"wrong password", {}, "wrong", "IKE_AUTH (EAP): server rejected credentials: authentication failed", true},
      {"gateway's PSK AUTH wrong", {.wrongPSK = true}, "pw",
       "IKE_AUTH (EAP): authentication failed: ike: server AUTH does not match the pre-shared key", true},
      {"no challenge", {.noChallenge = true}, "pw", "IKE_AUTH (EAP): server did not start EAP", false},
      {"20-octet challenge", {.shortChallenge = true}, "pw", "IKE_AUTH (EAP): EAP request was not an MSCHAPv2 challenge",
       false},
      {"no outcome", {.noOutcome = true}, "pw", "IKE_AUTH (EAP): no EAP success (bad password?)", false},
      {"EAP-Failure last", {.eapFailureLast = true}, "pw", "IKE_AUTH (EAP): expected EAP-Success, got code 4", false},
      {"gateway's MSK AUTH wrong", {.wrongMSK = true}, "pw",
       "IKE_AUTH (EAP): server AUTH (MSK) verification failed: authentication failed", true},
      {"no EAP-Success is taken as success", {.noEAPSuccess = true}, "pw", "", false},
      {"only methods we lack",
       {.pre = {{eap::kRequest, 1, 4, {16}}, {eap::kRequest, 2, 13, {0x20}}}},
       "pw",
       "IKE_AUTH (EAP): gateway asked for EAP-TLS; only EAP-MSCHAPv2 is supported",
       true},
      {"identity asked again and again",
       {.pre = std::vector<eap::Packet>(4, eap::Packet{eap::kRequest, 1, eap::kTypeIdentity, {}})},
       "pw",
       "IKE_AUTH (EAP): gateway asked for the EAP identity 4 times",
       false},
  };
  for (const auto& c : kCases) {
    // A new authenticator for each case keeps recorded state from leaking into the next.
    Authenticator a("alice", "pw", c.twist);
    Outcome run = connect(a, c.password);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(run.r) << c.name << ": " << run.r.error().message();
      continue;
    }
    // A connection that succeeds here ends the whole test, since there is no error to inspect
    // below.
    ASSERT_FALSE(run.r) << c.name;
    EXPECT_EQ(run.r.error().message(), c.want) << c.name;
    EXPECT_EQ(errors::Is(run.r.error(), ErrAuthFailed), c.authFailed) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::ike
