// Our `lumarit connect -tcp` against libreswan's pluto, a home-router style responder that
// takes IKE over TCP (RFC 8229), with a relay between them that checks the framing of both
// directions on the wire:
//
//   client 198.51.100.2 ── 198.51.100.1  relay  203.0.113.1 ── 203.0.113.2 pluto
//
// pluto is a private copy (tests/interop/fetch-libreswan unpacks it into the build folder;
// installing the package would remove strongSwan). This kernel has neither ESP nor the
// espintcp upper-layer protocol, so pluto runs with a test-only preload (espintcp_shim.c)
// that frames its TCP stream in user space and acknowledges its kernel SA requests without
// installing them: ESP reaches pluto's socket and is dropped there. The ESP data path over
// TCP is tested against our own responder (responder_interop_test.cpp).
//
// The cases: one client's whole life over TCP, and pluto at its default proposals, which
// answers the client's first group with INVALID_KE_PAYLOAD and closes the stream.
//
// KESTRUNE_NO_LIBRESWAN=1 skips the test where libreswan cannot be fetched; without it, a
// failed fetch fails the test.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>

#include "tests/interop/checks.h"
#include "tests/interop/framing_relay.h"
#include "tests/interop/process.h"

namespace kestrune::interop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPSK = "kestrune-libreswan-tcp-interop-key";  // 32+ bytes: pluto warns below
constexpr const char* kClient = "198.51.100.2";
constexpr const char* kRelay = "198.51.100.1";  // the gateway address the client dials
constexpr const char* kRelayOut = "203.0.113.1";
constexpr const char* kGateway = "203.0.113.2";
constexpr const char* kDNS = "10.99.0.53";
constexpr uint8_t kIKE_SA_INIT = 34, kIKE_AUTH = 35, kINFORMATIONAL = 37;

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs cmd; its output (stdout and stderr) and whether it exited 0.
std::pair<bool, std::string> run(const std::string& cmd) {
  std::string out = capture(cmd + " 2>&1; echo \"exit=$?\"");
  size_t at = out.rfind("exit=");
  bool ok = at != std::string::npos && out.compare(at, 7, "exit=0\n") == 0;
  return {ok, out.substr(0, at)};
}

// The unpacked libreswan: pluto, whack, certutil and their private libraries.
struct Libreswan {
  fs::path root;
  std::string libs() const {
    for (const auto& e : fs::directory_iterator(root / "usr/lib"))
      if (e.path().filename().string().ends_with("-linux-gnu")) return e.path().string();
    return (root / "usr/lib").string();
  }
  fs::path bin(const std::string& name) const { return root / "usr/libexec/ipsec" / name; }
};

// pluto in the gateway namespace, its files under dir.
class Pluto {
 public:
  Pluto(const NetNS& ns, const Libreswan& ls, fs::path dir) : ns_(ns), ls_(ls), dir_(std::move(dir)) {}
  ~Pluto() { stop(); }

  // ike: pluto's IKE proposals, empty for its defaults.
  bool start(const std::string& ike, std::string& why) {
    fs::remove_all(dir_);
    for (const char* d : {"run", "nss", "ipsec.d"}) fs::create_directories(dir_ / d);
    std::ofstream(dir_ / "ipsec.conf") << "config setup\n"
                                          "  listen-tcp=yes\n"
                                          "  dumpdir=" << (dir_ / "run").string() << "\n"
                                          "\n"
                                          "conn rw\n"
                                          "  ikev2=insist\n"
                                          "  authby=secret\n"
                                          "  left=" << kGateway << "\n"
                                          "  leftid=@gw.example\n"
                                          "  leftsubnet=0.0.0.0/0\n"
                                          "  leftupdown=/bin/true\n"
                                          "  right=%any\n"
                                          "  rightid=@client.example\n"
                                          "  rightaddresspool=10.99.0.10-10.99.0.20\n"
                                          "  modecfgdns=" << kDNS << "\n"
                                          "  narrowing=yes\n"
                                          "  enable-tcp=yes\n"
                                          "  tcp-remoteport=4500\n"
                                       << (ike.empty() ? "" : "  ike=" + ike + "\n") << "  auto=add\n";
    std::ofstream(dir_ / "ipsec.secrets") << "@gw.example @client.example : PSK \"" << kPSK << "\"\n";
    fs::permissions(dir_ / "ipsec.secrets", fs::perms::owner_read | fs::perms::owner_write);
    auto [made, out] = run("LD_LIBRARY_PATH=" + ls_.libs() + " " + (ls_.root / "usr/bin/certutil").string() +
                           " -N -d sql:" + (dir_ / "nss").string() + " --empty-password");
    if (!made) {
      why = "certutil: " + out;
      return false;
    }
    // pluto runs the addconn beside it from the path compiled in, /usr/libexec/ipsec: the
    // private copy is laid over /usr/libexec in pluto's own mount namespace only.
    std::string setup = "mount -t overlay overlay -o lowerdir=" + (ls_.root / "usr/libexec").string() +
                        ":/usr/libexec /usr/libexec || exit 1; export LD_LIBRARY_PATH=" + ls_.libs() +
                        " LD_PRELOAD=" + KESTRUNE_ESPINTCP_SHIM + " ESPINTCP_SHIM_LOG=" + shimLog_().string();
    std::vector<std::string> argv = {ls_.bin("pluto").string(),
                                     "--config",      (dir_ / "ipsec.conf").string(),
                                     "--rundir",      (dir_ / "run").string(),
                                     "--nssdir",      (dir_ / "nss").string(),
                                     "--secretsfile", (dir_ / "ipsec.secrets").string(),
                                     "--ipsecdir",    (dir_ / "ipsec.d").string(),
                                     "--logfile",     log_().string(),
                                     "--no-dnssec",   "--nhelpers",
                                     "1",             "--nofork"};
    if (!proc_.startWith(ns_, argv, dir_ / "pluto.out", setup)) {
      why = "fork failed";
      return false;
    }
    // The connection is loaded and the TCP port listens once the secrets are read.
    bool up = eventually(
        [&] {
          std::string l = log();
          return !proc_.running() || (l.find("\"rw\": added IKEv2 connection") != std::string::npos &&
                                      l.find(std::string("adding TCP interface ")) != std::string::npos &&
                                      l.find("loading secrets from") != std::string::npos);
        },
        15s);
    if (!up || !proc_.running()) {
      why = "pluto did not come up:\n" + output() + "\n--- pluto.log:\n" + log();
      return false;
    }
    return true;
  }
  void stop() { proc_.stop(SIGTERM, 10s); }
  bool running() { return proc_.running(); }
  std::string log() const { return readFile(log_()); }
  // pluto's standard output and error, then the preload's lines.
  std::string output() const { return proc_.output() + readFile(shimLog_()); }
  std::string whack(const std::string& args) const {
    return run("LD_LIBRARY_PATH=" + ls_.libs() + " " + ls_.bin("whack").string() + " --ctlsocket " +
               (dir_ / "run/pluto.ctl").string() + " " + args)
        .second;
  }

 private:
  fs::path log_() const { return dir_ / "pluto.log"; }
  fs::path shimLog_() const { return dir_ / "shim.log"; }
  const NetNS& ns_;
  const Libreswan& ls_;
  fs::path dir_;
  Process proc_;
};

class LibreswanTCP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    if (std::getenv("KESTRUNE_NO_LIBRESWAN")) return;
    auto [fetched, out] = run(std::string(KESTRUNE_SOURCE_DIR) + "/tests/interop/fetch-libreswan " +
                              KESTRUNE_LIBRESWAN_ROOT);
    if (!fetched) {
      fetchError = out;
      return;
    }
    tag = std::to_string(::getpid());
    top = fs::temp_directory_path() / ("kestrune-lsw-" + tag);
    fs::create_directories(top);
    clientNS = new NetNS("lswc-" + tag);
    relayNS = new NetNS("lswr-" + tag);
    gatewayNS = new NetNS("lswg-" + tag);
    wired = clientNS->ok() && relayNS->ok() && gatewayNS->ok() &&
            link(*clientNS, "lswc", std::string(kClient) + "/24", *relayNS, "lswrc", std::string(kRelay) + "/24") &&
            clientNS->exec(std::string("ip route add default via ") + kRelay) == 0 &&
            link(*relayNS, "lswrg", std::string(kRelayOut) + "/24", *gatewayNS, "lswg",
                 std::string(kGateway) + "/24");
  }
  static void TearDownTestSuite() {
    delete clientNS;
    delete relayNS;
    delete gatewayNS;
    clientNS = relayNS = gatewayNS = nullptr;
    std::error_code ec;
    if (!top.empty()) fs::remove_all(top, ec);
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (std::getenv("KESTRUNE_NO_LIBRESWAN")) GTEST_SKIP() << "KESTRUNE_NO_LIBRESWAN is set";
    ASSERT_EQ(fetchError, "") << "libreswan could not be fetched (set KESTRUNE_NO_LIBRESWAN=1 to skip this test)";
    ASSERT_TRUE(wired) << "namespace setup failed";
  }

  // `lumarit connect -tcp` in the client namespace towards the relay, its files in dir.
  static bool startClient(Process& conn, const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "psk") << kPSK << "\n";
    fs::permissions(dir / "psk", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";
    return conn.start(*clientNS,
                      {KESTRUNE_LUMARIT, "connect", "ikev2", "-gateway", kRelay, "-local-id", "client.example",
                       "-server-id", "gw.example", "-psk-file", (dir / "psk").string(), "-tun", "lswtun0", "-tcp"},
                      dir / "connect.out", dir / "resolv.conf");
  }

  static inline NetNS *clientNS = nullptr, *relayNS = nullptr, *gatewayNS = nullptr;
  static inline fs::path top;
  static inline std::string tag, fetchError;
  static inline bool wired = false;
};

// The whole life of one client over TCP: IKE_SA_INIT and IKE_AUTH, an address and DNS
// server from pluto's pool, pluto's Child SA set up for ESP in TCP, ESP frames on the
// stream carrying the SPI pluto chose, and on SIGTERM the Delete over the same stream and a
// clean end of it. Every frame both ways is checked on the wire.
TEST_F(LibreswanTCP, ConnectOverTCPAndClose) {
  Libreswan ls{KESTRUNE_LIBRESWAN_ROOT};
  Pluto pluto(*gatewayNS, ls, top / "pluto");
  std::string why;
  // Our client's first guess of a group comes first, so that no retry is needed here.
  ASSERT_TRUE(pluto.start("aes_gcm256-sha2_512+sha2_256-dh31+dh19+modp2048", why)) << why;

  std::unique_ptr<FramingRelay> relay;
  inside(*relayNS, [&] { relay = std::make_unique<FramingRelay>(kRelay, 4500, kGateway, 4500); });
  ASSERT_TRUE(relay && relay->ok()) << (relay ? relay->error() : "");

  fs::path cdir = top / "connect";
  Process conn;
  ASSERT_TRUE(startClient(conn, cdir));
  auto explain = [&] {
    return "--- lumarit:\n" + conn.output() + "--- pluto.log:\n" + pluto.log() + "--- pluto output:\n" +
           pluto.output() + "--- relay: initiator " + relay->initiator().exchanges() + "; responder " +
           relay->responder().exchanges();
  };
  ASSERT_TRUE(conn.waitFor("routes applied", 30s)) << explain();

  // The client's view: the stream, its address from the pool, the DNS server.
  std::string out = conn.output();
  EXPECT_NE(out.find(std::string("IKE and ESP ride one RFC 8229 TCP stream to ") + kRelay + ":4500"), std::string::npos)
      << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(connected on lswtun0: IP 10\.99\.0\.(\d+)/\S*, .*DNS \[([^\]]*)\])")))
      << out;
  int host = std::stoi(m[1]);
  EXPECT_TRUE(host >= 10 && host <= 20) << out;
  EXPECT_EQ(m[2], kDNS) << out;
  EXPECT_NE(readFile(cdir / "resolv.conf").find(std::string("nameserver ") + kDNS), std::string::npos)
      << readFile(cdir / "resolv.conf");

  // pluto's view: both SAs established, the Child SA for ESP in TCP, the lease ours.
  std::string lease = "10.99.0." + std::to_string(host);
  EXPECT_TRUE(eventually([&] { return pluto.log().find("established Child SA") != std::string::npos; }, 10s))
      << explain();
  std::string status = pluto.whack("--status");
  EXPECT_NE(status.find("ESTABLISHED_IKE_SA"), std::string::npos) << status;
  EXPECT_NE(status.find("ESTABLISHED_CHILD_SA"), std::string::npos) << status;
  EXPECT_NE(status.find(lease), std::string::npos) << status;
  std::string shim = pluto.output();
  EXPECT_NE(shim.find("TCP_ULP espintcp taken over"), std::string::npos) << shim;
  EXPECT_NE(shim.find("encap espintcp"), std::string::npos) << shim;

  // Packets into the tunnel leave as ESP frames carrying the SPI pluto chose for its side;
  // pluto's socket receives and drops them (nothing answers).
  clientNS->exec(std::string("ping -c 2 -i 0.2 -W 1 ") + kDNS);
  ASSERT_TRUE(eventually([&] { return !relay->initiator().espSPIs.empty(); }, 10s)) << explain();
  char spi[16];
  std::snprintf(spi, sizeof spi, "0x%08x", relay->initiator().espSPIs.front());
  EXPECT_TRUE(eventually(
      [&] { return pluto.output().find(std::string("ESP frame dropped: spi ") + spi) != std::string::npos; }, 10s))
      << pluto.output();
  EXPECT_NE(pluto.output().find(std::string("spi ") + spi + " proto 50 encap espintcp"), std::string::npos)
      << "the SPI on the wire is not one pluto set up\n"
      << pluto.output();

  // SIGTERM: the client deletes the IKE SA over the stream, waits for the answer and closes.
  EXPECT_EQ(conn.stop(SIGTERM, 15s), 0) << conn.output();
  EXPECT_TRUE(eventually([&] { return relay->finished(); }, 10s)) << explain();
  EXPECT_TRUE(eventually([&] { return pluto.whack("--status").find("ESTABLISHED_IKE_SA") == std::string::npos; }, 10s))
      << pluto.whack("--status");
  std::string plog = pluto.log();
  // pluto answers a Delete without a notification of its own, and drops the instance.
  EXPECT_NE(plog.find("deleting state (STATE_V2_ESTABLISHED_IKE_SA)"), std::string::npos) << plog;
  EXPECT_NE(plog.find("deleting connection instance with peer"), std::string::npos) << plog;
  EXPECT_NE(pluto.output().find("xfrm DELSA"), std::string::npos) << pluto.output();
  EXPECT_EQ(readFile(cdir / "resolv.conf"), "nameserver 192.0.2.53\n");

  // The wire, both ways: RFC 8229 framing throughout, and the exchanges in order.
  FramedStream up = relay->initiator(), down = relay->responder();
  EXPECT_TRUE(up.prefix);
  EXPECT_FALSE(down.prefix);
  EXPECT_EQ(up.faults, std::vector<std::string>{});
  EXPECT_EQ(down.faults, std::vector<std::string>{});
  EXPECT_TRUE(up.ended && down.ended);
  ASSERT_GE(up.ike.size(), 3u) << up.exchanges();
  ASSERT_GE(down.ike.size(), 3u) << down.exchanges();
  EXPECT_EQ(up.ike[0].exchange, kIKE_SA_INIT);
  EXPECT_EQ(up.ike[1].exchange, kIKE_AUTH);
  EXPECT_EQ(down.ike[0].exchange, kIKE_SA_INIT);
  EXPECT_EQ(down.ike[1].exchange, kIKE_AUTH);
  for (const auto& msg : up.ike) EXPECT_FALSE(msg.response && msg.exchange != kINFORMATIONAL) << up.exchanges();
  for (const auto& msg : down.ike) EXPECT_TRUE(msg.response || msg.exchange == kINFORMATIONAL) << down.exchanges();
  // The client's last word is its Delete, answered by pluto.
  EXPECT_EQ(up.ike.back().exchange, kINFORMATIONAL) << up.exchanges();
  EXPECT_FALSE(up.ike.back().response) << up.exchanges();
  EXPECT_EQ(down.ike.back().exchange, kINFORMATIONAL) << down.exchanges();
  EXPECT_TRUE(down.ike.back().response) << down.exchanges();
  EXPECT_EQ(down.espSPIs.size(), 0u);

  if (HasFailure()) std::printf("%s\n", explain().c_str());
}

// pluto at its defaults prefers MODP2048 to the client's first guess, answers with
// INVALID_KE_PAYLOAD and closes the stream: the client says IKE_SA_INIT again in the asked
// group on a new stream, and the tunnel comes up there.
TEST_F(LibreswanTCP, GroupRetryOnANewStream) {
  Libreswan ls{KESTRUNE_LIBRESWAN_ROOT};
  Pluto pluto(*gatewayNS, ls, top / "pluto-defaults");
  std::string why;
  ASSERT_TRUE(pluto.start("", why)) << why;
  std::unique_ptr<FramingRelay> relay;
  inside(*relayNS, [&] { relay = std::make_unique<FramingRelay>(kRelay, 4500, kGateway, 4500); });
  ASSERT_TRUE(relay && relay->ok()) << (relay ? relay->error() : "");

  fs::path cdir = top / "connect-defaults";
  Process conn;
  ASSERT_TRUE(startClient(conn, cdir));
  ASSERT_TRUE(conn.waitFor("routes applied", 30s)) << conn.output() << "--- pluto.log:\n" << pluto.log();
  EXPECT_NE(conn.output().find("responder asked for key exchange group 14"), std::string::npos) << conn.output();
  EXPECT_TRUE(eventually([&] { return pluto.log().find("established Child SA") != std::string::npos; }, 10s))
      << pluto.log();

  ASSERT_EQ(relay->connections(), 2u);
  FramedStream up0 = relay->initiator(0), down0 = relay->responder(0);
  EXPECT_EQ(up0.exchanges(), "34");
  EXPECT_EQ(down0.exchanges(), "34r");
  EXPECT_TRUE(up0.prefix && up0.ended && down0.ended);
  EXPECT_EQ(up0.faults, std::vector<std::string>{});
  EXPECT_EQ(down0.faults, std::vector<std::string>{});
  FramedStream up1 = relay->initiator(1), down1 = relay->responder(1);
  EXPECT_TRUE(up1.prefix);
  EXPECT_EQ(up1.exchanges().rfind("34 35", 0), 0u) << up1.exchanges();
  EXPECT_EQ(down1.exchanges().rfind("34r 35r", 0), 0u) << down1.exchanges();
  EXPECT_EQ(up1.faults, std::vector<std::string>{});
  EXPECT_EQ(down1.faults, std::vector<std::string>{});

  EXPECT_EQ(conn.stop(SIGTERM, 15s), 0) << conn.output();
  EXPECT_TRUE(eventually([&] { return relay->finished(); }, 10s));
}

}  // namespace
}  // namespace kestrune::interop
