// Bad datagrams from the network against a real tunnel: empty, truncated, oversized (up to
// 65507 octets) and random ones, sent with the gateway's address and port to the client's
// UDP sockets during the handshake and while traffic runs through the tunnel. The client
// sockets are connected, so only datagrams from the gateway's own address and port reach
// them: a raw socket in the gateway namespace forges those (and fragments the large ones).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <random>
#include <regex>

#include "engine/client/client.h"
#include "engine/dataplane/client_router.h"
#include "engine/dataplane/client_router_linux.h"
#include "engine/dataplane/pump.h"
#include "engine/ikev2/dial.h"
#include "engine/ikev2/session.h"
#include "tests/interop/gateway.h"
#include "tests/interop/routes.h"

namespace kestrune::interop {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* kGarbageGW = "172.31.246.1";
constexpr const char* kGarbageFar = "10.98.0.2";
constexpr const char* kGarbagePSK = "kestrune-test-psk";
constexpr size_t kMaxUDPPayload = 65507;  // 65535 - IPv4 header - UDP header

in_addr v4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a;
}

// Sends UDP datagrams with any source address and port from a raw socket; datagrams that do
// not fit one 1500-octet packet go out as IPv4 fragments.
class Forger {
 public:
  // The socket belongs to ns for its whole life, whichever thread uses it.
  explicit Forger(const NetNS& ns) {
    inside(ns, [&] {
      fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
      if (fd_ < 0) error_ = std::strerror(errno);
    });
  }
  ~Forger() {
    if (fd_ >= 0) ::close(fd_);
  }
  Forger(const Forger&) = delete;
  Forger& operator=(const Forger&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

  bool send(in_addr src, uint16_t sport, in_addr dst, uint16_t dport, std::span<const uint8_t> payload) {
    Bytes udp(8 + payload.size());
    uint16_t sp = htons(sport), dp = htons(dport), len = htons(static_cast<uint16_t>(udp.size()));
    std::memcpy(&udp[0], &sp, 2);
    std::memcpy(&udp[2], &dp, 2);
    std::memcpy(&udp[4], &len, 2);  // checksum 0: none
    std::copy(payload.begin(), payload.end(), udp.begin() + 8);
    if (++id_ == 0) ++id_;  // for 0 the kernel would pick its own, per fragment
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = dst;
    constexpr size_t kChunk = 1480;  // 1500-octet MTU less the header, a multiple of 8
    for (size_t off = 0; off < udp.size(); off += kChunk) {
      size_t n = std::min(kChunk, udp.size() - off);
      bool more = off + n < udp.size();
      Bytes pkt(sizeof(iphdr) + n);
      iphdr h{};
      h.version = 4;
      h.ihl = 5;
      h.tot_len = htons(static_cast<uint16_t>(pkt.size()));
      h.id = htons(id_);
      h.frag_off = htons(static_cast<uint16_t>(off / 8 | (more ? IP_MF : 0)));
      h.ttl = 64;
      h.protocol = IPPROTO_UDP;
      h.saddr = src.s_addr;
      h.daddr = dst.s_addr;  // the kernel fills in the header checksum
      std::memcpy(pkt.data(), &h, sizeof h);
      std::memcpy(pkt.data() + sizeof h, udp.data() + off, n);
      if (::sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
          static_cast<ssize_t>(pkt.size())) {
        return false;
      }
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::string error_;
  uint16_t id_ = 0;
};

struct Endpoint {
  in_addr local;
  uint16_t localPort;
  uint16_t remotePort;
};

// The calling thread's namespace's IPv4 UDP sockets connected to remote (any port).
std::vector<Endpoint> connectedTo(in_addr remote) {
  std::vector<Endpoint> out;
  FILE* f = std::fopen("/proc/thread-self/net/udp", "r");
  if (!f) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned la, lp, ra, rp;
    // "  12: 0200A8C0:D431 0100A8C0:1194 01 …": addresses as the raw network-order word.
    if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X", &la, &lp, &ra, &rp) != 4) continue;
    if (ra != remote.s_addr || rp == 0) continue;
    out.push_back({in_addr{la}, static_cast<uint16_t>(lp), static_cast<uint16_t>(rp)});
  }
  std::fclose(f);
  return out;
}

Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Bytes withPrefix(Bytes prefix, const Bytes& rest) {
  prefix.insert(prefix.end(), rest.begin(), rest.end());
  return prefix;
}

Bytes spiBytes(uint32_t spi) {
  return {static_cast<uint8_t>(spi >> 24), static_cast<uint8_t>(spi >> 16), static_cast<uint8_t>(spi >> 8),
          static_cast<uint8_t>(spi)};
}

// One round of bad datagrams; with inboundSPI, some carry the tunnel's real key (so they
// get as far as decryption). The oversized ones are left out when small is set.
std::vector<Bytes> badDatagrams(std::mt19937& rng, std::optional<uint32_t> inboundSPI, bool small) {
  uint32_t unknown = static_cast<uint32_t>(rng()) | 0x01000000;  // never 0 (the IKE marker)
  if (inboundSPI && unknown == *inboundSPI) unknown ^= 1;
  std::vector<Bytes> out = {
      {},                                                    // empty
      {0x01},                                                // truncated: less than a key
      {0xAB, 0xCD, 0xEF},                                    //
      {0, 0, 0, 0},                                          // the IKE marker and nothing else
      withPrefix({0, 0, 0, 0}, randomBytes(rng, 27)),        // marker + a cut IKE header
      withPrefix({0, 0, 0, 0}, randomBytes(rng, 300)),       // marker + junk
      withPrefix(spiBytes(unknown), randomBytes(rng, 4)),    // unknown key, SPI and sequence only
      withPrefix(spiBytes(unknown), randomBytes(rng, 200)),  //
  };
  if (!small) {
    out.push_back(withPrefix(spiBytes(unknown), randomBytes(rng, kMaxUDPPayload - 4)));
    out.push_back(withPrefix({0, 0, 0, 0}, randomBytes(rng, kMaxUDPPayload - 4)));
  }
  if (inboundSPI) {
    Bytes spi = spiBytes(*inboundSPI);
    out.push_back(withPrefix(spi, {}));                     // the key alone
    out.push_back(withPrefix(spi, randomBytes(rng, 4)));    // key and sequence, no payload
    out.push_back(withPrefix(spi, randomBytes(rng, 21)));   // shorter than IV + tag
    out.push_back(withPrefix(spi, randomBytes(rng, 140)));  // a forged ESP packet
    Bytes seq1 = withPrefix(spi, {0, 0, 0, 1});             // a low sequence number, junk body
    out.push_back(withPrefix(seq1, randomBytes(rng, 1400)));
    if (!small) out.push_back(withPrefix(spi, randomBytes(rng, kMaxUDPPayload - 4)));
  }
  return out;
}

// Blasts bad datagrams from the gateway's address at every client socket connected to the
// gateway, until stopped. Runs in the client namespace to see its sockets.
class Blaster {
 public:
  Blaster(const NetNS& client, Forger& forger, std::optional<uint32_t> inboundSPI, std::chrono::milliseconds gap)
      : task_([this, &client, &forger, inboundSPI, gap](std::stop_token stop) {
          if (!client.enter()) return;
          std::mt19937 rng(20240611);
          in_addr gw = v4(kGarbageGW);
          for (int round = 0; !stop.stop_requested(); round++) {
            for (const Endpoint& e : connectedTo(gw)) {
              for (const Bytes& d : badDatagrams(rng, inboundSPI, round % 8 != 0)) {
                if (forger.send(gw, e.remotePort, e.local, e.localPort, d))
                  (e.remotePort == 500 ? sent500_ : sent4500_)++;
              }
            }
            std::this_thread::sleep_for(gap);
          }
        }) {}
  ~Blaster() { stop(); }
  void stop() {
    task_.request_stop();
    if (task_.joinable()) task_.join();
  }
  int sent() const { return sent500_.load() + sent4500_.load(); }
  // Datagrams sent to sockets connected to the gateway's port 500 (the first exchange's).
  int sentTo500() const { return sent500_.load(); }

 private:
  std::atomic<int> sent500_{0}, sent4500_{0};
  std::jthread task_;
};

int received(const std::string& pingOutput) {
  std::smatch m;
  if (std::regex_search(pingOutput, m, std::regex(R"((\d+) received)"))) return std::stoi(m[1]);
  return -1;
}

class Garbage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    std::string tag = std::to_string(::getpid());
    gwNS = new NetNS("kgg" + tag);
    clNS = new NetNS("kgc" + tag);
    farNS = new NetNS("kgf" + tag);
    ok = gwNS->ok() && clNS->ok() && farNS->ok() &&
         wireThreeHosts(*clNS, *gwNS, *farNS, "g", tag, "172.31.246", "172.31.247");
    dir = std::filesystem::temp_directory_path() / ("kestrune-garbage-" + tag);
    std::filesystem::create_directories(dir);
    gw = new Gateway(*gwNS, dir / "gw");
    forger = new Forger(*gwNS);
  }
  static void TearDownTestSuite() {
    delete forger;
    delete gw;
    delete farNS;
    delete clNS;
    delete gwNS;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(ok) << "namespace setup failed";
    ASSERT_TRUE(forger->ok()) << "raw socket: " << forger->error();
    // A fresh gateway: the only Child SA it lists is this test's.
    ASSERT_TRUE(gw->start(std::string("--psk ") + kGarbagePSK + " --pool 10.98.0.100-10.98.0.199")) << gw->startOutput();
  }

  struct Up {
    std::shared_ptr<client::Session> session;
    std::unique_ptr<dataplane::ClientRouter> router;
    dataplane::Pump& pump() { return dynamic_cast<ikev2::session&>(*session).pump(); }
  };

  // Dials from the client namespace and routes through the tunnel.
  base::Result<Up> dial() {
    base::Result<Up> out = base::Fail(errors::New("not run"));
    inside(*clNS, [&] {
      ikev2::Config cfg;
      cfg.Server = kGarbageGW;
      cfg.PSK = kGarbagePSK;
      cfg.LocalID = "client.test";
      cfg.TUNName = "kgtun";
      cfg.Logger = base::log::Logger(std::make_shared<base::log::KeyValueHandler>(logs, base::log::Level::Debug));
      auto [ctx, cancel] = base::WithTimeout(base::Context(), 8s);
      auto d = ikev2::Dial(ctx, cfg);
      cancel();
      if (!d) {
        out = base::Fail(d.error());
        return;
      }
      Up up{d->first, nullptr};
      dataplane::LinuxRouterOptions ro;
      ro.resolvConfPath = (dir / "resolv.conf").string();
      ro.resolvedRunning = [] { return false; };
      auto router = applyTunnelRoutes(d->second, dataplane::NewLinuxRouterOps(ro));
      if (!router) {
        (void)up.session->Close();
        out = base::Fail(router.error());
        return;
      }
      up.router = std::move(*router);
      out = std::move(up);
    });
    return out;
  }
  static void close(Up& up) {
    inside(*clNS, [&] {
      EXPECT_FALSE(up.router->Revert());
      EXPECT_FALSE(up.session->Close());
    });
  }
  // Closes up when the test leaves, also after a failed assertion.
  static auto closeOnExit(Up& up) {
    return std::unique_ptr<Up, void (*)(Up*)>(&up, [](Up* u) { close(*u); });
  }
  // The session has not ended on its own.
  static bool running(Up& up) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 1ms);
    bool alive = static_cast<bool>(up.session->Wait(ctx));
    cancel();
    return alive;
  }
  // The gateway's outbound SPI of the installed Child SA: the client's inbound key.
  static std::optional<uint32_t> clientInboundSPI() {
    std::string sas = capture("bash -c 'source " KESTRUNE_SOURCE_DIR "/scripts/gateway/gw.sh && gw_swanctl " +
                              (dir / "gw").string() + " --list-sas' 2>/dev/null");
    std::smatch m;
    if (!std::regex_search(sas, m, std::regex(R"(\bout\s+([0-9a-f]{8}))"))) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
  }

  static inline NetNS *gwNS = nullptr, *clNS = nullptr, *farNS = nullptr;
  static inline Gateway* gw = nullptr;
  static inline Forger* forger = nullptr;
  static inline std::filesystem::path dir;
  static inline bool ok = false;
  std::shared_ptr<base::StringWriter> logs = std::make_shared<base::StringWriter>();
};

TEST_F(Garbage, DroppedWhileTrafficRuns) {
  auto up = dial();
  ASSERT_TRUE(up.has_value()) << up.error().message() << "\n" << logs->str() << "\n" << gw->log();
  auto closer = closeOnExit(*up);
  auto spi = clientInboundSPI();
  ASSERT_TRUE(spi.has_value()) << gw->log();
  std::vector<std::pair<dataplane::DropReason, uint64_t>> before;
  for (auto r : {dataplane::DropReason::NoKey, dataplane::DropReason::UnknownKey, dataplane::DropReason::DecapFailed}) {
    before.emplace_back(r, up->pump().Drops(r));
  }

  std::string during;
  {
    Blaster blast(*clNS, *forger, spi, 5ms);
    during = clNS->output("ping -c 15 -i 0.1 -W 2 " + std::string(kGarbageFar));
    blast.stop();
    EXPECT_GT(blast.sent(), 100);
  }
  // A few echoes may be lost to the flood at the socket; most get through.
  EXPECT_GE(received(during), 12) << during;
  EXPECT_TRUE(running(*up));
  for (auto [reason, n] : before) {
    EXPECT_GT(up->pump().Drops(reason), n) << dataplane::DropReasonName(reason);
  }
  std::string after = clNS->output("ping -c 3 -i 0.2 -W 2 " + std::string(kGarbageFar));
  EXPECT_EQ(received(after), 3) << after;
}

// Disabled until the IKE client skips datagrams that are not the awaited response: today
// it takes the first datagram on its socket as the answer, so one forged empty datagram
// from the gateway's address ends the connect ("IKE header needs 28 octets, 0 left").
TEST_F(Garbage, DroppedDuringTheHandshake) {
  pid_t charon = 0;
  {
    std::ifstream f(dir / "gw" / "charon.pid");
    f >> charon;
  }
  ASSERT_GT(charon, 0);
  // The gateway holds its first answer until the client's socket has been flooded, so the
  // bad datagrams are read before the real one.
  ASSERT_EQ(::kill(charon, SIGSTOP), 0);
  auto resume = std::unique_ptr<pid_t, void (*)(pid_t*)>(&charon, [](pid_t* p) { ::kill(*p, SIGCONT); });
  Blaster blast(*clNS, *forger, std::nullopt, 1ms);
  auto dialed = std::async(std::launch::async, [this] { return dial(); });
  for (int i = 0; i < 300 && blast.sentTo500() < 40; i++) {
    if (dialed.wait_for(10ms) == std::future_status::ready) break;
  }
  EXPECT_GT(blast.sentTo500(), 0);
  resume.reset();
  auto up = dialed.get();
  blast.stop();
  ASSERT_TRUE(up.has_value()) << up.error().message() << "\n" << logs->str();
  auto closer = closeOnExit(*up);
  std::string ping = clNS->output("ping -c 3 -i 0.2 -W 2 " + std::string(kGarbageFar));
  EXPECT_EQ(received(ping), 3) << ping;
  EXPECT_TRUE(running(*up));
}

}  // namespace
}  // namespace kestrune::interop
