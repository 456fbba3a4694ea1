// The Wintun adapter against the stand-in wintun.dll that the build puts in the folder
// wintun-standin beside this test: loading, creation and its failures, whole-packet reads
// and writes, Close waking a blocked reader, and the pump moving packets both ways.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/winutil.h"
#include "engine/dataplane/memdevice.h"
#include "engine/dataplane/pump.h"
#include "engine/dataplane/tun_windows.h"
#include "engine/dataplane/wintun_standin.h"

namespace kestrune::dataplane {
namespace {

using namespace std::chrono_literals;

std::string exeFolder() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return base::win::Narrow(p.substr(0, p.find_last_of(L"\\/")));
}

// The stand-in, loaded once more by the test to reach its test entry points (the same
// module instance OpenWintun loads by the same path).
class StandIn {
 public:
  StandIn() : path(exeFolder() + "\\wintun-standin\\wintun.dll") {
    mod = LoadLibraryW(base::win::Wide(path).c_str());
    if (!mod) return;
    inject = reinterpret_cast<StandInInjectFn>(reinterpret_cast<void*>(GetProcAddress(mod, "StandInInject")));
    take = reinterpret_cast<StandInTakeFn>(reinterpret_cast<void*>(GetProcAddress(mod, "StandInTake")));
    failNext = reinterpret_cast<StandInFailNextFn>(reinterpret_cast<void*>(GetProcAddress(mod, "StandInFailNext")));
    state = reinterpret_cast<StandInStateFn>(reinterpret_cast<void*>(GetProcAddress(mod, "StandInState")));
  }
  ~StandIn() {
    if (mod) FreeLibrary(mod);
  }
  bool ok() const { return mod && inject && take && failNext && state; }
  StandInInfo info() const {
    StandInInfo i{};
    state(&i);
    return i;
  }
  Bytes takeOne(DWORD timeoutMs = 5000) const {
    Bytes b(0x10000);
    b.resize(take(b.data(), static_cast<DWORD>(b.size()), timeoutMs));
    return b;
  }
  // Waits (generously) until a reader has found the ring empty `after` times in all.
  bool readerWaiting(DWORD after) const {
    for (int i = 0; i < 1000; i++) {
      if (info().emptyReceives > after) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string path;
  HMODULE mod = nullptr;
  StandInInjectFn inject = nullptr;
  StandInTakeFn take = nullptr;
  StandInFailNextFn failNext = nullptr;
  StandInStateFn state = nullptr;
};

// The IP helper's part, recorded: the stand-in's adapters are no real interfaces.
struct FakeIPHelper {
  std::vector<std::pair<uint64_t, int>> mtus;
  std::vector<uint64_t> aliasAsked;
  base::Error mtuErr, aliasErr;
  std::string alias = "lumarit";

  WintunHost host(const std::string& dll) {
    WintunHost h;
    h.dllPath = dll;
    h.verifySignature = [](const std::string&) { return base::Error(); };  // the stand-in is unsigned
    h.setMTU = [this](uint64_t luid, int mtu) {
      mtus.emplace_back(luid, mtu);
      return mtuErr;
    };
    h.alias = [this](uint64_t luid) -> base::Result<std::string> {
      aliasAsked.push_back(luid);
      if (aliasErr) return base::Fail(aliasErr);
      return alias;
    };
    return h;
  }
};

struct WintunTest : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(dll.ok()) << "stand-in not loadable from " << dll.path; }
  std::unique_ptr<TUN> open(std::string_view name = "lumarit") {
    auto t = OpenWintun(name, kTUNMTU, ip.host(dll.path));
    EXPECT_TRUE(t) << t.error().message();
    return t ? std::move(*t) : nullptr;
  }
  StandIn dll;
  FakeIPHelper ip;
};

TEST_F(WintunTest, OpenCreatesNamedAdapterWithMTUAndSessionAndCloseReleasesThem) {
  struct {
    std::string_view requested;
    std::wstring created;
  } cases[] = {{"", L"lumarit"}, {"lumarit", L"lumarit"}, {"Büro VPN", L"B\u00fcro VPN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.requested));
    ip = FakeIPHelper{};
    ip.alias = "Ethernet 7";  // Windows may give the adapter another alias
    auto tun = open(c.requested);
    ASSERT_TRUE(tun);
    StandInInfo i = dll.info();
    EXPECT_EQ(std::wstring(i.lastName), c.created);
    EXPECT_EQ(std::wstring(i.lastType), L"Kestrune");
    EXPECT_EQ(i.adaptersOpen, 1u);
    EXPECT_EQ(i.sessionsOpen, 1u);
    EXPECT_EQ(ip.mtus, (std::vector<std::pair<uint64_t, int>>{{i.lastLUID, 1420}}));
    EXPECT_EQ(ip.aliasAsked, std::vector<uint64_t>{i.lastLUID});
    EXPECT_EQ(tun->Name(), "Ethernet 7");
    EXPECT_FALSE(tun->GSO());

    EXPECT_FALSE(tun->Close());
    EXPECT_FALSE(tun->Close());
    i = dll.info();
    EXPECT_EQ(i.adaptersOpen, 0u);
    EXPECT_EQ(i.sessionsOpen, 0u);
  }
}

TEST_F(WintunTest, FailuresAfterCreationCloseTheAdapterAgain) {
  const std::string create = "dataplane: create Wintun adapter \"lumarit\": ";
  struct {
    const char* what;
    const char* failFn;  // a stand-in function made to fail
    DWORD code;
    base::Error mtuErr, aliasErr;
    std::string want;
  } cases[] = {
      {"adapter refused", "WintunCreateAdapter", ERROR_ACCESS_DENIED, {}, {},
       create + base::win::ErrorText(ERROR_ACCESS_DENIED)},
      {"MTU refused", nullptr, 0, base::Error::New("set IPv4 MTU 1420: refused"), {},
       create + "set IPv4 MTU 1420: refused"},
      {"no alias", nullptr, 0, {}, base::Error::New("no such interface"),
       "dataplane: read Wintun adapter name: no such interface"},
      {"session refused", "WintunStartSession", ERROR_NOT_ENOUGH_MEMORY, {}, {},
       create + "start session: " + base::win::ErrorText(ERROR_NOT_ENOUGH_MEMORY)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ip = FakeIPHelper{};
    ip.mtuErr = c.mtuErr;
    ip.aliasErr = c.aliasErr;
    if (c.failFn) dll.failNext(c.failFn, c.code);
    auto t = OpenWintun("lumarit", kTUNMTU, ip.host(dll.path));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.want);
    EXPECT_EQ(dll.info().adaptersOpen, 0u);
    EXPECT_EQ(dll.info().sessionsOpen, 0u);
  }
}

TEST(Wintun, MissingOrForeignDLLIsOneClearError) {
  const std::string prefix = "dataplane: create Wintun adapter \"lumarit\": ";
  // The default: wintun.dll in the program's own folder, where the tests have none.
  auto t = OpenTUN("");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), prefix + "cannot load wintun.dll from " + exeFolder() + ": " +
                                     base::win::ErrorText(ERROR_MOD_NOT_FOUND));

  WintunHost h = DefaultWintunHost();
  h.dllPath = exeFolder() + "\\no-such-folder\\wintun.dll";
  t = OpenWintun("lumarit", kTUNMTU, h);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with(prefix + "cannot load wintun.dll from " + exeFolder() +
                                              "\\no-such-folder: "))
      << t.error().message();

  // A DLL that is not Wintun's.
  wchar_t sys[MAX_PATH];
  std::string system32 = base::win::Narrow(std::wstring(sys, GetSystemDirectoryW(sys, MAX_PATH)));
  h.dllPath = system32 + "\\version.dll";
  h.verifySignature = [](const std::string&) { return base::Error(); };
  t = OpenWintun("lumarit", kTUNMTU, h);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), prefix + "version.dll in " + system32 + " has no function WintunCreateAdapter");
}

// As the service loads it, the unsigned stand-in is refused before it is used; a check
// that fails says why in the error.
TEST_F(WintunTest, UnsignedDLLIsRefused) {
  const std::string prefix = "dataplane: create Wintun adapter \"lumarit\": ";
  std::string folder = dll.path.substr(0, dll.path.find_last_of("\\/"));
  WintunHost h = ip.host(dll.path);
  h.verifySignature = VerifyAuthenticode;
  auto t = OpenWintun("lumarit", kTUNMTU, h);
  ASSERT_FALSE(t) << "the unsigned stand-in was taken";
  EXPECT_TRUE(t.error().message().starts_with(prefix + "wintun.dll in " + folder +
                                              " has no valid signature: WinVerifyTrust: 0x"))
      << t.error().message();

  std::string checked;
  h.verifySignature = [&](const std::string& p) {
    checked = p;
    return base::Error::New("not signed");
  };
  t = OpenWintun("lumarit", kTUNMTU, h);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), prefix + "wintun.dll in " + folder + " has no valid signature: not signed");
  EXPECT_EQ(checked, dll.path);
  EXPECT_EQ(dll.info().adaptersOpen, 0u);
  EXPECT_TRUE(ip.mtus.empty());
}

TEST_F(WintunTest, ReadsAndWritesWholePackets) {
  auto tun = open();
  ASSERT_TRUE(tun);
  Bytes big = testPacket("10.0.0.1", "10.0.0.2", 1400), small = testPacket("10.0.0.1", "10.0.0.2", 60);
  ASSERT_TRUE(dll.inject(big.data(), static_cast<DWORD>(big.size())));
  ASSERT_TRUE(dll.inject(small.data(), static_cast<DWORD>(small.size())));
  Bytes buf(2000);
  auto n = tun->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), big);
  // A packet that does not fit the buffer is dropped and the next one read.
  ASSERT_TRUE(dll.inject(big.data(), static_cast<DWORD>(big.size())));
  ASSERT_TRUE(dll.inject(small.data(), static_cast<DWORD>(small.size())));
  Bytes little(100);
  n = tun->Read(little);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(little.begin(), little.begin() + static_cast<ptrdiff_t>(*n)), small);
  n = tun->Read(little);  // the second small one
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, small.size());

  auto w = tun->Write(big);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, big.size());
  EXPECT_EQ(dll.takeOne(), big);

  // A full send ring refuses until the system takes packets, then accepts again.
  Bytes huge(60000, 0x45);
  base::Result<size_t> r = 0;
  int sent = 0;
  while ((r = tun->Write(huge)) && sent < 1000) sent++;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "send ring is full");
  EXPECT_GT(sent, 10);
  EXPECT_EQ(dll.takeOne().size(), huge.size());
  EXPECT_TRUE(tun->Write(huge));
  EXPECT_FALSE(tun->Write(Bytes(70000, 1)));
}

TEST_F(WintunTest, CloseWakesABlockedReadAndLaterCallsFail) {
  auto tun = open();
  ASSERT_TRUE(tun);
  DWORD before = dll.info().emptyReceives;
  base::Result<size_t> got = 0;
  std::thread reader([&] {
    Bytes buf(2000);
    got = tun->Read(buf);
  });
  ASSERT_TRUE(dll.readerWaiting(before));
  EXPECT_FALSE(tun->Close());
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Same(ErrTUNClosed));
  Bytes buf(100);
  EXPECT_TRUE(tun->Read(buf).error().Same(ErrTUNClosed));
  EXPECT_TRUE(tun->Write(testPacket("10.0.0.1", "10.0.0.2")).error().Same(ErrTUNClosed));
}

// A tunnel whose "ESP" is the 4-octet key followed by the inner packet.
class keyTunnel : public Tunnel {
 public:
  explicit keyTunnel(uint32_t key) : key_(key) {}
  base::Result<std::span<uint8_t>> Decapsulate(std::span<uint8_t> esp) override { return esp.subspan(4); }
  base::Result<Bytes> Encapsulate(ByteView inner) override {
    Bytes out{uint8_t(key_ >> 24), uint8_t(key_ >> 16), uint8_t(key_ >> 8), uint8_t(key_)};
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  }
  uint32_t InboundKey() const override { return key_; }
  std::optional<UDPAddr> PeerAddr() const override { return std::nullopt; }
  std::vector<base::Prefix> Routes() const override { return {*base::Prefix::Parse("10.0.0.0/8")}; }

 private:
  uint32_t key_;
};

TEST_F(WintunTest, PumpMovesPacketsBothWays) {
  auto tun = open();
  ASSERT_TRUE(tun);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> sent;
  Pump pump(std::make_shared<DeviceOf<TUN>>(*tun), [&](ByteView esp, const std::optional<UDPAddr>&) {
    std::lock_guard lk(mu);
    sent.emplace_back(esp.begin(), esp.end());
    cv.notify_all();
  });
  auto t = std::make_shared<keyTunnel>(0x01020304);
  pump.AddTunnel(t);
  std::thread run([&] { pump.Run(); });

  // Out: from the system through the adapter to the sender.
  Bytes out = testPacket("192.168.7.2", "10.1.2.3", 120);
  ASSERT_TRUE(dll.inject(out.data(), static_cast<DWORD>(out.size())));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !sent.empty(); }));
    Bytes want{1, 2, 3, 4};
    want.insert(want.end(), out.begin(), out.end());
    EXPECT_EQ(sent[0], want);
  }
  // In: from the network through the adapter to the system.
  Bytes in = testPacket("10.1.2.3", "192.168.7.2", 84);
  Bytes esp{1, 2, 3, 4};
  esp.insert(esp.end(), in.begin(), in.end());
  pump.HandleInbound(esp);
  EXPECT_EQ(dll.takeOne(), in);
  EXPECT_EQ(pump.TunnelStatsOf(t)->RxPackets, 1u);
  EXPECT_EQ(pump.TunnelStatsOf(t)->TxPackets, 1u);

  // Closing the adapter ends the pump's reader.
  pump.Close();
  EXPECT_FALSE(tun->Close());
  run.join();
}

}  // namespace
}  // namespace kestrune::dataplane
