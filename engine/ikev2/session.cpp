#include "engine/ikev2/session.h"

#include "engine/dataplane/batch_conn.h"

namespace kestrune::ikev2 {

using namespace std::chrono_literals;

namespace {
constexpr size_t kReadBuffers = 16;
constexpr size_t kReadBufferSize = 65535;
constexpr auto kKeepalive = 20s;
}  // namespace

session::session(std::unique_ptr<ike::Client> c, std::unique_ptr<dataplane::TUN> t,
                 std::shared_ptr<ike::espTunnel> tn, vlog::Logger l, std::optional<base::log::Logger> structured)
    : ike(std::move(c)), tun(std::move(t)), conn(ike->DataConn()), logger(std::move(l)), tunnel(std::move(tn)),
      childInSPI(tunnel->InboundKey()) {
  std::tie(done, raiseDone) = base::WithCancel(base::Context());
  auto [kaCtx, kaCancel] = base::WithCancel(base::Context());
  stopKA = kaCancel;
  pump_ = std::make_unique<dataplane::Pump>(std::make_shared<dataplane::DeviceOf<dataplane::TUN>>(*tun),
                                            [this](dataplane::ByteView p, const auto&) { send(p); },
                                            dataplane::Demux(dataplane::SPIDemux), structured);
  pump_->AddTunnel(tunnel);
  pumpTask = std::jthread([this] { pump_->Run(); });
  readerTask = std::jthread([this] { readLoop(); });
  kaTask = std::jthread([this, kaCtx] { keepaliveLoop(kaCtx); });
}

session::~session() {
  (void)Close();
  // The tasks join here, before the objects they use go away.
  kaTask = {};
  readerTask = {};
  pumpTask = {};
}

void session::send(dataplane::ByteView esp) {
  base::Error e = conn->Write(esp);
  if (!e || closing.load()) return;
  // Offline, every packet fails the same way: one line per interval says so.
  if (auto held = sendErrLog.Admit()) logger.Warnf("ikev2: ESP send error: %v%s", e, dataplane::heldBack(*held));
}

void session::readLoop() {
  std::vector<std::vector<uint8_t>> bufs(kReadBuffers, std::vector<uint8_t>(kReadBufferSize));
  std::vector<std::span<uint8_t>> views(bufs.begin(), bufs.end());
  std::vector<size_t> sizes(kReadBuffers);
  std::vector<std::span<uint8_t>> esp;
  esp.reserve(kReadBuffers);
  dataplane::BatchConn bc(*conn);
  for (;;) {
    auto n = bc.ReadBatch(views, sizes, base::Context());
    if (!n) {
      const base::Error& e = n.error();
      if (closing.load()) break;
      if (errors::Is(e, base::ErrConnRefused) || errors::Is(e, base::ErrConnReset)) {
        if (auto held = transientLog.Admit()) {
          logger.Printf("ikev2: ignoring transient UDP error on ESP socket: %v%s", e, dataplane::heldBack(*held));
        }
        std::this_thread::sleep_for(10ms);
        continue;
      }
      logger.Printf("ikev2: ESP socket read failed: %T %v", e, e);
      break;
    }
    esp.clear();
    for (size_t i = 0; i < *n; i++) {
      std::span<uint8_t> d = views[i].first(sizes[i]);
      bool marker = d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0;
      if (marker) {
        // IKE from the gateway: requests are not answered in this build, so it is dropped.
        continue;
      }
      esp.push_back(d);
    }
    if (!esp.empty()) pump_->HandleInboundBatch(esp);
  }
  raiseDone();
}

void session::keepaliveLoop(base::Context stop) {
  static const uint8_t kByte[] = {0xFF};
  while (!stop.WaitFor(kKeepalive)) (void)conn->Write(kByte);
}

base::Error session::Wait(const base::Context& ctx) {
  auto [both, cancel] = base::WithCancel(ctx);
  base::Registration r = done.OnDone([c = cancel] { c(); });
  while (!both.WaitFor(std::chrono::hours(1))) {
  }
  if (done.Done()) return {};
  return ctx.Err();
}

base::Error session::Close() {
  std::call_once(closeOnce, [this] {
    closing.store(true);
    stopKA();
    pump_->Close();
    (void)tun->Close();
    closeErr = ike->Close();
  });
  return closeErr;
}

}  // namespace kestrune::ikev2
