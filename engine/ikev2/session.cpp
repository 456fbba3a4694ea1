/*
 * Runs a live VPN session: packets from the adapter pass through the pump and leave by send or
 * sendBatch, while a reader task takes datagrams off the socket and hands IKE to the client and
 * ESP to the pump. Timer tasks rekey the Child SA and IKE SA and check that the gateway still
 * answers. Local rekeys and client events both change the current tunnel under tunMu, and Roam
 * swaps the socket pointer that senders and reader load. An ending goes through end, which stores
 * the reason and wakes Wait; Close signals the tasks, says goodbye and closes the client.
 */
#include "engine/ikev2/session.h"

#include "engine/dataplane/batch_conn.h"

namespace kestrune::ikev2 {

using namespace std::chrono_literals;

const base::Error ErrGatewayNotResponding = base::Error::New("ikev2: gateway not responding");

namespace {
constexpr size_t kReadBuffers = 16;
// Large enough for the longest UDP datagram, so a read does not cut one short. Sixteen such
// buffers reserve 1,048,560 bytes of address space; the six used for joined reads span 393,210.
constexpr size_t kReadBufferSize = 65535;
constexpr size_t kJoinedReadBuffers = 6;
// One budget for a whole rekey: in rekeyChild the delete of the old SA runs on whatever the
// exchange left, so 7 s spent rekeying leaves 3 s.
constexpr auto kControlTimeout = 10s;
constexpr auto kGoodbyeTimeout = 1s;
constexpr auto kProbeIdle = 20s;
}  // namespace

// Members initialise in declaration order, not in the order written here: conn and stream read
// ike, and childInSPI reads tunnel, so ike and tunnel must stay declared before them.
session::session(std::unique_ptr<ike::Client> c, std::unique_ptr<dataplane::TUN> t,
                 std::shared_ptr<ike::espTunnel> tn, vlog::Logger l, std::optional<base::log::Logger> structured,
                 SessionTiming tm, std::shared_ptr<dataplane::Shaper> shaper)
    : ike(std::move(c)), tun(std::move(t)), conn(ike->DataConn()), stream(ike->DataStream()), logger(std::move(l)), timing(tm),
      tunnel(std::move(tn)), childInSPI(tunnel->InboundKey()) {
  // Both contexts must exist before any task or event can run, because the reader and the client's
  // ended event raise them.
  std::tie(done, raiseDone) = base::WithCancel(base::Context());
  std::tie(ended, raiseEnded) = base::WithCancel(base::Context());
  // Named variables rather than structured bindings: the tasks below capture them, which
  // clang 14 (the fuzz build) does not allow for bindings.
  base::Context kaCtx, rkCtx, ikCtx, lvCtx;
  std::tie(kaCtx, stopKA) = base::WithCancel(base::Context());
  std::tie(rkCtx, stopRekey) = base::WithCancel(base::Context());
  std::tie(ikCtx, stopIKERekey) = base::WithCancel(base::Context());
  std::tie(lvCtx, stopLiveness) = base::WithCancel(base::Context());
  // The callbacks, the shaper and the first tunnel are all in place before pumpTask calls Run.
  pump_ = std::make_unique<dataplane::Pump>(std::make_shared<dataplane::DeviceOf<dataplane::TUN>>(*tun),
                                            [this](dataplane::ByteView p, const auto&) { send(p); },
                                            dataplane::Demux(dataplane::SPIDemux), structured);
  pump_->SetBatchSender([this](std::span<const dataplane::ByteView> esp, const auto&) { sendBatch(esp); });
  if (shaper) pump_->SetShaper(std::move(shaper));
  pump_->AddTunnel(tunnel);
  tunnels[childInSPI] = tunnel;
  ike::ControlEvents ev;
  ev.childInbound = [this](const ike::ClientResult& r) { childInbound(r); };
  ev.childCurrent = [this](const ike::ClientResult& r) { childCurrent(r); };
  ev.childRemoved = [this](uint32_t in) { childRemoved(in); };
  ev.ended = [this](base::Error why) {
    // Recorded before end wakes a waiter, so a Close that follows Wait already sees that no
    // goodbye is due.
    if (errors::Is(why, ike::ErrPeerDeletedIKESA)) {
      std::lock_guard lk(endMu);
      peerGone = true;
    }
    end(base::Errorf("ikev2: {}", base::wrap(why)));
  };
  ike->SetEvents(std::move(ev));
  ike->Attach();  // no-op when Dial attached it already
  pumpTask = std::jthread([this] { pump_->Run(); });
  readerTask = std::jthread([this] { stream ? streamReadLoop() : readLoop(); });
  if (!stream) kaTask = std::jthread([this, kaCtx] { keepaliveLoop(kaCtx); });  // no keepalives over TCP
  if (timing.RekeyInterval.count() >= 0) {
    rekeyTask = std::jthread([this, rkCtx] {
      timerLoop(rkCtx, timing.RekeyInterval, &session::rekeyChild, "ikev2: Child SA rekey failed: %v");
    });
  }
  if (timing.IKERekeyInterval.count() >= 0) {
    ikeRekeyTask = std::jthread([this, ikCtx] {
      timerLoop(ikCtx, timing.IKERekeyInterval, &session::rekeyIKE, "ikev2: IKE SA rekey failed: %v");
    });
  }
  // Unlike the two rekey intervals, a zero here starts no task, just as a negative value does.
  if (timing.LivenessInterval.count() > 0) livenessTask = std::jthread([this, lvCtx] { livenessLoop(lvCtx); });
}

// Close has to come before the joins, since it raises the contexts the timer loops wait on. The
// task lambdas take no stop_token, so the stop request that jthread makes on assignment would not
// end them; assigning an empty jthread then joins the old thread.
session::~session() {
  (void)Close();
  // The tasks join here, before the objects they use go away.
  livenessTask = {};
  ikeRekeyTask = {};
  rekeyTask = {};
  kaTask = {};
  readerTask = {};
  pumpTask = {};
  (void)ike->Close();  // joins the client's dispatcher before the events' target goes
}

void session::send(dataplane::ByteView esp) {
  if (stream) return sendTCP(esp);
  // The pointer is loaded again for each packet, so the first send after Roam stores a new socket
  // already uses it.
  base::Error e = conn.load()->Write(esp);
  if (!e || closing.load() || roaming.load()) return;
  // Offline, every packet fails the same way: one line per interval says so.
  if (auto held = sendErrLog.Admit()) logger.Warnf("ikev2: ESP send error: %v%s", e, dataplane::heldBack(*held));
}

void session::sendBatch(std::span<const dataplane::ByteView> esp) {
  if (stream) return sendBatchTCP(esp);
  base::UDPSocket* s = conn.load();
  size_t off = 0;
  while (off < esp.size()) {
    auto [sent, e] = s->WriteBatch(esp.subspan(off));
    off += sent;
    // An error concerns the packet at off, after the ones counted in sent. With 10 packets, 3 sent
    // and then an error, off becomes 3, packet 3 is skipped below and the next call starts at
    // packet 4.
    if (!e) continue;
    if (closing.load()) return;
    if (roaming.load()) {
      off++;
      continue;
    }
    if (auto held = sendErrLog.Admit()) logger.Warnf("ikev2: ESP send error: %v%s", e, dataplane::heldBack(*held));
    // As with one packet at a time, a refused packet costs only itself.
    off++;
  }
}

// Once ended is raised, a later call leaves the stored reason alone. endErr is written before
// raiseEnded because Wait reads it as soon as it wakes; an empty error means the reader stopped
// without a reason from the gateway.
void session::end(base::Error why) {
  {
    std::lock_guard lk(endMu);
    if (ended.Done()) return;
    endErr = why;
  }
  if (why && !closing.load()) logger.Warnf("ikev2: session ended: %v", why);
  raiseEnded();
}

void session::readLoop() {
  // Not zeroed: a page of the buffers costs memory only once a datagram reaches it.
  auto store = std::make_unique_for_overwrite<uint8_t[]>(kReadBuffers * kReadBufferSize);
  std::vector<std::span<uint8_t>> views(kReadBuffers);
  for (size_t i = 0; i < kReadBuffers; i++) views[i] = std::span<uint8_t>(store.get() + i * kReadBufferSize, kReadBufferSize);
  std::vector<size_t> sizes(kReadBuffers), segments(kReadBuffers);
  std::vector<std::span<uint8_t>> esp, datagrams;
  // Only a starting capacity of 1,024 entries, to avoid regrowth; one joined buffer may split into
  // many datagrams and the vectors can still grow past it.
  esp.reserve(kReadBuffers * 64);
  datagrams.reserve(kReadBuffers * 64);
  base::UDPSocket* sock = conn.load();
  // Joined reads fill whole buffers: fewer of them carry as much and keep the resident
  // memory down, where single datagrams only touch the first page of each.
  size_t perRead = sock->EnableReceiveOffload() ? kJoinedReadBuffers : kReadBuffers;
  for (;;) {
    auto n = dataplane::BatchConn(*sock).ReadBatch(std::span(views).first(perRead), sizes, base::Context(), segments);
    if (!n) {
      const base::Error& e = n.error();
      if (closing.load()) break;
      // Two cases count as a move: one still running, or one that finished before this check and
      // already replaced conn. If conn still equals sock after the wait, the move brought no new
      // socket, and the error falls through to end the loop.
      if (errors::Is(e, base::ErrNetClosed) && (roaming.load() || conn.load() != sock)) {
        // The move closed this socket: go on with the new one once the move is over.
        { std::lock_guard wait(roamMu); }
        if (closing.load()) break;
        if (base::UDPSocket* next = conn.load(); next != sock) {
          sock = next;
          perRead = sock->EnableReceiveOffload() ? kJoinedReadBuffers : kReadBuffers;
          continue;
        }
      }
      if (errors::Is(e, base::ErrConnRefused) || errors::Is(e, base::ErrConnReset)) {
        if (auto held = transientLog.Admit()) {
          logger.Printf("ikev2: ignoring transient UDP error on ESP socket: %v%s", e, dataplane::heldBack(*held));
        }
        // Keeps a socket that reports refusals back to back from spinning this loop.
        std::this_thread::sleep_for(10ms);
        continue;
      }
      logger.Printf("ikev2: ESP socket read failed: %T %v", e, e);
      break;
    }
    // Both lists hold views into store, not copies, so they are valid only until the next
    // ReadBatch overwrites the buffers.
    esp.clear();
    datagrams.clear();
    for (size_t i = 0; i < *n; i++) base::SplitDatagrams(views[i], sizes[i], segments[i], datagrams);
    for (std::span<uint8_t> d : datagrams) {
      bool marker = d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0;
      if (marker) {
        // IKE for the client's inbox (copied: the buffers are reused); never waits.
        if (d.size() > 4) ike->Deliver(ike::Bytes(d.begin() + 4, d.end()));
        continue;
      }
      esp.push_back(d);
    }
    if (!esp.empty()) pump_->HandleInboundBatch(esp);
  }
  // Reached on every way out of the loop. If a reason was already stored and raised, such as a
  // failed liveness check, this empty one does not replace it.
  end({});
  raiseDone();
}

void session::keepaliveLoop(base::Context stop) {
  static const uint8_t kByte[] = {0xFF};
  while (!stop.WaitFor(timing.KeepaliveInterval)) (void)conn.load()->Write(kByte);
}

// The first run comes one full period after the start, and each wait begins when the previous run
// returns: with a one-hour period, a rekey taking 5 s puts the next one an hour and 5 s after its
// start. A failure is logged and retried at the next period.
void session::timerLoop(base::Context stop, std::chrono::nanoseconds period, base::Error (session::*what)(),
                        const char* failure) {
  while (!stop.WaitFor(period)) {
    if (base::Error e = (this->*what)(); e && !closing.load()) logger.Warnf(failure, e);
  }
}

void session::livenessLoop(base::Context stop) {
  auto period = timing.LivenessInterval;
  auto wait = period;
  while (!stop.WaitFor(wait)) {
    if (ended.Done()) return;
    // Anything authenticated from the gateway, ESP or IKE, shows it is alive.
    auto idle = std::min(pump_->IdleFor(), ike->IdleFor());
    // Sleeps just the remainder, so the check falls one period after the last sign of life. With a
    // 30 s period and 12 s idle it waits 18 s; traffic in between shortens the idle time and
    // postpones the check again.
    if (idle < period) {
      wait = period - idle;
      continue;
    }
    wait = period;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    auto [dl, stopDL] = base::WithTimeout(ctx, timing.LivenessTimeout);
    // Stopping the task cancels a check in progress, so the destructor's join need not sit out
    // LivenessTimeout.
    base::Registration r = stop.OnDone([c = cancel] { c(); });
    base::Error e = ike->SendDPD(dl);
    stopDL();
    if (!e) continue;
    if (closing.load() || stop.Done()) return;
    // Only a missed deadline ends the session. Other errors are logged and the check is repeated
    // after a full period.
    if (errors::Is(e, base::ErrDeadlineExceeded)) {
      logger.Warnf("ikev2: gateway not responding: no answer to a liveness check in %v", timing.LivenessTimeout);
      end(ErrGatewayNotResponding);
      return;
    }
    logger.Warnf("ikev2: liveness check failed: %v", e);
  }
}

base::Error session::Probe(const base::Context& ctx) {
  // Looks at the pump's idle time alone, so recent IKE traffic does not suppress this check as it
  // does in livenessLoop.
  if (pump_->IdleFor() < kProbeIdle) return {};
  return ike->SendDPD(ctx);
}

uint32_t session::currentInboundSPI() const {
  std::lock_guard lk(tunMu);
  return childInSPI;
}

base::Error session::rekeyChild() {
  // Held for the whole exchange, so a Child SA rekey and an IKE SA rekey started here never
  // overlap.
  std::lock_guard rk(rekeyMu);
  if (closing.load()) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kControlTimeout);
  auto rekeyed = ike->RekeyChild(ctx);
  if (!rekeyed) {
    // Not a failure: the gateway's replacement arrives through childInbound and childCurrent, so
    // no tunnel is switched here.
    if (errors::Is(rekeyed.error(), ike::ErrRekeyCollision)) {
      logger.Printf("ikev2: Child SA rekey crossed the gateway's; keeping the gateway's");
      return {};
    }
    return rekeyed.error();
  }
  const ike::ClientResult& r = rekeyed->Result;
  auto t = ike::BuildTunnel(r);
  if (!t) return base::Errorf("build rekeyed tunnel: {}", base::wrap(t.error()));
  (*t)->SetPeerAddr(ike->CurrentServerAddr());
  {
    std::lock_guard lk(tunMu);
    pump_->AddTunnel(*t);
    tunnels[r.InboundSPI] = *t;
    tunnel = *t;
    childInSPI = r.InboundSPI;
  }
  // From here both SAs receive; the old one goes once the gateway has let it go.
  if (base::Error e = ike->DeleteChildSA(ctx, rekeyed->OldInboundSPI)) {
    logger.Warnf("ikev2: delete of rekeyed-out Child SA failed: %v", e);
  }
  childRemoved(rekeyed->OldInboundSPI);
  logger.Printf("ikev2: Child SA rekeyed (in=%#x out=%#x)", r.InboundSPI, r.OutboundSPI);
  return {};
}

base::Error session::rekeyIKE() {
  std::lock_guard rk(rekeyMu);
  if (closing.load()) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kControlTimeout);
  if (base::Error e = ike->RekeyIKE(ctx)) {
    if (errors::Is(e, ike::ErrRekeyCollision)) {
      logger.Printf("ikev2: IKE SA rekey crossed the gateway's; keeping the gateway's");
      return {};
    }
    return e;
  }
  logger.Printf("ikev2: IKE SA rekeyed");
  return {};
}

// First half of a rekey started by the gateway: the new SA is registered for inbound traffic,
// while tunnel and childInSPI keep naming the old one until childCurrent.
void session::childInbound(const ike::ClientResult& r) {
  auto t = ike::BuildTunnel(r);
  if (!t) {
    logger.Warnf("ikev2: cannot build the gateway's rekeyed Child SA: %v", t.error());
    return;
  }
  (*t)->SetPeerAddr(ike->CurrentServerAddr());
  std::lock_guard lk(tunMu);
  pump_->AddInboundKey(r.InboundSPI, *t);
  tunnels[r.InboundSPI] = *t;
}

void session::childCurrent(const ike::ClientResult& r) {
  {
    std::lock_guard lk(tunMu);
    auto it = tunnels.find(r.InboundSPI);
    // No entry exists when childInbound could not build the tunnel; the current one then stays in
    // use.
    if (it == tunnels.end()) return;
    pump_->AddTunnel(it->second);
    tunnel = it->second;
    childInSPI = r.InboundSPI;
  }
  logger.Printf("ikev2: Child SA rekeyed by the gateway (in=%#x out=%#x)", r.InboundSPI, r.OutboundSPI);
}

void session::childRemoved(uint32_t in) {
  std::lock_guard lk(tunMu);
  auto it = tunnels.find(in);
  // An unknown SPI is ignored, which makes repeated removals harmless, and the current tunnel is
  // kept until another has taken its place.
  if (it == tunnels.end() || it->second == tunnel) return;
  pump_->RemoveTunnel(it->second);
  tunnels.erase(it);
}

base::Error session::Wait(const base::Context& ctx) {
  auto [both, cancel] = base::WithCancel(ctx);
  base::Registration r = ended.OnDone([c = cancel] { c(); });
  // The hour is just the length of one sleep, not a limit: the loop goes on until ctx ends or
  // ended is raised. If both have happened, the session's own reason wins.
  while (!both.WaitFor(std::chrono::hours(1))) {
  }
  if (ended.Done()) {
    std::lock_guard lk(endMu);
    return endErr;
  }
  return ctx.Err();
}

base::Error session::Roam() {
  if (!ike->MobikeEnabled()) return base::Error::New("ikev2: MOBIKE was not negotiated with the server");
  std::lock_guard rl(roamMu);
  if (closing.load()) return base::Error::New("ikev2: session closed");
  roaming.store(true);
  // Clears the flag on every return path. Being declared after rl, it is destroyed first, so
  // roaming is already false when a reader waiting on roamMu gets the lock.
  struct clear {
    std::atomic<bool>& f;
    ~clear() { f.store(false); }
  } over{roaming};
  // On failure conn is left unchanged, so senders keep the pointer they had.
  if (base::Error e = ike->Roam()) return base::Errorf("ikev2: roam: {}", base::wrap(e));
  base::UDPSocket* fresh = ike->DataConn();
  if (!fresh) return base::Error::New("ikev2: session closed");
  conn.store(fresh);
  logger.Printf("ikev2: MOBIKE roamed to local %s", fresh->LocalAddr().String());
  return {};
}

base::Error session::Close() {
  // Concurrent callers block until the first has finished, and all get the same closeErr.
  std::call_once(closeOnce, [this] {
    // Set before anything is torn down, so that send and read errors caused by the shutdown are
    // not logged and the loops leave instead of retrying.
    closing.store(true);
    stopKA();
    stopRekey();
    stopIKERekey();
    stopLiveness();
    // Pacing tasks send through this session: they end before what they use goes.
    {
      std::lock_guard lk(tunMu);
      for (auto& [in, t] : tunnels) {
        if (auto* p = dynamic_cast<dataplane::PacedTunnel*>(t.get())) p->StopPacing();
      }
    }
    // Goodbye: the gateway frees the pool address now instead of after its timeouts.
    bool gone = [&] {
      std::lock_guard lk(endMu);
      return peerGone;
    }();
    if (!gone) {
      // Has to happen while the client is still open. The short timeout bounds the wait for a
      // silent gateway, and a failure does not stop the rest of the shutdown.
      auto [ctx, cancel] = base::WithTimeout(base::Context(), kGoodbyeTimeout);
      if (base::Error e = ike->DeleteIKESA(ctx)) logger.Debugf("ikev2: goodbye to the gateway: %v", e);
    }
    pump_->Close();
    (void)tun->Close();
    // Closed after the pump, because the socket and stream that its senders use belong to the
    // client.
    closeErr = ike->Close();
  });
  return closeErr;
}

}  // namespace kestrune::ikev2
