// The Windows engine against a real gateway, run under Wine by scripts/test-windows-interop
// inside the client's network namespace: dials through Winsock, opens the adapter on the
// stand-in wintun.dll beside this program, applies the routes through the Windows router
// with a recording command runner (Wine has neither route.exe nor a working netsh), pings
// the far host by injecting echo requests into the stand-in and taking the answers it
// receives, then reverts and closes. Prints one line per finding; the script checks them.
//
//   win_interop_dial GATEWAY LOCAL_ID FAR_HOST     (key in LUMARIT_PSK)
//
// Exit status 0 when every step worked.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
#include "base/winutil.h"
#include "engine/dataplane/client_router_windows.h"
#include "engine/dataplane/tun_windows.h"
#include "engine/dataplane/wintun_standin.h"
#include "engine/ikev2/dial.h"
#include "tests/interop/routes.h"

namespace kestrune::interop {
namespace {

using namespace std::chrono_literals;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& what) {
  say("FAIL " + what);
  return 1;
}

std::wstring ownFolder() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return buf.substr(0, buf.find_last_of(L"\\/"));
}

// The stand-in's test side, reached through the module the adapter loads (same path,
// same instance).
struct StandIn {
  HMODULE mod = nullptr;
  StandInInjectFn inject = nullptr;
  StandInTakeFn take = nullptr;
  StandInStateFn state = nullptr;
  bool load(const std::wstring& path) {
    mod = LoadLibraryW(path.c_str());
    if (!mod) return false;
    inject = reinterpret_cast<StandInInjectFn>(reinterpret_cast<void*>(GetProcAddress(mod, "StandInInject")));
    take = reinterpret_cast<StandInTakeFn>(reinterpret_cast<void*>(GetProcAddress(mod, "StandInTake")));
    state = reinterpret_cast<StandInStateFn>(reinterpret_cast<void*>(GetProcAddress(mod, "StandInState")));
    return inject && take && state;
  }
  StandInInfo info() const {
    StandInInfo i{};
    state(&i);
    return i;
  }
};

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

constexpr uint16_t kPingID = 0x4b53;

// An ICMP echo request from src to dst, as the system would hand it to the adapter.
std::vector<uint8_t> echoRequest(const base::IPAddr& src, const base::IPAddr& dst, uint16_t seq) {
  std::vector<uint8_t> p(20 + 8 + 32, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  uint16_t c = checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  uint8_t* icmp = p.data() + 20;
  icmp[0] = 8;  // echo request
  icmp[4] = kPingID >> 8;
  icmp[5] = kPingID & 0xff;
  icmp[6] = static_cast<uint8_t>(seq >> 8);
  icmp[7] = static_cast<uint8_t>(seq);
  for (size_t i = 8; i < 40; i++) icmp[i] = static_cast<uint8_t>('a' + i % 26);
  c = checksum(icmp, 40);
  icmp[2] = static_cast<uint8_t>(c >> 8);
  icmp[3] = static_cast<uint8_t>(c);
  return p;
}

// The sequence number when pkt is the echo reply of from to our request, else -1.
int echoReplySeq(const uint8_t* p, size_t n, const base::IPAddr& from, const base::IPAddr& to) {
  if (n < 28 || (p[0] >> 4) != 4 || p[9] != 1) return -1;
  size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
  if (n < ihl + 8) return -1;
  auto f = from.As4(), t = to.As4();
  if (!std::equal(f.begin(), f.end(), p + 12) || !std::equal(t.begin(), t.end(), p + 16)) return -1;
  const uint8_t* icmp = p + ihl;
  if (icmp[0] != 0 || (icmp[4] << 8 | icmp[5]) != kPingID) return -1;
  return icmp[6] << 8 | icmp[7];
}

std::string joined(const std::string& prog, const std::vector<std::string>& args) {
  std::string line = prog;
  for (const auto& a : args) line += " " + a;
  return line;
}

int run(const std::string& gateway, const std::string& localID, const std::string& farText) {
  const char* psk = std::getenv("LUMARIT_PSK");
  if (!psk || !*psk) return fail("LUMARIT_PSK is not set");
  auto farAddr = base::IPAddr::Parse(farText);
  if (!farAddr || !farAddr->Is4()) return fail("far host " + farText + " is no IPv4 address");

  // The adapter loads wintun.dll from this program's folder, as the service does.
  StandIn standIn;
  std::wstring dll = ownFolder() + L"\\wintun.dll";
  if (!standIn.load(dll)) return fail("stand-in not loadable: " + base::win::Narrow(dll));

  std::vector<int> mtus;
  ikev2::Config cfg;
  cfg.Server = gateway;
  cfg.PSK = psk;
  cfg.LocalID = localID;
  cfg.TUNName = "Kestrune";
  cfg.Logger = base::log::Logger(
      std::make_shared<base::log::KeyValueHandler>(std::make_shared<base::StdioWriter>(stderr), base::log::Level::Debug));
  // The stand-in's adapters are no interfaces of the IP helper: name and MTU are recorded.
  cfg.OpenTUN = [&](std::string_view name, int mtu) {
    dataplane::WintunHost host;
    host.verifySignature = [](const std::string&) { return base::Error(); };  // the unsigned stand-in
    host.alias = [](uint64_t) -> base::Result<std::string> { return std::string("Kestrune"); };
    host.setMTU = [&](uint64_t, int m) {
      mtus.push_back(m);
      return base::Error();
    };
    return dataplane::OpenWintun(name, mtu, host);
  };

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 40s);
  auto dialed = ikev2::Dial(ctx, cfg);
  cancel();
  if (!dialed) return fail("dial: " + dialed.error().message());
  auto& [session, result] = *dialed;
  std::string dns;
  for (const auto& d : result.DNS) dns += (dns.empty() ? "" : ",") + d.String();
  say("tunnel up: ip=" + result.AssignedIP.String() + " dns=" + dns + " gateway=" + result.Gateway.String() +
      " adapter=" + result.TUNName + " mtu=" + std::to_string(result.MTU) +
      " adapter-mtu=" + (mtus.empty() ? "none" : std::to_string(mtus.back())));
  StandInInfo info = standIn.info();
  say("adapter: created=" + std::to_string(info.adaptersCreated) + " name=" + base::win::Narrow(info.lastName) +
      " type=" + base::win::Narrow(info.lastType) + " sessions=" + std::to_string(info.sessionsOpen));

  // The routes as the session applies them, through the Windows operations; every command
  // is recorded, none is run. The physical default route is the client's own.
  std::mutex mu;
  std::vector<std::string> commands;
  dataplane::WindowsRouterOptions ro;
  ro.run = [&](const std::string& prog, const std::vector<std::string>& args) -> base::Result<std::string> {
    std::lock_guard lk(mu);
    commands.push_back(joined(prog, args));
    if (prog == "powershell") return std::string("192.0.2.1 12\r\n");
    return std::string();
  };
  ro.ifIndex = [](const std::string&) -> base::Result<int> { return 17; };
  auto router = applyTunnelRoutes(result, dataplane::NewWindowsRouterOps(ro));
  if (!router) {
    (void)session->Close();
    return fail("routes: " + router.error().message());
  }
  for (const auto& c : commands) say("apply: " + c);
  commands.clear();

  // Echo requests into the adapter, one a second until an answer comes back through the
  // tunnel (the far host routes the pool only through the gateway).
  int answered = -1;
  std::vector<uint8_t> buf(0x10000);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (uint16_t seq = 1; answered < 0 && std::chrono::steady_clock::now() < deadline; seq++) {
    auto req = echoRequest(result.AssignedIP, *farAddr, seq);
    if (!standIn.inject(req.data(), static_cast<DWORD>(req.size()))) {
      (void)router.value()->Revert();
      (void)session->Close();
      return fail("inject: no adapter session");
    }
    auto until = std::chrono::steady_clock::now() + 1s;
    while (answered < 0 && std::chrono::steady_clock::now() < until) {
      DWORD n = standIn.take(buf.data(), static_cast<DWORD>(buf.size()), 200);
      if (n > 0) answered = echoReplySeq(buf.data(), n, *farAddr, result.AssignedIP);
    }
  }
  if (answered >= 0) say("ping: reply from " + farAddr->String() + " seq=" + std::to_string(answered));

  base::Error revertErr = router.value()->Revert();
  for (const auto& c : commands) say("revert: " + c);
  base::Error closeErr = session->Close();
  info = standIn.info();
  say("closed: adapters=" + std::to_string(info.adaptersOpen) + " sessions=" + std::to_string(info.sessionsOpen));
  if (answered < 0) return fail("ping: no reply from " + farAddr->String() + " within 30 s");
  if (revertErr) return fail("revert: " + revertErr.message());
  if (closeErr) return fail("close: " + closeErr.message());
  say("ok");
  return 0;
}

}  // namespace
}  // namespace kestrune::interop

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: win_interop_dial GATEWAY LOCAL_ID FAR_HOST (key in LUMARIT_PSK)\n", stderr);
    return 2;
  }
  int rc = kestrune::interop::run(argv[1], argv[2], argv[3]);
  // Everything of ours has been torn down by now; the script tells a process that Wine
  // fails to end after this line from one that hangs in our own code.
  std::printf("finished: %d\n", rc);
  std::fflush(stdout);
  return rc;
}
