#include "engine/internal/ikev2/responder/responder.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "base/io.h"
#include "base/printf.h"
#include "engine/dataplane/log_limit.h"
#include "engine/dataplane/shaper.h"
#include "engine/internal/ikev2/ike/esp_tunnel.h"
#include "engine/internal/ikev2/ike/intermediate.h"
#include "engine/internal/ikev2/responder/handshake.h"
#include "engine/internal/ikev2/responder/pool.h"
#include "engine/internal/ikev2/responder/tcp_front.h"

namespace kestrune::responder {

using namespace std::chrono_literals;

namespace {

constexpr size_t kReadBuffers = 16;
constexpr size_t kReadBufferSize = 65535;
// The goodbye of Serve: every peer's Delete runs at once, each bounded by this.
constexpr auto kGoodbyeTimeout = 2s;
// Bounds Serve's wait for the peers' tasks after the goodbye, beyond kGoodbyeTimeout.
constexpr auto kGoodbyeSlack = 3s;
// A rekey exchange of this side, with its resends.
constexpr auto kControlTimeout = 10s;
// The longest sleep of the control task between two sweeps of half-open SAs.
constexpr auto kSweepMax = 1s;
constexpr auto kSweepMin = 10ms;

bool hasMarker(std::span<const uint8_t> d) { return d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0; }

base::AddrPort unmapped(base::AddrPort a) {
  a.addr = a.addr.Unmap();
  return a;
}

std::string hexOf(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// How an identity reads in a peer listing: addresses as addresses, names and mail
// addresses as text, anything else in hex.
std::string peerIdText(const ike::Identity& id) {
  if (id.Type == 1 && id.Data.size() == 4) return base::IPAddr::From4({id.Data[0], id.Data[1], id.Data[2], id.Data[3]}).String();
  if (id.Type == 5 && id.Data.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::copy(id.Data.begin(), id.Data.end(), a.begin());
    return base::IPAddr::From16(a).String();
  }
  if (id.Type == 2 || id.Type == 3 || id.Type == kEAPUserIDType) {
    bool printable = std::all_of(id.Data.begin(), id.Data.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7f; });
    if (printable) return std::string(id.Data.begin(), id.Data.end());
  }
  return hexOf(id.Data);
}

std::string leaseText(const Lease& l) {
  std::string s;
  if (l.V4.valid()) s = l.V4.String();
  if (l.V6.valid()) s += (s.empty() ? "" : ",") + l.V6.String();
  return s;
}

std::vector<base::Prefix> leaseRoutes(const Lease& l) {
  std::vector<base::Prefix> r;
  if (l.V4.valid()) r.push_back(*base::Prefix::Make(l.V4, 32));
  if (l.V6.valid()) r.push_back(*base::Prefix::Make(l.V6, 128));
  return r;
}

using spiPair = std::pair<uint64_t, uint64_t>;

}  // namespace

// ---- State ----

struct Responder::impl {
  // One half-open IKE SA. m serializes the handshake (both readers may hold it).
  struct halfOpen {
    explicit halfOpen(handshakeDeps d) : hs(std::move(d)) {}
    std::mutex m;
    handshake hs;
    const base::Clock::time_point born = base::Clock::now();
    spiPair spis;          // set before it is shared, then unchanged
    bool adopted = false;  // became a peer; kept only to answer a resent IKE_SA_INIT
  };

  // One running IKE SA with its Child SAs and its task.
  struct peer {
    ike::Identity identity;
    std::string idText;
    Lease lease;
    std::vector<base::Prefix> routes;
    base::AddrPort outer;  // where IKE_AUTH came from, or its last address update (tunMu)
    bool natt = false;     // IKE on the NAT-T port (marker on every message)
    std::shared_ptr<ike::TCPStream> stream;  // IKE and ESP on this stream instead
    std::unique_ptr<ike::Client> ike;

    // Guards what follows up to the next comment.
    mutable std::mutex tunMu;
    std::shared_ptr<ike::espTunnel> current;
    std::map<uint32_t, std::shared_ptr<ike::espTunnel>> tunnels;  // by inbound SPI, all in the pump
    dataplane::TunnelStats gone;                                  // traffic of removed Child SAs
    std::chrono::system_clock::time_point handshakeAt;

    // The end: set once by endPeer, read by the peer's task.
    mutable std::mutex endMu;
    bool ending = false;
    bool goodbye = false;
    std::string why;

    base::Context stop;
    base::CancelFunc stopTask;
    std::jthread task;
  };

  struct upEvent {
    client::PeerInfo info;
  };
  struct reapEvent {
    std::shared_ptr<peer> p;
  };
  using ctlEvent = std::variant<upEvent, reapEvent>;

  impl(handshakeDeps hd, std::shared_ptr<dataplane::PacketDevice> t)
      : cfg(hd.Cfg), deps(std::move(hd)), tun(std::move(t)) {}

  // ---- Readers ----
  void readLoop(base::UDPSocket& sock, bool natt);
  void handleIKE(ByteView msg, base::AddrPort from, bool natt);
  void handleInit(ByteView msg, const payload::Header& h, base::AddrPort from, bool natt);
  void handleHalfOpen(const std::shared_ptr<halfOpen>& ho, ByteView msg, const payload::Header& h, base::AddrPort from,
                      bool natt);
  void sendIKE(bool natt, const base::AddrPort& to, std::span<const Bytes> msgs);
  void sendESP(dataplane::ByteView esp, const std::optional<dataplane::UDPAddr>& to);
  void sendESPBatch(std::span<const dataplane::ByteView> esp, const std::optional<dataplane::UDPAddr>& to);
  // Peers' addresses are kept unmapped; sockets of the IPv6 family (listening on "::")
  // reach IPv4 peers through mapped addresses.
  base::AddrPort onWire(base::AddrPort a) const {
    if (!v6Sockets || !a.addr.Is4()) return a;
    std::array<uint8_t, 16> m{};
    m[10] = m[11] = 0xff;
    std::copy(a.addr.data(), a.addr.data() + 4, m.begin() + 12);
    a.addr = base::IPAddr::From16(m);
    return a;
  }

  // ---- TCP ----
  // The stream from addr when TCP is on, else null.
  std::shared_ptr<ike::TCPStream> streamFor(const base::AddrPort& addr) const {
    return tcp ? tcp->streamFor(unmapped(addr)) : nullptr;
  }
  void streamClosed(const std::shared_ptr<ike::TCPStream>& s, base::AddrPort from, const base::Error& why);
  // The pump's inbound path takes one thread at a time: with TCP there are many readers.
  template <class F>
  void inbound(F&& f) {
    if (!tcp) return f();
    std::lock_guard lk(inboundMu);
    f();
  }

  // ---- Peers ----
  void adopt(Established e, bool natt);
  base::Result<std::shared_ptr<ike::espTunnel>> buildTunnel(const peer& p, const ike::ClientResult& r) const;
  base::Error transport(peer* p, ByteView msg);
  void childInbound(peer* p, const ike::ClientResult& r);
  void childCurrent(peer* p, const ike::ClientResult& r);
  void childRemoved(peer* p, uint32_t in);
  void ikeRekeyed(peer* p, uint64_t spiI, uint64_t spiR);
  void peerMoved(peer* p, base::AddrPort to);
  // Asks the peer's task to end (with a Delete of the IKE SA first when goodbye). Once.
  void endPeer(peer* p, bool goodbye, std::string why);
  void peerLoop(peer* p);
  void livenessDue(peer* p, std::chrono::nanoseconds& wait, bool& dead);
  void rekeyChild(peer* p);
  void rekeyIKE(peer* p);
  std::chrono::nanoseconds idleFor(const peer& p) const;
  client::PeerInfo infoOf(const peer& p) const;
  void reap(const std::shared_ptr<peer>& p);

  // ---- Control task ----
  void post(ctlEvent ev);
  void controlLoop();
  void sweep();
  void notify(const client::PeerInfo& info, PeerEvent ev);
  // Says goodbye to every peer (when asked) and stops every task but the pump's. Once.
  void shutdown(bool goodbye);

  std::shared_ptr<const Config> cfg;
  vlog::Logger log;
  handshakeDeps deps;
  std::shared_ptr<dataplane::PacketDevice> tun;
  std::unique_ptr<base::UDPSocket> ikeSock, nattSock;
  std::unique_ptr<tcpFront> tcp;
  std::mutex inboundMu;
  bool v6Sockets = false;
  std::unique_ptr<dataplane::Pump> pump;
  dataplane::LogLimit sendErrLog;

  // Lock order: mu → peer::tunMu → the pool's, the admission's and the pump's own locks
  // (leaves). halfOpen::m is never held together with mu or tunMu; the handshake under it
  // takes only the pool's and the admission's. endMu, ctlMu and obsMu are leaves. No lock
  // is held while calling out: observer, IKE exchanges, socket writes.
  mutable std::mutex mu;
  bool stopping = false;  // Serve's goodbye began: no new peers
  std::map<std::pair<base::AddrPort, uint64_t>, std::shared_ptr<halfOpen>> byInit;  // (source, SPIi)
  std::map<spiPair, std::shared_ptr<halfOpen>> halfBySPI;
  std::map<spiPair, std::shared_ptr<peer>> peerBySPI;
  std::map<ike::Identity, std::shared_ptr<peer>, identityLess> byIdentity;
  std::vector<std::shared_ptr<peer>> peers;  // every peer until reaped
  std::condition_variable peersCV;           // peers shrank

  std::mutex ctlMu;
  std::condition_variable ctlCV;
  std::deque<ctlEvent> ctlQueue;
  bool ctlStop = false;

  std::mutex obsMu;
  std::function<void(const client::PeerInfo&, PeerEvent)> observer;

  std::atomic<bool> served{false};
  std::jthread ikeReader, nattReader, pumpTask, ctlTask;
};

// ---- Listen / Serve ----

base::Result<std::unique_ptr<Responder>> Responder::Listen(Config cfg, std::shared_ptr<dataplane::PacketDevice> tun) {
  if (!tun) return base::Fail(base::Error::New("responder: no packet device"));
  auto hd = handshakeDeps::New(cfg);
  if (!hd) return base::Fail(hd.error());
  auto d = std::make_unique<impl>(std::move(*hd), std::move(tun));
  d->log = d->cfg->Logger ? *d->cfg->Logger : vlog::Text(std::make_shared<base::StdioWriter>(stderr));
  base::IPAddr at = d->cfg->ListenAddr.valid() ? d->cfg->ListenAddr : base::IPAddr::V4(0, 0, 0, 0);
  auto listen = [&](int port, const char* what) -> base::Result<std::unique_ptr<base::UDPSocket>> {
    auto s = base::UDPSocket::Listen({at, static_cast<uint16_t>(port)});
    if (!s) return base::Fail(base::Errorf("responder: listen on {} port {}: {}", what, port, base::wrap(s.error())));
    return s;
  };
  auto ikeS = listen(d->cfg->IKEPort, "IKE");
  if (!ikeS) return base::Fail(ikeS.error());
  d->ikeSock = std::move(*ikeS);
  d->v6Sockets = !at.Is4();
  impl* self = d.get();
  tcpFront::Handlers h;
  if (d->cfg->TCP) {
    h.ike = [self](ByteView m, base::AddrPort from) { self->handleIKE(m, from, true); };
    h.esp = [self](std::span<uint8_t> esp, base::AddrPort from) {
      self->inbound([&] { self->pump->HandleInbound(esp, from); });
    };
    h.closed = [self](const std::shared_ptr<ike::TCPStream>& s, base::AddrPort from, base::Error why) {
      self->streamClosed(s, from, why);
    };
  }
  // TCP takes the NAT-T port's number. A number the system chose for UDP may be taken for
  // TCP: then the pair is chosen again.
  const int tries = d->cfg->TCP && d->cfg->NATTPort == 0 ? 8 : 1;
  std::vector<std::unique_ptr<base::UDPSocket>> refused;  // held, so that no number comes twice
  for (int i = 0;; i++) {
    auto nattS = listen(d->cfg->NATTPort, "NAT-T");
    if (!nattS) return base::Fail(nattS.error());
    if (!d->cfg->TCP) {
      d->nattSock = std::move(*nattS);
      break;
    }
    uint16_t port = (*nattS)->LocalAddr().port;
    auto t = tcpFront::Listen({at, port}, h, d->log);
    if (t) {
      d->nattSock = std::move(*nattS);
      d->tcp = std::move(*t);
      break;
    }
    if (i + 1 >= tries) return base::Fail(base::Errorf("responder: listen on TCP port {}: {}", port, base::wrap(t.error())));
    refused.push_back(std::move(*nattS));
  }
  d->pump = std::make_unique<dataplane::Pump>(
      d->tun, [self](dataplane::ByteView esp, const auto& to) { self->sendESP(esp, to); },
      dataplane::Demux(dataplane::SPIDemux), d->log.Structured());
  d->pump->SetBatchSender(
      [self](std::span<const dataplane::ByteView> esp, const auto& to) { self->sendESPBatch(esp, to); });
  if (d->cfg->Shape > 0 && d->cfg->InnerMTU > 0) {
    d->pump->SetShaper(std::make_shared<dataplane::FlowShaper>(dataplane::ShapeConfig{.Bytes = d->cfg->Shape}));
    d->pump->SetInnerMTU(d->cfg->InnerMTU);
    d->log.Printf("responder: shaping on, the first %d bytes of every flow padded to %d", d->cfg->Shape,
                  d->cfg->InnerMTU);
  }
  return std::unique_ptr<Responder>(new Responder(std::move(d)));
}

Responder::Responder(std::unique_ptr<impl> dd) : d(std::move(dd)) {}

Responder::~Responder() {
  d->shutdown(false);
  d->pump->Close();
  d->pumpTask = {};
}

base::AddrPort Responder::IKEAddr() const { return d->ikeSock->LocalAddr(); }
base::AddrPort Responder::NATTAddr() const { return d->nattSock->LocalAddr(); }
base::AddrPort Responder::TCPAddr() const { return d->tcp ? d->tcp->LocalAddr() : base::AddrPort{}; }

base::Error Responder::Serve(const base::Context& ctx) {
  if (d->served.exchange(true)) return base::Error::New("responder: Serve called twice");
  impl* s = d.get();
  s->pumpTask = std::jthread([s] { s->pump->Run(); });
  s->ctlTask = std::jthread([s] { s->controlLoop(); });
  s->ikeReader = std::jthread([s] { s->readLoop(*s->ikeSock, false); });
  s->nattReader = std::jthread([s] { s->readLoop(*s->nattSock, true); });
  s->log.Printf("responder: listening on %s (IKE) and %s (NAT-T)", s->ikeSock->LocalAddr().String(),
                s->nattSock->LocalAddr().String());
  if (s->tcp) {
    s->tcp->Start();
    s->log.Printf("responder: listening on %s (TCP)", s->tcp->LocalAddr().String());
  }

  while (!ctx.WaitFor(std::chrono::hours(1))) {
  }

  s->shutdown(true);
  s->log.Printf("responder: stopped");
  return {};
}

void Responder::impl::shutdown(bool goodbye) {
  std::vector<std::shared_ptr<peer>> left;
  {
    std::lock_guard lk(mu);
    if (stopping) return;
    stopping = true;
    left = peers;
  }
  // Every peer's Delete at once; the readers stay up for the answers, the control task
  // reaps the peers as their tasks end.
  if (goodbye && !left.empty()) log.Printf("responder: deleting %d IKE SA(s)", static_cast<int>(left.size()));
  for (auto& p : left) endPeer(p.get(), goodbye, "responder stopping");
  if (ctlTask.joinable()) {
    std::unique_lock lk(mu);
    peersCV.wait_for(lk, kGoodbyeTimeout + kGoodbyeSlack, [&] { return peers.empty(); });
  }
  ikeSock->Close();
  nattSock->Close();
  if (tcp) tcp->Close();
  ikeReader = {};
  nattReader = {};
  {
    std::lock_guard lk(ctlMu);
    ctlStop = true;
  }
  ctlCV.notify_all();
  ctlTask = {};
  // Whatever the control task did not reap: no task of this responder runs any more but
  // the peers' own.
  {
    std::lock_guard lk(mu);
    left = peers;
    peers.clear();
    peerBySPI.clear();
    byIdentity.clear();
    byInit.clear();  // half-open SAs give their admission slots back
    halfBySPI.clear();
  }
  for (auto& p : left) {
    endPeer(p.get(), false, "responder stopping");
    p->task = {};
    (void)p->ike->Close();
    // Out of the pump, so that no pacing task sends on the closed socket or outlives us.
    std::vector<std::shared_ptr<ike::espTunnel>> ts;
    {
      std::lock_guard tl(p->tunMu);
      for (auto& [in, t] : p->tunnels) ts.push_back(t);
    }
    for (auto& t : ts) pump->RemoveTunnel(t);
  }
  pump->Close();
}

std::vector<client::PeerInfo> Responder::Peers() const {
  std::vector<std::shared_ptr<impl::peer>> ps;
  {
    std::lock_guard lk(d->mu);
    ps = d->peers;
  }
  std::vector<client::PeerInfo> out;
  out.reserve(ps.size());
  for (const auto& p : ps) out.push_back(d->infoOf(*p));
  return out;
}

dataplane::PumpStats Responder::Stats() const { return d->pump->Stats(); }

void Responder::SetPeerObserver(std::function<void(const client::PeerInfo&, PeerEvent)> f) {
  std::lock_guard lk(d->obsMu);
  d->observer = std::move(f);
}

int Responder::HalfOpen() const { return d->deps.Admission->HalfOpen(); }
bool Responder::CookiesRequired() const { return d->deps.Admission->CookiesRequired(); }

// ---- Readers ----

void Responder::impl::readLoop(base::UDPSocket& sock, bool natt) {
  // Not zeroed: a page of the buffers costs memory only once a datagram reaches it.
  auto store = std::make_unique_for_overwrite<uint8_t[]>(kReadBuffers * kReadBufferSize);
  std::vector<std::span<uint8_t>> views(kReadBuffers);
  for (size_t i = 0; i < kReadBuffers; i++) views[i] = std::span<uint8_t>(store.get() + i * kReadBufferSize, kReadBufferSize);
  std::vector<size_t> sizes(kReadBuffers), segments(kReadBuffers);
  std::vector<base::AddrPort> froms(kReadBuffers);
  std::vector<std::span<uint8_t>> esp, datagrams;
  std::vector<std::optional<dataplane::UDPAddr>> espFrom;
  esp.reserve(kReadBuffers * 64);
  espFrom.reserve(kReadBuffers * 64);
  datagrams.reserve(64);
  if (natt) sock.EnableReceiveOffload();
  for (;;) {
    auto n = sock.ReadBatch(views, sizes, froms, base::Context(), segments);
    if (!n) {
      const base::Error& e = n.error();
      if (errors::Is(e, base::ErrNetClosed)) return;
      // An ICMP error for something sent earlier; the socket is fine.
      if (errors::Is(e, base::ErrConnRefused) || errors::Is(e, base::ErrConnReset)) continue;
      log.Warnf("responder: read on %s failed: %v", sock.LocalAddr().String(), e);
      std::this_thread::sleep_for(10ms);
      continue;
    }
    esp.clear();
    espFrom.clear();
    for (size_t i = 0; i < *n; i++) {
      base::AddrPort from = unmapped(froms[i]);
      datagrams.clear();
      base::SplitDatagrams(views[i], sizes[i], segments[i], datagrams);
      for (std::span<uint8_t> dg : datagrams) {
        if (!natt) {
          handleIKE(dg, from, false);
          continue;
        }
        if (hasMarker(dg)) {
          if (dg.size() > 4) handleIKE(dg.subspan(4), from, true);
          continue;
        }
        if (dg.size() == 1 && dg[0] == 0xFF) continue;  // NAT keepalive
        esp.push_back(dg);
        espFrom.emplace_back(from);
      }
    }
    if (!esp.empty()) inbound([&] { pump->HandleInboundBatch(esp, espFrom); });
  }
}

void Responder::impl::handleIKE(ByteView msg, base::AddrPort from, bool natt) {
  auto h = payload::ParseHeader(msg);
  if (!h) return;
  if (h->ExchangeType == payload::ExchangeType::IKE_SA_INIT && h->ResponderSPI == 0 && !h->IsResponse()) {
    return handleInit(msg, *h, from, natt);
  }
  spiPair key{h->InitiatorSPI, h->ResponderSPI};
  std::shared_ptr<halfOpen> ho;
  std::shared_ptr<peer> p;
  {
    std::lock_guard lk(mu);
    if (auto it = peerBySPI.find(key); it != peerBySPI.end()) {
      p = it->second;
    } else if (auto jt = halfBySPI.find(key); jt != halfBySPI.end()) {
      ho = jt->second;
    }
  }
  if (p) return p->ike->Deliver(Bytes(msg.begin(), msg.end()), from);
  if (ho) return handleHalfOpen(ho, msg, *h, from, natt);
  log.Debugf("responder: dropped %s message from %s for unknown SPIs", std::string(payload::String(h->ExchangeType)),
             from.String());
}

void Responder::impl::handleInit(ByteView msg, const payload::Header& h, base::AddrPort from, bool natt) {
  std::pair<base::AddrPort, uint64_t> key{from, h.InitiatorSPI};
  std::shared_ptr<halfOpen> ho;
  {
    std::lock_guard lk(mu);
    if (stopping) return;
    if (auto it = byInit.find(key); it != byInit.end()) ho = it->second;
  }
  base::AddrPort local = natt ? nattSock->LocalAddr() : ikeSock->LocalAddr();
  if (ho) {
    // A resend: the handshake answers it from its cache.
    InitAnswer a;
    {
      std::lock_guard hl(ho->m);
      a = ho->hs.OnSAInit(msg, local, from);
    }
    sendIKE(natt, from, a.Msgs);
    return;
  }
  auto fresh = std::make_shared<halfOpen>(deps);
  InitAnswer a = fresh->hs.OnSAInit(msg, local, from);
  if (a.Err) log.Debugf("responder: IKE_SA_INIT from %s: %v", from.String(), a.Err);
  if (a.Started) {
    std::lock_guard lk(mu);
    if (stopping || byInit.contains(key)) return;  // a copy of the same request won the race
    fresh->spis = {fresh->hs.SPIi(), fresh->hs.SPIr()};
    byInit[key] = fresh;
    halfBySPI[fresh->spis] = fresh;
  }
  sendIKE(natt, from, a.Msgs);
}

void Responder::impl::handleHalfOpen(const std::shared_ptr<halfOpen>& ho, ByteView msg, const payload::Header& h,
                                     base::AddrPort from, bool natt) {
  bool intermediate = h.ExchangeType == payload::ExchangeType::IKE_INTERMEDIATE;
  if (h.IsResponse() || (h.ExchangeType != payload::ExchangeType::IKE_AUTH && !intermediate)) return;
  base::AddrPort local = natt ? nattSock->LocalAddr() : ikeSock->LocalAddr();
  AuthAnswer a;
  {
    std::lock_guard hl(ho->m);
    if (ho->adopted) return;
    a = intermediate ? ho->hs.OnIntermediate(msg, from) : ho->hs.OnAuth(msg, local, from);
    if (a.Done) ho->adopted = true;
  }
  if (a.Err) log.Debugf("responder: %s from %s: %v", std::string(payload::String(h.ExchangeType)), from.String(), a.Err);
  // The peer may send on its Child SA as soon as it has the answer: the SA is in place first.
  if (a.Done) adopt(std::move(*a.Done), natt);
  sendIKE(natt, from, a.Msgs);
}

void Responder::impl::sendIKE(bool natt, const base::AddrPort& to, std::span<const Bytes> msgs) {
  if (auto st = streamFor(to)) {
    for (const Bytes& m : msgs) {
      if (base::Error e = st->WriteIKE(m)) {
        log.Debugf("responder: IKE send to %s (tcp): %v", to.String(), e);
        return;
      }
    }
    return;
  }
  for (const Bytes& m : msgs) {
    base::Error e;
    if (natt) {
      Bytes framed(4 + m.size(), 0);
      std::copy(m.begin(), m.end(), framed.begin() + 4);
      e = nattSock->Write(framed, onWire(to));
    } else {
      e = ikeSock->Write(m, onWire(to));
    }
    if (e && !errors::Is(e, base::ErrNetClosed)) log.Debugf("responder: IKE send to %s: %v", to.String(), e);
  }
}

void Responder::impl::sendESP(dataplane::ByteView esp, const std::optional<dataplane::UDPAddr>& to) {
  if (!to) return;
  if (auto st = streamFor(*to)) {
    (void)st->WriteESP(esp);  // a broken stream ends its peer through its reader
    return;
  }
  base::Error e = nattSock->Write(esp, onWire(*to));
  if (!e || errors::Is(e, base::ErrNetClosed)) return;
  if (auto held = sendErrLog.Admit()) log.Warnf("responder: ESP send to %s: %v%s", to->String(), e, dataplane::heldBack(*held));
}

void Responder::impl::sendESPBatch(std::span<const dataplane::ByteView> esp, const std::optional<dataplane::UDPAddr>& to) {
  if (!to) return;
  base::AddrPort wire = onWire(*to);
  if (auto st = streamFor(*to)) {
    (void)st->WriteESPBatch(esp);
    return;
  }
  size_t off = 0;
  while (off < esp.size()) {
    auto [sent, e] = nattSock->WriteBatch(esp.subspan(off), wire);
    off += sent;
    if (!e) continue;
    if (errors::Is(e, base::ErrNetClosed)) return;
    if (auto held = sendErrLog.Admit()) log.Warnf("responder: ESP send to %s: %v%s", to->String(), e, dataplane::heldBack(*held));
    off++;  // the failed packet only
  }
}

// ---- Peers ----

base::Result<std::shared_ptr<ike::espTunnel>> Responder::impl::buildTunnel(const peer& p,
                                                                          const ike::ClientResult& r) const {
  ike::ChildSA c{r.InboundSPI, r.OutboundSPI, r.Suite, r.EncKeyOut.Clone(), r.IntegKeyOut.Clone(),
               r.EncKeyIn.Clone(), r.IntegKeyIn.Clone()};
  auto sa = ike::BuildESPSA(c);
  if (!sa) return base::Fail(sa.error());
  std::optional<dataplane::UDPAddr> to;
  {
    std::lock_guard lk(p.tunMu);
    to = p.outer;
    if (p.current) to = p.current->PeerAddr();
  }
  return ike::makeTunnel(r, *sa, p.routes, to, true);
}

base::Error Responder::impl::transport(peer* p, ByteView msg) {
  if (p->stream) return p->stream->WriteIKE(msg);
  base::AddrPort to;
  {
    std::lock_guard lk(p->tunMu);
    to = p->outer;
    // The peer's ESP and IKE share its NAT-T socket: follow it where its ESP comes from.
    if (p->natt && p->current) {
      if (auto a = p->current->PeerAddr()) to = *a;
    }
  }
  if (!p->natt) return ikeSock->Write(msg, onWire(to));
  Bytes framed(4 + msg.size(), 0);
  std::copy(msg.begin(), msg.end(), framed.begin() + 4);
  return nattSock->Write(framed, onWire(to));
}

void Responder::impl::adopt(Established e, bool natt) {
  auto p = std::make_shared<peer>();
  p->identity = e.Peer;
  p->idText = peerIdText(e.Peer);
  p->lease = e.Lease;
  p->routes = leaseRoutes(e.Lease);
  p->outer = unmapped(e.PeerAddr);
  p->natt = natt;
  p->stream = streamFor(p->outer);
  p->handshakeAt = std::chrono::system_clock::now();
  spiPair spis{e.SA.SPIi, e.SA.SPIr};
  auto t = buildTunnel(*p, e.SA.Child);
  if (!t) {
    log.Warnf("responder: peer %s: cannot build its Child SA: %v", p->idText, t.error());
    std::lock_guard lk(mu);
    halfBySPI.erase(spis);
    // The address stays with a running IKE SA of the same identity.
    if (!byIdentity.contains(e.Peer)) deps.Pool->Release(e.Peer);
    return;
  }
  uint32_t in = e.SA.Child.InboundSPI;
  std::string agg;
  if (e.SA.Child.AggFrag) {
    agg = e.SA.Child.IPTFSRate > 0 ? base::Sprintf(" (AGGFRAG, paced at %d bytes/s)", e.SA.Child.IPTFSRate) : " (AGGFRAG)";
  }
  p->current = *t;
  p->tunnels[in] = *t;

  ike::ClientConfig cc;
  cc.Logger = log.Prefixed("responder: peer " + p->idText + ": ");
  cc.RetransmitBase = cfg->RetransmitBase;
  peer* raw = p.get();
  p->ike = ike::Client::Adopt(std::move(cc), std::move(e.SA), [this, raw](ByteView m) { return transport(raw, m); });
  ike::ControlEvents ev;
  ev.childInbound = [this, raw](const ike::ClientResult& r) { childInbound(raw, r); };
  ev.childCurrent = [this, raw](const ike::ClientResult& r) { childCurrent(raw, r); };
  ev.childRemoved = [this, raw](uint32_t spi) { childRemoved(raw, spi); };
  ev.ikeRekeyed = [this, raw](uint64_t i, uint64_t r) { ikeRekeyed(raw, i, r); };
  ev.peerMoved = [this, raw](const base::AddrPort& to) { peerMoved(raw, to); };
  ev.ended = [this, raw](base::Error why) {
    bool deleted = errors::Is(why, ike::ErrPeerDeletedIKESA);
    endPeer(raw, !deleted, deleted ? std::string("it deleted the IKE SA") : base::Sprintf("%v", why));
  };
  p->ike->SetEvents(std::move(ev));
  auto [stopCtx, stopFn] = base::WithCancel(base::Context());
  p->stop = stopCtx;
  p->stopTask = stopFn;
  // Ready before the readers can find it: nothing the peer sends is dropped for that.
  p->ike->Attach();

  std::shared_ptr<peer> old;
  {
    std::lock_guard lk(mu);
    halfBySPI.erase(spis);
    if (stopping) {
      if (!byIdentity.contains(p->identity)) deps.Pool->Release(p->identity);
      return;
    }
    if (auto it = byIdentity.find(p->identity); it != byIdentity.end()) old = it->second;
    // The old IKE SA of this identity may have been removed since the lease was given;
    // take the address again so that the pool knows it is in use.
    if (deps.Pool->Held(p->identity) != p->lease) {
      auto again = deps.Pool->Acquire(p->identity, p->lease.V4.valid(), p->lease.V6.valid());
      if (!again || *again != p->lease) {
        log.Warnf("responder: peer %s: its address went to another peer meanwhile", p->idText);
        if (again && !old) deps.Pool->Release(p->identity);
        return;
      }
    }
    byIdentity[p->identity] = p;
    peerBySPI[spis] = p;
    peers.push_back(p);
  }
  pump->AddTunnel(*t);
  p->task = std::jthread([this, raw] { peerLoop(raw); });
  if (old) endPeer(old.get(), false, "replaced by a new IKE SA of the same identity");
  log.Printf("responder: peer %s up from %s%s%s%s, address %s", p->idText, unmapped(e.PeerAddr).String(),
             p->stream ? " (tcp)" : "", e.AdditionalKE == ike::kMLKEM768 ? " (ML-KEM-768)" : "", agg,
             leaseText(p->lease));
  post(upEvent{infoOf(*p)});
}

void Responder::impl::streamClosed(const std::shared_ptr<ike::TCPStream>& s, base::AddrPort from, const base::Error& why) {
  std::vector<std::shared_ptr<peer>> gone;
  {
    std::lock_guard lk(mu);
    for (const auto& p : peers) {
      if (p->stream == s) gone.push_back(p);
    }
  }
  if (gone.empty()) {
    log.Debugf("responder: TCP stream from %s ended: %v", from.String(), why);
    return;
  }
  // The stream was the only way to the peer: no goodbye can reach it.
  std::string text = errors::Is(why, base::ErrEOF) ? "its TCP stream closed" : base::Sprintf("its TCP stream failed: %v", why);
  for (auto& p : gone) {
    // A peer that deleted its IKE SA closes its stream once our answer is in: that is the reason.
    bool deleted = p->ike && p->ike->PeerDeletedIKESA();
    endPeer(p.get(), false, deleted ? std::string("it deleted the IKE SA") : text);
  }
}

void Responder::impl::childInbound(peer* p, const ike::ClientResult& r) {
  auto t = buildTunnel(*p, r);
  if (!t) {
    log.Warnf("responder: peer %s: cannot build its rekeyed Child SA: %v", p->idText, t.error());
    return;
  }
  std::lock_guard lk(p->tunMu);
  pump->AddInboundKey(r.InboundSPI, *t);
  p->tunnels[r.InboundSPI] = *t;
}

void Responder::impl::childCurrent(peer* p, const ike::ClientResult& r) {
  std::lock_guard lk(p->tunMu);
  auto it = p->tunnels.find(r.InboundSPI);
  if (it == p->tunnels.end()) return;
  pump->AddTunnel(it->second);
  p->current = it->second;
}

void Responder::impl::childRemoved(peer* p, uint32_t in) {
  std::lock_guard lk(p->tunMu);
  auto it = p->tunnels.find(in);
  if (it == p->tunnels.end() || it->second == p->current) return;
  if (auto s = pump->TunnelStatsOf(it->second)) {
    p->gone.RxPackets += s->RxPackets;
    p->gone.RxBytes += s->RxBytes;
    p->gone.TxPackets += s->TxPackets;
    p->gone.TxBytes += s->TxBytes;
    p->gone.LastSeen = std::max(p->gone.LastSeen, s->LastSeen);
  }
  pump->RemoveTunnel(it->second);
  p->tunnels.erase(it);
}

// MOBIKE: IKE and ESP of this peer go to its new address from now on.
void Responder::impl::peerMoved(peer* p, base::AddrPort to) {
  to = unmapped(to);
  {
    std::lock_guard lk(p->tunMu);
    p->outer = to;
    for (auto& [in, t] : p->tunnels) t->SetPeerAddr(to);
  }
  log.Printf("responder: peer %s moved to %s", p->idText, to.String());
}

void Responder::impl::ikeRekeyed(peer* p, uint64_t spiI, uint64_t spiR) {
  std::shared_ptr<peer> sp;
  std::lock_guard lk(mu);
  for (const auto& q : peers) {
    if (q.get() == p) sp = q;
  }
  if (!sp) return;  // being reaped
  peerBySPI[{spiI, spiR}] = sp;
  std::lock_guard tl(p->tunMu);
  p->handshakeAt = std::chrono::system_clock::now();
}

void Responder::impl::endPeer(peer* p, bool goodbye, std::string why) {
  {
    std::lock_guard lk(p->endMu);
    if (p->ending) return;
    p->ending = true;
    p->goodbye = goodbye;
    p->why = std::move(why);
  }
  if (p->stopTask) p->stopTask();
}

std::chrono::nanoseconds Responder::impl::idleFor(const peer& p) const {
  std::chrono::nanoseconds idle = p.ike->IdleFor();
  auto now = std::chrono::system_clock::now();
  std::lock_guard lk(p.tunMu);
  for (const auto& [in, t] : p.tunnels) {
    auto s = pump->TunnelStatsOf(t);
    if (!s || s->LastSeen == std::chrono::system_clock::time_point{}) continue;
    idle = std::min(idle, std::chrono::duration_cast<std::chrono::nanoseconds>(now - s->LastSeen));
  }
  return std::max(idle, std::chrono::nanoseconds(0));
}

void Responder::impl::livenessDue(peer* p, std::chrono::nanoseconds& wait, bool& dead) {
  auto period = cfg->LivenessInterval;
  auto idle = idleFor(*p);
  if (idle < period) {
    wait = period - idle;
    return;
  }
  wait = period;
  // One check with its resends; an answer of any kind shows the peer alive.
  auto [dl, stopDL] = base::WithTimeout(p->stop, cfg->LivenessTimeout);
  base::Error e = p->ike->SendDPD(dl);
  stopDL();
  if (!e || p->stop.Done()) return;
  if (errors::Is(e, base::ErrDeadlineExceeded)) {
    log.Warnf("responder: peer %s not responding: no answer to a liveness check in %v", p->idText, cfg->LivenessTimeout);
    dead = true;
    endPeer(p, false, "not responding");
    return;
  }
  log.Warnf("responder: peer %s: liveness check failed: %v", p->idText, e);
}

void Responder::impl::rekeyChild(peer* p) {
  auto [ctx, cancel] = base::WithTimeout(p->stop, kControlTimeout);
  auto rekeyed = p->ike->RekeyChild(ctx);
  if (!rekeyed) {
    if (errors::Is(rekeyed.error(), ike::ErrRekeyCollision)) {
      log.Printf("responder: peer %s: Child SA rekey crossed the peer's; keeping the peer's", p->idText);
    } else if (!p->stop.Done()) {
      log.Warnf("responder: peer %s: Child SA rekey failed: %v", p->idText, rekeyed.error());
    }
    return;
  }
  const ike::ClientResult& r = rekeyed->Result;
  auto t = buildTunnel(*p, r);
  if (!t) {
    log.Warnf("responder: peer %s: cannot build its rekeyed Child SA: %v", p->idText, t.error());
    return;
  }
  {
    std::lock_guard lk(p->tunMu);
    pump->AddTunnel(*t);
    p->tunnels[r.InboundSPI] = *t;
    p->current = *t;
  }
  // Both SAs receive until the peer has let the old one go.
  if (base::Error e = p->ike->DeleteChildSA(ctx, rekeyed->OldInboundSPI); e && !p->stop.Done()) {
    log.Warnf("responder: peer %s: delete of the rekeyed-out Child SA failed: %v", p->idText, e);
  }
  childRemoved(p, rekeyed->OldInboundSPI);
  log.Printf("responder: peer %s: Child SA rekeyed (in=%#x out=%#x)", p->idText, r.InboundSPI, r.OutboundSPI);
}

void Responder::impl::rekeyIKE(peer* p) {
  auto [ctx, cancel] = base::WithTimeout(p->stop, kControlTimeout);
  if (base::Error e = p->ike->RekeyIKE(ctx)) {
    if (errors::Is(e, ike::ErrRekeyCollision)) {
      log.Printf("responder: peer %s: IKE SA rekey crossed the peer's; keeping the peer's", p->idText);
    } else if (!p->stop.Done()) {
      log.Warnf("responder: peer %s: IKE SA rekey failed: %v", p->idText, e);
    }
    return;
  }
  log.Printf("responder: peer %s: IKE SA rekeyed", p->idText);
}

// One task per peer: liveness checks, rekeys, and at the end the goodbye.
void Responder::impl::peerLoop(peer* p) {
  using clock = base::Clock;
  constexpr auto kNever = clock::time_point::max();
  auto start = clock::now();
  auto every = [&](std::chrono::nanoseconds period) {
    return period.count() > 0 ? start + std::chrono::duration_cast<clock::duration>(period) : kNever;
  };
  clock::time_point nextChild = every(cfg->RekeyInterval);
  clock::time_point nextIKE = every(cfg->IKERekeyInterval);
  clock::time_point nextLive = every(cfg->LivenessInterval);
  for (;;) {
    clock::time_point next = std::min({nextChild, nextIKE, nextLive});
    if (next == kNever ? p->stop.WaitFor(std::chrono::hours(24)) : p->stop.WaitUntil(next)) break;
    auto now = clock::now();
    if (now >= nextLive) {
      std::chrono::nanoseconds wait{};
      bool dead = false;
      livenessDue(p, wait, dead);
      if (dead) break;
      nextLive = clock::now() + std::chrono::duration_cast<clock::duration>(wait);
    }
    if (p->stop.Done()) break;
    if (now >= nextChild) {
      rekeyChild(p);
      nextChild = clock::now() + std::chrono::duration_cast<clock::duration>(cfg->RekeyInterval);
    }
    if (p->stop.Done()) break;
    if (now >= nextIKE) {
      rekeyIKE(p);
      nextIKE = clock::now() + std::chrono::duration_cast<clock::duration>(cfg->IKERekeyInterval);
    }
  }
  bool goodbye;
  std::string why;
  {
    std::lock_guard lk(p->endMu);
    goodbye = p->goodbye;
    why = p->why;
  }
  if (goodbye) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kGoodbyeTimeout);
    if (base::Error e = p->ike->DeleteIKESA(ctx)) log.Debugf("responder: peer %s: goodbye: %v", p->idText, e);
  }
  log.Printf("responder: peer %s down: %s", p->idText, why);
  std::shared_ptr<peer> sp;
  {
    std::lock_guard lk(mu);
    for (const auto& q : peers) {
      if (q.get() == p) sp = q;
    }
  }
  if (sp) post(reapEvent{std::move(sp)});
}

client::PeerInfo Responder::impl::infoOf(const peer& p) const {
  client::PeerInfo info;
  info.ID = p.idText;
  info.Name = leaseText(p.lease);
  base::AddrPort at;
  dataplane::TunnelStats sum;
  {
    std::lock_guard lk(p.tunMu);
    at = p.outer;
    if (p.current) {
      if (auto a = p.current->PeerAddr()) at = *a;
    }
    info.LastHandshake = client::FormatRFC3339(p.handshakeAt);
    sum = p.gone;
    for (const auto& [in, t] : p.tunnels) {
      auto s = pump->TunnelStatsOf(t);
      if (!s) continue;
      sum.RxPackets += s->RxPackets;
      sum.RxBytes += s->RxBytes;
      sum.TxPackets += s->TxPackets;
      sum.TxBytes += s->TxBytes;
      sum.LastSeen = std::max(sum.LastSeen, s->LastSeen);
    }
  }
  info.Address = at.String();
  {
    std::lock_guard lk(p.endMu);
    info.State = p.ending ? "closing" : "established";
  }
  return info.WithTraffic(sum, true);
}

// On the control task: the peer's task has ended.
void Responder::impl::reap(const std::shared_ptr<peer>& p) {
  p->task = {};  // it has posted this and is leaving
  (void)p->ike->Close();  // joins its dispatcher: no more events
  client::PeerInfo info = infoOf(*p);
  info.State = "down";
  std::vector<std::shared_ptr<ike::espTunnel>> ts;
  {
    std::lock_guard lk(mu);
    std::erase_if(peerBySPI, [&](const auto& kv) { return kv.second == p; });
    std::erase(peers, p);
    if (auto it = byIdentity.find(p->identity); it != byIdentity.end() && it->second == p) {
      byIdentity.erase(it);
      deps.Pool->Release(p->identity);
    }
    std::lock_guard tl(p->tunMu);
    for (auto& [in, t] : p->tunnels) ts.push_back(t);
    p->tunnels.clear();
    p->current.reset();
  }
  peersCV.notify_all();
  for (auto& t : ts) pump->RemoveTunnel(t);
  notify(info, PeerEvent::Down);
}

// ---- Control task ----

void Responder::impl::post(ctlEvent ev) {
  {
    std::lock_guard lk(ctlMu);
    ctlQueue.push_back(std::move(ev));
  }
  ctlCV.notify_all();
}

void Responder::impl::controlLoop() {
  auto tick = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(cfg->HalfOpenTimeout / 4),
                         std::chrono::nanoseconds(kSweepMin), std::chrono::nanoseconds(kSweepMax));
  auto nextSweep = base::Clock::now() + tick;
  for (;;) {
    std::deque<ctlEvent> work;
    {
      std::unique_lock lk(ctlMu);
      ctlCV.wait_until(lk, nextSweep, [&] { return ctlStop || !ctlQueue.empty(); });
      work.swap(ctlQueue);
      if (ctlStop && work.empty()) return;
    }
    for (auto& ev : work) {
      if (auto* up = std::get_if<upEvent>(&ev)) notify(up->info, PeerEvent::Up);
      if (auto* r = std::get_if<reapEvent>(&ev)) reap(r->p);
    }
    if (base::Clock::now() >= nextSweep) {
      sweep();
      nextSweep = base::Clock::now() + tick;
    }
  }
}

void Responder::impl::sweep() {
  auto now = base::Clock::now();
  if (tcp) {
    // A stream that carries no peer once a handshake would have expired is closed: else
    // anyone could hold connections open without ever authenticating.
    std::set<const ike::TCPStream*> used;
    {
      std::lock_guard lk(mu);
      for (const auto& p : peers) used.insert(p->stream.get());
    }
    auto before = now - std::chrono::duration_cast<base::Clock::duration>(cfg->HalfOpenTimeout);
    tcp->CloseIdle(before, [&](const ike::TCPStream* s) { return used.contains(s); });
  }
  std::vector<std::shared_ptr<halfOpen>> expired;  // destroyed after mu is released
  std::lock_guard lk(mu);
  for (auto it = byInit.begin(); it != byInit.end();) {
    const auto& ho = it->second;
    // Finished ones (adopted or refused) stay as long to answer a resent request.
    if (now - ho->born < cfg->HalfOpenTimeout) {
      ++it;
      continue;
    }
    halfBySPI.erase(ho->spis);
    expired.push_back(ho);
    it = byInit.erase(it);
  }
}

void Responder::impl::notify(const client::PeerInfo& info, PeerEvent ev) {
  std::function<void(const client::PeerInfo&, PeerEvent)> f;
  {
    std::lock_guard lk(obsMu);
    f = observer;
  }
  if (f) f(info, ev);
}

}  // namespace kestrune::responder
