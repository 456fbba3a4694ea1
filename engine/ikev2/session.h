// A running VPN session: the IKE client, the tunnel adapter and the packet pump, with the
// socket reader, the NAT keepalive task, the Child SA and IKE SA rekey timers and the
// liveness check.
//
// Tasks: pump Run (adapter batches leave as socket batches); reader (ESP → pump, IKE →
// client inbox); keepalive; Child SA rekey; IKE SA rekey; liveness (when nothing came from the gateway for LivenessInterval, one
// liveness check with retransmissions; unanswered → the session ends with
// ErrGatewayNotResponding).
// Locks: rekeyMu → (client exchMu → client mu), roamMu → (client exchMu → client mu); tunMu
// is a leaf, taken by the client's dispatcher through its events as well.
//
// Roam (MOBIKE): the client moves the IKE SA to a new socket, then the session publishes
// it; ESP and keepalives leave from it from then on, and the reader follows it once the
// old socket, closed by the move, fails.
//
// UDP framing on the session's socket (port 4500):
//   4 zero octets + IKE message   IKE (the marker is removed); exactly 4 zero octets: dropped
//   anything else                 ESP, handed to the pump (a 1-octet 0xFF keepalive too)
//   sent every 20 s               one octet 0xFF, no marker
#pragma once

#include <atomic>
#include <chrono>
#include <map>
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

// The session ended because a liveness check went unanswered: "ikev2: gateway not responding".
extern const base::Error ErrGatewayNotResponding;

// The periods of a session's timer tasks, as Dial fills them from Config (defaults there).
struct SessionTiming {
  std::chrono::nanoseconds RekeyInterval{std::chrono::hours(1)};     // negative: never
  std::chrono::nanoseconds IKERekeyInterval{std::chrono::hours(4)};  // negative: never
  std::chrono::nanoseconds LivenessInterval{std::chrono::seconds(30)};  // negative: never
  std::chrono::nanoseconds LivenessTimeout{std::chrono::seconds(15)};   // one check with its resends
  std::chrono::nanoseconds KeepaliveInterval{std::chrono::seconds(20)};
};

class session final : public client::Session {
 public:
  // Takes an attached IKE client, an open adapter and the first tunnel; starts the tasks.
  // A shaper, when given, pads the opening packets of every flow (set before the pump runs).
  session(std::unique_ptr<ike::Client> ike, std::unique_ptr<dataplane::TUN> tun,
          std::shared_ptr<ike::espTunnel> tunnel, vlog::Logger logger, std::optional<base::log::Logger> structured,
          SessionTiming timing = {}, std::shared_ptr<dataplane::Shaper> shaper = nullptr);
  ~session() override;

  // No error once the reader ended; the reason (ErrGatewayNotResponding, or wrapping
  // ike::ErrPeerDeletedIKESA / ike::ErrPeerDeletedChildSA) when the gateway ended it;
  // ctx's error when ctx ends first.
  base::Error Wait(const base::Context& ctx) override;
  // Deletes the IKE SA at the gateway (waits at most about a second), then releases
  // everything.
  base::Error Close() override;
  // Moves the IKE SA and the data path to the local address the system now picks.
  base::Error Roam() override;

  // One liveness check when no inbound traffic came for 20 s or more; else nothing.
  base::Error Probe(const base::Context& ctx);
  // The timer tasks' work, callable directly.
  base::Error rekeyChild();
  base::Error rekeyIKE();

  dataplane::Pump& pump() { return *pump_; }
  ike::Client& ikeClient() { return *ike; }
  uint32_t currentInboundSPI() const;

 private:
  void readLoop();
  // TCP (session_tcp.cpp): frames from the stream; ESP frames out.
  void streamReadLoop();
  void sendTCP(dataplane::ByteView esp);
  void sendBatchTCP(std::span<const dataplane::ByteView> esp);
  void keepaliveLoop(base::Context stop);
  void timerLoop(base::Context stop, std::chrono::nanoseconds period, base::Error (session::*what)(),
                 const char* failure);
  void livenessLoop(base::Context stop);
  void send(dataplane::ByteView esp);
  // Several ESP packets with as few system calls as the socket allows.
  void sendBatch(std::span<const dataplane::ByteView> esp);
  void end(base::Error why);
  // Client events (dispatcher task).
  void childInbound(const ike::ClientResult& r);
  void childCurrent(const ike::ClientResult& r);
  void childRemoved(uint32_t in);

  std::unique_ptr<ike::Client> ike;
  std::unique_ptr<dataplane::TUN> tun;
  std::unique_ptr<dataplane::Pump> pump_;
  std::atomic<base::UDPSocket*> conn;  // owned by ike; replaced by Roam
  ike::TCPStream* stream;  // owned by ike; instead of conn over TCP
  vlog::Logger logger;
  SessionTiming timing;
  std::atomic<bool> closing{false};
  dataplane::LogLimit sendErrLog, transientLog;  // per-packet warnings, one line per interval
  std::mutex rekeyMu;
  // One move at a time; held for the whole move.
  std::mutex roamMu;
  // A move is running: send errors are expected, and a failed read on the old socket does
  // not end the session.
  std::atomic<bool> roaming{false};
  // Guards tunnel, childInSPI and tunnels.
  mutable std::mutex tunMu;
  std::shared_ptr<ike::espTunnel> tunnel;
  uint32_t childInSPI;
  std::map<uint32_t, std::shared_ptr<ike::espTunnel>> tunnels;  // by inbound SPI, all in the pump

  std::once_flag closeOnce;
  base::Error closeErr;
  base::Context done;
  base::CancelFunc raiseDone;
  // Raised when the reader ended or the gateway ended the session.
  base::Context ended;
  base::CancelFunc raiseEnded;
  std::mutex endMu;
  base::Error endErr;
  bool peerGone = false;  // the gateway deleted the IKE SA: no goodbye
  base::CancelFunc stopKA, stopRekey, stopIKERekey, stopLiveness;
  std::jthread pumpTask, readerTask, kaTask, rekeyTask, ikeRekeyTask, livenessTask;
};

}  // namespace kestrune::ikev2
