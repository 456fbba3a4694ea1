// MOBIKE against a real strongSwan gateway (MOBIKE on, its default): the client's network
// changes under a running ping, Roam moves the IKE SA and the data path, and the pings
// come back without a new handshake; the gateway's own view shows the new address.
//
//   client  <net>.2/24 → replaced by <net>.3 (same link), or a second link <net2>.2/24
//   gateway <net>.1 (and <net2>.1); far host 10.98.0.2 behind it, reachable only through
//           the tunnel
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "engine/client/client.h"
#include "engine/dataplane/client_router.h"
#include "engine/dataplane/client_router_linux.h"
#include "engine/ikev2/dial.h"
#include "tests/interop/gateway.h"
#include "tests/interop/routes.h"

namespace kestrune::interop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoamNet = "172.31.226";
constexpr const char* kNet2 = "172.31.228";
constexpr const char* kRoamGW = "172.31.226.1";
constexpr const char* kRoamFar = "10.98.0.2";
constexpr const char* kRoamPSK = "kestrune-roam-psk";

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The reply times of `ping -D` output ("[1700000000.123456] 64 bytes from …").
std::vector<double> replyTimes(const std::string& out) {
  std::vector<double> t;
  static const std::regex re(R"(\[(\d+\.\d+)\] \d+ bytes from)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
    t.push_back(std::stod((*it)[1].str()));
  }
  return t;
}

class Roam : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    tag = std::to_string(::getpid());
    gwNS = std::make_unique<NetNS>("mbg" + tag);
    clNS = std::make_unique<NetNS>("mbc" + tag);
    farNS = std::make_unique<NetNS>("mbf" + tag);
    ASSERT_TRUE(gwNS->ok() && clNS->ok() && farNS->ok());
    // No duplicate address detection at the gateway: its IPv6 link-local addresses are final
    // before it starts, so it sees no address change of its own during a move.
    ASSERT_EQ(gwNS->exec("sysctl -qw net.ipv6.conf.all.accept_dad=0"), 0);
    ASSERT_EQ(gwNS->exec("sysctl -qw net.ipv6.conf.default.accept_dad=0"), 0);
    ASSERT_TRUE(wireThreeHosts(*clNS, *gwNS, *farNS, "m", tag, kRoamNet, "172.31.227"));
    // Deleting the primary address keeps the secondary one (and promotes it).
    ASSERT_EQ(clNS->exec("sysctl -qw net.ipv4.conf.all.promote_secondaries=1"), 0);
    ASSERT_EQ(clNS->exec("sysctl -qw net.ipv4.conf.mc" + tag + ".promote_secondaries=1"), 0);
    // A link made after the gateway started makes it announce its addresses anew (MOBIKE),
    // at a moment of its own choosing that may fall into the move: it exists beforehand.
    if (secondLink) {
      std::string net2 = kNet2;
      ASSERT_TRUE(link(*clNS, "mc2" + tag, net2 + ".2/24", *gwNS, "mg2" + tag, net2 + ".1/24"));
    }
    dir = std::filesystem::temp_directory_path() / ("kestrune-roam-" + tag);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";
    gw = std::make_unique<Gateway>(*gwNS, dir / "gw");
    ASSERT_TRUE(gw->start(std::string("--psk ") + kRoamPSK + " --pool 10.98.0.100-10.98.0.199 --log-level 2"))
        << gw->startOutput();
  }
  void TearDown() override {
    gw.reset();
    farNS.reset();
    clNS.reset();
    gwNS.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  struct Up {
    std::shared_ptr<client::Session> session;
    client::Result result;
    std::unique_ptr<dataplane::ClientRouter> router;
  };

  base::Result<Up> dial() {
    base::Result<Up> out = base::Fail(errors::New("not run"));
    inside(*clNS, [&] {
      ikev2::Config cfg;
      cfg.Server = kRoamGW;
      cfg.PSK = kRoamPSK;
      cfg.LocalID = "client.test";
      cfg.TUNName = "mbtun";
      cfg.Logger = base::log::Logger(std::make_shared<base::log::KeyValueHandler>(logs, base::log::Level::Debug));
      auto d = ikev2::Dial(base::Context(), cfg);
      if (!d) {
        out = base::Fail(d.error());
        return;
      }
      Up up{d->first, d->second, nullptr};
      dataplane::LinuxRouterOptions ro;
      ro.resolvConfPath = (dir / "resolv.conf").string();
      ro.resolvedRunning = [] { return false; };
      auto router = applyTunnelRoutes(up.result, dataplane::NewLinuxRouterOps(ro));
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

  // Runs the network change under a 0.2 s ping, then Roam; checks that the pings come back
  // and the gateway kept its one IKE SA, now at newAddr.
  void moveUnderPing(Up& up, const std::function<bool()>& change, const std::string& newAddr) {
    auto ping = std::async(std::launch::async, [&] { return clNS->output(std::string("ping -D -n -i 0.2 -w 12 ") + kRoamFar); });
    // Wait for the first replies rather than a fixed time.
    ASSERT_EQ(clNS->exec(std::string("ping -c 1 -W 5 ") + kRoamFar), 0) << logs->str();
    ASSERT_TRUE(change()) << clNS->output("ip addr") << clNS->output("ip route");
    base::Error moved;
    inside(*clNS, [&] { moved = up.session->Roam(); });
    double roamed = wallNow();
    ASSERT_FALSE(moved) << moved.message() << "\n" << logs->str() << "\n" << gw->log();
    std::string out = ping.get();
    auto times = replyTimes(out);
    auto after = std::find_if(times.begin(), times.end(), [&](double t) { return t > roamed; });
    ASSERT_NE(after, times.end()) << "no ping reply after the move\n" << out << "\n" << logs->str() << "\n" << gw->log();
    std::printf("[ figure ] first reply %.0f ms after Roam returned; %zu replies after it\n", (*after - roamed) * 1000,
                static_cast<size_t>(times.end() - after));
    EXPECT_GE(times.end() - after, 3) << out;
    EXPECT_NE(logs->str().find("MOBIKE roamed to local " + newAddr), std::string::npos) << logs->str();

    // The gateway kept its IKE SA (one IKE_SA_INIT ever) and knows the new address.
    auto counters = gw->counters();
    EXPECT_EQ(counters["ike-init-in-req"], 1u);
    std::string sas = gw->swanctl("--list-sas");
    EXPECT_NE(sas.find("remote 'client.test' @ " + newAddr + "["), std::string::npos) << sas;
    std::string changed = "remote endpoint changed from " + std::string(kRoamNet) + ".2[";
    auto at = gw->log().find(changed);
    ASSERT_NE(at, std::string::npos) << gw->log();
    EXPECT_NE(gw->log().find("to " + newAddr + "[", at), std::string::npos);
    EXPECT_TRUE(errors::Is(up.session->Wait(base::WithTimeout(base::Context(), 20ms).first), base::ErrDeadlineExceeded))
        << "the session goes on";
  }

  void close(Up& up) {
    inside(*clNS, [&] {
      (void)up.router->Revert();  // the route pinned to the gateway may be gone with the old network
      EXPECT_FALSE(up.session->Close());
    });
  }

  bool secondLink = false;  // a second link between client and gateway, made in SetUp
  std::string tag;
  std::unique_ptr<NetNS> gwNS, clNS, farNS;
  std::unique_ptr<Gateway> gw;
  std::filesystem::path dir;
  std::shared_ptr<base::StringWriter> logs = std::make_shared<base::StringWriter>();
};

TEST_F(Roam, NewAddressOnTheSameLink) {
  auto up = dial();
  ASSERT_TRUE(up.has_value()) << up.error().message() << "\n" << logs->str() << "\n" << gw->log();
  std::string dev = "mc" + tag, net = kRoamNet;
  moveUnderPing(*up, [&] {
    return clNS->exec("ip addr add " + net + ".3/24 dev " + dev) == 0 &&
           clNS->exec("ip addr del " + net + ".2/24 dev " + dev) == 0 &&
           clNS->exec("ip route replace default via " + net + ".1 dev " + dev) == 0;
  }, net + ".3");
  close(*up);
}

class RoamTwoLinks : public Roam {
 protected:
  RoamTwoLinks() { secondLink = true; }
};

TEST_F(RoamTwoLinks, SecondLink) {
  std::string net2 = kNet2;
  auto up = dial();
  ASSERT_TRUE(up.has_value()) << up.error().message() << "\n" << logs->str() << "\n" << gw->log();
  std::string dev = "mc" + tag;
  // The first link loses the client's addresses; the gateway's address is reached over the
  // second one. The link itself stays up: a veth taken down drops the carrier of the
  // gateway's end too, and strongSwan then starts an address update of its own towards the
  // old address. Racing ours, it makes strongSwan fall back to rekeying the Child SA behind
  // that update, and its ESP keeps going to the old address meanwhile.
  moveUnderPing(*up, [&] {
    return clNS->exec("ip addr flush dev " + dev) == 0 &&
           clNS->exec("ip route replace default via " + net2 + ".1 dev mc2" + tag) == 0 &&
           clNS->exec(std::string("ip route replace ") + kRoamGW + " via " + net2 + ".1 dev mc2" + tag) == 0;
  }, net2 + ".2");
  close(*up);
}

}  // namespace
}  // namespace kestrune::interop
