// The handshake against our own initiator (ike::Client) over loopback UDP: a small gateway
// loop reads the IKE port and the NAT-T port, hands every datagram to a handshake and
// sends back what it answers.
#include "engine/internal/ikev2/responder/handshake.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "base/udp.h"
#include "engine/internal/ikev2/eap/mschapv2.h"
#include "engine/internal/ikev2/ike/cert_testing.h"
#include "engine/internal/ikev2/responder/proposal.h"

namespace kestrune::responder {
namespace {

using payload::NotifyType;
using payload::PayloadType;

// Runs an ike::Client against handshake objects over loopback and compares what the two ends ended
// up with. A test adjusts a Config, starts a Gateway and calls Connect; the Gateway's two reader
// threads route datagrams to handshakes by SPI and record the outcome in done, failure and
// refusals. Those fields are shared under mu, so a test calls waitFinished first, if at all, and
// then locks mu to read them. With the lock held, some tests also feed recorded datagrams straight
// back into a handshake to check its answers to resent requests.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Dereferences the parse result unchecked, so it is meant for literals known to be valid
// addresses.
base::IPAddr addrOf(std::string_view s) { return *base::IPAddr::Parse(s); }

// Setting IKE_TEST_LOG in the environment, to whatever value, sends both ends' logs to stderr;
// otherwise they are discarded.
vlog::Logger hsLog() {
  if (getenv("IKE_TEST_LOG")) return vlog::Text(std::make_shared<base::StdioWriter>(stderr));
  return vlog::Text(std::make_shared<base::NullWriter>());
}

// Serves as the gateway's LocalID and the client's RemoteID, and the certificate tests put the
// same name into the gateway's DNS SAN. Changing it here alone breaks those rows.
const ike::Identity kGateway{2, bytesOf("gw.example")};
const Bytes kHsKey = bytesOf("correct horse battery staple");

// The base setup for a pre-shared key gateway: no certificate, no EAP users. Tests change single
// fields of the copy they get before handing it to Gateway.
Config hsConfig() {
  Config c;
  c.LocalID = kGateway;
  // Identities longer than 1000 octets get the key as well, which lets the 1500-octet identity of
  // FragmentedBothWays authenticate. Others, such as "mallory", get nullopt and are refused.
  c.PSKFor = [](const ike::Identity& who) -> std::optional<base::Secret> {
    // Type 0 stands for a key table's "*" line, which answers any identity.
    if (who == ike::Identity{2, bytesOf("alice")} || who.Data.size() > 1000 || who.Type == 0) return kHsKey;
    return std::nullopt;
  };
  c.Pool4 = *base::Prefix::Parse("10.9.0.0/24");
  c.Pool6 = *base::Prefix::Parse("fd00:9::/64");
  c.DNS = {addrOf("10.9.0.1"), addrOf("fd00:9::1")};
  c.Logger = hsLog();
  return c;
}

// The gateway's side of the test: two sockets, one reader each, handshakes by SPIi.
class Gateway {
 public:
  // Port 0 lets the system pick free ports, so gateways never clash over fixed ones; clientConfig
  // reads the chosen ports back from the sockets.
  explicit Gateway(Config cfg) {
    auto d = handshakeDeps::New(std::move(cfg));
    EXPECT_TRUE(d.has_value());
    deps = std::move(*d);
    ike = std::move(*base::UDPSocket::Listen({addrOf("127.0.0.1"), 0}));
    natt = std::move(*base::UDPSocket::Listen({addrOf("127.0.0.1"), 0}));
    // The threads start last because serve uses deps and the sockets as soon as a datagram
    // arrives.
    readers.emplace_back([this] { serve(*ike, false); });
    readers.emplace_back([this] { serve(*natt, true); });
  }
  // Closing the sockets makes the pending Read calls fail, which ends serve; joining first would
  // wait forever. A caller must not hold mu at this point, since a reader waiting for it could
  // never be joined. The tests declare their lock after the Gateway, so it is released first.
  ~Gateway() {
    ike->Close();
    natt->Close();
    for (auto& t : readers) t.join();
  }

  // Defaults to alice with the right key, a client the base setup accepts. Refusal tests pass
  // their own identity and key.
  ike::ClientConfig clientConfig(ike::Identity id = {2, bytesOf("alice")}, Bytes psk = kHsKey) const {
    ike::ClientConfig c;
    c.ServerHost = "127.0.0.1";
    c.ServerPort = ike->LocalAddr().port;
    c.NATTPort = natt->LocalAddr().port;
    c.PSK = std::move(psk);
    c.LocalID = std::move(id);
    c.RemoteID = kGateway;
    c.Logger = hsLog();
    return c;
  }

  // Waits (generously) for the handshake to finish one way or the other.
  bool waitFinished() {
    // The caller must not hold mu, which is not recursive. The predicate is checked before
    // sleeping, so an outcome recorded earlier returns at once. A refusal during IKE_SA_INIT sets
    // neither done nor failure, so waiting after one would last the full 20 seconds and return
    // false.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return done.has_value() || failure; });
  }

  // Declared before bySPI and so destroyed after it: the handshakes built from deps are gone
  // before deps is.
  handshakeDeps deps;
  std::unique_ptr<base::UDPSocket> ike, natt;
  // Guards the fields below that serve writes, and also serialises calls into the handshakes,
  // since both readers may reach the same one.
  std::mutex mu;
  std::condition_variable cv;
  // Keyed by the initiator's SPI. Entries are not removed when a handshake finishes or fails, so
  // tests can look one up afterwards and send it old requests.
  std::map<uint64_t, std::unique_ptr<handshake>> bySPI;
  // Set from the answer that carries Done. Resent requests return no Done, so they leave the first
  // result in place.
  std::optional<Established> done;
  base::Error failure;
  std::vector<base::Error> refusals;  // IKE_SA_INIT requests answered statelessly or dropped
  Bytes initReq, authReq;             // the last of each (IKE_AUTH: the last datagram)
  base::AddrPort authFrom;
  // Counts SKF messages of every exchange after IKE_SA_INIT, on both sockets.
  int authFragments = 0;

 private:
  // Handles one datagram at a time: unframe it, find its handshake, run it under mu, then send the
  // answers from the same socket back to the sender. An exchange that moves from one port to the
  // other still meets its handshake, because both readers share bySPI.
  void serve(base::UDPSocket& s, bool natT) {
    // Large enough for the longest UDP payload, so nothing is cut off.
    Bytes buf(65535);
    base::AddrPort from;
    for (;;) {
      auto n = s.Read(buf, base::Context(), &from);
      // Ends the thread on a read error, which is also how the destructor stops it.
      if (!n) return;
      ByteView msg(buf.data(), *n);
      if (natT) {
        // Port 4500: IKE behind four zero octets; anything else would be ESP.
        if (msg.size() < 4 || msg[0] || msg[1] || msg[2] || msg[3]) continue;
        // The handshake sees the bare IKE message; the same four octets are put back in front of
        // each answer below.
        msg = msg.subspan(4);
      }
      auto h = payload::ParseHeader(msg);
      // A datagram without a readable IKE header is dropped and the loop goes on.
      if (!h) continue;
      std::vector<Bytes> out;
      {
        std::lock_guard lk(mu);
        if (h->ExchangeType == payload::ExchangeType::IKE_SA_INIT) {
          // Recorded before the request is judged, so after a cookie or group retry this holds the
          // later request, the one that was accepted.
          initReq.assign(msg.begin(), msg.end());
          auto it = bySPI.find(h->InitiatorSPI);
          if (it == bySPI.end()) {
            // A new handshake is kept only if it reports Started. One that asked for a cookie or
            // another group is thrown away, and the client's next request meets a fresh one.
            auto hs = std::make_unique<handshake>(deps);
            InitAnswer a = hs->OnSAInit(msg, s.LocalAddr(), from);
            if (a.Started) bySPI[h->InitiatorSPI] = std::move(hs);
            if (a.Err) refusals.push_back(a.Err);
            out = std::move(a.Msgs);
          } else {
            // A known SPI goes back to its own handshake, which decides whether this is its
            // request again. Only Msgs is used here, so resends do not add to refusals.
            out = it->second->OnSAInit(msg, s.LocalAddr(), from).Msgs;
          }
        } else if (auto it = bySPI.find(h->InitiatorSPI); it != bySPI.end() && it->second->SPIr() == h->ResponderSPI) {
          // Reached only when both SPIs match a kept handshake; other messages get no answer.
          // IKE_INTERMEDIATE is recorded here too, but a later IKE_AUTH overwrites it. For a
          // fragmented request only the last fragment remains.
          authReq.assign(msg.begin(), msg.end());
          authFrom = from;
          if (h->NextPayload == PayloadType::SKF) authFragments++;
          // Everything that is not IKE_INTERMEDIATE goes to OnAuth, including all rounds of an EAP
          // login.
          AuthAnswer a = h->ExchangeType == payload::ExchangeType::IKE_INTERMEDIATE
                             ? it->second->OnIntermediate(msg, from)
                             : it->second->OnAuth(msg, s.LocalAddr(), from);
          // The outcome is stored before the answer is sent, so a client that has seen the answer
          // can count on the gateway's fields being up to date.
          if (a.Done) done = std::move(a.Done);
          if (a.Err) failure = a.Err;
          out = std::move(a.Msgs);
        }
      }
      // Called after mu is released and for every datagram with a readable header, even one that
      // changed nothing; the predicate in waitFinished sorts that out.
      cv.notify_all();
      for (const Bytes& m : out) {
        Bytes framed;
        // On the NAT-T port the four zero octets mark the datagram as IKE rather than ESP; the
        // plain IKE port takes the message unframed.
        if (natT) framed.assign(4, 0);
        framed.insert(framed.end(), m.begin(), m.end());
        (void)s.Write(framed, from);
      }
    }
  }

  std::vector<std::thread> readers;
};

// The full path with a pre-shared key: first what the client was given, then what the gateway
// recorded, then that the two agree.
TEST(Handshake, ClientConnectsAndGetsItsLease) {
  Gateway gw(hsConfig());
  ike::Client c(gw.clientConfig());
  auto r = c.Connect();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->AssignedIP, addrOf("10.9.0.2")) << "the pool's first host is the gateway's";
  EXPECT_EQ(r->Netmask, addrOf("255.255.255.0"));
  EXPECT_EQ(r->AssignedIP6, addrOf("fd00:9::2"));
  EXPECT_EQ(r->Prefix6, 64);
  EXPECT_EQ(r->DNS, (std::vector<base::IPAddr>{addrOf("10.9.0.1"), addrOf("fd00:9::1")}));
  ASSERT_TRUE(gw.waitFinished());

  // Keeps the readers out while the test reads the fields and calls the handshake directly. It is
  // released before gw is destroyed, as the destructor needs.
  std::lock_guard lk(gw.mu);
  ASSERT_TRUE(gw.done.has_value()) << gw.failure.message();
  const Established& e = *gw.done;
  EXPECT_EQ(e.Peer, (ike::Identity{2, bytesOf("alice")}));
  EXPECT_EQ(e.Lease.V4, addrOf("10.9.0.2"));
  EXPECT_EQ(e.Lease.V6, addrOf("fd00:9::2"));
  EXPECT_TRUE(e.InitialContact);
  EXPECT_TRUE(e.NATDetected) << "our initiator always claims a NAT to get onto the NAT-T port";
  EXPECT_TRUE(e.PeerBehindNAT) << "the initiator claims the NAT on its own side";
  EXPECT_FALSE(e.LocalBehindNAT) << "the destination hash is the gateway's real address";
  EXPECT_EQ(e.PeerAddr.port, c.DataConn()->LocalAddr().port) << "IKE_AUTH came from the floated socket";
  EXPECT_EQ(e.LocalAddr, gw.natt->LocalAddr());

  // The IKE SA from the responder's side mirrors the initiator's.
  const ike::EstablishedSA& sa = e.SA;
  EXPECT_FALSE(sa.Initiator);
  EXPECT_EQ(sa.SPIi, c.initiatorSPI());
  EXPECT_EQ(sa.SPIr, c.responderSPI());
  EXPECT_EQ(sa.Keys.SKd, c.saKeys().SKd);
  EXPECT_EQ(sa.Keys.SKer, c.saKeys().SKer);
  EXPECT_EQ(sa.suite.DHID, 31);
  EXPECT_TRUE(sa.Frag);
  // The gateway has sent no request of its own, so it starts at 0. The client used ID 0 for
  // IKE_SA_INIT and 1 for IKE_AUTH, so both sides expect 2 next.
  EXPECT_EQ(sa.SendMsgID, 0u);
  EXPECT_EQ(sa.RecvMsgID, 2u);
  EXPECT_EQ(c.nextMessageID(), 2u);
  EXPECT_FALSE(sa.LastResponse.empty());
  const ike::ClientResult& child = sa.Child;
  // SPIs and keys cross over: what is inbound for the gateway is outbound for the client. Equal
  // directions would mean neither could decrypt the other.
  EXPECT_EQ(child.InboundSPI, r->OutboundSPI);
  EXPECT_EQ(child.OutboundSPI, r->InboundSPI);
  EXPECT_EQ(child.EncKeyOut, r->EncKeyIn);
  EXPECT_EQ(child.EncKeyIn, r->EncKeyOut);
  EXPECT_EQ(child.IntegKeyOut, r->IntegKeyIn);
  EXPECT_EQ(child.Suite.EncrID, r->Suite.EncrID);
  // In a responder's result this field holds the far end, here the client's address.
  EXPECT_EQ(child.ServerAddr, e.PeerAddr);
  EXPECT_EQ(child.AssignedIP, addrOf("10.9.0.2"));
  // TSi narrowed to the lease, TSr everything.
  ASSERT_EQ(sa.RemoteTS.size(), 2u);
  EXPECT_EQ(sa.RemoteTS[0].StartAddr, addrOf("10.9.0.2"));
  EXPECT_EQ(sa.RemoteTS[0].EndAddr, addrOf("10.9.0.2"));
  EXPECT_EQ(sa.RemoteTS[1].StartAddr, addrOf("fd00:9::2"));
  EXPECT_EQ(sa.LocalTS, ike::dualStackTS());

  // No longer half-open; the lease is held.
  EXPECT_EQ(gw.deps.Admission->HalfOpen(), 0);
  // The pool files the lease under the peer's identity, so looking up alice finds the same pair of
  // addresses.
  EXPECT_EQ(gw.deps.Pool->Held(e.Peer), e.Lease);

  // Resent requests get the cached answers.
  handshake& hs = *gw.bySPI.at(sa.SPIi);
  InitAnswer again = hs.OnSAInit(gw.initReq, gw.ike->LocalAddr(), base::AddrPort{addrOf("127.0.0.2"), 500});
  EXPECT_TRUE(again.Msgs.empty()) << "another source is not the peer";
  // Replays the last datagram from its real source. This request fitted in one datagram, so it is
  // complete, and the answer must equal the stored one octet for octet.
  AuthAnswer authAgain = hs.OnAuth(gw.authReq, gw.natt->LocalAddr(), gw.authFrom);
  EXPECT_EQ(authAgain.Msgs, sa.LastResponse);
  EXPECT_FALSE(authAgain.Done.has_value()) << "established once";
}

// ML-KEM-768 in IKE_INTERMEDIATE when both sides want it; a classical IKE SA when the
// gateway does not, unless the client requires it.
TEST(Handshake, PostQuantum) {
  // The client offers post-quantum exchange in every row; only the gateway's setting and whether
  // the client insists on it vary.
  struct Case {
    const char* name;
    bool gatewayPQ, clientRequires;
    const char* want;  // error text; empty: connects
    bool mlkem;
  } cases[] = {
      {"both", true, false, "", true},
      {"both, required", true, true, "", true},
      {"gateway classical", false, false, "", false},
      {"gateway classical, required", false, true,
       "IKE_SA_INIT: ike: post-quantum key exchange required, but the responder did not send "
       "INTERMEDIATE_EXCHANGE_SUPPORTED (RFC 9242/9370)",
       false},
  };
  for (const Case& k : cases) {
    Config cfg = hsConfig();
    cfg.PostQuantum = k.gatewayPQ;
    Gateway gw(std::move(cfg));
    ike::ClientConfig cc = gw.clientConfig();
    cc.PostQuantum = true;
    cc.RequirePostQuantum = k.clientRequires;
    ike::Client c(cc);
    auto r = c.Connect();
    // Compares the whole text. Success maps to an empty string, so an unexpected failure shows its
    // message and an unexpected success shows up as well.
    EXPECT_EQ(r ? "" : r.error().message(), k.want) << k.name;
    // The refused row stops in IKE_SA_INIT, which leaves the gateway without an outcome to wait
    // for.
    if (!r) continue;
    ASSERT_TRUE(gw.waitFinished()) << k.name;
    std::lock_guard lk(gw.mu);
    ASSERT_TRUE(gw.done.has_value()) << k.name << ": " << gw.failure.message();
    const Established& e = *gw.done;
    EXPECT_EQ(e.AdditionalKE, k.mlkem ? 36 : 0) << k.name;
    // IKE_INTERMEDIATE takes message ID 1 and moves IKE_AUTH to 2, so the next ID is 3 instead of
    // 2.
    EXPECT_EQ(e.SA.RecvMsgID, k.mlkem ? 3u : 2u) << k.name;
    EXPECT_EQ(c.nextMessageID(), k.mlkem ? 3u : 2u) << k.name;
    // Equal keys show that both sides mixed the additional exchange into the key schedule in the
    // same way, or both left it out.
    EXPECT_EQ(e.SA.Keys.SKd, c.saKeys().SKd) << k.name;
    EXPECT_EQ(e.SA.Keys.SKer, c.saKeys().SKer) << k.name;
    EXPECT_EQ(e.SA.Child.EncKeyIn, r->EncKeyOut) << k.name;
  }
}

TEST(Handshake, ResentSAInitGetsTheSameAnswer) {
  Gateway gw(hsConfig());
  ike::Client c(gw.clientConfig());
  ASSERT_TRUE(c.Connect().has_value());
  ASSERT_TRUE(gw.waitFinished());
  std::lock_guard lk(gw.mu);
  handshake& hs = *gw.bySPI.at(c.initiatorSPI());
  // Uses the address the handshake has on record, because a request from another source gets no
  // answer.
  base::AddrPort from = hs.Peer();
  // Finished, it holds none of the peer's octets, yet still knows its request again.
  EXPECT_EQ(hs.HeldOctets(), 0u);
  InitAnswer a = hs.OnSAInit(gw.initReq, gw.ike->LocalAddr(), from);
  InitAnswer b = hs.OnSAInit(gw.initReq, gw.ike->LocalAddr(), from);
  ASSERT_EQ(a.Msgs.size(), 1u);
  EXPECT_EQ(a.Msgs, b.Msgs);
  // One flipped bit in the last octet leaves the SPI unchanged. The silence shows that a request
  // is recognised by its full contents and not by its SPI alone.
  Bytes other = gw.initReq;
  other.back() ^= 1;
  EXPECT_TRUE(hs.OnSAInit(other, gw.ike->LocalAddr(), from).Msgs.empty());
  auto m = payload::ParseMessage(a.Msgs[0]);
  ASSERT_TRUE(m.has_value());
  // The repeated answer must carry the SPI the client already uses; a new one would mean a second
  // IKE SA had been started.
  EXPECT_EQ(m->Header.ResponderSPI, c.responderSPI());
}

TEST(Handshake, RefusedAuthentication) {
  // The first row fails on the MAC, since PSKFor still returns alice's real key. The second fails
  // because PSKFor has no key for mallory, although the client holds the right one.
  struct Case {
    const char* name;
    ike::Identity id;
    Bytes psk;
  } cases[] = {
      {"wrong key", {2, bytesOf("alice")}, bytesOf("wrong key")},
      {"unknown identity", {2, bytesOf("mallory")}, kHsKey},
      // The type EAP users are kept under: no peer may name one itself.
      {"reserved ID type", {kEAPUserIDType, bytesOf("alice")}, kHsKey},
  };
  for (const Case& k : cases) {
    Gateway gw(hsConfig());
    ike::ClientConfig cc = gw.clientConfig(k.id, k.psk);
    // Matches the 20 seconds of waitFinished, leaving a slow machine time to deliver the refusal.
    cc.HandshakeTimeout = std::chrono::seconds(20);
    ike::Client c(cc);
    auto r = c.Connect();
    ASSERT_FALSE(r.has_value()) << k.name;
    // Both ends must report the same kind of error: the client from the gateway's answer, the
    // gateway from its own check.
    EXPECT_TRUE(errors::Is(r.error(), ike::ErrAuthFailed)) << k.name << ": " << r.error().message();
    ASSERT_TRUE(gw.waitFinished()) << k.name;
    std::lock_guard lk(gw.mu);
    EXPECT_FALSE(gw.done.has_value()) << k.name;
    EXPECT_TRUE(errors::Is(gw.failure, ike::ErrAuthFailed)) << k.name << ": " << gw.failure.message();
    // A refused peer must cost nothing lasting: no lease, no half-open slot and none of its octets
    // kept.
    EXPECT_EQ(gw.deps.Pool->Leased(), 0u) << k.name << ": nothing leased";
    EXPECT_EQ(gw.deps.Admission->HalfOpen(), 0) << k.name;
    EXPECT_EQ(gw.bySPI.at(c.initiatorSPI())->HeldOctets(), 0u) << k.name << ": only the answers are kept";
  }
}

// The gateway takes only group 19, while the default setup settles on 31. The client's first
// request is turned down with the group to use, and its second one succeeds.
TEST(Handshake, ResponderAsksForItsOwnGroup) {
  Config cfg = hsConfig();
  payload::Proposal p;
  p.Num = 1;
  p.Protocol = payload::ProtocolID::IKE;
  p.Transforms = {{payload::TransformType::ENCR, 20, 256}, {payload::TransformType::PRF, 5, 0}, {payload::TransformType::DH, 19, 0}};
  cfg.IKEProposals = {p};
  Gateway gw(std::move(cfg));
  ike::Client c(gw.clientConfig());
  auto r = c.Connect();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(c.negotiatedSuite().DHID, 19);
  ASSERT_TRUE(gw.waitFinished());
  std::lock_guard lk(gw.mu);
  // Exactly one refusal: a second would mean the client did not follow the group it was told.
  // wantedGroup reads that group, 19, out of the recorded error.
  ASSERT_EQ(gw.refusals.size(), 1u);
  EXPECT_EQ(wantedGroup(gw.refusals[0]), 19) << gw.refusals[0].message();
  ASSERT_TRUE(gw.done.has_value());
  EXPECT_EQ(gw.done->SA.suite.DHID, 19);
}

TEST(Handshake, NoCommonProposal) {
  Config cfg = hsConfig();
  // Replaces the gateway's whole proposal list, so this single proposal is all it will accept.
  payload::Proposal p;
  p.Num = 1;
  p.Protocol = payload::ProtocolID::IKE;
  // AES-CBC-192 is nothing our initiator offers.
  p.Transforms = {{payload::TransformType::ENCR, 12, 192}, {payload::TransformType::PRF, 5, 0},
                  {payload::TransformType::INTEG, 12, 0}, {payload::TransformType::DH, 31, 0}};
  cfg.IKEProposals = {p};
  Gateway gw(std::move(cfg));
  ike::Client c(gw.clientConfig());
  auto r = c.Connect();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("NO_PROPOSAL_CHOSEN"), std::string::npos) << r.error().message();
  // There is no waitFinished here, because a request refused in IKE_SA_INIT sets neither done nor
  // failure.
  std::lock_guard lk(gw.mu);
  EXPECT_TRUE(gw.bySPI.empty()) << "no state for a refused request";
  EXPECT_EQ(gw.deps.Admission->HalfOpen(), 0);
}

// The first request has no cookie and is refused with one; the client repeats the request with it
// and the handshake starts. That gives one entry in refusals and then a normal result.
TEST(Handshake, CookieRound) {
  Config cfg = hsConfig();
  cfg.CookieThreshold = 0;  // every request must bring a cookie
  Gateway gw(std::move(cfg));
  ike::Client c(gw.clientConfig());
  auto r = c.Connect();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->AssignedIP, addrOf("10.9.0.2"));
  ASSERT_TRUE(gw.waitFinished());
  std::lock_guard lk(gw.mu);
  ASSERT_EQ(gw.refusals.size(), 1u) << "one cookie round";
  EXPECT_NE(gw.refusals[0].message().find("cookie"), std::string::npos) << gw.refusals[0].message();
  EXPECT_TRUE(gw.done.has_value());
}

TEST(Handshake, FragmentedBothWays) {
  Config cfg = hsConfig();
  // Enough DNS servers to push the answer past the fragment threshold.
  for (int i = 0; i < 80; i++) {
    // Yields fd00:53::1 up to fd00:53::50, since 80 is 0x50, so no two servers are equal and the
    // last octet cannot overflow. With the two from hsConfig the client must receive 82.
    auto b = addrOf("fd00:53::").As16();
    b[15] = static_cast<uint8_t>(i + 1);
    cfg.DNS.push_back(base::IPAddr::From16(b));
  }
  Gateway gw(std::move(cfg));
  // An identity long enough to push the request past it too.
  ike::Identity longID{2, Bytes(1500, 'a')};
  // At 1500 octets the identity passes the length test in PSKFor and so gets the shared key.
  ike::Client c(gw.clientConfig(longID));
  auto r = c.Connect();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->DNS.size(), 82u);
  ASSERT_TRUE(gw.waitFinished());
  std::lock_guard lk(gw.mu);
  ASSERT_TRUE(gw.done.has_value()) << gw.failure.message();
  // The identity must come back whole, which shows that the fragments were joined in the right
  // order and without loss.
  EXPECT_EQ(gw.done->Peer, longID);
  EXPECT_GT(gw.authFragments, 1) << "the request came in fragments";
  EXPECT_GT(gw.done->SA.LastResponse.size(), 1u) << "the answer went out in fragments";
  // Splitting is not enough on its own: each fragment of the answer must itself stay within the
  // threshold.
  for (const Bytes& m : gw.done->SA.LastResponse) EXPECT_LE(m.size(), ike::kFragmentThreshold);
}

}  // namespace
}  // namespace kestrune::responder

namespace kestrune::responder {
namespace {

// EAP-MSCHAPv2 between our initiator and the handshake: the gateway holds only NT hashes.
TEST(Handshake, EAPMSCHAPv2) {
  struct Case {
    const char* name;
    // The right password contains an é as the two UTF-8 octets c3 a9. The wrong one, "sesame",
    // differs from it only in that letter, so dropping the accent during hashing would let it in.
    std::string user, password;
    bool ok;
    bool pq = false;  // ML-KEM-768 in IKE_INTERMEDIATE first: every message ID one later
  };
  const Case kCases[] = {
      {"right password", "bob", "s\xc3\xa9same", true},
      {"wrong password", "bob", "sesame", false},
      {"unknown user", "carol", "s\xc3\xa9same", false},
      {"right password after IKE_INTERMEDIATE", "bob", "s\xc3\xa9same", true, true},
  };
  for (const auto& k : kCases) {
    Config cfg = hsConfig();
    cfg.PostQuantum = k.pq;
    // Stands in for the user table: bob has a hash and other names have none, which is what
    // "unknown user" relies on.
    cfg.EAPHashFor = [](std::string_view user) -> std::optional<base::Secret> {
      if (user == "bob") return eap::ntPasswordHash("s\xc3\xa9same");
      return std::nullopt;
    };
    Gateway gw(cfg);
    // Keeps alice's identity and key. With no certificate configured, the gateway proves itself in
    // the first answer with the key PSKFor returns for alice.
    ike::ClientConfig cc = gw.clientConfig();
    cc.EAPUsername = k.user;
    cc.EAPPassword = k.password;
    cc.PostQuantum = k.pq;
    cc.RequirePostQuantum = k.pq;
    ike::Client c(cc);
    auto r = c.Connect();
    if (!k.ok) {
      ASSERT_FALSE(r.has_value()) << k.name;
      // The wrong password and the unknown user expect the same text, so a client cannot tell from
      // the error whether a user name exists.
      EXPECT_EQ(r.error().message(), "IKE_AUTH (EAP): server rejected credentials: authentication failed") << k.name;
      std::lock_guard lk(gw.mu);
      EXPECT_FALSE(gw.done.has_value()) << k.name;
      EXPECT_EQ(gw.deps.Pool->Leased(), 0u) << k.name << ": nothing leased";
      continue;
    }
    ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().message();
    EXPECT_EQ(r->AssignedIP, addrOf("10.9.0.2"));
    // IKE_SA_INIT uses ID 0 and the five IKE_AUTH rounds use 1 to 5, so 6 comes next;
    // IKE_INTERMEDIATE shifts that to 7.
    EXPECT_EQ(c.nextMessageID(), k.pq ? 7u : 6u) << k.name;
    ASSERT_TRUE(gw.waitFinished());
    std::lock_guard lk(gw.mu);
    ASSERT_TRUE(gw.done.has_value()) << gw.failure.message();
    const Established& e = *gw.done;
    EXPECT_EQ(e.Peer, (ike::Identity{kEAPUserIDType, bytesOf("bob")})) << "the lease goes with the proved user, not IDi";
    EXPECT_EQ(e.SA.RecvMsgID, k.pq ? 7u : 6u) << k.name;
    EXPECT_EQ(e.AdditionalKE, k.pq ? 36 : 0) << k.name;
    EXPECT_EQ(e.SA.Child.InboundSPI, r->OutboundSPI);
    EXPECT_EQ(e.SA.Child.EncKeyIn, r->EncKeyOut);
    EXPECT_EQ(gw.deps.Admission->HalfOpen(), 0);
    // The last request again gets the same answer, and establishes nothing twice.
    AuthAnswer again = gw.bySPI.at(e.SA.SPIi)->OnAuth(gw.authReq, gw.natt->LocalAddr(), gw.authFrom);
    EXPECT_EQ(again.Msgs, e.SA.LastResponse);
    EXPECT_FALSE(again.Done.has_value());
  }
}

// Certificates both ways between our initiator and the handshake, made here: the
// gateway's by "GW CA" for gw.example, the clients' by "Client CA" for alice. Every
// refusal names its reason.
TEST(Handshake, Certificates) {
  using ike::testcert::Alg;
  using ike::testcert::Spec;
  // The gateway trusts clientCA and the client trusts gwCA. otherCA is trusted by neither unless a
  // row says so, and supplies the untrusted cases.
  const ike::testcert::CA gwCA = ike::testcert::newCA("GW CA"), clientCA = ike::testcert::newCA("Client CA"),
                          otherCA = ike::testcert::newCA("Other CA");
  const ike::Identity alice{2, bytesOf("alice")};
  Spec gwSpec;
  gwSpec.cn = "gw";
  gwSpec.dns = {"gw.example"};
  Spec aliceSpec;
  aliceSpec.cn = "alice";
  aliceSpec.dns = {"alice"};
  // Turns a spec, key type and issuer into the credential form that Config.Cert takes. It
  // dereferences the result, so the spec must yield a usable credential.
  auto gwCert = [&](Spec sp, Alg a, const ike::testcert::CA& ca) {
    return *ike::credentialFromTLS(ike::testcert::leafOf(ca, sp, a));
  };
  // The validity period ended an hour ago, which leaves the dates as the only fault in an
  // otherwise matching certificate.
  Spec expired = gwSpec;
  expired.from = std::chrono::hours(-48);
  expired.to = std::chrono::hours(-1);
  Spec otherName = gwSpec;
  otherName.dns = {"other.example"};
  Spec clientOnly = gwSpec;
  // These two specs differ from gwSpec in extended key usage alone: client-auth by itself must be
  // refused for a gateway, while ipsec-ike must be accepted.
  clientOnly.eku = {"1.3.6.1.5.5.7.3.2"};
  Spec ikeUsage = gwSpec;
  ikeUsage.eku = {"1.3.6.1.5.5.7.3.17"};
  Spec mapped = gwSpec;
  mapped.ips = {*base::IPAddr::Parse("::ffff:127.0.0.1")};
  const std::string refused = "IKE_AUTH (cert): authentication failed: ";
  // An intermediate under GW CA that only the gateway holds and sends.
  ike::testcert::CA gwInt{ike::testcert::newKey(Alg::P256), {}, "GW Intermediate"};
  Spec intSpec;
  intSpec.cn = gwInt.cn;
  intSpec.ca = true;
  gwInt.cert = ike::testcert::issue(intSpec, gwInt.key, gwCA.key, gwCA.cn);
  // Sixteen self-issued CAs under one name and one key, none a root: each can issue every
  // other, so a search without a budget tries every ordering of them.
  ike::testcert::CA hostile{ike::testcert::newKey(Alg::P256), {}, "Hostile CA"};
  Spec hostileSpec;
  hostileSpec.cn = hostile.cn;
  hostileSpec.ca = true;
  std::vector<Bytes> hostileCAs;
  for (int i = 0; i < 16; i++)
    hostileCAs.push_back(ike::testcert::issue(hostileSpec, hostile.key, hostile.key, hostile.cn).der);
  // The real intermediate goes ahead of the sixteen unrelated CAs. Only the first eight
  // certificate payloads are taken, so placed at the end it would be cut off and the chain could
  // not be built.
  std::vector<Bytes> chainThenMore{gwInt.cert.der};
  chainThenMore.insert(chainThenMore.end(), hostileCAs.begin(), hostileCAs.end());

  // want is matched as a prefix of the client's error and gatewayWant anywhere in the gateway's.
  // The latter is for rows where the client is told only AUTHENTICATION_FAILED and the real reason
  // stays on the gateway.
  struct Case {
    const char* name;
    ike::certCredential gateway;
    Alg client;
    std::string want;  // prefix of the client's error; empty: connects
    // Changes both configurations after the defaults are filled in and before either side is
    // built.
    std::function<void(Config&, ike::ClientConfig&)> edit = nullptr;
    std::string gatewayWant = "";  // part of the gateway's error
  };
  const Case cases[] = {
      {"rsa both ways", gwCert(gwSpec, Alg::RSA, gwCA), Alg::RSA, ""},
      {"ecdsa p-384 gateway, p-256 client", gwCert(gwSpec, Alg::P384, gwCA), Alg::P256, ""},
      {"ml-dsa-65 with ml-kem-768, post-quantum only", gwCert(gwSpec, Alg::MLDSA65, gwCA), Alg::MLDSA44, "",
       [](Config& g, ike::ClientConfig& c) {
         // All of it has to be post-quantum: key exchange on both sides, and on the client also
         // the demand for an ML-DSA certificate.
         g.PostQuantum = true;
         c.PostQuantum = c.RequirePostQuantum = c.PostQuantumAuth = true;
       }},
      {"post-quantum only, ecdsa gateway", gwCert(gwSpec, Alg::P256, gwCA), Alg::P256,
       "IKE_AUTH (cert): ike: the responder's certificate is not post-quantum: ike: peer authenticated with a ECDSA "
       "P-256 key; this server requires ML-DSA (FIPS 204)",
       [](Config&, ike::ClientConfig& c) { c.PostQuantumAuth = true; }},
      {"ipsec-ike usage", gwCert(ikeUsage, Alg::P256, gwCA), Alg::P256, ""},
      {"gateway chain through an intermediate",
       *ike::credentialFromTLS(ike::testcert::leafOf(gwInt, gwSpec, Alg::RSA, {gwInt.cert.der})), Alg::P256, ""},
      {"intermediate not sent", gwCert(gwSpec, Alg::RSA, gwInt), Alg::P256,
       refused + "ike: peer certificate chain not trusted: pki: certificate signed by unknown authority"},
      {"client-auth usage only", gwCert(clientOnly, Alg::P256, gwCA), Alg::P256,
       refused + "ike: server certificate's extended key usage does not permit server use"},
      {"gateway of another CA", gwCert(gwSpec, Alg::P256, otherCA), Alg::P256,
       refused + "ike: peer certificate chain not trusted: pki: certificate signed by unknown authority"},
      {"expired gateway certificate", gwCert(expired, Alg::P256, gwCA), Alg::P256,
       refused + "ike: peer certificate chain not trusted: pki: certificate expired"},
      {"gateway certificate for another name", gwCert(otherName, Alg::P256, gwCA), Alg::P256,
       refused + "ike: certificate has no DNS SAN matching \"gw.example\""},
      {"key id of the gateway", gwCert(gwSpec, Alg::P256, gwCA), Alg::P256,
       refused + "server identity type cannot be checked against a certificate",
       [](Config& g, ike::ClientConfig& c) { g.LocalID = *c.RemoteID = ike::Identity{11, bytesOf("gw")}; }},
      {"ip identity, ipv4-mapped SAN", gwCert(mapped, Alg::P256, gwCA), Alg::P256, "",
       [](Config& g, ike::ClientConfig& c) {
         g.LocalID = ike::IPIdentity(*base::IPAddr::Parse("127.0.0.1"));
         c.RemoteID.reset();
       }},
      {"client key of another certificate", gwCert(gwSpec, Alg::P256, gwCA), Alg::P256,
       "IKE_AUTH (cert): client certificate is invalid",
       [](Config&, ike::ClientConfig& c) { c.ClientCert->Key = ike::testcert::newKey(Alg::P256).priv; }},
      // The gateway falls back to the peer's pre-shared key, which a certificate client refuses.
      {"gateway without a certificate", gwCert(gwSpec, Alg::P256, gwCA), Alg::P256,
       "IKE_AUTH (cert): ike: server sent no certificate", [](Config& g, ike::ClientConfig&) { g.Cert.reset(); }},
      {"aggfrag asked and granted", gwCert(gwSpec, Alg::P256, gwCA), Alg::P256, "",
       [](Config& g, ike::ClientConfig& c) { g.AggFrag = c.IPTFS = true; }},
      {"client of another CA", gwCert(gwSpec, Alg::P256, gwCA), Alg::P256,
       "IKE_AUTH (cert): authentication failed: server reported AUTHENTICATION_FAILED",
       [&](Config& g, ike::ClientConfig&) { g.PeerCAs = otherCA.pool(); }},
      {"gateway sends sixteen CAs that issue each other",
       *ike::credentialFromTLS(ike::testcert::leafOf(hostile, gwSpec, Alg::P256, hostileCAs)), Alg::P256,
       refused + "ike: peer certificate chain not trusted: pki: too many signature checks building the chain"},
      {"client sends sixteen CAs that issue each other", gwCert(gwSpec, Alg::P256, gwCA), Alg::P256,
       "IKE_AUTH (cert): authentication failed: server reported AUTHENTICATION_FAILED",
       [&](Config&, ike::ClientConfig& c) {
         // The leaf still names alice, so the name is not at fault; the gateway must give up while
         // searching for a path to a trusted root.
         c.ClientCert = ike::testcert::leafOf(hostile, aliceSpec, Alg::P256, hostileCAs);
       },
       "ike: peer certificate chain not trusted: pki: too many signature checks building the chain"},
      // Eighteen CERT payloads: the ten past the first eight are left out, the chain is not.
      {"gateway chain followed by more certificates than are taken",
       *ike::credentialFromTLS(ike::testcert::leafOf(gwInt, gwSpec, Alg::RSA, chainThenMore)), Alg::P256, ""},
  };
  for (const Case& k : cases) {
    Config cfg = hsConfig();
    cfg.Cert = k.gateway;
    cfg.PeerCAs = clientCA.pool();
    // Built from scratch instead of by clientConfig, so that no pre-shared key is set and the
    // client has just its certificate to offer.
    ike::ClientConfig cc;
    cc.LocalID = alice;
    cc.RemoteID = kGateway;
    cc.ClientCert = ike::testcert::leafOf(clientCA, aliceSpec, k.client);
    cc.CARoots = gwCA.pool();
    // Must run before Gateway and Client are constructed, since both are built from these
    // structures.
    if (k.edit) k.edit(cfg, cc);
    Gateway gw(cfg);
    // The ports exist only once the gateway is listening, so they are copied over here, after the
    // edit.
    ike::ClientConfig ports = gw.clientConfig();
    cc.ServerHost = ports.ServerHost;
    cc.ServerPort = ports.ServerPort;
    cc.NATTPort = ports.NATTPort;
    cc.Logger = ports.Logger;
    ike::Client c(cc);
    auto r = c.Connect();
    if (!k.want.empty()) {
      ASSERT_FALSE(r.has_value()) << k.name;
      EXPECT_EQ(r.error().message().substr(0, k.want.size()), k.want) << k.name << ": " << r.error().message();
      if (!k.gatewayWant.empty()) {
        // Waiting makes sense only where the gateway itself refuses; the other failing rows are
        // judged by the client's error alone.
        ASSERT_TRUE(gw.waitFinished()) << k.name;
        std::lock_guard lk(gw.mu);
        EXPECT_NE(gw.failure.message().find(k.gatewayWant), std::string::npos)
            << k.name << ": " << gw.failure.message();
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().message();
    EXPECT_EQ(r->AssignedIP, addrOf("10.9.0.2")) << k.name;
    // Checked in every connecting row, so a feature granted without being asked for fails just
    // like one asked for and not granted.
    EXPECT_EQ(r->AggFrag, cc.IPTFS) << k.name;
    ASSERT_TRUE(gw.waitFinished()) << k.name;
    std::lock_guard lk(gw.mu);
    ASSERT_TRUE(gw.done.has_value()) << k.name << ": " << gw.failure.message();
    // With certificates the peer is the identity from IDi, which the certificate had to name; with
    // EAP it is the proved user.
    EXPECT_EQ(gw.done->Peer, alice) << k.name;
    EXPECT_EQ(gw.done->SA.Keys.SKd, c.saKeys().SKd) << k.name;
    EXPECT_EQ(gw.done->SA.Child.EncKeyIn, r->EncKeyOut) << k.name;
  }
}

// EAP with a gateway that proves itself by certificate: the user needs no pre-shared key.
TEST(Handshake, EAPAfterGatewayCertificate) {
  const ike::testcert::CA gwCA = ike::testcert::newCA("GW CA"), otherCA = ike::testcert::newCA("Other CA");
  ike::testcert::Spec gwSpec;
  gwSpec.cn = "gw";
  gwSpec.dns = {"gw.example"};
  // The gateway is the same in both rounds; only the CA the client trusts differs. The second
  // round shows that the client checks the gateway before it goes on with the login.
  for (bool trusted : {true, false}) {
    Config cfg = hsConfig();
    cfg.Cert = *ike::credentialFromTLS(ike::testcert::leafOf(gwCA, gwSpec, ike::testcert::Alg::RSA));
    cfg.EAPHashFor = [](std::string_view user) -> std::optional<base::Secret> {
      if (user == "bob") return eap::ntPasswordHash("sesame");
      return std::nullopt;
    };
    Gateway gw(cfg);
    // PSKFor knows no bob-laptop and the client's key is empty, so the login can work only if the
    // gateway uses its certificate.
    ike::ClientConfig cc = gw.clientConfig({2, bytesOf("bob-laptop")}, {});
    cc.EAPUsername = "bob";
    cc.EAPPassword = "sesame";
    cc.CARoots = trusted ? gwCA.pool() : otherCA.pool();
    ike::Client c(cc);
    auto r = c.Connect();
    if (!trusted) {
      ASSERT_FALSE(r.has_value());
      // The 86 characters end just after "pki: c", which leaves the rest of the reason open. The
      // count must be changed together with the text.
      EXPECT_EQ(r.error().message().substr(0, 86),
                "IKE_AUTH (EAP): authentication failed: ike: peer certificate chain not trusted: pki: c");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The count is the same as with a pre-shared key: the certificate travels inside the first
    // IKE_AUTH answer and adds no round.
    EXPECT_EQ(c.nextMessageID(), 6u);
    ASSERT_TRUE(gw.waitFinished());
    std::lock_guard lk(gw.mu);
    ASSERT_TRUE(gw.done.has_value()) << gw.failure.message();
    // The peer is recorded as bob, the user proved by EAP, and not as the bob-laptop it sent in
    // IDi.
    EXPECT_EQ(gw.done->Peer, (ike::Identity{kEAPUserIDType, bytesOf("bob")}));
  }
}

}  // namespace
}  // namespace kestrune::responder
