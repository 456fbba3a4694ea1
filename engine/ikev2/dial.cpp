// Dial: configuration → handshake (cancellable) → adapter → tunnel → pump and tasks.
#include "engine/ikev2/dial.h"

#include <future>

#include "engine/dataplane/shaper.h"
#include "engine/ikev2/session.h"

namespace kestrune::ikev2 {

namespace {

// The gateway's outer address for the host route: the handshake's peer, else the
// configured server as a literal or by name (IPv4 first).
base::IPAddr gatewayOf(const ike::ClientResult& r, const std::string& server) {
  if (r.ServerAddr.valid()) return r.ServerAddr.addr.Unmap();
  if (auto a = base::ResolveUDP(server, 0)) return a->addr;
  return {};
}

// ESP travels in UDP over the family of the gateway's address; when that is unknown,
// the larger IPv6 header is the safe guess.
bool outerIPv6(const ike::ClientResult& r) {
  const base::IPAddr& a = r.ServerAddr.addr;
  return !(r.ServerAddr.valid() && (a.Is4() || a.Is4In6()));
}

}  // namespace

base::Result<std::pair<std::shared_ptr<client::Session>, client::Result>> Dial(const base::Context& ctx,
                                                                               const Config& cfg) {
  if (base::Error e = validate(cfg)) return base::Fail(base::Errorf("ikev2: {}", base::wrap(e)));
  vlog::Logger log = vlog::From(cfg.Logger);

  ike::ClientConfig cc;
  cc.ServerHost = cfg.Server;
  cc.ServerPort = cfg.Port;
  // Over TCP the configured port is the stream's; the default there is 4500 too.
  cc.NATTPort = cfg.TCP && cfg.Port != 0 ? cfg.Port : 4500;
  cc.TCP = cfg.TCP;
  cc.PSK = cfg.PSK.Clone();
  cc.LocalID = *parseIdentity(cfg.LocalID);  // validate proved both parse
  if (!cfg.ServerID.empty()) cc.RemoteID = *parseIdentity(cfg.ServerID);
  cc.Logger = log;
  cc.RetransmitBase = cfg.RetransmitBase;
  cc.IPTFS = cfg.IPTFS;
  cc.IPTFSRate = cfg.IPTFSRate;
  cc.EAPUsername = cfg.EAPUser;
  cc.EAPPassword = cfg.EAPPassword.Clone();
  cc.PostQuantum = cfg.PostQuantum || cfg.PostQuantumOnly;
  cc.RequirePostQuantum = cfg.PostQuantumOnly;
  cc.PostQuantumAuth = cfg.PostQuantumOnly;
  if (!cfg.CertFile.empty()) {
    auto kp = ike::LoadCertKeyPair(cfg.CertFile, cfg.KeyFile);
    if (!kp) return base::Fail(base::Errorf("ikev2: client certificate: {}", base::wrap(kp.error())));
    cc.ClientCert = std::move(*kp);
  }
  if (!cfg.CAFile.empty() && (!cfg.CertFile.empty() || !cfg.EAPUser.empty())) {
    auto roots = ike::LoadCAFile(cfg.CAFile);
    if (!roots) return base::Fail(base::Errorf("ikev2: CA bundle: {}", base::wrap(roots.error())));
    cc.CARoots = std::move(*roots);
  }
  auto ikeClient = std::make_unique<ike::Client>(std::move(cc));

  // The handshake runs on its own task; if ctx ends first the client is closed, which
  // makes the blocked read return, and ctx's error is what the caller sees.
  std::promise<base::Result<ike::ClientResult>> outcome;
  auto future = outcome.get_future();
  std::jthread handshake([&] { outcome.set_value(ikeClient->Connect()); });
  base::Registration onCancel = ctx.OnDone([&] { (void)ikeClient->Close(); });
  auto res = future.get();
  handshake.join();
  onCancel.Stop();
  base::Error hsErr;
  if (ctx.Err()) {
    hsErr = ctx.Err();
  } else if (!res) {
    hsErr = res.error();
  }
  if (hsErr) {
    (void)ikeClient->Close();
    return base::Fail(client::WrapAuth(base::Errorf("ikev2: connect: {}", base::wrap(hsErr)), {ike::ErrAuthFailed}));
  }
  ike::ClientResult r = std::move(*res);
  // From here the gateway's requests are answered (the session's reader feeds the inbox).
  ikeClient->Attach();

  // The tunnel comes first: its suite decides the adapter's MTU.
  auto tunnel = ike::BuildTunnel(r);
  base::Result<int> mtu = tunnel ? (*tunnel)->InnerMTU(outerIPv6(r)) : base::Fail(tunnel.error());
  if (!mtu) {
    (void)ikeClient->Close();
    return base::Fail(base::Errorf("ikev2: build tunnel: {}", base::wrap(mtu.error())));
  }
  auto tun = cfg.OpenTUN ? cfg.OpenTUN(cfg.TUNName, *mtu) : dataplane::OpenTUN(cfg.TUNName, *mtu);
  if (!tun) {
    (void)ikeClient->Close();
    return base::Fail(base::Errorf("ikev2: open TUN: {}", base::wrap(tun.error())));
  }

  client::Result out;
  out.TUNName = (*tun)->Name();
  out.AssignedIP = r.AssignedIP;
  out.Netmask = r.Netmask;
  out.AssignedIP6 = r.AssignedIP6;
  out.Prefix6 = r.Prefix6;
  out.Layer2 = false;
  out.Gateway = gatewayOf(r, cfg.Server);
  out.DNS = r.DNS;
  for (const payload::TrafficSelector& ts : r.RemoteTS) {
    for (const base::Prefix& p : payload::RangePrefixes(ts)) out.Selectors.push_back(p);
  }
  out.MTU = *mtu;

  if (ike::TCPStream* st = ikeClient->DataStream()) {
    log.Printf("ikev2: IKE and ESP ride one RFC 8229 TCP stream to %s", st->RemoteAddr().String());
  }

  SessionTiming timing;
  auto orDefault = [](std::chrono::nanoseconds v, std::chrono::nanoseconds def) {
    return v.count() == 0 ? def : v;
  };
  timing.RekeyInterval = orDefault(cfg.RekeyInterval, std::chrono::hours(1));
  timing.IKERekeyInterval = orDefault(cfg.IKERekeyInterval, std::chrono::hours(4));
  timing.LivenessInterval = orDefault(cfg.LivenessInterval, std::chrono::seconds(30));
  timing.LivenessTimeout = orDefault(cfg.LivenessTimeout, std::chrono::seconds(15));
  std::shared_ptr<dataplane::Shaper> shaper;
  if (cfg.Shape > 0) {
    shaper = std::make_shared<dataplane::FlowShaper>(dataplane::ShapeConfig{.Bytes = cfg.Shape});
    log.Printf("ikev2: upstream shaping on, %d bytes per flow", cfg.Shape);
  }
  auto s = std::make_shared<session>(std::move(ikeClient), std::move(*tun), std::move(*tunnel), log, cfg.Logger,
                                     timing, std::move(shaper));
  // The adapter already holds packets to this size; the pump answers anything larger
  // with a too-big reply instead of sending a datagram the path would fragment.
  s->pump().SetInnerMTU(out.MTU);
  std::string dns;
  for (const auto& d : out.DNS) {
    if (!dns.empty()) dns += ' ';
    dns += d.String();
  }
  log.Printf("ikev2: tunnel up on %s, internal IP %s / %s, DNS %s", out.TUNName,
             out.AssignedIP.valid() ? out.AssignedIP.String() : "-",
             out.AssignedIP6.valid() ? out.AssignedIP6.String() : "-", dns.empty() ? "none" : "[" + dns + "]");
  return std::pair<std::shared_ptr<client::Session>, client::Result>{std::move(s), std::move(out)};
}

}  // namespace kestrune::ikev2
