// The ESP layer and the pump's outbound path against the plain cryptography, in one run:
//   esp       SA::AppendEncapsulated into a reused buffer + SA::Decapsulate in place
//             (sequence numbers, replay window, padding, trailer, crypter)
//   plain     libgcrypt alone on the same bytes: one handle per direction keyed once,
//             per packet a new nonce, authenticate, encrypt, tag, then the reverse
//   pump      Pump outbound path for one packet: route lookup, encapsulation into the
//             pump's reused buffer, a sender that does nothing (no system call); batched
//             as the sessions use it, sealed on Run's thread alone and with one sealing
//             thread beside it ("lanes")
// A table follows with ns per packet, the ratio esp/plain (goal: at most 1.15 at 1400
// octets) and heap allocations per packet in the steady state (goal: 0).
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <cstring>
#include <thread>

#include "engine/dataplane/memdevice.h"
#include "engine/internal/ikev2/esp/esp.h"
#include "engine/internal/ikev2/ike/esp_tunnel.h"

// Every heap allocation of the process is counted. The replacements pair malloc with
// free, which GCC's inliner cannot see through everywhere.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
static std::atomic<uint64_t> gAllocs{0};
void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using kestrune::esp::Bytes;
using kestrune::esp::SA;
using kestrune::esp::Transform;

struct Suite {
  const char* name;
  uint16_t encr, bits, integ;
  size_t encLen, integLen;
};
const Suite kSuites[] = {
    {"aes256gcm16", 20, 256, 0, 36, 0},
    {"chacha20poly1305", 28, 0, 0, 36, 0},
    {"aes256-sha256", 12, 256, 12, 32, 32},
};
constexpr size_t kPacket = 1400;

Transform dir(const Suite& s, uint8_t seed) {
  return Transform{s.encr, s.bits, s.integ, Bytes(s.encLen, seed), Bytes(s.integLen, static_cast<uint8_t>(seed + 1))};
}

std::map<std::string, double> gNs;
std::map<std::string, double> gAllocsPerPkt;

void record(benchmark::State& st, const std::string& key, uint64_t allocsBefore) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kPacket));
  double per = static_cast<double>(gAllocs.load() - allocsBefore) / static_cast<double>(st.iterations());
  gAllocsPerPkt[key] = per;
  st.counters["allocs/pkt"] = per;
}

void BM_ESP(benchmark::State& st, const Suite* s) {
  SA out(1, 2, dir(*s, 1), dir(*s, 2));
  SA in(2, 1, dir(*s, 2), dir(*s, 1));
  Bytes inner(kPacket, 0x45);
  Bytes buf;
  buf.reserve(2048);
  // Warm up: crypters and scratch are built on first use.
  (void)out.AppendEncapsulated(buf, inner, 4, 0);
  (void)in.Decapsulate(buf);
  uint64_t before = gAllocs.load();
  for (auto _ : st) {
    buf.clear();
    if (out.AppendEncapsulated(buf, inner, 4, 0)) st.SkipWithError("encap");
    auto r = in.Decapsulate(buf);
    if (!r) st.SkipWithError("decap");
    benchmark::DoNotOptimize(r);
  }
  record(st, std::string(s->name) + "/esp", before);
}

// The plain library doing the same cryptographic work per packet.
void BM_Plain(benchmark::State& st, const Suite* s) {
  const size_t n = s->encr == 12 ? (kPacket + 2 + 15) / 16 * 16 : kPacket + 2;
  Bytes pt(n, 0x45), ct(n + 64), back(n);
  uint8_t aad[8] = {0, 0, 0, 1, 0, 0, 0, 1};
  uint64_t counter = 0;
  gcry_cipher_hd_t e = nullptr, d = nullptr;
  gcry_md_hd_t macE = nullptr, macD = nullptr;
  bool cbc = s->encr == 12;
  int algo = s->encr == 28 ? GCRY_CIPHER_CHACHA20 : GCRY_CIPHER_AES256;
  int mode = s->encr == 28 ? GCRY_CIPHER_MODE_POLY1305 : (cbc ? GCRY_CIPHER_MODE_CBC : GCRY_CIPHER_MODE_GCM);
  Bytes key(32, 7);
  gcry_cipher_open(&e, algo, mode, 0);
  gcry_cipher_open(&d, algo, mode, 0);
  gcry_cipher_setkey(e, key.data(), 32);
  gcry_cipher_setkey(d, key.data(), 32);
  if (cbc) {
    gcry_md_open(&macE, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC);
    gcry_md_open(&macD, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC);
    gcry_md_setkey(macE, key.data(), 32);
    gcry_md_setkey(macD, key.data(), 32);
  }
  uint64_t before = gAllocs.load();
  for (auto _ : st) {
    uint8_t nonce[16] = {1, 2, 3, 4};
    counter++;
    std::memcpy(nonce + 4, &counter, 8);
    if (cbc) {
      gcry_cipher_setiv(e, nonce, 16);
      gcry_cipher_encrypt(e, ct.data(), n, pt.data(), n);
      gcry_md_reset(macE);
      gcry_md_write(macE, aad, 8);
      gcry_md_write(macE, nonce, 16);
      gcry_md_write(macE, ct.data(), n);
      std::memcpy(ct.data() + n, gcry_md_read(macE, 0), 16);
      gcry_md_reset(macD);
      gcry_md_write(macD, aad, 8);
      gcry_md_write(macD, nonce, 16);
      gcry_md_write(macD, ct.data(), n);
      if (std::memcmp(gcry_md_read(macD, 0), ct.data() + n, 16) != 0) st.SkipWithError("mac");
      gcry_cipher_setiv(d, nonce, 16);
      gcry_cipher_decrypt(d, back.data(), n, ct.data(), n);
    } else {
      gcry_cipher_setiv(e, nonce, 12);
      gcry_cipher_authenticate(e, aad, 8);
      gcry_cipher_encrypt(e, ct.data(), n, pt.data(), n);
      gcry_cipher_gettag(e, ct.data() + n, 16);
      gcry_cipher_setiv(d, nonce, 12);
      gcry_cipher_authenticate(d, aad, 8);
      gcry_cipher_decrypt(d, back.data(), n, ct.data(), n);
      if (gcry_cipher_checktag(d, ct.data() + n, 16) != 0) st.SkipWithError("tag");
    }
    benchmark::DoNotOptimize(back.data());
  }
  record(st, std::string(s->name) + "/plain", before);
  gcry_cipher_close(e);
  gcry_cipher_close(d);
  if (cbc) {
    gcry_md_close(macE);
    gcry_md_close(macD);
  }
}

// Serves one packet `left` times without blocking, then fails: drives Run's outbound
// path with no system call in the loop.
class RepeatDevice final : public kestrune::dataplane::PacketDevice {
 public:
  explicit RepeatDevice(Bytes pkt) : pkt_(std::move(pkt)) {}
  kestrune::base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (left == 0) return kestrune::base::Fail(kestrune::errors::New("done"));
    left--;
    std::memcpy(buf.data(), pkt_.data(), pkt_.size());
    return pkt_.size();
  }
  kestrune::base::Result<size_t> Write(kestrune::dataplane::ByteView p) override { return p.size(); }
  // As the Linux adapter does when packets wait: as many as there are buffers.
  kestrune::base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
    if (!batches) return PacketDevice::ReadBatch(bufs, sizes);
    size_t n = 0;
    for (; n < bufs.size() && n < sizes.size() && left > 0; n++) {
      auto r = Read(bufs[n]);
      sizes[n] = *r;
    }
    if (n == 0) return Read(bufs[0]);  // the end: a read error
    return n;
  }
  size_t left = 0;
  bool batches = false;

 private:
  Bytes pkt_;
};

std::map<std::string, double> gPumpPps;

// The outbound path one packet at a time, or (batched) in adapter batches handed to a
// batch sender as the sessions use it.
void BM_PumpOutbound(benchmark::State& st, const Suite* s, bool batched, size_t sealThreads) {
  using namespace kestrune;
  constexpr size_t kBatch = 20000;
  auto dev = std::make_shared<RepeatDevice>(dataplane::testPacket("10.20.30.201", "192.0.2.10", kPacket));
  dev->batches = batched;
  dataplane::Pump pump(dev, [](dataplane::ByteView p, const auto&) { benchmark::DoNotOptimize(p.data()); });
  if (batched) {
    pump.SetBatchSender([](std::span<const kestrune::dataplane::ByteView> esp, const auto&) { benchmark::DoNotOptimize(esp.data()); });
  }
  pump.SetSealThreads(sealThreads);
  pump.Close();  // the end of each batch is a read error that needs no report
  ike::ChildSA c;
  c.InboundSPI = 1;
  c.OutboundSPI = 2;
  c.Suite.EncrID = s->encr;
  c.Suite.EncrKeyLn = s->bits;
  c.Suite.IntegID = s->integ;
  c.EncKeyOut = c.EncKeyIn = Bytes(s->encLen, 3);
  c.IntegKeyOut = c.IntegKeyIn = Bytes(s->integLen, 4);
  auto t = std::make_shared<ike::espTunnel>(*ike::BuildESPSA(c), 1,
                                            std::vector<base::Prefix>{*base::Prefix::Parse("0.0.0.0/0")},
                                            base::AddrPort{base::IPAddr::V4(192, 0, 2, 1), 4500}, false);
  pump.AddTunnel(t);
  dev->left = 100;
  pump.Run();  // warm-up: crypters, buffers
  const std::string key = std::string(s->name) + (batched ? "/batched" : "") + (sealThreads ? "/lanes" : "");
  gPumpPps[key] = 0;
  uint64_t before = gAllocs.load();
  size_t packets = 0;
  for (auto _ : st) {
    dev->left = kBatch;
    auto t0 = std::chrono::steady_clock::now();
    pump.Run();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(secs);
    packets += kBatch;
    double pps = static_cast<double>(kBatch) / secs;
    auto& best = gPumpPps[key];
    if (pps > best) best = pps;
  }
  st.SetItemsProcessed(static_cast<int64_t>(packets));
  double per = static_cast<double>(gAllocs.load() - before) / static_cast<double>(packets);
  gAllocsPerPkt[std::string(s->name) + (batched ? "/pump-batched" : "/pump") + (sealThreads ? "/lanes" : "")] = per;
  st.counters["allocs/pkt"] = per;
}

// Keeps each run's time per iteration beside the console output.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        double ns = r.GetAdjustedCPUTime();
        auto& best = gNs[r.benchmark_name()];
        if (best == 0 || ns < best) best = ns;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const Suite& s : kSuites) {
    benchmark::RegisterBenchmark((std::string("esp/") + s.name).c_str(), BM_ESP, &s);
    benchmark::RegisterBenchmark((std::string("plain/") + s.name).c_str(), BM_Plain, &s);
    benchmark::RegisterBenchmark((std::string("pump/") + s.name).c_str(), BM_PumpOutbound, &s, false, 0)->UseManualTime();
    benchmark::RegisterBenchmark((std::string("pumpbatch/") + s.name).c_str(), BM_PumpOutbound, &s, true, 0)
        ->UseManualTime();
    benchmark::RegisterBenchmark((std::string("pumplanes/") + s.name).c_str(), BM_PumpOutbound, &s, true, 1)
        ->UseManualTime();
  }
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  std::printf("\n1400-octet packets, best CPU time per packet\n");
  std::printf("%-18s %10s %10s %10s %13s %10s %10s %11s %11s %12s %11s %12s\n", "suite", "esp ns", "plain ns",
              "esp/plain", "goal <= 1.15", "esp alloc", "pump kpps", "pump alloc", "batch kpps", "batch alloc",
              "lanes kpps", "lanes alloc");
  for (const Suite& s : kSuites) {
    double e = gNs[std::string("esp/") + s.name], p = gNs[std::string("plain/") + s.name];
    double ratio = p > 0 ? e / p : 0;
    std::printf("%-18s %10.1f %10.1f %10.3f %13s %10.3f %10.1f %11.4f %11.1f %12.4f %11.1f %12.4f\n", s.name, e, p,
                ratio, ratio <= 1.15 ? "met" : "missed", gAllocsPerPkt[std::string(s.name) + "/esp"],
                gPumpPps[s.name] / 1000, gAllocsPerPkt[std::string(s.name) + "/pump"],
                gPumpPps[std::string(s.name) + "/batched"] / 1000, gAllocsPerPkt[std::string(s.name) + "/pump-batched"],
                gPumpPps[std::string(s.name) + "/batched/lanes"] / 1000,
                gAllocsPerPkt[std::string(s.name) + "/pump-batched/lanes"]);
  }
  benchmark::Shutdown();
  return 0;
}
