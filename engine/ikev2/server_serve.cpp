#include <cstdio>
#include <utility>

#include "engine/dataplane/pump.h"
#include "engine/dataplane/tun.h"
#include "engine/ikev2/server.h"

namespace kestrune::ikev2 {

server::server(ServerConfig cfg, std::shared_ptr<gatewayOps> ops)
    : cfg_(std::move(cfg)), ops_(ops ? std::move(ops) : newGatewayOps()) {}

std::vector<client::PeerInfo> server::Peers() const {
  std::lock_guard lk(mu);
  return running_ ? running_->Peers() : std::vector<client::PeerInfo>();
}

dataplane::PumpStats server::Stats() const {
  std::lock_guard lk(mu);
  return running_ ? running_->Stats() : dataplane::PumpStats();
}

base::Error server::Serve(const base::Context& ctx) {
  vlog::Logger log = cfg_.Responder.Logger.value_or(vlog::Logger());
  auto opened = dataplane::OpenTUN(cfg_.TUNName, dataplane::kTUNMTU);
  if (!opened) return base::Errorf("ikev2 server: TUN {}: {}", base::Quote(cfg_.TUNName), base::wrap(opened.error()));
  std::unique_ptr<dataplane::TUN> tun = std::move(*opened);

  Ready ready;
  ready.TUNName = tun->Name();
  if (cfg_.Responder.Pool4) ready.Addr4 = gatewayAddress(*cfg_.Responder.Pool4);
  if (cfg_.Responder.Pool6) ready.Addr6 = gatewayAddress(*cfg_.Responder.Pool6);
  gatewayHost host(ops_);
  if (base::Error e = host.Apply(ready.TUNName, ready.Addr4, ready.Addr6)) {
    (void)tun->Close();
    return e;
  }

  // The device refers to tun, which outlives the responder: the responder's pump stops
  // reading only once tun is closed, and it is destroyed before tun.
  responder::Config rc = cfg_.Responder;
  rc.InnerMTU = dataplane::kTUNMTU;
  auto listening = responder::Responder::Listen(std::move(rc), std::make_shared<dataplane::DeviceOf<dataplane::TUN>>(*tun));
  if (!listening) {
    (void)host.Revert();
    (void)tun->Close();
    return listening.error();
  }
  std::unique_ptr<responder::Responder> resp = std::move(*listening);
  if (peerObserver_) resp->SetPeerObserver(peerObserver_);
  ready.IKE = resp->IKEAddr();
  ready.NATT = resp->NATTAddr();
  if (resp->TCPAddr().valid()) ready.TCP = resp->TCPAddr();
  log.Printf("ikev2 server: %s up with %s%s%s", ready.TUNName, ready.Addr4 ? ready.Addr4->String() : "",
             ready.Addr4 && ready.Addr6 ? ", " : "", ready.Addr6 ? ready.Addr6->String() : "");
  {
    std::lock_guard lk(mu);
    running_ = resp.get();
  }
  if (ready_) ready_(ready);

  base::Error err = resp->Serve(ctx);
  {
    std::lock_guard lk(mu);
    running_ = nullptr;
  }
  base::Error reverted = host.Revert();
  if (reverted) log.Errorf("ikev2 server: %v", reverted);
  (void)tun->Close();
  resp.reset();
  log.Printf("ikev2 server: %s removed", ready.TUNName);
  return err ? err : reverted;
}

base::Result<std::shared_ptr<client::Server>> parseServerOptions(const client::Options& opts) {
  auto cfg = serverConfigFromOptions(opts, std::make_shared<base::StdioWriter>(stdout));
  if (!cfg) return base::Fail(cfg.error());
  return std::make_shared<server>(std::move(*cfg));
}

}  // namespace kestrune::ikev2
