/*
 * Runs the initiator's side of an IKEv2 handshake up to IKE_AUTH, and supplies the hash, identity,
 * AUTH and tunnel helpers that handshake code needs. Connect works on one thread: saInitGroup
 * builds a request, writeIKE sends it, and a source from retransmitting reads answers and resends
 * until one fits. Negotiated state (SPIs, nonces, suite, keys) gathers in members that later steps
 * read, so the steps must keep their order. Close may come from another thread, so mu guards the
 * socket, the closed flag and the read deadline. Adopt skips the handshake and fills the same
 * members from an existing SA.
 */
#include "engine/internal/ikev2/ike/client.h"

#include <gcrypt.h>

#include "base/bytes.h"
#include "base/printf.h"
#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/ikev2/ike/aggfrag_tunnel.h"
#include "engine/internal/ikev2/ike/intermediate.h"
#include "engine/internal/ikev2/transform/transform.h"

namespace kestrune::ike {

using payload::ExchangeType;
using payload::NotifyType;
using payload::PayloadType;

const base::Error ErrAuthFailed = base::Error::New("authentication failed");
const base::Error ErrIOTimeout = base::Error::New("i/o timeout");

namespace {

// readMessageBy's "not yet": the caller resends and waits again.
const base::Error errTick = base::Error::New("ike: resend");
// Counted over the whole handshake, not per key exchange group: two COOKIE answers are obeyed and
// a third ends the attempt.
constexpr int kMaxCookies = 2;

Bytes notifyBody(NotifyType t, ByteView data = {}) { return payload::MarshalNotify(payload::ProtocolID{0}, t, {}, data); }

}  // namespace

// The input has no length fields, so its layout must match the peer's octet for octet. An IPv4
// address gives 8 + 8 + 4 + 2 = 22 octets.
Bytes natDetectionHash(uint64_t spiI, uint64_t spiR, const base::IPAddr& ip, uint16_t port) {
  Bytes in;
  base::appendBE64(in, spiI);
  base::appendBE64(in, spiR);
  // An IPv4-mapped IPv6 address must be hashed as 4 octets, not 16, or the hash would differ from
  // one made over the plain IPv4 address.
  base::IPAddr a = ip.Unmap();
  if (a.valid()) in.insert(in.end(), a.data(), a.data() + a.size());
  // Network byte order: port 4500 is 0x1194 and goes in as 0x11, 0x94.
  in.push_back(static_cast<uint8_t>(port >> 8));
  in.push_back(static_cast<uint8_t>(port));
  Bytes out(20);
  gcry_md_hash_buffer(GCRY_MD_SHA1, out.data(), in.data(), in.size());
  return out;
}

// An address that is neither IPv4 nor IPv6 after unmapping yields an IPv6 identity with empty data
// rather than an error.
Identity IPIdentity(const base::IPAddr& ip) {
  base::IPAddr a = ip.Unmap();
  if (a.Is4()) return Identity{static_cast<uint8_t>(payload::IDType::ID_IPV4_ADDR), Bytes(a.data(), a.data() + 4)};
  if (a.Is6()) return Identity{static_cast<uint8_t>(payload::IDType::ID_IPV6_ADDR), Bytes(a.data(), a.data() + 16)};
  return Identity{static_cast<uint8_t>(payload::IDType::ID_IPV6_ADDR), {}};
}

Bytes idBody(const Identity& id) {
  // The zero fill supplies the three reserved octets after the type. An IPv4 identity becomes 4 +
  // 4 = 8 octets.
  Bytes b(4 + id.Data.size(), 0);
  b[0] = id.Type;
  std::copy(id.Data.begin(), id.Data.end(), b.begin() + 4);
  return b;
}

base::Result<Bytes> AuthOctets(const cryptoutil::PRF& prf, ByteView realMessage, ByteView nonce, ByteView skp,
                               ByteView id, ByteView intAuth) {
  // id must be the complete ID payload body as idBody builds it, with type and reserved octets,
  // because the MAC covers those too.
  auto mac = prf.Apply(skp, id);
  if (!mac) return base::Fail(mac.error());
  Bytes out(realMessage.begin(), realMessage.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), mac->begin(), mac->end());
  // An empty intAuth adds nothing, which leaves the three-part form used when no IKE_INTERMEDIATE
  // exchange ran.
  out.insert(out.end(), intAuth.begin(), intAuth.end());
  return out;
}

base::Result<Bytes> PSKAuth(const cryptoutil::PRF& prf, ByteView secret, ByteView octets) {
  static const char kPad[] = "Key Pad for IKEv2";
  // The length 17 leaves out the string's terminating NUL. Counting it would change the derived
  // key, and the AUTH value would no longer match the peer's.
  auto k = prf.Apply(secret, ByteView(reinterpret_cast<const uint8_t*>(kPad), 17));
  if (!k) return base::Fail(k.error());
  return prf.Apply(*k, octets);
}

// Protocol 0 with ports 0 to 65535 matches all traffic, and each range runs from the all-zero
// address to the all-ones one.
std::vector<payload::TrafficSelector> dualStackTS() {
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  return {
      {payload::TSType::TS_IPV4_ADDR_RANGE, 0, 0, 65535, base::IPAddr::V4(0, 0, 0, 0), base::IPAddr::V4(255, 255, 255, 255)},
      {payload::TSType::TS_IPV6_ADDR_RANGE, 0, 0, 65535, base::IPAddr::From16({}), base::IPAddr::From16(ones)},
  };
}

base::Result<std::shared_ptr<espTunnel>> BuildTunnel(const ClientResult& r) {
  // EncrID stays 0 in a result whose Child SA was never negotiated, so this stops a tunnel from
  // being built without keys.
  if (r.Suite.EncrID == 0) return base::Fail(base::Error::New("ike: client result has no negotiated cipher"));
  // The order is inbound SPI before outbound SPI, but outbound keys before inbound keys. The
  // secrets are cloned because r is const and keeps its own copies.
  ChildSA c{r.InboundSPI, r.OutboundSPI, r.Suite, r.EncKeyOut.Clone(), r.IntegKeyOut.Clone(),
               r.EncKeyIn.Clone(), r.IntegKeyIn.Clone()};
  auto sa = BuildESPSA(c);
  if (!sa) return base::Fail(sa.error());
  std::vector<base::Prefix> routes = {*base::Prefix::Parse("0.0.0.0/0"), *base::Prefix::Parse("::/0")};
  return makeTunnel(r, *sa, std::move(routes), r.ServerAddr, false);
}

std::shared_ptr<espTunnel> makeTunnel(const ClientResult& r, std::shared_ptr<esp::SA> sa, std::vector<base::Prefix> routes,
                                      std::optional<dataplane::UDPAddr> peer, bool server) {
  // The rate counts only with AGGFRAG: without it a plain ESP tunnel results even when IPTFSRate
  // is set. With it, a rate above 0 gives the paced tunnel and 0 the unpaced AGGFRAG one.
  if (!r.AggFrag) return std::make_shared<espTunnel>(std::move(sa), r.InboundSPI, std::move(routes), peer, server);
  if (r.IPTFSRate > 0) {
    auto t = std::make_shared<pacedTunnel>(std::move(sa), r.InboundSPI, std::move(routes), peer, server, r.IPTFSRate,
                                           kPacedPayload);
    // The flags are the peer's, so its wish not to receive split packets governs how this side
    // fills its payloads.
    t->SetNoSplit(aggfrag::Flags{r.AggFragFlags}.MustNotFragment());
    return t;
  }
  return std::make_shared<aggfragTunnel>(std::move(sa), r.InboundSPI, std::move(routes), peer, server);
}

// With a base of 500 ms the waits are 0.5, 1, 2, 4 and then 8 s for each later n. A base of 3 s
// gives 3, 6 and 8, as 12 is cut to the cap. Stopping the loop at the cap also keeps a large n
// from overflowing the duration.
std::chrono::milliseconds retransmitWait(std::chrono::milliseconds base, int n) {
  auto w = base;
  for (int i = 0; i < n && w < kRetransmitCap; i++) w *= 2;
  return std::min<std::chrono::milliseconds>(w, kRetransmitCap);
}

// Fills in defaults once, so that the other methods can use cfg without checking for zero.
// Negative durations also fall back to the defaults.
Client::Client(ClientConfig c) : cfg(std::move(c)) {
  if (cfg.ServerPort == 0) cfg.ServerPort = 500;
  if (cfg.NATTPort == 0) cfg.NATTPort = 4500;
  if (cfg.RetransmitBase.count() <= 0) cfg.RetransmitBase = kRetransmitBase;
  if (cfg.HandshakeTimeout.count() <= 0) cfg.HandshakeTimeout = kHandshakeTimeout;
  if (cfg.RoamTimeout.count() <= 0) cfg.RoamTimeout = kRoamTimeout;
  log = cfg.Logger ? *cfg.Logger : vlog::Text(std::make_shared<base::StdioWriter>(stderr));
  if (cfg.ClientCert) {
    auto cred = credentialFromTLS(*cfg.ClientCert);
    if (cred) {
      certCred = std::move(*cred);
    } else {
      // A constructor cannot return an error, so a bad certificate is only logged and certCred
      // stays empty. Connect then refuses to start certificate authentication, while EAP can still
      // go ahead.
      log.Printf("ikev2 client: invalid client certificate: %v", cred.error());
    }
  }
  // The roots check the gateway's certificate, with our own certificate or before EAP.
  if (cfg.ClientCert || !cfg.EAPUsername.empty()) caRoots = cfg.CARoots;
}

Client::~Client() { (void)Close(); }

// The SA's state is stored twice: in the handshake members and in cur, which the control exchanges
// work on. No socket is created, and a set transport makes writeIKE bypass the socket path and
// Connect refuse to run.
std::unique_ptr<Client> Client::Adopt(ClientConfig cfg, EstablishedSA sa, Transport send) {
  auto c = std::make_unique<Client>(std::move(cfg));
  c->transport = std::move(send);
  c->peerWord = "peer";
  c->spiI = sa.SPIi;
  c->spiR = sa.SPIr;
  // A copy, because the same suite and keys are moved into cur further down. Moving here would
  // leave cur with emptied values.
  c->suite = sa.suite;
  c->keys = sa.Keys;
  c->frag = sa.Frag;
  c->mobike = sa.Mobike;
  c->localAddr = sa.LocalAddr;
  c->sendMsgID = sa.SendMsgID;
  c->result = std::move(sa.Child);
  c->localTS = std::move(sa.LocalTS);
  c->remoteTS = std::move(sa.RemoteTS);
  c->cur.spiI = sa.SPIi;
  c->cur.spiR = sa.SPIr;
  c->cur.initiator = sa.Initiator;
  c->cur.suite = std::move(sa.suite);
  c->cur.keys = std::move(sa.Keys);
  c->cur.frag = sa.Frag;
  c->cur.sendMsgID = sa.SendMsgID;
  c->cur.recvMsgID = sa.RecvMsgID;
  c->cur.lastResponse = std::move(sa.LastResponse);
  return c;
}

// May be called repeatedly and from several threads: the closed flag lets the sockets be closed
// once, and joinMu keeps two callers from joining the same thread. The socket objects are not
// freed here, since a blocked read may still hold a pointer to one.
base::Error Client::Close() {
  {
    std::lock_guard lk(mu);
    if (!closed) {
      closed = true;
      if (conn) conn->Close();
      if (tcp) tcp->Close();
    }
  }
  // Both condition variables are notified after their flags were set under the matching mutex, so
  // a waiter that checks its flag under that mutex cannot miss the change.
  answerCV.notify_all();
  {
    std::lock_guard lk(inboxMu);
    stopDispatch = true;
  }
  inboxCV.notify_all();
  std::lock_guard jl(joinMu);
  // When Close runs on the dispatcher thread itself, joining would wait for itself forever, so the
  // join is left to a later call such as the destructor's.
  if (dispatcher.joinable() && dispatcher.get_id() != std::this_thread::get_id()) dispatcher.join();
  return {};
}

base::UDPSocket* Client::DataConn() {
  std::lock_guard lk(mu);
  return closed ? nullptr : conn.get();
}

// A configured RemoteID wins. Otherwise ServerHost decides: an address literal becomes an IP
// identity, and anything else is taken as a host name.
Identity Client::expectedServerID() const {
  if (cfg.RemoteID) return *cfg.RemoteID;
  if (auto ip = base::IPAddr::Parse(cfg.ServerHost)) return IPIdentity(*ip);
  return Identity{static_cast<uint8_t>(payload::IDType::ID_FQDN), Bytes(cfg.ServerHost.begin(), cfg.ServerHost.end())};
}

base::Error Client::dial() {
  if (cfg.TCP) return dialTCP();
  auto addr = base::ResolveUDP(cfg.ServerHost, static_cast<uint16_t>(cfg.ServerPort));
  if (!addr) return base::Errorf("resolve server: {}", base::wrap(addr.error()));
  auto s = base::UDPSocket::Dial(*addr);
  if (!s) return base::Errorf("dial server: {}", base::wrap(s.error()));
  // Resolving and dialing happen without the lock because they can block. Close may have run
  // meanwhile, and it could not close a socket it did not know of, hence the check before the
  // socket is stored.
  std::lock_guard lk(mu);
  if (closed) {
    (*s)->Close();
    return base::Error::New("client closed");
  }
  conn = std::move(*s);
  return {};
}

void Client::setReadDeadline(std::optional<base::Clock::time_point> t) {
  std::lock_guard lk(mu);
  readDeadline = t;
}

base::Error Client::writeIKE(ByteView msg) {
  if (transport) {
    {
      // The lock is released before the transport is called, which must run with no client lock
      // held.
      std::lock_guard lk(mu);
      if (closed) return base::ErrNetClosed;
    }
    return transport(msg);
  }
  if (TCPStream* t = DataStream()) return t->WriteIKE(msg);
  base::UDPSocket* s = DataConn();
  if (!s) return base::ErrNetClosed;
  if (!on4500) return s->Write(msg);
  // On the NAT-T port IKE and ESP share one socket. Four zero octets in front mark the datagram as
  // IKE, since ESP would have its SPI there and 0 is not a valid one.
  Bytes marked(4, 0);
  marked.insert(marked.end(), msg.begin(), msg.end());
  return s->Write(marked);
}

base::Error Client::writeIKEAll(std::span<const Bytes> msgs) {
  if (msgs.size() > 1) log.Printf("ikev2 client: fragmenting request into %d RFC 7383 fragments", msgs.size());
  for (const Bytes& m : msgs) {
    if (base::Error e = writeIKE(m)) return e;
  }
  return {};
}

base::Result<Bytes> Client::readMessage() { return readMessageBy(base::Clock::time_point::max()); }

// The pointers are copied under mu but the read runs without it. Otherwise Close could not take
// the lock to close the socket and end a blocked read.
base::Result<Bytes> Client::readMessageBy(base::Clock::time_point until) {
  base::UDPSocket* s;
  TCPStream* t;
  std::optional<base::Clock::time_point> deadline;
  {
    std::lock_guard lk(mu);
    if (closed || (!conn && !tcp)) return base::Fail(base::ErrNetClosed);
    s = conn.get();
    t = tcp.get();
    deadline = readDeadline;
  }
  // tick records which limit comes first. If it is until, a timeout means "resend" (errTick); if
  // it is the handshake deadline, the timeout is final and wraps ErrIOTimeout.
  bool tick = until != base::Clock::time_point::max() && (!deadline || until < *deadline);
  if (tick) deadline = until;
  if (t) {
    auto m = readTCP(*t, deadline);
    if (!m && errors::Is(m.error(), base::ErrDeadlineExceeded)) {
      if (tick) return base::Fail(errTick);
      return base::Fail(base::Errorf("read tcp {}->{}: {}", t->LocalAddr(), t->RemoteAddr(), base::wrap(ErrIOTimeout)));
    }
    return m;
  }
  base::Context ctx;
  base::CancelFunc cancel;
  if (deadline) std::tie(ctx, cancel) = base::WithDeadline(base::Context(), *deadline);
  Bytes buf(65535);
  auto n = s->Read(buf, ctx);
  if (cancel) cancel();
  if (!n) {
    if (errors::Is(n.error(), base::ErrDeadlineExceeded)) {
      if (tick) return base::Fail(errTick);
      auto remote = s->RemoteAddr();
      return base::Fail(base::Errorf("read udp {}->{}: {}", s->LocalAddr(), remote ? remote->String() : "?",
                                     base::wrap(ErrIOTimeout)));
    }
    return base::Fail(n.error());
  }
  buf.resize(*n);
  if (buf.size() >= 4 && buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0) buf.erase(buf.begin(), buf.begin() + 4);
  return buf;
}

// With a 500 ms base and 10 s left before the deadline, resends go out at 0.5, 1.5, 3.5 and 7.5 s.
// The next would be due at 15.5 s, so the deadline ends the wait first.
Client::Source Client::retransmitting(std::span<const Bytes> msgs) {
  auto copies = std::make_shared<std::vector<Bytes>>(msgs.begin(), msgs.end());
  // The counter and due time are shared pointers because a std::function can be copied, and all
  // copies must continue the same back-off.
  auto n = std::make_shared<int>(0);
  auto next = std::make_shared<base::Clock::time_point>(base::Clock::now() + retransmitWait(cfg.RetransmitBase, 0));
  return [this, copies, n, next]() -> base::Result<Bytes> {
    for (;;) {
      // The due time is absolute, so datagrams the caller drops and reads past do not postpone the
      // next resend.
      auto m = readMessageBy(*next);
      if (m || !errors::Is(m.error(), errTick)) return m;
      log.Debugf("ikev2 client: no answer yet; resending the request");
      if (base::Error e = writeIKEAll(*copies)) return base::Fail(e);
      *next = base::Clock::now() + retransmitWait(cfg.RetransmitBase, ++*n);
    }
  };
}

// A failure after dialing closes the client for good, since closed is never reset; another attempt
// needs a new Client.
base::Result<ClientResult> Client::Connect() {
  if (transport) return base::Fail(base::Error::New("ike: an adopted IKE SA has no handshake to run"));
  if (base::Error e = dial()) return base::Fail(e);
  // Set after dial, so the time spent resolving the name does not count against the handshake.
  setReadDeadline(base::Clock::now() + cfg.HandshakeTimeout);
  auto fail = [this](base::Error e) {
    (void)Close();
    return base::Fail(e);
  };
  if (base::Error e = saInit()) return fail(base::Errorf("IKE_SA_INIT: {}", base::wrap(e)));
  log.Printf("ikev2 client: IKE_SA_INIT complete");
  // IKE_SA_INIT used message ID 0, including its retries, so the first encrypted request is number
  // 1.
  sendMsgID = 1;
  // Over TCP the stream already goes to the server's NAT-T (or configured) port.
  if (!cfg.TCP) {
    if (base::Error e = floatToNATT()) return fail(base::Errorf("NAT-T float: {}", base::wrap(e)));
  }
  if (addkeGroup != 0) {
    if (base::Error e = sendIntermediateExchange()) return fail(base::Errorf("IKE_INTERMEDIATE: {}", base::wrap(e)));
    log.Printf("ikev2 client: IKE_INTERMEDIATE complete (ML-KEM-768)");
  }
  // Taken only now because an IKE_INTERMEDIATE exchange uses message IDs before IKE_AUTH starts.
  authMsgID = sendMsgID;
  // The order sets the precedence: an EAP user name wins over a client certificate, and the
  // pre-shared key is used when neither is configured.
  if (!cfg.EAPUsername.empty()) {
    if (base::Error e = authEAP()) return fail(base::Errorf("IKE_AUTH (EAP): {}", base::wrap(e)));
  } else if (cfg.ClientCert) {
    if (!certCred) return fail(base::Error::New("IKE_AUTH (cert): client certificate is invalid"));
    if (base::Error e = authCert()) return fail(base::Errorf("IKE_AUTH (cert): {}", base::wrap(e)));
  } else if (base::Error e = authPSK()) {
    return fail(base::Errorf("IKE_AUTH (PSK): {}", base::wrap(e)));
  }
  log.Printf("ikev2 client: authenticated, assigned %s", result.AssignedIP.valid() ? result.AssignedIP.String() : "-");
  setReadDeadline(std::nullopt);
  return result;
}

// The SPI and nonce are chosen once and stay the same through cookie rounds and the group retry;
// the key pair is new for each request. Group 31 is tried first, and the responder may redirect to
// another group once.
base::Error Client::saInit() {
  spiI = newIKESPI();
  ni.assign(32, 0);
  cryptoutil::randomBytes(ni);
  auto asked = saInitGroup(31);
  if (!asked) return asked.error();
  if (!*asked) return {};
  uint16_t group = **asked;
  if (base::Error e = newStreamForRetry()) return e;
  auto again = saInitGroup(group);
  if (!again) return again.error();
  if (*again) return base::Error::New(base::Sprintf("ike: responder refused key exchange group %d after a retry", **again));
  return {};
}

// Three outcomes: an error, a group number when the responder wants another one, or an empty
// optional once the keys are derived. A COOKIE answer is handled inside by calling itself with the
// same group.
base::Result<std::optional<uint16_t>> Client::saInitGroup(uint16_t group) {
  auto g = transform::DH(group);
  if (!g) return base::Fail(base::Errorf("ike: key exchange group {}: {}", group, base::wrap(g.error())));
  // Replaces the key pair of an earlier try. The secret computed below must come from the pair
  // whose public value went out in this request.
  dh = std::move(*g);
  auto pub = dh->Generate();
  if (!pub) return base::Fail(pub.error());

  auto proposals = wideIKEProposals();
  if (cfg.PostQuantum) {
    auto classical = proposals;
    appendADDKE(proposals);
    // An offer that is not a requirement keeps the classical proposals behind the others:
    // a gateway that knows no additional key exchange refuses every proposal that names
    // one (RFC 7296 section 3.3.6) and picks among these instead.
    if (!cfg.RequirePostQuantum) {
      for (auto& p : classical) {
        // Proposal numbers must go on from those already listed: with three proposals in front,
        // the first classical one becomes number 4.
        p.Num = static_cast<uint8_t>(proposals.size() + 1);
        proposals.push_back(std::move(p));
      }
    }
  }
  auto remote = peerEnd();
  if (!remote) return base::Fail(base::ErrNetClosed);

  payload::Builder b;
  if (!cookie.empty()) b.Add(PayloadType::Notify, false, notifyBody(NotifyType::COOKIE, cookie));
  b.Add(PayloadType::SA, false, payload::MarshalSA(proposals));
  b.Add(PayloadType::KE, false, payload::MarshalKE(group, *pub));
  b.Add(PayloadType::Nonce, false, payload::MarshalNonce(ni));
  // UDP encapsulation always (RFC 7296 2.23): a source hash that matches no address makes
  // the gateway take us for the one behind a NAT; the destination hash is the gateway's
  // real address, so it does not think itself behind one.
  b.Add(PayloadType::Notify, false,
        notifyBody(NotifyType::NAT_DETECTION_SOURCE_IP, natDetectionHash(spiI, 0, base::IPAddr::V4(0, 0, 0, 0), 0)));
  b.Add(PayloadType::Notify, false,
        notifyBody(NotifyType::NAT_DETECTION_DESTINATION_IP, natDetectionHash(spiI, 0, remote->addr, remote->port)));
  addFragSupported(b);
  // With EAP too: the gateway may prove itself with a certificate, and without the list
  // an ECDSA gateway would use the classic ECDSA methods (RFC 4754), which we lack.
  if (certCred || !cfg.EAPUsername.empty()) addSigHashNotify(b);
  if (cfg.PostQuantum) addIntermediateNotify(b);

  payload::Header h;
  h.InitiatorSPI = spiI;
  h.ResponderSPI = 0;
  h.NextPayload = b.FirstType();
  h.ExchangeType = ExchangeType::IKE_SA_INIT;
  h.Flags = payload::kFlagInitiator;
  h.MessageID = 0;
  h.Length = static_cast<uint32_t>(payload::kHeaderLen + b.Bytes().size());
  // The request is kept octet for octet in a member, because retransmissions must repeat it
  // exactly and the AUTH computation covers the message as sent.
  saInitReq = h.Marshal();
  saInitReq.insert(saInitReq.end(), b.Bytes().begin(), b.Bytes().end());
  if (base::Error e = writeIKE(saInitReq)) return base::Fail(e);
  // Anyone who can spoof the gateway's address can put datagrams on this socket: only a
  // well-formed IKE_SA_INIT response to our SPI counts; the rest is dropped until one
  // arrives or the handshake deadline passes. The request is resent meanwhile.
  Source next = retransmitting(std::span<const Bytes>(&saInitReq, 1));
  base::Result<payload::Message> msg = base::Fail(base::Error());
  for (;;) {
    auto resp = next();
    if (!resp) return base::Fail(resp.error());
    saInitResp = std::move(*resp);
    msg = payload::ParseMessage(saInitResp);
    // The responder SPI is not compared, as it is unknown until this answer. Checking the response
    // flag also rejects a request that carries our SPI.
    if (msg && msg->Header.InitiatorSPI == spiI && msg->Header.IsResponse() && msg->Header.MessageID == 0 &&
        msg->Header.ExchangeType == ExchangeType::IKE_SA_INIT) {
      break;
    }
    log.Debugf("ikev2 client: dropping a %d-octet datagram that is no IKE_SA_INIT response", saInitResp.size());
  }

  // RFC 7296 2.6: the gateway wants its cookie back before it spends state on us.
  if (auto c = payload::FindNotify(msg->Payloads, NotifyType::COOKIE)) {
    if (c->Data.empty() || c->Data.size() > 64) return base::Fail(base::Error::New("ike: responder sent a malformed COOKIE"));
    if (++cookieRounds > kMaxCookies) return base::Fail(base::Error::New("ike: responder keeps asking for a COOKIE"));
    cookie = c->Data;
    log.Printf("ikev2 client: responder asked for a cookie; resending SA_INIT");
    if (base::Error e = newStreamForRetry()) return base::Fail(e);
    return saInitGroup(group);
  }

  if (auto ke = payload::FindNotify(msg->Payloads, NotifyType::INVALID_KE_PAYLOAD); ke && ke->Data.size() == 2) {
    // The group is big-endian: octets 0x00 0x14 ask for group 20. Asking for the group just sent
    // is an error, since obeying it would repeat the same request.
    uint16_t want = static_cast<uint16_t>(ke->Data[0] << 8 | ke->Data[1]);
    if (want == group) {
      return base::Fail(base::Error::New(
          base::Sprintf("ike: responder asked for key exchange group %d, which we already sent", want)));
    }
    log.Printf("ikev2 client: responder asked for key exchange group %d; resending SA_INIT", want);
    return std::optional<uint16_t>(want);
  }
  if (auto err = payload::FindErrorNotify(msg->Payloads); err != NotifyType{0}) {
    return base::Fail(base::Error::New(base::Sprintf("server rejected SA_INIT: %s", payload::String(err))));
  }
  spiR = msg->Header.ResponderSPI;
  frag = findFragSupported(msg->Payloads);
  peerSigHashes = findSigHashes(msg->Payloads);

  auto sa = msg->Find(PayloadType::SA);
  auto ke = msg->Find(PayloadType::KE);
  auto nonce = msg->Find(PayloadType::Nonce);
  if (!sa || !ke || !nonce) return base::Fail(base::Error::New("response missing SA/KE/Nonce"));
  if (base::Error e = payload::CheckCritical(msg->Payloads)) return base::Fail(e);
  if (base::Error e = payload::CheckNonce(nonce->Body)) return base::Fail(e);
  auto props = payload::ParseSA(sa->Body);
  if (!props) return base::Fail(props.error());
  // The answer is held against the list that was sent before a suite is built from it, so
  // proposals must stay unchanged after the request is marshalled.
  if (base::Error e = checkChosenProposal(proposals, *props)) {
    return base::Fail(base::Errorf("cannot resolve negotiated suite: {}", base::wrap(e)));
  }
  auto sel = SelectIKESuite(*props);
  if (!sel) {
    log.Printf("ikev2 client: responder SA payload (%d bytes): %x", sa->Body.size(), sa->Body);
    for (const auto& p : *props) {
      for (const auto& t : p.Transforms) {
        log.Printf("ikev2 client: responder proposal %d: transform type=%d id=%d keylen=%d", p.Num,
                   static_cast<int>(t.Type), t.ID, t.KeyLen);
      }
    }
    return base::Fail(base::Errorf("cannot resolve negotiated suite: {}", base::wrap(sel.error())));
  }
  // The chosen suite must name the group whose public value was sent, because dh holds a key pair
  // for that group alone.
  if (sel->suite.DHID != group) {
    return base::Fail(base::Error::New(
        base::Sprintf("ike: responder chose key exchange group %d, we sent %d", sel->suite.DHID, group)));
  }
  suite = std::move(sel->suite);
  log.Printf("ikev2 client: responder selected IKE suite: encr=%d/%d prf=%d integ=%d dh=%d", suite.EncrID,
             suite.EncrKeyLn, suite.PRFID, suite.IntegID, suite.DHID);
  peerIntermediate = hasIntermediateSupport(msg->Payloads);
  // Stays 0 unless the option is on, the responder announced IKE_INTERMEDIATE and it picked an
  // additional key exchange. Connect runs the extra exchange only for a nonzero value.
  addkeGroup = cfg.PostQuantum && peerIntermediate ? chosenADDKE(*props) : 0;
  if (cfg.PostQuantum && addkeGroup == 0) {
    if (cfg.RequirePostQuantum) {
      return base::Fail(base::Error::New(
          base::Sprintf("ike: post-quantum key exchange required, but the responder %s (RFC 9242/9370)",
                        peerIntermediate ? "accepted no ADDKE1 ML-KEM-768 transform"
                                         : "did not send INTERMEDIATE_EXCHANGE_SUPPORTED")));
    }
    log.Printf("ikev2 client: server declined the post-quantum key exchange; continuing with the classical group only");
  }

  // The KE body starts with a two-octet group and two reserved octets, then the public value: 0x00
  // 0x1F 0x00 0x00 announces group 31. A body under 4 octets counts as group 0 and fails the
  // comparison with a group such as 31.
  uint16_t kegroup = ke->Body.size() >= 4 ? static_cast<uint16_t>(ke->Body[0] << 8 | ke->Body[1]) : 0;
  if (kegroup != group) {
    return base::Fail(base::Error::New(base::Sprintf("ike: responder answered in group %d, we sent %d", kegroup, group)));
  }
  ByteView peer = ke->Body.size() >= 4 ? ke->Body.subspan(4) : ByteView();
  auto shared = dh->ComputeSecret(peer);
  if (!shared) return base::Fail(shared.error());
  nr = payload::ParseNonce(nonce->Body);
  // Both nonces and both SPIs enter the derivation, so spiR and nr must be set by now. With an
  // additional key exchange these keys protect only the IKE_INTERMEDIATE step, which replaces
  // them.
  auto k = DeriveIKEKeys(*suite.PRF, *shared, ni, spiI, spiR, nr, suite.encKeyLen(), suite.integKeyLen());
  if (!k) return base::Fail(k.error());
  keys = std::move(k->keys);
  return std::optional<uint16_t>();
}

base::Error Client::floatToNATT() {
  base::UDPSocket* old = DataConn();
  if (!old || !old->RemoteAddr()) return base::ErrNetClosed;
  // Reuses the address the old socket was connected to instead of resolving the name again, which
  // might lead to a different gateway than the one that answered.
  base::AddrPort remote{old->RemoteAddr()->addr, static_cast<uint16_t>(cfg.NATTPort)};
  auto s = base::UDPSocket::Dial(remote);
  if (!s) return s.error();
  std::unique_ptr<base::UDPSocket> previous;
  {
    std::lock_guard lk(mu);
    if (closed) {
      (*s)->Close();
      return base::Error::New("client closed");
    }
    // Socket, marker flag and deadline change together under mu. The old socket is moved out and
    // closed after the lock is released.
    previous = std::move(conn);
    conn = std::move(*s);
    on4500 = true;
    // The deadline starts afresh here, so the exchanges after the move get a full HandshakeTimeout
    // however long IKE_SA_INIT took.
    readDeadline = base::Clock::now() + cfg.HandshakeTimeout;
  }
  previous->Close();
  return {};
}

}  // namespace kestrune::ike
