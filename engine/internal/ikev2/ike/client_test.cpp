// The initiator against a small scripted responder on loopback built from the engine's
// own codec, suites and SK functions: group renegotiation, errors the gateway reports,
// AUTH checks and the processing of the IKE_AUTH answer.
#include "engine/internal/ikev2/ike/client.h"

#include <gtest/gtest.h>
#include <gcrypt.h>

#include <future>
#include <thread>

#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/ikev2/ike/aggfrag_tunnel.h"
#include "engine/internal/ikev2/ike/client_testing.h"
#include "engine/internal/ikev2/transform/transform.h"

namespace kestrune::ike {
namespace {

using payload::ExchangeType;
using payload::NotifyType;
using payload::PayloadType;
using namespace scripted;


// Checks octet layouts and identity rules without a network: the three clients below are built
// with port 0 and never connected, as expectedServerID needs only the config.
TEST(ClientHelpers, NATDetectionAndIdentities) {
  // The made-up source hash: SHA-1 of SPIi, eight zero octets, 0.0.0.0 and port 0.
  Bytes in = {1, 2, 3, 4, 5, 6, 7, 8};
  // 8 octets of SPI, 8 of responder SPI, 4 of address and 2 of port make 22; resize fills the last
  // 14 with zeros. The SPI literal is hashed big-endian, so its first octet is 01.
  in.resize(8 + 8 + 4 + 2, 0);
  Bytes want(20);
  gcry_md_hash_buffer(GCRY_MD_SHA1, want.data(), in.data(), in.size());
  EXPECT_EQ(natDetectionHash(0x0102030405060708ULL, 0, base::IPAddr::V4(0, 0, 0, 0), 0), want);
  // A mapped address hashes in its 4-octet form.
  EXPECT_EQ(natDetectionHash(9, 7, *base::IPAddr::Parse("::ffff:192.0.2.1"), 500),
            natDetectionHash(9, 7, *base::IPAddr::Parse("192.0.2.1"), 500));

  // The type follows the address family: type 1 with 4 octets for IPv4, type 5 with 16 octets for
  // IPv6.
  EXPECT_EQ(IPIdentity(*base::IPAddr::Parse("192.0.2.1")), (Identity{1, {192, 0, 2, 1}}));
  EXPECT_EQ(IPIdentity(*base::IPAddr::Parse("2001:db8::1")).Type, 5);
  EXPECT_EQ(IPIdentity(*base::IPAddr::Parse("2001:db8::1")).Data.size(), 16u);
  // The body is the type octet, three reserved zero octets and the data with no terminator: 4 + 3
  // = 7 octets for "vpn".
  EXPECT_EQ(idBody(Identity{2, str("vpn")}), (Bytes{2, 0, 0, 0, 'v', 'p', 'n'}));

  // Without a configured server identity the client expects one derived from ServerHost: type 2
  // for a name, the address type for a literal. A configured identity wins over both, so an
  // address can be dialled while the gateway calls itself "gw".
  Client byName(ClientConfig{"vpn.example", 0, 0, {}, {}, std::nullopt, std::nullopt});
  EXPECT_EQ(byName.expectedServerID(), (Identity{2, str("vpn.example")}));
  Client byIP(ClientConfig{"192.0.2.9", 0, 0, {}, {}, std::nullopt, std::nullopt});
  EXPECT_EQ(byIP.expectedServerID(), (Identity{1, {192, 0, 2, 9}}));
  Client named(ClientConfig{"192.0.2.9", 0, 0, {}, {}, Identity{2, str("gw")}, std::nullopt});
  EXPECT_EQ(named.expectedServerID(), (Identity{2, str("gw")}));
}

TEST(ClientHelpers, PSKAuthMatchesTheRFCConstruction) {
  auto prf = *transform::PRF(5);
  // The signed octets are the sender's message, then the nonce, then the PRF of the ID keyed with
  // the SK_p key. The expected value is put together by hand in that order, because a swapped part
  // would still give a MAC, only one that the other end rejects.
  Bytes octets = *AuthOctets(prf, str("REQ"), str("NONCE"), str("skp"), str("id"), {});
  Bytes expectOctets = str("REQNONCE");
  Bytes mac = *prf.Apply(str("skp"), str("id"));
  expectOctets.insert(expectOctets.end(), mac.begin(), mac.end());
  EXPECT_EQ(octets, expectOctets);
  // The shared secret never keys the final MAC directly. It first keys the PRF over the fixed RFC
  // string, and that result keys the PRF over the octets.
  Bytes pad = *prf.Apply(str("secret"), str("Key Pad for IKEv2"));
  EXPECT_EQ(*PSKAuth(prf, str("secret"), octets), *prf.Apply(pad, octets));
  // IPv4 must come first and IPv6 second, each ending at the highest address of its family; the
  // IPv6 selector is also checked to reach the last port.
  auto ts = dualStackTS();
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0].EndAddr.String(), "255.255.255.255");
  EXPECT_EQ(ts[1].EndAddr.String(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(ts[1].EndPort, 65535);
}

TEST(ClientHandshake, FullHandshakeAfterGroupRetry) {
  // One entry in askGroups gives one INVALID_KE_PAYLOAD round: the client opens with group 31, is
  // asked for 19 and sends IKE_SA_INIT again with that.
  FakeResponder gw(Script{.askGroups = {19}});
  Client c(gw.config());
  auto r = c.Connect();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(gw.groupsSeen, (std::vector<uint16_t>{31, 19}));
  // The size is asserted, not just expected, since the next line reads both entries.
  ASSERT_EQ(gw.initSPIsAndNonces.size(), 2u);
  EXPECT_EQ(gw.initSPIsAndNonces[0], gw.initSPIsAndNonces[1]);  // same SPIi and nonce
  // NAT detection claims the NAT on our side: the source hash is no address of ours, the
  // destination hash is the gateway's real one.
  auto init = payload::ParseMessage(gw.initRequests.back());
  ASSERT_TRUE(init.has_value());
  auto src = payload::FindNotify(init->Payloads, NotifyType::NAT_DETECTION_SOURCE_IP);
  auto dst = payload::FindNotify(init->Payloads, NotifyType::NAT_DETECTION_DESTINATION_IP);
  ASSERT_TRUE(src && dst);
  // The responder SPI is 0 in this hash, because an IKE_SA_INIT request goes out before the
  // gateway has chosen one. The address and port are those of the gateway's IKE socket, not of its
  // NAT-T socket.
  EXPECT_EQ(dst->Data, natDetectionHash(gw.spiI, 0, gw.ike->LocalAddr().addr, gw.ike->LocalAddr().port));
  EXPECT_NE(src->Data, natDetectionHash(gw.spiI, 0, gw.client.addr, gw.client.port));
  EXPECT_NE(src->Data, dst->Data);
  // The script sets neither cp nor espSPI, so the address, the DNS servers and the outbound SPI
  // expected here are what FakeResponder answers by default. A change of those defaults has to be
  // made here too.
  EXPECT_EQ(r->AssignedIP.String(), "10.20.30.201");
  ASSERT_EQ(r->DNS.size(), 3u);
  EXPECT_EQ(r->DNS[0].String(), "10.20.30.1");
  EXPECT_EQ(r->DNS[2].String(), "2020:2020:2020:2020:2020:2020:2020:2020");
  EXPECT_EQ(r->OutboundSPI, 0xc0ffee01u);
  EXPECT_NE(r->InboundSPI, 0u);
  EXPECT_EQ(r->Suite.EncrID, 20);
  // 36 octets are a 32-octet AES key and the 4-octet salt that AES-GCM in ESP takes from the key
  // material. The rekey tests cut their key material at the same length.
  EXPECT_EQ(r->EncKeyOut.size(), 36u);
  // The data path must use the NAT-T port, although the handshake began on the IKE port.
  EXPECT_EQ(r->ServerAddr.port, gw.config().NATTPort);
  // IKE_SA_INIT used ID 0, its retry reused 0, and IKE_AUTH used 1, so the first control request
  // will carry 2. The control tests below start from this number.
  EXPECT_EQ(c.nextMessageID(), 2u);
  EXPECT_TRUE(BuildTunnel(*r).has_value());
}

TEST(ClientHandshake, JunkBeforeEveryAnswerIsDropped) {
  // The group retry is kept in this script so that junk also arrives around the extra IKE_SA_INIT
  // round, not only in the plain two-exchange handshake.
  FakeResponder gw(Script{.askGroups = {19}, .garbageFirst = true});
  Client c(gw.config());
  auto r = c.Connect();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->AssignedIP.String(), "10.20.30.201");
}

// The complete message is compared, so the wording of these errors, including the prefix that
// names the failed exchange, is fixed by this table.
TEST(ClientHandshake, GatewayRefusals) {
  struct Case {
    const char* name;
    Script script;
    const char* want;
  };
  // askGroups is used up one entry per IKE_SA_INIT. With {19, 20} the client follows the first
  // request and refuses the second, since it retries for a group once. With {19, 19} the second
  // request names the group just sent, and with {31} the very first one does; both would loop if
  // followed.
  Case cases[] = {
      {"retry refused", Script{.askGroups = {19, 20}},
       "IKE_SA_INIT: ike: responder refused key exchange group 20 after a retry"},
      {"same group again", Script{.askGroups = {19, 19}},
       "IKE_SA_INIT: ike: responder asked for key exchange group 19, which we already sent"},
      {"asked for the group sent", Script{.askGroups = {31}},
       "IKE_SA_INIT: ike: responder asked for key exchange group 31, which we already sent"},
      {"no proposal", Script{.initError = NotifyType::NO_PROPOSAL_CHOSEN}, 
       "IKE_SA_INIT: server rejected SA_INIT: NO_PROPOSAL_CHOSEN"},
      {"other group chosen", Script{.chooseGroup = 19}, "IKE_SA_INIT: ike: responder chose key exchange group 19, we sent 31"},
      {"auth failed notify", Script{.authFailedNotify = true},
       "IKE_AUTH (PSK): authentication failed: server reported AUTHENTICATION_FAILED"},
      {"other error notify", Script{.authError = NotifyType::TS_UNACCEPTABLE},
       "IKE_AUTH (PSK): server reported TS_UNACCEPTABLE"},
  };
  for (auto& c : cases) {
    // Each case gets a new responder and a new client, so no SPI, nonce or retry count carries
    // over from the case before.
    FakeResponder gw(c.script);
    Client cl(gw.config());
    auto r = cl.Connect();
    // A fatal assertion leaves the whole test, so the cases after a wrongly successful one do not
    // run.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(ClientHandshake, WrongKeyAndMissingAddress) {
  {
    FakeResponder gw(Script{});
    ClientConfig cfg = gw.config();
    // Only the client's copy of the config gets the wrong key. The responder still computes its
    // AUTH with the right one, so it is the client's own check that fails, not a refusal by the
    // gateway.
    cfg.PSK = str("wrong key");
    Client cl(cfg);
    auto r = cl.Connect();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), 
              "IKE_AUTH (PSK): authentication failed: ike: server AUTH does not match the pre-shared key");
    // Besides the text, the error chain must contain ErrAuthFailed, which lets a caller tell bad
    // credentials from other failures without reading the message.
    EXPECT_TRUE(errors::Is(r.error(), ErrAuthFailed));
  }
  {
    Script s;
    // An IPv4 address attribute holds 4 octets. This one holds 16, must not be cut down to the
    // first four, and so counts as no address at all.
    s.cp = {{payload::CFGAttrType::INTERNAL_IP4_ADDRESS, Bytes(16, 1)}};
    FakeResponder gw(s);
    Client cl(gw.config());
    auto r = cl.Connect();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "IKE_AUTH (PSK): server did not assign an internal address");
  }
  {
    Script s;
    // The attribute is 16 address octets followed by one prefix-length octet. All 17 are 0x20
    // here, so the prefix comes out as 32.
    s.cp = {{payload::CFGAttrType::INTERNAL_IP6_ADDRESS, Bytes(17, 0x20)}};
    FakeResponder gw(s);
    Client cl(gw.config());
    auto r = cl.Connect();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // An IPv6-only assignment is a success, with AssignedIP left invalid; users of the result have
    // to check valid() before they use the IPv4 address.
    EXPECT_FALSE(r->AssignedIP.valid());
    EXPECT_EQ(r->Prefix6, 0x20);
  }
}

TEST(ClientHandshake, AnswerWithoutChildSPIIsRefused) {
  // Without the gateway's SPI no ESP packet could reach it.
  for (const Bytes& spi : {Bytes(8, 1), Bytes(4, 0), Bytes{}}) {
    // The three values are an SPI of the wrong length, one of the right length that is zero, and
    // an empty one. All must end in the same error and not in a tunnel with a made-up SPI.
    FakeResponder gw(Script{.espSPI = spi});
    Client cl(gw.config());
    auto r = cl.Connect();
    ASSERT_FALSE(r.has_value()) << spi.size();
    EXPECT_EQ(r.error().message(), "IKE_AUTH (PSK): ike: IKE_AUTH response carried no Child SA SPI");
  }
}

TEST(ClientHandshake, SilentGatewayTimesOutAndCloseUnblocks) {
  // The socket stays bound and unread for the whole test. On a closed port the system could report
  // the port as unreachable, and Connect would then end through that error instead of through
  // Close.
  auto silent = base::UDPSocket::Listen({base::IPAddr::V4(127, 0, 0, 1), 0});
  ClientConfig cfg{"127.0.0.1", (*silent)->LocalAddr().port, 0, str("k"), Identity{2, str("c")}, std::nullopt,
                   vlog::Text(std::make_shared<base::NullWriter>())};
  Client c(cfg);
  // Close comes from a second thread while Connect is blocked waiting for an answer; this is the
  // one way this attempt is meant to end early.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)c.Close();
  });
  auto start = base::Clock::now();
  auto r = c.Connect();
  // Joined before the first fatal assertion: leaving the test with a joinable std::thread would
  // terminate the process.
  closer.join();
  ASSERT_FALSE(r.has_value());
  // Five seconds is a loose bound for a slow machine; the Close itself comes after 100
  // milliseconds.
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(5));
  // rfind with start position 0 tests for a prefix. The rest of the message is left open, since
  // only the exchange it stopped in matters here.
  EXPECT_EQ(r.error().message().rfind("IKE_SA_INIT: ", 0), 0u) << r.error().message();
}

TEST(ClientHandshake, LostDatagramsAreResentWithTheSameOctets) {
  FakeResponder gw(Script{.dropInits = 2, .dropAuths = 1});
  ClientConfig cfg = gw.config();
  // With waits that double from 20 milliseconds the third IKE_SA_INIT leaves after about 20 + 40 =
  // 60 milliseconds, instead of 1.5 seconds with the normal base.
  cfg.RetransmitBase = std::chrono::milliseconds(20);
  Client c(cfg);
  auto r = c.Connect();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Two dropped requests and the answered one make exactly three. A resend must repeat the first
  // message as it was: a new SPI or nonce would start a different exchange at the gateway.
  ASSERT_EQ(gw.initRequests.size(), 3u);
  EXPECT_EQ(gw.initRequests[1], gw.initRequests[0]);
  EXPECT_EQ(gw.initRequests[2], gw.initRequests[0]);
  // One request is dropped and one answered; further copies are tolerated. Equal octets show that
  // the sealed message was kept and resent, since encrypting it again with a new IV would change
  // them.
  ASSERT_GE(gw.authRequests.size(), 2u);
  EXPECT_EQ(gw.authRequests[1], gw.authRequests[0]);
}

TEST(ClientHandshake, CookieIsSentBackFirst) {
  Bytes cookie = str("a cookie from the gateway");
  FakeResponder gw(Script{.cookie = cookie});
  Client c(gw.config());
  auto r = c.Connect();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The first request goes out without a cookie and is answered with one; the second carries it
  // and is accepted.
  ASSERT_EQ(gw.initRequests.size(), 2u);
  auto second = payload::ParseMessage(gw.initRequests[1]);
  ASSERT_TRUE(second.has_value());
  // RFC 7296 2.6 puts the COOKIE notify before all other payloads, so the front is checked and not
  // merely its presence somewhere in the message.
  ASSERT_EQ(second->Payloads.front().Type, PayloadType::Notify);
  auto n = payload::ParseNotify(second->Payloads.front().Body);
  EXPECT_EQ(n->Type, NotifyType::COOKIE);
  EXPECT_EQ(n->Data, cookie);
  // Same SPI as the first request: the cookie is bound to it.
  EXPECT_EQ(second->Header.InitiatorSPI, payload::ParseMessage(gw.initRequests[0])->Header.InitiatorSPI);
}

TEST(ClientHandshake, AuthCarriesInitialContact) {
  FakeResponder gw(Script{});
  Client c(gw.config());
  ASSERT_TRUE(c.Connect().has_value());
  ASSERT_FALSE(gw.authRequests.empty());
  // The notify travels inside the SK payload, so the request has to be opened with the responder's
  // own suite and keys before it can be looked for.
  auto in = decryptAndParseInners(gw.authRequests[0], false, gw.suite, gw.keys);
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(payload::FindNotify(in->Payloads, kInitialContact).has_value());
}

// USE_AGGFRAG is asked for only when configured; the answer's flags decide, and the
// result picks the tunnel kind.
TEST(ClientHandshake, AggfragNegotiation) {
  // This line must be logged whenever AGGFRAG was asked for and did not come on, either alone or
  // after the line that gives the specific reason.
  const std::string plain = "ike: peer did not offer USE_AGGFRAG; falling back to plain ESP";
  // ask and rate go into the client's config, and answer is the notify data the gateway sends,
  // with nullopt for no notify at all. on, flags and logs are what must come of it.
  const struct {
    const char* name;
    bool ask;
    int64_t rate;
    std::optional<Bytes> answer;
    bool on;
    uint8_t flags;
    std::vector<std::string> logs;
  } cases[] = {
      {"not asked, offered anyway", false, 0, Bytes{0}, false, 0, {}},
      {"flags 0", true, 0, Bytes{0}, true, 0, {"ike: AGGFRAG (RFC 9347) negotiated; ESP next header 144, peer flags 0x00"}},
      {"flags 1, with a rate", true, 125000, Bytes{1}, true, 1,
       {"ike: AGGFRAG (RFC 9347) negotiated; ESP next header 144, peer flags 0x01"}},
      {"unknown flags", true, 0, Bytes{2}, false, 0,
       {"ike: peer requires AGGFRAG flags 0x02 this does not implement; not enabling AGGFRAG", plain}},
      {"two octets", true, 0, Bytes{0, 0}, false, 0,
       {"ike: aggfrag: USE_AGGFRAG notify carries 2 octets, want 1; not enabling AGGFRAG", plain}},
      {"not offered", true, 125000, std::nullopt, false, 0, {plain}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeResponder gw(Script{.aggfrag = tc.answer});
    ClientConfig cfg = gw.config();
    auto logs = std::make_shared<base::StringWriter>();
    cfg.Logger = vlog::Text(logs);
    cfg.IPTFS = tc.ask;
    cfg.IPTFSRate = tc.rate;
    Client c(cfg);
    auto r = c.Connect();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto in = decryptAndParseInners(gw.authRequests.at(0), false, gw.suite, gw.keys);
    ASSERT_TRUE(in.has_value());
    auto asked = payload::FindNotify(in->Payloads, NotifyType::USE_AGGFRAG);
    // The request follows the config alone: the gateway's scripted answer has no influence on
    // whether the client asks.
    EXPECT_EQ(asked.has_value(), tc.ask);
    if (asked) {
      // The client's own request is one octet of flags with none set.
      EXPECT_EQ(asked->Data, Bytes{0});
    }
    EXPECT_EQ(r->AggFrag, tc.on);
    EXPECT_EQ(r->AggFragFlags, tc.flags);
    // The lines are searched as substrings, so whatever the logger puts around them, and other
    // lines between them, do not matter.
    for (const auto& line : tc.logs) EXPECT_NE(logs->str().find(line), std::string::npos) << line << "\n" << logs->str();
    // When it was not asked for, an offer from the gateway must leave no trace in the log either,
    // not even the fallback line.
    if (!tc.ask) {
      EXPECT_EQ(logs->str().find("AGGFRAG"), std::string::npos);
    }

    auto t = BuildTunnel(*r);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(dynamic_cast<aggfragTunnel*>(t->get()) != nullptr, tc.on);
    // Pacing needs both a negotiated AGGFRAG and a rate above zero. The case "not offered" has a
    // rate of 125000 and still gets a plain tunnel; "flags 1, with a rate" has to pass this cast
    // and the one above with the same object.
    EXPECT_EQ(dynamic_cast<pacedTunnel*>(t->get()) != nullptr, tc.on && tc.rate > 0);
    // Kept by a rekey: the next generation is a copy of this one.
    ClientResult next = *r;
    next.InboundSPI++;
    EXPECT_EQ(dynamic_cast<aggfragTunnel*>(BuildTunnel(next)->get()) != nullptr, tc.on);
  }
}

TEST(ClientRetransmit, WaitsDoubleUpToTheCap) {
  using std::chrono::milliseconds;
  std::vector<milliseconds> got;
  // The wait is the base times 2 to the power n, capped at 8 seconds: n = 4 gives 500 * 16 = 8000
  // milliseconds, and n = 5 would give 16000 but stays at 8000.
  for (int n = 0; n < 7; n++) got.push_back(retransmitWait(kRetransmitBase, n));
  EXPECT_EQ(got, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000),
                                            milliseconds(4000), milliseconds(8000), milliseconds(8000),
                                            milliseconds(8000)}));
}

// What the client told its session.
struct EventLog {
  // Guards seen, which the client's callbacks append to while the test thread reads it. onEnded is
  // read without the lock, so a test has to set it before it causes the ended event.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::function<void()> onEnded;  // runs on the dispatcher before the event is recorded

  void add(std::string e) {
    {
      std::lock_guard lk(mu);
      seen.push_back(std::move(e));
    }
    // The lock is already released here, so a woken waiter can take it at once.
    cv.notify_all();
  }
  // Looks through everything recorded so far, so an event that came before the call counts too.
  // Returns false after 10 seconds instead of hanging the test.
  bool waitFor(const std::string& e) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10),
                       [&] { return std::find(seen.begin(), seen.end(), e) != seen.end(); });
  }
  // Returns a copy made under the lock, which the caller can compare while further events arrive.
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// A connected, attached client whose socket a small reader feeds into Deliver, as the
// session's reader does.
struct Attached {
  // The lambda changes the script before FakeResponder is built from it, so handOver is on
  // whatever script the test passes. A body statement would come too late, as members are
  // initialized before the body runs.
  explicit Attached(Script s = {}) : fake([&] {
    s.handOver = true;
    return s;
  }()) {
    ClientConfig cfg = fake.config();
    cfg.RetransmitBase = std::chrono::milliseconds(20);
    c = std::make_unique<Client>(cfg);
    auto r = c->Connect();
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // Keeps the SA of the handshake as the baseline: after a rekey the tests name the replaced SA
    // by the SPIs stored here.
    first = *r;
    gw = std::make_unique<Gateway>(fake);
    // Each callback is written down as one string with its inbound SPI in hex, so a test can
    // compare kind, SPI and order of events in a single vector comparison.
    ControlEvents ev;
    ev.childInbound = [this](const ClientResult& x) { events.add(base::Sprintf("inbound %#x", x.InboundSPI)); };
    ev.childCurrent = [this](const ClientResult& x) { events.add(base::Sprintf("current %#x", x.InboundSPI)); };
    ev.childRemoved = [this](uint32_t in) { events.add(base::Sprintf("removed %#x", in)); };
    ev.ended = [this](base::Error e) {
      // Runs before the event is added and outside the log's lock, so a test can hold the
      // dispatcher here and still read the log.
      if (events.onEnded) events.onEnded();
      events.add("ended: " + e.message());
    };
    // The callbacks are set before Attach, so they are in place before the first control message
    // can be handled.
    c->SetEvents(ev);
    c->Attach();
    base::UDPSocket* sock = c->DataConn();
    reader = std::thread([this, sock] {
      Bytes buf(65535);
      for (;;) {
        auto n = sock->Read(buf, base::Context());
        // A failed Read is the only way out of the loop. It has no deadline of its own and depends
        // on Close making the pending Read fail.
        if (!n) return;
        // On the NAT-T port four zero octets mark an IKE message, while ESP starts with a nonzero
        // SPI. The marker is stripped before Deliver: a datagram of 44 octets hands over 40. ESP
        // and anything of four octets or fewer is skipped.
        if (*n > 4 && !buf[0] && !buf[1] && !buf[2] && !buf[3]) c->Deliver(Bytes(buf.begin() + 4, buf.begin() + static_cast<ptrdiff_t>(*n)));
      }
    });
  }
  // Close must come before join, since it is what ends the reader's blocked Read; the other way
  // round the destructor would wait forever. The join has to happen before the members go, because
  // the reader uses both c and its socket.
  ~Attached() {
    (void)c->Close();
    reader.join();
  }
  // Gives each exchange a deadline, 10 seconds unless the test passes a shorter one, so a missing
  // answer shows up as an error and not as a hang. The cancel functions are stored for the life of
  // the fixture and not called.
  base::Context within(std::chrono::milliseconds d = std::chrono::seconds(10)) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), d);
    cancels.push_back(cancel);
    return ctx;
  }

  // Declared first because the client and the gateway are built from it. Members are destroyed in
  // reverse order, so it also outlives them.
  FakeResponder fake;
  std::unique_ptr<Client> c;
  ClientResult first;
  std::unique_ptr<Gateway> gw;
  EventLog events;
  std::thread reader;
  std::vector<base::CancelFunc> cancels;
};

TEST(ClientControl, NotAttachedSendsNothing) {
  FakeResponder gw(Script{.handOver = true});
  Client c(gw.config());
  ASSERT_TRUE(c.Connect().has_value());
  auto ctx = base::WithTimeout(base::Context(), std::chrono::seconds(1)).first;
  // All four control requests are refused at once with the same error. Elements of a braced list
  // are evaluated in order, so they run one after another.
  std::vector<base::Error> errs = {c.RekeyChild(ctx).error(), c.RekeyIKE(ctx), c.DeleteChildSA(ctx, 1), c.SendDPD(ctx)};
  for (const auto& e : errs) {
    EXPECT_TRUE(errors::Is(e, ErrNotAttached));
    EXPECT_EQ(e.message(), "ike: client not attached for control exchanges");
  }
  // A refused request must not use up a message ID. A gap would make the first real request fall
  // outside the gateway's window.
  EXPECT_EQ(c.nextMessageID(), 2u);
  Bytes buf(100);
  // The refusals above only show what the caller was told; reading the gateway's socket for 100
  // milliseconds shows that nothing was sent either.
  auto [quick, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(100));
  EXPECT_FALSE(gw.natt->Read(buf, quick).has_value());  // nothing came
}

TEST(ClientControl, AnswersAreMatchedByMessageID) {
  Attached a;
  Gateway& g = *a.gw;
  base::Error dpd;
  // SendDPD blocks until the answer is in, so it runs on its own thread while the test plays the
  // gateway. dpd may be read only after the join. The other tests of our own requests are built
  // the same way.
  std::thread t([&] { dpd = a.c->SendDPD(a.within()); });
  auto req = g.recv();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->h.MessageID, 2u);
  EXPECT_FALSE(req->h.IsResponse());
  // Not the answer: a response with another ID, then a request of the gateway with the
  // same ID as ours, which is answered rather than taken.
  g.send(Gateway::seal(g.sa, ExchangeType::INFORMATIONAL, true, 1, payload::Builder{}));
  g.request(g.sa, ExchangeType::INFORMATIONAL, payload::Builder{});  // ID 0
  // Skips ID 1. After request 0 the client expects 1, so a request with ID 2 is outside its window
  // of one and has to be ignored.
  g.sa.nextReq = 2;
  g.request(g.sa, ExchangeType::INFORMATIONAL, payload::Builder{});  // ID 2
  auto answer = g.recv();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->h.IsResponse());
  // Of the two requests only the one with ID 0 is answered.
  EXPECT_EQ(answer->h.MessageID, 0u);
  // The out-of-window request (ID 2) gets nothing; our request is still open.
  EXPECT_EQ(a.c->nextMessageID(), 2u);
  // Answers the request captured at the start, so its ID 2 is what finally matches the open
  // exchange.
  g.respond(g.sa, *req, payload::Builder{});
  t.join();
  EXPECT_FALSE(dpd) << dpd.message();
  // Our counter moved from 2 to 3 only now, with the matching answer. The gateway's counter stands
  // at 1, as its request with ID 2 was not accepted. The two directions count separately.
  EXPECT_EQ(a.c->nextMessageID(), 3u);
  EXPECT_EQ(a.c->nextPeerMessageID(), 1u);
}

TEST(ClientControl, GatewayRequestsAreAnsweredAndRepeatsGetTheSameOctets) {
  struct Case {
    const char* name;
    ExchangeType exch;
    std::function<void(payload::Builder&)> build;
    std::function<void(const InnerPayloads&)> check;
  };
  // Builds a check that the answer holds the given notify with exactly this data. The returned
  // lambda captures by value because it outlives this call.
  auto notifyIs = [](NotifyType want, Bytes data = {}) {
    return [want, data](const InnerPayloads& in) {
      auto n = payload::FindNotify(in.Payloads, want);
      ASSERT_TRUE(n.has_value()) << static_cast<int>(want);
      EXPECT_EQ(n->Data, data);
    };
  };
  // All cases run on one client, so each also shows that the case before it left the SA usable. An
  // unknown critical payload is refused with its type, 200, as the notify data; the same payload
  // without the critical bit is skipped and the request answered as if it were empty.
  Case cases[] = {
      {"liveness check", ExchangeType::INFORMATIONAL, [](payload::Builder&) {},
       [](const InnerPayloads& in) { EXPECT_TRUE(in.Payloads.empty()); }},
      {"unknown critical payload", ExchangeType::INFORMATIONAL,
       [](payload::Builder& b) { b.Add(PayloadType{200}, true, Bytes{1, 2}); },
       notifyIs(kUnsupportedCriticalPayload, Bytes{200})},
      {"unknown non-critical payload", ExchangeType::INFORMATIONAL,
       [](payload::Builder& b) { b.Add(PayloadType{200}, false, Bytes{1, 2}); },
       [](const InnerPayloads& in) { EXPECT_TRUE(in.Payloads.empty()); }},
      {"another Child SA", ExchangeType::CREATE_CHILD_SA,
       [](payload::Builder& b) {
         // Without a REKEY_SA notify this asks for an additional Child SA, which the client
         // declines, since it keeps a single one.
         b.Add(PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{gwESP(0x1234)}));
         b.Add(PayloadType::Nonce, false, payload::MarshalNonce(Bytes(32, 9)));
       },
       notifyIs(kNoAdditionalSAs)},
      {"rekey of an unknown Child SA", ExchangeType::CREATE_CHILD_SA,
       [](payload::Builder& b) {
         // The SPI belongs to no SA of the client. The answer has to repeat it, so that the
         // gateway can tell which SA was not found.
         b.Add(PayloadType::Notify, false,
               payload::MarshalNotify(payload::ProtocolID::ESP, NotifyType::REKEY_SA, be32(0x0badf00d), {}));
         b.Add(PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{gwESP(0x1234)}));
         b.Add(PayloadType::Nonce, false, payload::MarshalNonce(Bytes(32, 9)));
       },
       [](const InnerPayloads& in) {
         auto n = payload::FindNotify(in.Payloads, kChildSANotFound);
         ASSERT_TRUE(n.has_value());
         EXPECT_EQ(n->SPI, be32(0x0badf00d));
       }},
  };
  Attached a;
  Gateway& g = *a.gw;
  for (const auto& c : cases) {
    payload::Builder b;
    c.build(b);
    // Read before the request is made, because sending it moves the counter on.
    uint32_t id = g.sa.nextReq;
    Bytes req = g.request(g.sa, c.exch, b);
    auto ans = g.recv();
    ASSERT_TRUE(ans.has_value()) << c.name;
    EXPECT_TRUE(ans->h.IsResponse()) << c.name;
    EXPECT_EQ(ans->h.MessageID, id) << c.name;
    // The client started this IKE SA, so the Initiator flag is set in its responses too. It says
    // who created the SA, not who sent the request.
    EXPECT_EQ(ans->h.Flags & payload::kFlagInitiator, payload::kFlagInitiator) << c.name;
    c.check(ans->in);
    g.send(req);  // lost answer: the same request again
    auto again = g.recv();
    ASSERT_TRUE(again.has_value()) << c.name;
    // A repeated request must get the stored answer back. Handling it again would produce
    // different octets and could apply a rekey or a Delete twice.
    EXPECT_EQ(again->raw, ans->raw) << c.name;
  }
  // Five cases were sent twice each, but the counter stands at 5: the repeats did not move it.
  EXPECT_EQ(a.c->nextPeerMessageID(), std::size(cases));
  EXPECT_EQ(a.c->nextMessageID(), 2u);  // none of ours used up
  EXPECT_TRUE(a.events.all().empty());
}

TEST(ClientControl, GatewayDeletes) {
  struct Case {
    const char* name;
    std::function<Bytes(const ClientResult&)> del;  // the Delete payload body
    // Only whether the list is empty is used: a filled one means the answer must hold a Delete.
    // The SPI expected in it comes from the connected client in the loop, since it is chosen anew
    // for each connection.
    std::vector<Bytes> answerSPIs;                   // our Delete in the answer
    std::string event;                               // "" = session goes on
  };
  // An ESP Delete names the SPI on which its sender receives. The gateway therefore sends the
  // client's OutboundSPI, and the client answers with its InboundSPI, the other half of the same
  // pair. A Delete for the IKE SA carries no SPI and gets an empty answer.
  Case cases[] = {
      {"IKE SA", [](const ClientResult&) { return payload::MarshalDelete(payload::ProtocolID::IKE, 0, {}); }, {},
       "ended: ike: gateway deleted the IKE SA"},
      {"Child SA in use",
       [](const ClientResult& r) {
         Bytes s = be32(r.OutboundSPI);
         return payload::MarshalDelete(payload::ProtocolID::ESP, 4, std::span<const Bytes>(&s, 1));
       },
       {Bytes{}}, "ended: ike: gateway deleted the Child SA in use"},
      {"unknown Child SA",
       [](const ClientResult&) {
         Bytes s = be32(0x0badf00d);
         return payload::MarshalDelete(payload::ProtocolID::ESP, 4, std::span<const Bytes>(&s, 1));
       },
       {}, ""},
  };
  for (const auto& c : cases) {
    // A new connection for each case, since two of the three end the session.
    Attached a;
    Gateway& g = *a.gw;
    payload::Builder b;
    b.Add(PayloadType::Delete, false, c.del(a.first));
    g.request(g.sa, ExchangeType::INFORMATIONAL, b);
    auto ans = g.recv();
    ASSERT_TRUE(ans.has_value()) << c.name;
    EXPECT_TRUE(ans->h.IsResponse()) << c.name;
    auto d = ans->in.Find(PayloadType::Delete);
    if (c.answerSPIs.empty()) {
      EXPECT_FALSE(d.has_value()) << c.name;
    } else {
      ASSERT_TRUE(d.has_value()) << c.name;
      EXPECT_EQ(payload::ParseDelete(d->Body)->SPIs, std::vector<Bytes>{be32(a.first.InboundSPI)}) << c.name;
    }
    if (c.event.empty()) {
      // A second request that is answered shows that an unknown SPI left the session running.
      g.request(g.sa, ExchangeType::INFORMATIONAL, payload::Builder{});  // still answering
      ASSERT_TRUE(g.recv().has_value()) << c.name;
      EXPECT_TRUE(a.events.all().empty()) << c.name;
    } else {
      // The answer can arrive before the event is recorded, so the event is waited for and not
      // read right away.
      EXPECT_TRUE(a.events.waitFor(c.event)) << c.name;
    }
  }
}

TEST(ClientControl, GatewayRekeysTheChildSA) {
  Attached a;
  Gateway& g = *a.gw;
  // The SPI on which the gateway will receive after the rekey; it must turn up as the client's
  // OutboundSPI once the switch is done.
  uint32_t gwNew = 0x0a0b0c0d;
  Bytes gwNi(32, 0x42);
  payload::Builder b;
  // The gateway names the SA it replaces by its own receiving SPI, which the client knows as
  // OutboundSPI.
  b.Add(PayloadType::Notify, false,
        payload::MarshalNotify(payload::ProtocolID::ESP, NotifyType::REKEY_SA, be32(a.first.OutboundSPI), {}));
  b.Add(PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{gwESP(gwNew)}));
  b.Add(PayloadType::Nonce, false, payload::MarshalNonce(gwNi));
  auto ts = payload::MarshalTS(dualStackTS());
  b.Add(PayloadType::TSi, false, ts);
  b.Add(PayloadType::TSr, false, ts);
  g.request(g.sa, ExchangeType::CREATE_CHILD_SA, b);
  auto ans = g.recv();
  ASSERT_TRUE(ans.has_value());
  auto props = payload::ParseSA(ans->in.Find(PayloadType::SA)->Body);
  ASSERT_TRUE(props.has_value());
  // The SPI in the answer is the client's new receiving SPI; the gateway would send to it from now
  // on.
  uint32_t clientNew = base::getBE32(props->front().SPI.data());
  Bytes clientNr = payload::ParseNonce(ans->in.Find(PayloadType::Nonce)->Body);
  ASSERT_NE(clientNew, 0u);
  // The new SA receives before the answer leaves; sending stays on the old one.
  EXPECT_EQ(a.events.all(), std::vector<std::string>{base::Sprintf("inbound %#x", clientNew)});
  EXPECT_EQ(a.c->CurrentResult().InboundSPI, a.first.InboundSPI);

  // The gateway deletes the old SA: the client answers with its side of it and switches.
  Bytes old = be32(a.first.OutboundSPI);
  payload::Builder del;
  del.Add(PayloadType::Delete, false, payload::MarshalDelete(payload::ProtocolID::ESP, 4, std::span<const Bytes>(&old, 1)));
  g.request(g.sa, ExchangeType::INFORMATIONAL, del);
  auto delAns = g.recv();
  ASSERT_TRUE(delAns.has_value());
  EXPECT_EQ(payload::ParseDelete(delAns->in.Find(PayloadType::Delete)->Body)->SPIs,
            std::vector<Bytes>{be32(a.first.InboundSPI)});
  // Waits for the last of the three events, so the full list can then be compared. The order
  // matters: receive on the new SA, send on it, and only then drop the old one, so that no packet
  // is without an SA.
  ASSERT_TRUE(a.events.waitFor(base::Sprintf("removed %#x", a.first.InboundSPI)));
  EXPECT_EQ(a.events.all(), (std::vector<std::string>{base::Sprintf("inbound %#x", clientNew),
                                                      base::Sprintf("current %#x", clientNew),
                                                      base::Sprintf("removed %#x", a.first.InboundSPI)}));
  ClientResult now = a.c->CurrentResult();
  EXPECT_EQ(now.InboundSPI, clientNew);
  EXPECT_EQ(now.OutboundSPI, gwNew);
  // A Child SA rekey changes SPIs and keys only; the address assigned in the handshake stays.
  EXPECT_EQ(now.AssignedIP, a.first.AssignedIP);
  // The gateway started the exchange: its direction's keys come first.
  auto km = *DeriveChildKeys(*g.sa.suite.PRF, g.sa.keys.SKd, {}, 2 * 36, gwNi, clientNr);
  // Of the 72 octets, 0 to 35 protect traffic from the exchange's initiator, here the gateway, so
  // they are the client's inbound key; 36 to 71 are its outbound key.
  EXPECT_EQ(now.EncKeyIn, Bytes(km.begin(), km.begin() + 36));
  EXPECT_EQ(now.EncKeyOut, Bytes(km.begin() + 36, km.end()));
}

// The gateway rekeys the IKE SA; returns the new SA as the gateway sees it.
GwSA gatewayRekeysIKE(Gateway& g, Bytes gwNi, Got* answer = nullptr) {
  // The private key stays in this object: it makes the public value sent in the request and later
  // the shared secret from the client's KE in the answer.
  auto dh = std::move(*transform::DH(31));
  Bytes pub = *dh->Generate();
  uint64_t gwSPI = 0x5566778899aabbccULL;
  payload::Builder b;
  b.Add(PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{gwIKE(gwSPI)}));
  b.Add(PayloadType::Nonce, false, payload::MarshalNonce(gwNi));
  b.Add(PayloadType::KE, false, payload::MarshalKE(31, pub));
  // The exchange runs under the old SA. g.sa is not replaced by this function, so callers can go
  // on using the old SA and choose when to delete it.
  g.request(g.sa, ExchangeType::CREATE_CHILD_SA, b);
  auto ans = g.recv();
  EXPECT_TRUE(ans.has_value());
  // A fatal assertion cannot be used in a function that returns a value, so a missing answer gives
  // an empty GwSA; callers check for it with spiR != 0.
  if (!ans) return {};
  if (answer) *answer = *ans;
  auto props = *payload::ParseSA(ans->in.Find(PayloadType::SA)->Body);
  // Joins the 8-octet SPI from two big-endian halves: 0x01020304 times 2^32 plus 0x05060708 is
  // 0x0102030405060708.
  uint64_t clientSPI = base::getBE32(props.front().SPI.data()) * 0x100000000ULL + base::getBE32(props.front().SPI.data() + 4);
  Bytes nr = payload::ParseNonce(ans->in.Find(PayloadType::Nonce)->Body);
  auto ke = *payload::ParseKE(ans->in.Find(PayloadType::KE)->Body);
  Bytes shared = *dh->ComputeSecret(ke.Data);
  GwSA n;
  // Roles come from who started this exchange, not from who opened the first SA. The gateway is
  // now the initiator, so its SPI comes first, here and in the key derivation.
  n.spiI = gwSPI;
  n.spiR = clientSPI;
  n.gwInitiator = true;
  n.suite = *buildSuite(20, 256, 5, 0, 31);
  // The new keys come from the old SA's SK_d, the new shared secret, and the nonces and SPIs, each
  // in initiator, responder order. If either pair were swapped, neither side could open the
  // other's messages.
  n.keys = *DeriveRekeyedIKEKeys(*n.suite.PRF, g.sa.keys.SKd, shared, gwSPI, clientSPI, gwNi, nr, n.suite.encKeyLen(), 0);
  return n;
}

TEST(ClientControl, GatewayRekeysTheIKESA) {
  Attached a;
  Gateway& g = *a.gw;
  GwSA n = gatewayRekeysIKE(g, Bytes(32, 0x31));
  ASSERT_NE(n.spiR, 0u);
  // The client has already moved to the new SA when its answer is out, and it has changed role:
  // the gateway's SPI is now the initiator SPI.
  EXPECT_EQ(a.c->initiatorSPI(), n.spiI);
  EXPECT_EQ(a.c->responderSPI(), n.spiR);
  EXPECT_FALSE(a.c->ikeInitiator());
  // The new SA answers (ID 0), the old one is deleted by the gateway without ending anything.
  g.request(n, ExchangeType::INFORMATIONAL, payload::Builder{});
  auto onNew = g.recv({&n});
  ASSERT_TRUE(onNew.has_value());
  EXPECT_EQ(onNew->h.MessageID, 0u);
  EXPECT_EQ(onNew->h.Flags, payload::kFlagResponse);  // we are the responder of this SA
  payload::Builder del;
  del.Add(PayloadType::Delete, false, payload::MarshalDelete(payload::ProtocolID::IKE, 0, {}));
  g.request(g.sa, ExchangeType::INFORMATIONAL, del);
  ASSERT_TRUE(g.recv().has_value());
  // Our next request goes out on the new SA with ID 0.
  base::Error dpd;
  std::thread t([&] { dpd = a.c->SendDPD(a.within()); });
  auto req = g.recv({&n});
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->h.MessageID, 0u);
  // Flags are 0 because this is a request, and the client sends it as the responder of the new SA,
  // so the Initiator flag is not set.
  EXPECT_EQ(req->h.Flags, 0);
  g.respond(n, *req, payload::Builder{});
  t.join();
  EXPECT_FALSE(dpd) << dpd.message();
  // Replacing the IKE SA leaves the Child SA alone, so the session is told nothing, not even when
  // the old IKE SA is deleted.
  EXPECT_TRUE(a.events.all().empty());
}

// Our Child SA rekey against answers the test shapes.
TEST(ClientControl, RekeyChild) {
  struct Case {
    const char* name;
    Bytes spi;  // in the answer's proposal
    bool nonce;
    const char* want;  // "" = success
  };
  // The refused answers differ in what they leave behind. With SPI 0 the gateway has a finished SA
  // that the client cannot use; without a nonce the answer is incomplete and no Delete follows.
  Case cases[] = {
      {"accepted", be32(0x77665544), true, ""},
      {"SPI 0", be32(0), true, "ike: rekey response carried no SPI"},
      {"no nonce", be32(0x77665544), false, "ike: rekey response missing SA/Nonce"},
  };
  for (const auto& c : cases) {
    Attached a;
    Gateway& g = *a.gw;
    // Starts as a failure and is written by the thread, so it may be read only after the join.
    base::Result<RekeyedChild> got = base::Fail(base::Error());
    std::thread t([&] { got = a.c->RekeyChild(a.within()); });
    auto req = g.recv();
    ASSERT_TRUE(req.has_value()) << c.name;
    EXPECT_EQ(req->h.ExchangeType, ExchangeType::CREATE_CHILD_SA);
    auto rekey = payload::FindNotify(req->in.Payloads, NotifyType::REKEY_SA);
    ASSERT_TRUE(rekey.has_value());
    // Here the client names its own receiving SPI, the mirror image of a rekey started by the
    // gateway.
    EXPECT_EQ(rekey->SPI, be32(a.first.InboundSPI));
    auto offered = *payload::ParseSA(req->in.Find(PayloadType::SA)->Body);
    Bytes ni = payload::ParseNonce(req->in.Find(PayloadType::Nonce)->Body);
    EXPECT_EQ(payload::ParseTS(req->in.Find(PayloadType::TSi)->Body)->Selectors.size(), 2u);  // IPv4 and IPv6
    payload::Proposal p = gwESP(0);
    p.SPI = c.spi;
    Bytes nr(32, 0x55);
    payload::Builder b;
    b.Add(PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{p}));
    if (c.nonce) b.Add(PayloadType::Nonce, false, payload::MarshalNonce(nr));
    g.respond(g.sa, *req, b);
    if (*c.want) {
      // A refused answer still used up the ID; a half-made SA is deleted at the gateway.
      if (c.nonce) {
        auto del = g.recv();
        ASSERT_TRUE(del.has_value()) << c.name;
        // The SPI is the one the client offered for the new SA, not that of the SA in use, which
        // must stay up.
        EXPECT_EQ(payload::ParseDelete(del->in.Find(PayloadType::Delete)->Body)->SPIs, std::vector<Bytes>{offered.front().SPI});
        g.respond(g.sa, *del, payload::Builder{});
      }
      t.join();
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      EXPECT_EQ(a.c->CurrentResult().InboundSPI, a.first.InboundSPI) << c.name;
      // The rekey used ID 2, so 3 comes next. In the SPI 0 case the Delete used 3 as well, which
      // makes it 4.
      EXPECT_EQ(a.c->nextMessageID(), c.nonce ? 4u : 3u) << c.name;
      continue;
    }
    t.join();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->OldInboundSPI, a.first.InboundSPI);
    EXPECT_EQ(got->Result.InboundSPI, base::getBE32(offered.front().SPI.data()));
    EXPECT_EQ(got->Result.OutboundSPI, 0x77665544u);
    auto km = *DeriveChildKeys(*g.sa.suite.PRF, g.sa.keys.SKd, {}, 2 * 36, ni, nr);
    // The client started this exchange, so the first 36 octets are its outbound key, the reverse
    // of the case where the gateway starts.
    EXPECT_EQ(got->Result.EncKeyOut, Bytes(km.begin(), km.begin() + 36));
    // As the initiator the client switches to the new SA as soon as the answer is accepted,
    // without waiting for the old one to be deleted.
    EXPECT_EQ(a.c->CurrentResult().InboundSPI, got->Result.InboundSPI);
    EXPECT_EQ(a.c->nextMessageID(), 3u);
    // The replaced SA is deleted on request.
    base::Error del;
    // RekeyChild returns with the old SA still up, and the caller ends it with this separate call.
    // That leaves time for packets already under way on the old SA.
    std::thread t2([&] { del = a.c->DeleteChildSA(a.within(), a.first.InboundSPI); });
    auto d = g.recv();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(payload::ParseDelete(d->in.Find(PayloadType::Delete)->Body)->SPIs, std::vector<Bytes>{be32(a.first.InboundSPI)});
    g.respond(g.sa, *d, payload::Builder{});
    t2.join();
    EXPECT_FALSE(del) << del.message();
    EXPECT_EQ(a.c->nextMessageID(), 4u);
  }
}

TEST(ClientControl, RekeyIKE) {
  struct Case {
    const char* name;
    uint16_t group;  // the answer's SA and KE
    const char* want;
  };
  // In the second case the SA and the KE payload agree with each other on group 19, but the client
  // has made its key pair for group 31 and cannot compute a secret from the answer.
  Case cases[] = {
      {"accepted", 31, ""},
      {"other group", 19, "ike: rekey-IKE response KE group 19 != negotiated 31"},
  };
  for (const auto& c : cases) {
    Attached a;
    Gateway& g = *a.gw;
    uint64_t oldI = a.c->initiatorSPI();
    base::Error got;
    std::thread t([&] { got = a.c->RekeyIKE(a.within()); });
    auto req = g.recv();
    ASSERT_TRUE(req.has_value()) << c.name;
    auto offered = *payload::ParseSA(req->in.Find(PayloadType::SA)->Body);
    uint64_t clientSPI = base::getBE32(offered.front().SPI.data()) * 0x100000000ULL + base::getBE32(offered.front().SPI.data() + 4);
    auto ke = *payload::ParseKE(req->in.Find(PayloadType::KE)->Body);
    EXPECT_EQ(ke.Group, 31);
    Bytes ni = payload::ParseNonce(req->in.Find(PayloadType::Nonce)->Body);
    auto dh = std::move(*transform::DH(c.group));
    Bytes pub = *dh->Generate();
    uint64_t gwSPI = 0x0102030405060708ULL;
    Bytes nr(32, 0x66);
    payload::Builder b;
    b.Add(PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{gwIKE(gwSPI, c.group)}));
    b.Add(PayloadType::Nonce, false, payload::MarshalNonce(nr));
    b.Add(PayloadType::KE, false, payload::MarshalKE(c.group, pub));
    g.respond(g.sa, *req, b);
    if (*c.want) {
      t.join();
      EXPECT_EQ(got.message(), c.want);
      // After a refused answer the old SA stays in use and no Delete is sent. Only the ID of the
      // rekey itself is gone, so 3 comes next.
      EXPECT_EQ(a.c->initiatorSPI(), oldI);
      EXPECT_EQ(a.c->nextMessageID(), 3u);
      continue;
    }
    // The old SA is deleted with the next ID before the new one is taken.
    auto del = g.recv();
    ASSERT_TRUE(del.has_value());
    EXPECT_EQ(del->h.MessageID, 3u);
    EXPECT_EQ(payload::ParseDelete(del->in.Find(PayloadType::Delete)->Body)->Protocol, payload::ProtocolID::IKE);
    g.respond(g.sa, *del, payload::Builder{});
    t.join();
    ASSERT_FALSE(got) << got.message();
    Bytes shared = *dh->ComputeSecret(ke.Data);
    // The client is the initiator of this SA, so its SPI comes first. The keys are filled in on
    // the next line because their derivation reads the suite from the object itself.
    GwSA n{clientSPI, gwSPI, false, *buildSuite(20, 256, 5, 0, 31), {}, 0};
    n.keys = *DeriveRekeyedIKEKeys(*n.suite.PRF, g.sa.keys.SKd, shared, clientSPI, gwSPI, ni, nr, n.suite.encKeyLen(), 0);
    EXPECT_EQ(a.c->initiatorSPI(), clientSPI);
    EXPECT_EQ(a.c->responderSPI(), gwSPI);
    // A new IKE SA counts its messages from 0 again, whatever the old one had reached.
    EXPECT_EQ(a.c->nextMessageID(), 0u);
    base::Error dpd;
    // A completed exchange on the new SA shows that both sides derived the same keys, which the
    // SPI checks alone cannot.
    std::thread t2([&] { dpd = a.c->SendDPD(a.within()); });
    auto live = g.recv({&n});
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->h.MessageID, 0u);
    g.respond(n, *live, payload::Builder{});
    t2.join();
    EXPECT_FALSE(dpd) << dpd.message();
  }
}

// RFC 7296 2.8.1: both sides rekey the Child SA at once; the exchange holding the lowest
// nonce made the redundant SA, and its initiator deletes it.
TEST(ClientControl, CrossingChildSARekeys) {
  for (bool oursLoses : {true, false}) {
    Attached a;
    Gateway& g = *a.gw;
    base::Result<RekeyedChild> got = base::Fail(base::Error());
    std::thread t([&] { got = a.c->RekeyChild(a.within()); });
    auto ours = g.recv();
    ASSERT_TRUE(ours.has_value());
    Bytes ourNewIn = payload::ParseSA(ours->in.Find(PayloadType::SA)->Body)->front().SPI;
    // The gateway's own rekey crosses ours.
    payload::Builder b;
    b.Add(PayloadType::Notify, false,
          payload::MarshalNotify(payload::ProtocolID::ESP, NotifyType::REKEY_SA, be32(a.first.OutboundSPI), {}));
    b.Add(PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{gwESP(0x0a0b0c0d)}));
    // The gateway's fixed nonces decide the outcome whatever the client picks at random. When ours
    // is to lose, the gateway's request carries 0x80 octets and its answer to ours all zeros, so
    // the lowest of the four nonces lies in our exchange. When ours is to win, the two are
    // swapped.
    b.Add(PayloadType::Nonce, false, payload::MarshalNonce(Bytes(32, oursLoses ? 0x80 : 0x00)));
    g.request(g.sa, ExchangeType::CREATE_CHILD_SA, b);
    auto theirs = g.recv();
    ASSERT_TRUE(theirs.has_value());
    ASSERT_TRUE(theirs->in.Find(PayloadType::SA).has_value());
    // The client answers the crossing rekey in full while its own is still open. Both new SAs
    // exist for a while, and this is its receiving SPI of the gateway's one.
    uint32_t theirNewIn = base::getBE32(payload::ParseSA(theirs->in.Find(PayloadType::SA)->Body)->front().SPI.data());
    // Now the answer to ours; its nonce decides.
    payload::Builder r;
    r.Add(PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{gwESP(0x11112222)}));
    r.Add(PayloadType::Nonce, false, payload::MarshalNonce(Bytes(32, oursLoses ? 0x00 : 0x80)));
    g.respond(g.sa, *ours, r);
    if (oursLoses) {
      auto del = g.recv();
      ASSERT_TRUE(del.has_value());
      EXPECT_EQ(payload::ParseDelete(del->in.Find(PayloadType::Delete)->Body)->SPIs, std::vector<Bytes>{ourNewIn});
      g.respond(g.sa, *del, payload::Builder{});
      t.join();
      ASSERT_FALSE(got.has_value());
      // The error tells the caller that its own SA is gone but the rekey is not lost: the
      // gateway's SA takes over, so there is no need to start again.
      EXPECT_TRUE(errors::Is(got.error(), ErrRekeyCollision));
      // The gateway, winner, deletes the old SA: we move to its new one.
      Bytes old = be32(a.first.OutboundSPI);
      payload::Builder d;
      d.Add(PayloadType::Delete, false, payload::MarshalDelete(payload::ProtocolID::ESP, 4, std::span<const Bytes>(&old, 1)));
      g.request(g.sa, ExchangeType::INFORMATIONAL, d);
      ASSERT_TRUE(g.recv().has_value());
      ASSERT_TRUE(a.events.waitFor(base::Sprintf("removed %#x", a.first.InboundSPI)));
      // The gateway's SA becomes current only with the Delete of the old one, as after any rekey
      // the gateway starts.
      EXPECT_EQ(a.c->CurrentResult().InboundSPI, theirNewIn);
    } else {
      t.join();
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(a.c->CurrentResult().OutboundSPI, 0x11112222u);
      // The gateway deletes its redundant SA: we answer with our side of it, and keep ours.
      Bytes red = be32(0x0a0b0c0d);
      payload::Builder d;
      d.Add(PayloadType::Delete, false, payload::MarshalDelete(payload::ProtocolID::ESP, 4, std::span<const Bytes>(&red, 1)));
      g.request(g.sa, ExchangeType::INFORMATIONAL, d);
      auto ans = g.recv();
      ASSERT_TRUE(ans.has_value());
      EXPECT_EQ(payload::ParseDelete(ans->in.Find(PayloadType::Delete)->Body)->SPIs, std::vector<Bytes>{be32(theirNewIn)});
      // The redundant SA was already receiving, so the session has to be told to drop it.
      ASSERT_TRUE(a.events.waitFor(base::Sprintf("removed %#x", theirNewIn)));
      EXPECT_EQ(a.c->CurrentResult().OutboundSPI, 0x11112222u);
      // A Delete for an SA that is not in use must not be taken for the end of the session.
      for (const auto& e : a.events.all()) EXPECT_EQ(e.rfind("ended", 0), std::string::npos) << e;
    }
  }
}

// RFC 7296 2.8.2, the same for the IKE SA.
TEST(ClientControl, CrossingIKESARekeys) {
  for (bool oursLoses : {true, false}) {
    Attached a;
    Gateway& g = *a.gw;
    base::Error got;
    std::thread t([&] { got = a.c->RekeyIKE(a.within()); });
    auto ours = g.recv();
    ASSERT_TRUE(ours.has_value());
    auto offered = *payload::ParseSA(ours->in.Find(PayloadType::SA)->Body);
    uint64_t ourSPI = base::getBE32(offered.front().SPI.data()) * 0x100000000ULL + base::getBE32(offered.front().SPI.data() + 4);
    auto ourKE = *payload::ParseKE(ours->in.Find(PayloadType::KE)->Body);
    Bytes ourNi = payload::ParseNonce(ours->in.Find(PayloadType::Nonce)->Body);
    // Copies the old SA before the second rekey. It is used only to answer our request, to read
    // the client's Delete and to derive keys, so its own request counter does not matter.
    GwSA old = g.sa;
    GwSA theirs = gatewayRekeysIKE(g, Bytes(32, oursLoses ? 0x80 : 0x00));
    ASSERT_NE(theirs.spiR, 0u);
    // The answer to ours, on the old SA.
    auto dh = std::move(*transform::DH(31));
    Bytes pub = *dh->Generate();
    uint64_t gwSPI = 0x0102030405060708ULL;
    Bytes nr(32, oursLoses ? 0x00 : 0x80);
    payload::Builder b;
    b.Add(PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{gwIKE(gwSPI)}));
    b.Add(PayloadType::Nonce, false, payload::MarshalNonce(nr));
    b.Add(PayloadType::KE, false, payload::MarshalKE(31, pub));
    g.respond(old, *ours, b);
    // Our exchange's SA as the gateway sees it, with the client's SPI first. It is built in both
    // rounds, because even a losing SA is complete and has to carry its own Delete.
    GwSA mine{ourSPI, gwSPI, false, *buildSuite(20, 256, 5, 0, 31), {}, 0};
    mine.keys = *DeriveRekeyedIKEKeys(*mine.suite.PRF, old.keys.SKd, *dh->ComputeSecret(ourKE.Data), ourSPI, gwSPI,
                                      ourNi, nr, mine.suite.encKeyLen(), 0);
    if (oursLoses) {
      // Ours is deleted on itself; the gateway's stays in use.
      auto del = g.recv({&mine});
      ASSERT_TRUE(del.has_value());
      EXPECT_EQ(payload::ParseDelete(del->in.Find(PayloadType::Delete)->Body)->Protocol, payload::ProtocolID::IKE);
      g.respond(mine, *del, payload::Builder{});
      t.join();
      // The call reports a collision, yet the client is not left on the old SA: the gateway's new
      // one is already current.
      EXPECT_TRUE(errors::Is(got, ErrRekeyCollision)) << got.message();
      EXPECT_EQ(a.c->initiatorSPI(), theirs.spiI);
    } else {
      // Ours wins: the old SA is deleted by us, the gateway's new one waits for its Delete.
      auto del = g.recv({&old});
      ASSERT_TRUE(del.has_value());
      g.respond(old, *del, payload::Builder{});
      t.join();
      EXPECT_FALSE(got) << got.message();
      EXPECT_EQ(a.c->initiatorSPI(), ourSPI);
      payload::Builder d;
      d.Add(PayloadType::Delete, false, payload::MarshalDelete(payload::ProtocolID::IKE, 0, {}));
      g.request(theirs, ExchangeType::INFORMATIONAL, d);
      ASSERT_TRUE(g.recv({&theirs}).has_value());
      // Deleting the gateway's redundant SA must not touch the one in use.
      EXPECT_EQ(a.c->initiatorSPI(), ourSPI);
    }
    // However the crossing ends, the session hears nothing, as the Child SA is not affected.
    EXPECT_TRUE(a.events.all().empty());
  }
}

TEST(ClientControl, UnansweredRequestsAreResentUntilTheDeadline) {
  Attached a;
  Gateway& g = *a.gw;
  // The resends have to reach the test here, because it compares them with the first copy.
  g.dedupe = false;
  // One copy lost: the resend is answered.
  base::Error dpd;
  std::thread t([&] { dpd = a.c->SendDPD(a.within()); });
  auto first = g.recv();
  auto second = g.recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->raw, first->raw);
  // Only the second copy is answered, as if the first had been lost on the way.
  g.respond(g.sa, *second, payload::Builder{});
  t.join();
  EXPECT_FALSE(dpd) << dpd.message();
  EXPECT_EQ(a.c->nextMessageID(), 3u);
  // Nobody answers: the same octets again and again, then the deadline.
  base::Error lost = a.c->SendDPD(a.within(std::chrono::milliseconds(300)));
  EXPECT_TRUE(errors::Is(lost, base::ErrDeadlineExceeded)) << lost.message();
  // A request without an answer keeps its ID: the counter stays at 3, since the gateway may never
  // have seen that message.
  EXPECT_EQ(a.c->nextMessageID(), 3u);
  std::vector<Bytes> copies;
  // The copies have been waiting in the socket and are read afterwards until it is quiet for 100
  // milliseconds. Late copies of the earlier request with ID 2 may be among them, hence the
  // filter.
  while (auto m = g.recv(std::chrono::milliseconds(100))) {
    if (m->h.MessageID == 3) copies.push_back(m->raw);
  }
  // With waits of 20, 40 and 80 milliseconds about four copies fit into the 300; two are enough to
  // compare and leave room for a slow machine.
  ASSERT_GE(copies.size(), 2u);
  for (const auto& m : copies) EXPECT_EQ(m, copies.front());
}

TEST(ClientControl, GoodbyeDeletesTheIKESA) {
  Attached a;
  Gateway& g = *a.gw;
  base::Error bye;
  std::thread t([&] { bye = a.c->DeleteIKESA(a.within()); });
  auto del = g.recv();
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(payload::ParseDelete(del->in.Find(PayloadType::Delete)->Body)->Protocol, payload::ProtocolID::IKE);
  g.respond(g.sa, *del, payload::Builder{});
  t.join();
  EXPECT_FALSE(bye) << bye.message();
  // After the goodbye a new request fails with an error of its own, although the client object
  // still exists and has not been closed.
  EXPECT_TRUE(errors::Is(a.c->SendDPD(a.within()), ErrClientClosing));
}

TEST(ClientControl, AFullInboxDropsWithoutWaiting) {
  Attached a;
  Gateway& g = *a.gw;
  // Hold the dispatcher inside an event so that nothing empties the inbox.
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  // Set on the dispatcher's thread and polled on this one, so it has to be atomic.
  std::atomic<bool> inside{false};
  // Installed before the Delete below is sent, as that is what makes the dispatcher run it.
  a.events.onEnded = [&] {
    inside = true;
    held.wait();
  };
  payload::Builder b;
  b.Add(PayloadType::Delete, false, payload::MarshalDelete(payload::ProtocolID::IKE, 0, {}));
  g.request(g.sa, ExchangeType::INFORMATIONAL, b);
  auto deadline = base::Clock::now() + std::chrono::seconds(10);
  while (!inside && base::Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(inside);
  // Each call has to return although nobody empties the queue; a Deliver that waited for room
  // would hang the test here. The socket's reader calls it too, and waiting there would stop
  // incoming data as well.
  for (int i = 0; i < 1000; i++) a.c->Deliver(Bytes(40, static_cast<uint8_t>(i)));
  // Of the 1000 messages the inbox holds 32 and the other 968 are dropped. They are counted as
  // they are, not yet parsed.
  EXPECT_EQ(a.c->inboxLength(), 32u);
  // The event is recorded only after onEnded returns, so the dispatcher must be released before
  // the wait.
  release.set_value();
  EXPECT_TRUE(a.events.waitFor("ended: ike: gateway deleted the IKE SA"));
}

// Answers the client must not take: they were not offered, or RFC 7296 forbids them.
TEST(ClientHandshake, AnswersOutsideTheOfferAreRefused) {
  using payload::TransformType;
  // Makes an edit that overwrites each transform of the given type in the gateway's answer and
  // leaves the others as they are. It captures by value, since the script keeps the edit after
  // this call has returned.
  auto setTransform = [](TransformType type, uint16_t id, uint16_t keyLen) {
    return [=](payload::Proposal& p) {
      for (auto& t : p.Transforms) {
        if (t.Type == type) t = {type, id, keyLen};
      }
    };
  };
  struct Case {
    const char* name;
    Script script;
    const char* want;
  };
  // Each script changes one thing in an answer that would otherwise be accepted, so the expected
  // message points at that change. The prefix shows how far the handshake got: the IKE suite and
  // the nonce are checked in IKE_SA_INIT, the ESP suite only in IKE_AUTH.
  Case cases[] = {
      {"ESN 1 chosen", Script{.editESP = setTransform(TransformType::ESN, 1, 0)},
       "IKE_AUTH (PSK): cannot resolve ESP suite: ike: responder chose ESN 1, which was not offered"},
      {"ESP key length not offered", Script{.editESP = setTransform(TransformType::ENCR, 20, 192)},
       "IKE_AUTH (PSK): cannot resolve ESP suite: ike: responder chose ENCR 20 (192 bits), which was not offered"},
      {"ESP proposal number not offered", Script{.editESP = [](payload::Proposal& p) { p.Num = 12; }},
       "IKE_AUTH (PSK): cannot resolve ESP suite: ike: responder chose proposal 12, which was not offered"},
      // Proposal 1 offers PRF 5, 6 and 7; SHA-1 only comes with AES-CBC.
      {"PRF of another proposal", Script{.editIKE = setTransform(TransformType::PRF, 2, 0)},
       "IKE_SA_INIT: cannot resolve negotiated suite: ike: responder chose PRF 2, which was not offered"},
      {"two groups",
       Script{.editIKE = [](payload::Proposal& p) { p.Transforms.push_back({TransformType::DH, 19, 0}); }},
       "IKE_SA_INIT: cannot resolve negotiated suite: ike: responder chose 2 DH transforms instead of one"},
      {"nonce of 15 octets", Script{.nonceLen = 15}, "IKE_SA_INIT: payload: nonce of 15 octets, not 16 to 256"},
      {"nonce of 257 octets", Script{.nonceLen = 257}, "IKE_SA_INIT: payload: nonce of 257 octets, not 16 to 256"},
      {"unknown critical payload in IKE_SA_INIT", Script{.criticalInit = PayloadType{49}},
       "IKE_SA_INIT: payload: unsupported payload type 49 is marked critical"},
      {"unknown critical payload inside SK", Script{.criticalAuth = PayloadType{200}},
       "IKE_AUTH (PSK): payload: unsupported payload type 200 is marked critical"},
  };
  for (auto& c : cases) {
    FakeResponder gw(c.script);
    Client cl(gw.config());
    auto r = cl.Connect();
    // Not fatal, so one wrongly accepted answer does not hide the results of the cases after it.
    EXPECT_FALSE(r.has_value()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  // The edges of what is allowed still connect.
  for (Script s : {Script{.nonceLen = 16}, Script{.nonceLen = 256}, Script{.criticalAuth = PayloadType::VendorID}}) {
    // Nonces of 16 and 256 octets are the inclusive limits. The third script marks a Vendor ID as
    // critical, which is allowed because the bit only matters for payload types the receiver does
    // not know.
    FakeResponder gw(s);
    Client cl(gw.config());
    auto r = cl.Connect();
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
}

// An error notify outside SK carries no proof of origin; the encrypted answer that
// follows it decides.
TEST(ClientHandshake, UnprotectedErrorNotifyIsIgnored) {
  for (NotifyType t : {NotifyType::AUTHENTICATION_FAILED, NotifyType::NO_PROPOSAL_CHOSEN}) {
    // The responder sends the bare notify first and then its normal encrypted answer, so the
    // handshake has to end as if the notify had not come.
    FakeResponder gw(Script{.unprotected = t});
    Client c(gw.config());
    auto r = c.Connect();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->AssignedIP.String(), "10.20.30.201");
  }
  // With nothing after it, the attempt ends without an answer, and says what it ignored.
  FakeResponder gw(Script{.unprotected = NotifyType::AUTHENTICATION_FAILED, .onlyUnprotected = true});
  // One writer serves two threads: the client logs into it while the closer polls it for the line
  // it waits for.
  auto logs = std::make_shared<base::StringWriter>();
  ClientConfig cfg = gw.config();
  cfg.Logger = vlog::Text(logs);
  Client c(cfg);
  // After ignoring the notify the client goes on waiting, so something has to end the attempt.
  // Polling the log first makes sure that the notify was seen before the Close; a fixed delay
  // could close too early.
  std::thread closer([&] {
    // Close once the client has seen the notify (generous bound; normally milliseconds).
    auto until = base::Clock::now() + std::chrono::seconds(8);
    while (logs->str().find("ignoring an unauthenticated") == std::string::npos && base::Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)c.Close();
  });
  auto r = c.Connect();
  closer.join();
  ASSERT_FALSE(r.has_value());
  // The notify was not authenticated, so the failure must not look like a wrong key to the caller.
  // It shows up only as a hint in the message, which helps when the gateway did send it.
  EXPECT_FALSE(errors::Is(r.error(), ErrAuthFailed));
  EXPECT_NE(r.error().message().find("(an unauthenticated AUTHENTICATION_FAILED notify arrived and was ignored)"),
            std::string::npos)
      << r.error().message();
  EXPECT_NE(logs->str().find("ikev2 client: ignoring an unauthenticated AUTHENTICATION_FAILED notify"),
            std::string::npos)
      << logs->str();
}

}  // namespace
}  // namespace kestrune::ike
