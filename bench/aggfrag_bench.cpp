// AGGFRAG against plain ESP in one run, both ends of one Child SA in one thread
// (AES-256-GCM), for small, medium and full-size inner packets:
//   esp      espTunnel::AppendEncapsulated into a reused buffer + peer Decapsulate
//   aggfrag  aggfragTunnel (one packet per payload) + peer DecapsulateMulti
//   paced    pacedTunnel: Enqueue 64 packets, Tick until the peer has all of them back
//            (1400-octet payloads, packets packed together and split across payloads)
// The table after the runs gives CPU ns per inner packet, the ratio to plain ESP, and
// heap allocations per packet in the steady state (goal: 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "engine/dataplane/memdevice.h"
#include "engine/internal/ikev2/ike/aggfrag_tunnel.h"

// Carries the same test packet through pairs of mirrored tunnels and works out CPU time and heap
// allocations per inner packet for each mode. A benchmark body builds both ends with make, warms
// them up, takes a snapshot of gAllocs, loops, and passes its packet count to finish, which fills
// gAllocsPerPkt. Recorder fills gNs from the rate the library derives from that count. At the end
// main joins the two maps by keys such as "aggfrag/512", so the names registered there have to
// equal the keys given to finish.
static std::atomic<uint64_t> gAllocs{0};
void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so a zero-size request
  // asks for one octet.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace kestrune;
using ike::Bytes;
using ike::ByteView;

const size_t kSizes[] = {64, 512, 1400};
constexpr size_t kPacedBurst = 64;

// The two ends swap SPIs and keys, so that what one seals the other can open: false gives inbound
// 1, outbound 2 and an outbound key of 3s; true gives inbound 2, outbound 1 and an inbound key of
// 3s.
ike::ChildSA child(bool mirrored) {
  ike::ChildSA c;
  c.InboundSPI = mirrored ? 2 : 1;
  c.OutboundSPI = mirrored ? 1 : 2;
  c.Suite.EncrID = 20;
  c.Suite.EncrKeyLn = 256;
  c.EncKeyOut = Bytes(36, mirrored ? 4 : 3);
  c.EncKeyIn = Bytes(36, mirrored ? 3 : 4);
  return c;
}

std::vector<base::Prefix> routes() { return {*base::Prefix::Parse("0.0.0.0/0")}; }
const base::AddrPort kPeer{base::IPAddr::V4(192, 0, 2, 1), 4500};

// Extra arguments follow the five that the tunnel types share; only BM_Paced passes any.
template <typename T, typename... Extra>
std::shared_ptr<T> make(bool mirrored, Extra... extra) {
  auto c = child(mirrored);
  return std::make_shared<T>(*ike::BuildESPSA(c), c.InboundSPI, routes(), kPeer, false, extra...);
}

std::map<std::string, double> gNs, gAllocsPerPkt;

void finish(benchmark::State& st, const std::string& key, uint64_t allocsBefore, size_t packets, size_t size) {
  st.SetItemsProcessed(static_cast<int64_t>(packets));
  st.SetBytesProcessed(static_cast<int64_t>(packets * size));
  // The right side is evaluated before the left, so the map node that operator[] may allocate is
  // not counted.
  gAllocsPerPkt[key] = static_cast<double>(gAllocs.load() - allocsBefore) / static_cast<double>(packets);
  st.counters["allocs/pkt"] = gAllocsPerPkt[key];
}

void BM_ESP(benchmark::State& st, size_t size) {
  auto out = make<ike::espTunnel>(false);
  auto in = make<ike::espTunnel>(true);
  Bytes inner = dataplane::testPacket("10.0.0.2", "192.0.2.9", size), buf;
  buf.reserve(2048);
  (void)out->AppendEncapsulated(buf, inner, 0);
  (void)in->Decapsulate(buf);
  // Taken after the warm-up packet, which leaves the reservation and first-use allocations out of
  // the count.
  uint64_t before = gAllocs.load();
  size_t n = 0;
  for (auto _ : st) {
    // Encapsulation appends, so the old packet must go first; clear() keeps the capacity and the
    // loop need not allocate.
    buf.clear();
    if (out->AppendEncapsulated(buf, inner, 0)) st.SkipWithError("encap");
    auto r = in->Decapsulate(buf);
    if (!r) st.SkipWithError("decap");
    benchmark::DoNotOptimize(r);
    n++;
  }
  finish(st, "esp/" + std::to_string(size), before, n, size);
}

void BM_Aggfrag(benchmark::State& st, size_t size) {
  auto out = make<ike::aggfragTunnel>(false);
  auto in = make<ike::aggfragTunnel>(true);
  Bytes inner = dataplane::testPacket("10.0.0.2", "192.0.2.9", size), buf;
  std::vector<ByteView> got;
  got.reserve(64);
  buf.reserve(2048);
  (void)out->AppendEncapsulated(buf, inner, 0);
  (void)in->DecapsulateMulti(buf, got);
  uint64_t before = gAllocs.load();
  size_t n = 0;
  for (auto _ : st) {
    buf.clear();
    got.clear();
    if (out->AppendEncapsulated(buf, inner, 0)) st.SkipWithError("encap");
    // One packet in has to give exactly one packet out; an empty or split result counts as a
    // failure.
    if (in->DecapsulateMulti(buf, got) || got.size() != 1) st.SkipWithError("decap");
    benchmark::DoNotOptimize(got.data());
    n++;
  }
  finish(st, "aggfrag/" + std::to_string(size), before, n, size);
}

void BM_Paced(benchmark::State& st, size_t size) {
  auto out = make<ike::pacedTunnel>(false, int64_t{1'000'000}, ike::kPacedPayload);  // one payload per Tick
  auto in = make<ike::aggfragTunnel>(true);
  Bytes inner = dataplane::testPacket("10.0.0.2", "192.0.2.9", size);
  std::vector<ByteView> got;
  got.reserve(256);
  size_t back = 0;
  // Runs inside Tick. A payload that fails to open adds nothing to back, so burst then runs into
  // its tick limit.
  dataplane::Sender deliver = [&](ByteView esp, const std::optional<dataplane::UDPAddr>&) {
    // The receive path decrypts in place, as the socket reader's buffer allows.
    static thread_local Bytes rx;
    rx.assign(esp.begin(), esp.end());
    got.clear();
    if (in->DecapsulateMulti(rx, got)) return;
    back += got.size();
  };
  auto burst = [&] {
    back = 0;
    for (size_t i = 0; i < kPacedBurst; i++) {
      if (!out->Enqueue(inner)) return false;
    }
    // The limit turns lost packets into a failure instead of an endless loop. With 1400-octet
    // packets a burst is 89,600 octets, which needs at least 64 payloads of 1400, far below
    // 10,000.
    for (int ticks = 0; back < kPacedBurst; ticks++) {
      if (ticks > 10000) return false;
      out->Tick(deliver);
    }
    return true;
  };
  for (int i = 0; i < 4; i++) burst();  // buffers recycled from here on
  uint64_t before = gAllocs.load();
  size_t n = 0;
  for (auto _ : st) {
    if (!burst()) st.SkipWithError("paced");
    // One iteration is a whole burst, so the count grows by 64 to keep the results per packet.
    n += kPacedBurst;
  }
  finish(st, "paced/" + std::to_string(size), before, n, size);
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      // Time per iteration would cover 64 packets in the paced runs, so the item rate is used
      // instead: 2,000,000 items per second give 500 ns. Aggregates and runs without iterations
      // were passed over above.
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end() || it->second.value <= 0) continue;
      // CPU ns per inner packet.
      double ns = 1e9 / it->second.value;
      auto& best = gNs[r.benchmark_name()];
      // Zero marks a name not seen before; after that the fastest repetition stays.
      if (best == 0 || ns < best) best = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (size_t s : kSizes) {
    benchmark::RegisterBenchmark(("esp/" + std::to_string(s)).c_str(), BM_ESP, s);
    benchmark::RegisterBenchmark(("aggfrag/" + std::to_string(s)).c_str(), BM_Aggfrag, s);
    benchmark::RegisterBenchmark(("paced/" + std::to_string(s)).c_str(), BM_Paced, s);
  }
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  std::printf("\nAES-256-GCM, both ends in one thread: best CPU ns per inner packet (allocations per packet)\n");
  std::printf("%-8s %16s %16s %16s %12s %12s\n", "size", "esp", "aggfrag", "paced", "aggfrag/esp", "paced/esp");
  for (size_t s : kSizes) {
    std::string k = std::to_string(s);
    // A benchmark left out by a filter reads as 0 here, and a missing esp time makes both ratios 0
    // rather than dividing by zero.
    double e = gNs["esp/" + k], a = gNs["aggfrag/" + k], p = gNs["paced/" + k];
    auto cell = [&](const std::string& name, double ns) {
      // Nanoseconds lose their fraction, and the allocation count is cut, not rounded, to five
      // characters: 0.015625 shows as 0.015.
      return std::to_string(static_cast<int>(ns)) + " (" + std::to_string(gAllocsPerPkt[name + "/" + k]).substr(0, 5) + ")";
    };
    std::printf("%-8zu %16s %16s %16s %12.3f %12.3f\n", s, cell("esp", e).c_str(), cell("aggfrag", a).c_str(),
                cell("paced", p).c_str(), e > 0 ? a / e : 0, e > 0 ? p / e : 0);
  }
  benchmark::Shutdown();
  return 0;
}
