// A running VPN session: the IKE client, the tunnel adapter and the packet pump, with the
// socket reader and the NAT keepalive task.
//
// UDP framing on the session's socket (port 4500):
//   4 zero octets + IKE message   IKE (the marker is removed); exactly 4 zero octets: dropped
//   anything else                 ESP, handed to the pump (a 1-octet 0xFF keepalive too)
//   sent every 20 s               one octet 0xFF, no marker
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "engine/client/client.h"
#include "engine/dataplane/pump.h"
#include "engine/dataplane/tun.h"
#include "engine/internal/ikev2/ike/client.h"
#include "engine/internal/vlog/vlog.h"

namespace kestrune::ikev2 {

class session final : public client::Session {
 public:
  // Takes a connected IKE client, an open adapter and the first tunnel; starts the tasks.
  session(std::unique_ptr<ike::Client> ike, std::unique_ptr<dataplane::TUN> tun,
          std::shared_ptr<ike::espTunnel> tunnel, vlog::Logger logger, std::optional<base::log::Logger> structured);
  ~session() override;

  base::Error Wait(const base::Context& ctx) override;
  base::Error Close() override;

  dataplane::Pump& pump() { return *pump_; }

 private:
  void readLoop();
  void keepaliveLoop(base::Context stop);
  void send(dataplane::ByteView esp);

  std::unique_ptr<ike::Client> ike;
  std::unique_ptr<dataplane::TUN> tun;
  std::unique_ptr<dataplane::Pump> pump_;
  base::UDPSocket* conn;  // owned by ike
  vlog::Logger logger;
  std::atomic<bool> closing{false};
  dataplane::LogLimit sendErrLog, transientLog;  // per-packet warnings, one line per interval
  std::shared_ptr<ike::espTunnel> tunnel;
  uint32_t childInSPI;

  std::once_flag closeOnce;
  base::Error closeErr;
  base::Context done;
  base::CancelFunc raiseDone;
  base::CancelFunc stopKA;
  std::jthread pumpTask, readerTask, kaTask;
};

}  // namespace kestrune::ikev2
