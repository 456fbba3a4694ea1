// One end of a static ESP tunnel for the throughput bench: a TUN device, a connected UDP
// socket and one ESP tunnel claiming every destination. The two ends derive mirrored SPIs
// and keys from a shared seed, so no key exchange runs.
//
//   kestrune-esp-pair --tun kes0 --local 192.0.2.1:4500 --remote 192.0.2.2:4500
//       --suite aes256gcm --side a --seed bench [--stats-file out.json]
//
// Addresses and routes of the TUN are set by the caller with `ip`.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/io.h"
#include "base/netip.h"
#include "base/udp.h"
#include "engine/dataplane/batch_conn.h"
#include "engine/dataplane/pump.h"
#include "engine/dataplane/tun.h"
#include "engine/internal/cryptoutil/hmac.h"
#include "engine/internal/ikev2/ike/esp_tunnel.h"
#include "engine/internal/ikev2/ike/suites.h"
#include "engine/internal/vlog/vlog.h"

namespace kestrune::bench {
namespace {

using dataplane::Bytes;
using dataplane::ByteView;

// Caps the datagrams handed to one WriteBatch call and sets the number of receive buffers for one
// ReadBatch.
constexpr size_t kBatch = 64;
// The largest value of UDP's 16-bit length field, so no datagram is cut short. The reader's 64
// buffers of this size take about 4 MiB.
constexpr size_t kDatagram = 65535;

struct Options {
  std::string tun;
  base::AddrPort local, remote;
  std::string suite;
  // Zero means not given; parseArgs lets only 'a' or 'b' through.
  char side = 0;
  // Both ends need the same seed and the same suite, since the two together determine the keys.
  std::string seed = "kestrune-esp-pair";
  std::string statsFile;
};

// Never returns, so parseArgs can go on to use a value right after the check that would have ended
// here.
[[noreturn]] void usage(std::string_view why) {
  fmt::print(stderr,
             "kestrune-esp-pair: {}\n"
             "usage: kestrune-esp-pair --tun NAME --local IP:PORT --remote IP:PORT\n"
             "         --suite aes256gcm|chacha20poly1305|aes256-sha256 --side a|b\n"
             "         [--seed TEXT] [--stats-file PATH]\n",
             why);
  std::exit(2);
}

// "192.0.2.1:4500" or "[2001:db8::1]:4500".
std::optional<base::AddrPort> parseAddrPort(std::string_view s) {
  // The last colon splits off the port, because an IPv6 host has colons of its own. No colon, or
  // nothing after it, is refused.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == s.size()) return std::nullopt;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = base::IPAddr::Parse(host);
  if (!ip) return std::nullopt;
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<unsigned>(c - '0');
    // Testing after every digit keeps p from overflowing on a long string: it never exceeds 655359
    // before the test stops it.
    if (p > 65535) return std::nullopt;
  }
  return base::AddrPort{*ip, static_cast<uint16_t>(p)};
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    // Every option takes a value, so arguments are consumed in pairs. A repeated option overwrites
    // the earlier one.
    if (i + 1 >= argc) usage(fmt::format("{} needs a value", a));
    std::string_view v = argv[++i];
    if (a == "--tun") {
      o.tun = v;
    } else if (a == "--local" || a == "--remote") {
      auto ap = parseAddrPort(v);
      if (!ap) usage(fmt::format("bad address {}", v));
      (a == "--local" ? o.local : o.remote) = *ap;
    } else if (a == "--suite") {
      o.suite = v;
    } else if (a == "--side") {
      if (v != "a" && v != "b") usage("--side is a or b");
      o.side = v[0];
    } else if (a == "--seed") {
      o.seed = v;
    } else if (a == "--stats-file") {
      o.statsFile = v;
    } else {
      usage(fmt::format("unknown option {}", a));
    }
  }
  if (o.tun.empty() || !o.local.valid() || !o.remote.valid() || o.suite.empty() || !o.side) {
    usage("--tun, --local, --remote, --suite and --side are required");
  }
  return o;
}

// The ESP transforms of a suite name, as a peer would have proposed them.
base::Result<ike::ESPSuite> suiteByName(std::string_view name) {
  using payload::TransformType;
  std::vector<payload::Transform> ts;
  if (name == "aes256gcm") {
    ts = {{TransformType::ENCR, 20, 256}};  // ENCR_AES_GCM_16
  } else if (name == "chacha20poly1305") {
    // ChaCha20-Poly1305 has one fixed key size, so there are no key bits to state as there are for
    // AES.
    ts = {{TransformType::ENCR, 28, 0}};  // ENCR_CHACHA20_POLY1305
  } else if (name == "aes256-sha256") {
    ts = {{TransformType::ENCR, 12, 256}, {TransformType::INTEG, 12, 0}};  // AES-CBC, HMAC-SHA2-256-128
  } else {
    return base::Fail(base::Errorf("unknown suite {}", name));
  }
  // Only the selected suite is returned, so the SPI in this proposal never reaches the tunnel;
  // deriveChild supplies the real ones.
  std::vector<payload::Proposal> offer{payload::Proposal{1, payload::ProtocolID::ESP, {0, 0, 0, 1}, ts}};
  auto sel = ike::SelectESPSuite(offer);
  if (!sel) return base::Fail(sel.error());
  return sel->suite;
}

// Side a's view of the SA pair; side b takes the mirror. Everything comes from
// prf+(HMAC-SHA256, seed, label): SPI a->b, SPI b->a, then a->b and b->a keys.
base::Result<ike::ChildSA> deriveChild(const Options& o) {
  auto suite = suiteByName(o.suite);
  if (!suite) return base::Fail(suite.error());
  size_t ek = suite->encKeyLen(), ik = suite->integKeyLen();
  cryptoutil::PRF prf = cryptoutil::NewHMACPRF(cryptoutil::Hash::SHA256);
  // The suite name is part of the label, so one seed yields different key material for each suite.
  std::string label = "kestrune esp pair " + o.suite;
  auto km = prf.Plus(ByteView(reinterpret_cast<const uint8_t*>(o.seed.data()), o.seed.size()),
                     ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()), 8 + 2 * (ek + ik));
  if (!km) return base::Fail(km.error());
  const Bytes& k = *km;
  auto spi = [&](size_t off) {
    uint32_t v = uint32_t(k[off]) << 24 | uint32_t(k[off + 1]) << 16 | uint32_t(k[off + 2]) << 8 | k[off + 3];
    // Moves a reserved value just past the range: 7 becomes 263.
    return v < 256 ? v + 256 : v;  // 1-255 are reserved
  };
  auto cut = [&](size_t off, size_t n) { return Bytes(k.begin() + static_cast<long>(off), k.begin() + static_cast<long>(off + n)); };
  ike::ChildSA c;
  c.Suite = *suite;
  c.OutboundSPI = spi(0);
  c.InboundSPI = spi(4);
  // Flipping the lowest bit separates two equal SPIs without falling back into the reserved range,
  // as 256 becomes 257. It happens before the swap for side b, so both ends arrive at the same
  // pair.
  if (c.InboundSPI == c.OutboundSPI) c.InboundSPI ^= 1;
  // Keys follow the two 4-byte SPIs. With 32-byte encryption and integrity keys the material is 8
  // + 2 * 64 = 136 bytes: a->b encryption at 8, a->b integrity at 40, b->a encryption at 72 and
  // b->a integrity at 104.
  size_t off = 8;
  c.EncKeyOut = cut(off, ek);
  c.IntegKeyOut = cut(off + ek, ik);
  c.EncKeyIn = cut(off + ek + ik, ek);
  c.IntegKeyIn = cut(off + 2 * ek + ik, ik);
  // Both sides derive identical material and only b exchanges the directions, so what a sends with
  // is what b receives with.
  if (o.side == 'b') {
    std::swap(c.InboundSPI, c.OutboundSPI);
    std::swap(c.EncKeyIn, c.EncKeyOut);
    std::swap(c.IntegKeyIn, c.IntegKeyOut);
  }
  return c;
}

nlohmann::json statsJSON(const dataplane::PumpStats& s, const Options& o, uint64_t sendErrors, uint64_t readErrors) {
  // A default json value is null; starting from an object makes an empty drop list print as {}.
  nlohmann::json drops = nlohmann::json::object();
  for (const auto& [name, n] : s.Drops) drops[name] = n;
  return {
      {"side", std::string(1, o.side)},
      {"suite", o.suite},
      {"tunnels", s.Tunnels},
      {"rx_packets", s.Total.RxPackets},
      {"rx_bytes", s.Total.RxBytes},
      {"tx_packets", s.Total.TxPackets},
      {"tx_bytes", s.Total.TxBytes},
      {"send_errors", sendErrors},
      {"read_errors", readErrors},
      {"drops", drops},
  };
}

int run(const Options& o) {
  // Every thread inherits the blocked set; the main thread takes the signals with sigwait.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  // This must come before any thread is created. A thread with the signals unblocked could take
  // SIGTERM with its default action, ending the process before the stats are written.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto child = deriveChild(o);
  if (!child) {
    fmt::print(stderr, "kestrune-esp-pair: {}\n", child.error().message());
    return 1;
  }
  auto sa = ike::BuildESPSA(*child);
  if (!sa) {
    fmt::print(stderr, "kestrune-esp-pair: {}\n", sa.error().message());
    return 1;
  }
  auto tun = dataplane::OpenTUN(o.tun);
  if (!tun) {
    fmt::print(stderr, "kestrune-esp-pair: open TUN {}: {}\n", o.tun, tun.error().message());
    return 1;
  }
  // The remote address comes first. The socket is connected to that one peer, which is why both
  // senders below ignore the address they are handed.
  auto sock = base::UDPSocket::Dial(o.remote, o.local);
  if (!sock) {
    fmt::print(stderr, "kestrune-esp-pair: dial {} from {}: {}\n", o.remote, o.local, sock.error().message());
    (void)(*tun)->Close();
    return 1;
  }
  base::UDPSocket& conn = **sock;

  // These are plain totals, read for the report after both threads are joined, so relaxed
  // increments are enough.
  std::atomic<uint64_t> sendErrors{0}, readErrors{0};
  auto logger = vlog::StructuredText(std::make_shared<base::StdioWriter>(stderr));
  dataplane::Pump pump(
      std::make_shared<dataplane::DeviceOf<dataplane::TUN>>(**tun),
      [&](ByteView esp, const std::optional<dataplane::UDPAddr>&) {
        // A full socket buffer loses the packet, as a real link would.
        if (conn.Write(esp)) sendErrors.fetch_add(1, std::memory_order_relaxed);
      },
      {}, logger);
  pump.SetBatchSender([&](std::span<const ByteView> esp, const std::optional<dataplane::UDPAddr>&) {
    while (!esp.empty()) {
      size_t n = std::min(esp.size(), kBatch);
      size_t off = 0;
      // An error costs one packet, not the rest of the batch. If 10 of 64 are sent and then an
      // error is returned, off moves to 11 and the next call offers the remaining 53.
      while (off < n) {
        auto [sent, err] = conn.WriteBatch(esp.subspan(off, n - off));
        off += sent;
        if (err) {
          sendErrors.fetch_add(1, std::memory_order_relaxed);
          off++;
        }
      }
      esp = esp.subspan(n);
    }
  });
  pump.SetInnerMTU(dataplane::kTUNMTU);
  std::vector<base::Prefix> routes{*base::Prefix::Parse("0.0.0.0/0"), *base::Prefix::Parse("::/0")};
  auto tunnel = std::make_shared<ike::espTunnel>(*sa, child->InboundSPI, routes, o.remote, false);
  pump.AddTunnel(tunnel);

  // The batch sender, MTU and tunnel are all set before this thread starts the pump.
  std::thread outbound([&] { pump.Run(); });
  std::thread inbound([&] {
    dataplane::BatchConn bc(conn);
    std::vector<Bytes> store(kBatch, Bytes(kDatagram));
    // These spans point into store, which must not be resized while the loop runs.
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<std::span<uint8_t>> pkts(kBatch);
    std::vector<size_t> sizes(kBatch);
    base::Context ctx;
    for (;;) {
      auto n = bc.ReadBatch(bufs, sizes, ctx);
      if (!n) {
        // The only way out of the loop. Closing the socket in the shutdown below is what lets this
        // thread be joined.
        if (errors::Is(n.error(), base::ErrNetClosed)) return;
        // A connected socket reports a queued ICMP error (the peer's port not open yet)
        // once on the next read; the socket stays usable.
        if (readErrors.fetch_add(1, std::memory_order_relaxed) < 10) {
          fmt::print(stderr, "kestrune-esp-pair: socket read: {}\n", n.error().message());
        }
        // Keeps an error that returns at once from spinning the thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // The trimmed views go into a separate array, so bufs keeps its full-size spans for the next
      // read.
      for (size_t i = 0; i < *n; i++) pkts[i] = bufs[i].first(sizes[i]);
      pump.HandleInboundBatch(std::span<const std::span<uint8_t>>(pkts.data(), *n));
    }
  });

  fmt::print(stderr, "kestrune-esp-pair: side {} up on {} ({} -> {}, {}, SPI in {:#010x} out {:#010x})\n", o.side,
             (*tun)->Name(), o.local, o.remote, o.suite, child->InboundSPI, child->OutboundSPI);
  int sig = 0;
  // The main thread rests here until SIGTERM or SIGINT arrives; everything below is shutdown.
  sigwait(&sigs, &sig);

  pump.Close();
  // Closing comes before joining, because the reader blocks or retries until its socket is closed.
  conn.Close();
  (void)(*tun)->Close();
  outbound.join();
  inbound.join();

  nlohmann::json stats = statsJSON(pump.Stats(), o, sendErrors.load(), readErrors.load());
  if (!o.statsFile.empty()) {
    std::ofstream f(o.statsFile);
    f << stats.dump(2) << '\n';
    // A file that could not be opened also leaves the stream failed, so this one check covers
    // opening too.
    if (!f) {
      fmt::print(stderr, "kestrune-esp-pair: writing {} failed\n", o.statsFile);
      return 1;
    }
  }
  fmt::print(stderr, "kestrune-esp-pair: side {} stopped by signal {}: {}\n", o.side, sig, stats.dump());
  return 0;
}

}  // namespace
}  // namespace kestrune::bench

int main(int argc, char** argv) {
  return kestrune::bench::run(kestrune::bench::parseArgs(argc, argv));
}
