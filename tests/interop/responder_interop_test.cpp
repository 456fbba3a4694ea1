// Our responder, `lumarit serve ikev2`, as a real process in a namespace of its own, with
// strongSwan's charon as the client: each charon runs in a namespace of its own on one
// shared link (a bridge in the responder's namespace), asks for a virtual address, and
// reaches a host behind the responder through the tunnel. The cases: the defaults and
// traffic both ways, a table of suites, a key-exchange group retry, a wrong key, IKE
// fragments, rekeys and liveness checks started by either end, a client killed and
// started again, two and then twenty clients at once; and our own `lumarit connect`
// against it, down to the Delete that frees its address, over UDP and over TCP, with
// AGGFRAG aggregation, paced at a constant rate on both ends, with EAP-MSCHAPv2, with
// ML-KEM-768 in IKE_INTERMEDIATE, and with certificates (RSA, ECDSA, ML-DSA) both ways.
//
//   client i  172.31.238.(10+i)/24 ──┐
//                                     br (172.31.238.1)  responder  ── 172.31.239.1 ── far 10.97.0.2
//   client j  172.31.238.(10+j)/24 ──┘  TUN 10.98.0.1/24, fd98::1/64
//
// The far host routes only the pool back through the responder, so its answers can only
// come back through the tunnel.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/internal/cryptoutil/testutil.h"
#include "engine/internal/ikev2/eap/mschapv2.h"
#include "engine/internal/ikev2/ike/cert_testing.h"
#include "tests/interop/checks.h"
#include "tests/interop/gateway.h"
#include "tests/interop/peer.h"
#include "tests/interop/process.h"

namespace kestrune::interop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPSK = "kestrune-responder-psk";
constexpr const char* kLink = "172.31.238";
constexpr const char* kServer = "172.31.238.1";
constexpr const char* kFar = "10.97.0.2";
constexpr const char* kInner = "10.98.0.1";  // the responder's own inner address: the pool's first host
constexpr const char* kInner6 = "fd98::1";
constexpr const char* kPool = "10.98.0.0/24";
constexpr const char* kPool6 = "fd98::/64";
constexpr const char* kLumarit = KESTRUNE_LUMARIT;
constexpr int kMaxClients = 20;

// Runs fn(i) for i in [0, n) on threads of their own and waits for all.
void parallel(int n, const std::function<void(int)>& fn) {
  std::vector<std::jthread> ts;
  for (int i = 0; i < n; i++) ts.emplace_back([&fn, i] { fn(i); });
}

// What a case asks of the responder beyond the defaults.
struct ServeSettings {
  std::string ikeProposals, espProposals;  // empty: the defaults
  int childRekey = 0, ikeRekey = 0;        // seconds; 0: the defaults
  int liveness = 0;                        // seconds; 0: the default
  std::string dns = "10.98.0.53";          // handed out, comma-separated
  bool tcp = false;                        // also accept RFC 8229 streams
  bool iptfs = false;                      // answer USE_AGGFRAG
  int iptfsRate = 0;                       // bytes per second towards each peer; 0: none
  int shape = 0;                           // per-flow budget padded to full size; 0: off
  std::string eapUsers;                    // the -eap-users file's lines; empty: no EAP
  bool postQuantum = false;                // accept ML-KEM-768 in IKE_INTERMEDIATE
  std::string cert, key, ca;               // -cert, -key, -ca files; empty: none
};

// `lumarit serve ikev2` in the responder's namespace.
class Serve {
 public:
  Serve(const NetNS& ns, std::filesystem::path dir) : ns_(ns), dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  ~Serve() { stop(); }

  bool start(const ServeSettings& s) {
    stop();
    {
      std::ofstream(dir_ / "psk") << kPSK << "\n";
      std::ofstream(dir_ / "resolv.conf") << "nameserver 192.0.2.53\n";
    }
    std::filesystem::permissions(dir_ / "psk", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::vector<std::string> argv = {kLumarit,  "serve",      "ikev2",   "-listen",  kServer,
                                     "-pool",   kPool,        "-pool6",  kPool6,     "-dns",
                                     s.dns,     "-local-id", "gw.test", "-psk-file", (dir_ / "psk").string(),
                                     "-tun",    "krsrv0"};
    auto opt = [&](const std::string& name, const std::string& v) {
      if (v.empty() || v == "0") return;
      argv.push_back("-" + name);
      argv.push_back(v);
    };
    opt("ike-proposals", s.ikeProposals);
    opt("esp-proposals", s.espProposals);
    opt("rekey", std::to_string(s.childRekey));
    opt("ike-rekey", std::to_string(s.ikeRekey));
    opt("liveness", std::to_string(s.liveness));
    if (!s.eapUsers.empty()) {
      std::ofstream(dir_ / "eap-users") << s.eapUsers;
      std::filesystem::permissions(dir_ / "eap-users", std::filesystem::perms::owner_read);
      argv.insert(argv.end(), {"-eap-users", (dir_ / "eap-users").string()});
    }
    if (s.tcp) argv.push_back("-tcp");
    if (s.iptfs) argv.push_back("-iptfs");
    opt("iptfs-rate", std::to_string(s.iptfsRate));
    opt("shape", std::to_string(s.shape));
    if (s.postQuantum) argv.push_back("-post-quantum");
    opt("cert", s.cert);
    opt("key", s.key);
    opt("ca", s.ca);
    if (!proc_.start(ns_, argv, dir_ / "serve.out", dir_ / "resolv.conf")) return false;
    return proc_.waitFor("lumarit: serving (ikev2) on", 10s);
  }
  // SIGTERM; the exit code.
  int stop() { return proc_.stop(SIGTERM, 10s); }
  bool running() { return proc_.running(); }
  std::string output() const { return proc_.output(); }

  // The peer table printed on SIGUSR1 (written at once: a header line and a row per peer,
  // or "no peers").
  std::string peers() {
    size_t from = proc_.output().size();
    proc_.signal(SIGUSR1);
    std::string table;
    eventually(
        [&] {
          table = proc_.output().substr(std::min(from, proc_.output().size()));
          return table.find("no peers\n") != std::string::npos || table.find("  ID  ") != std::string::npos;
        },
        5s);
    return table;
  }

 private:
  const NetNS& ns_;
  std::filesystem::path dir_;
  Process proc_;
};

// `lumarit connect ikev2` (or another variant) in a client namespace.
class Connect {
 public:
  Connect(const NetNS& ns, std::filesystem::path dir) : ns_(ns), dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  bool start(const std::string& localID, const std::vector<std::string>& extra, const std::string& variant = "ikev2") {
    {
      std::ofstream(dir_ / "psk") << kPSK << "\n";
      std::ofstream(dir_ / "resolv.conf") << "nameserver 192.0.2.53\n";
    }
    // A key others may read is refused.
    std::filesystem::permissions(dir_ / "psk", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::vector<std::string> argv = {kLumarit, "connect", variant, "-gateway", kServer, "-local-id", localID,
                                     "-psk-file", (dir_ / "psk").string(), "-tun", "krcl0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc_.start(ns_, argv, dir_ / "connect.out", dir_ / "resolv.conf")) return false;
    return proc_.waitFor("routes applied", 30s);
  }
  Process& proc() { return proc_; }
  std::string output() const { return proc_.output(); }
  // The address from "connected on krcl0: IP 10.98.0.2/…".
  std::string address() const {
    std::smatch m;
    std::string out = output();
    if (std::regex_search(out, m, std::regex(R"(connected on \S+: IP ([0-9.]+)/)"))) return m[1];
    return "";
  }

 private:
  const NetNS& ns_;
  std::filesystem::path dir_;
  Process proc_;
};

// One client host on the link: its namespace and a charon of its own.
struct ClientHost {
  ClientHost(int i, const std::string& tag, const std::filesystem::path& top)
      : index(i),
        ns("krc" + std::to_string(i) + "-" + tag),
        addr(std::string(kLink) + "." + std::to_string(10 + i)),
        id("client" + std::to_string(i) + ".test"),
        peer(ns, top / ("c" + std::to_string(i))) {}
  // peer.sh options for this client: the responder, its key and identity, plus extra.
  std::string options(const std::string& extra = "") const {
    return std::string("--remote ") + kServer + " --psk " + kPSK + " --local-id " + id + " " + extra;
  }
  int index;
  NetNS ns;
  std::string addr, id;
  Peer peer;
  bool wired = false;
};

class ResponderInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    tag = std::to_string(::getpid());
    top = std::filesystem::temp_directory_path() / ("kestrune-resp-" + tag);
    std::filesystem::create_directories(top);
    serveNS = new NetNS("krs-" + tag);
    farNS = new NetNS("krf-" + tag);
    ok = serveNS->ok() && farNS->ok() && addBridge(*serveNS, "krbr", std::string(kServer) + "/24") &&
         sh("ip link add krfar netns " + serveNS->name() + " type veth peer name krfar netns " + farNS->name()) == 0 &&
         serveNS->exec("ip addr add 172.31.239.1/32 dev krfar") == 0 &&
         serveNS->exec("ip link set krfar up") == 0 &&
         serveNS->exec(std::string("ip route add ") + kFar + "/32 dev krfar") == 0 &&
         farNS->exec(std::string("ip addr add ") + kFar + "/32 dev krfar") == 0 &&
         farNS->exec("ip link set krfar up") == 0 && farNS->exec("ip route add 172.31.239.1 dev krfar") == 0 &&
         farNS->exec(std::string("ip route add ") + kPool + " via 172.31.239.1") == 0 &&
         serveNS->exec("sysctl -qw net.ipv4.ip_forward=1") == 0;
  }
  static void TearDownTestSuite() {
    for (auto*& c : clients) {
      delete c;
      c = nullptr;
    }
    delete farNS;
    delete serveNS;
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(ok) << "namespace setup failed";
    serve = std::make_unique<Serve>(*serveNS, top / "serve");
  }
  void TearDown() override {
    parallel(kMaxClients, [](int i) {
      if (clients[i]) clients[i]->peer.stop();
    });
    if (serve) {
      if (HasFailure()) std::printf("--- lumarit serve:\n%s\n", serve->output().c_str());
      serve.reset();
    }
  }

  // Client host i (0 ≤ i < kMaxClients), wired on first use.
  static ClientHost& client(int i) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    if (!clients[i]) {
      auto* c = new ClientHost(i, tag, top);
      c->wired = c->ns.ok() && attachToBridge(c->ns, "krc", c->addr + "/24", kServer, *serveNS,
                                              "krp" + std::to_string(i), "krbr");
      clients[i] = c;
    }
    return *clients[i];
  }

  // Starts charon on client i with extra peer.sh options; true when its Child SA is up.
  bool up(int i, const std::string& extra = "") {
    ClientHost& c = client(i);
    return c.wired && c.peer.start(c.options(extra));
  }
  static std::string why(int i) {
    ClientHost& c = client(i);
    return c.peer.startOutput() + "\n--- charon:\n" + c.peer.log();
  }

  static inline NetNS *serveNS = nullptr, *farNS = nullptr;
  static inline std::array<ClientHost*, kMaxClients> clients{};
  static inline std::filesystem::path top;
  static inline std::string tag;
  static inline bool ok = false;
  std::unique_ptr<Serve> serve;
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits until a TCP port listens in ns.
bool listening(const NetNS& ns, int port) {
  return eventually([&] { return ns.output("ss -Hltn").find(":" + std::to_string(port) + " ") != std::string::npos; },
                    5s);
}

// The fixture itself against strongSwan's own gateway: two clients with addresses of their
// own, traffic both ways, and a client killed and started again that gets its address back.
TEST_F(ResponderInterop, ClientFixtureAgainstStrongSwansGateway) {
  Gateway gw(*serveNS, top / "gw");
  ASSERT_TRUE(gw.start(std::string("--psk ") + kPSK + " --pool 10.98.0.100-10.98.0.199")) << gw.startOutput();
  parallel(2, [&](int i) { EXPECT_TRUE(up(i)) << why(i); });
  std::set<std::string> vips;
  for (int i = 0; i < 2; i++) {
    std::string v = client(i).peer.vip4();
    EXPECT_EQ(v.rfind("10.98.0.1", 0), 0u) << client(i).peer.listSAs();
    vips.insert(v);
    EXPECT_EQ(ping(client(i).ns, kFar, 2).received, 2);
    EXPECT_EQ(ping(*farNS, v, 2).received, 2);
  }
  EXPECT_EQ(vips.size(), 2u);
  std::string before = client(0).peer.vip4();
  client(0).peer.kill();
  ASSERT_TRUE(client(0).peer.restart()) << why(0);
  EXPECT_EQ(client(0).peer.vip4(), before);
  EXPECT_EQ(ping(client(0).ns, kFar, 2).received, 2);
  // The clients say goodbye while the gateway still answers.
  parallel(2, [](int i) { client(i).peer.stop(); });
}

// Everything at its default: addresses of both families and the DNS server handed out,
// pings both ways (to the host behind the responder and to the responder itself), TCP
// both ways, the client in the peer table, and its Delete takes it out again.
TEST_F(ResponderInterop, DefaultsCarryTrafficBothWays) {
  ASSERT_TRUE(serve->start({})) << serve->output();
  ASSERT_TRUE(up(0)) << why(0);
  ClientHost& c = client(0);
  std::string v4 = c.peer.vip4(), v6;
  for (const auto& a : c.peer.vips())
    if (a.find(':') != std::string::npos) v6 = a;
  std::string listing = c.peer.listSAs();
  ASSERT_EQ(v4.rfind("10.98.0.", 0), 0u) << listing;
  EXPECT_NE(v4, kInner) << "the responder leased its own address";
  EXPECT_EQ(v6.rfind("fd98::", 0), 0u) << listing;
  EXPECT_NE(v6, kInner6);
  EXPECT_NE(readFile(c.peer.dir() / "resolv.conf").find("10.98.0.53"), std::string::npos) << c.peer.log();

  EXPECT_EQ(ping(c.ns, kFar, 3).received, 3) << c.peer.log();
  EXPECT_EQ(ping(c.ns, kInner, 2).received, 2);
  EXPECT_EQ(ping(*farNS, v4, 3).received, 3);
  EXPECT_EQ(ping(*serveNS, v4, 2).received, 2);
  if (!v6.empty()) {
    EXPECT_EQ(ping(c.ns, kInner6, 2).received, 2);
    EXPECT_EQ(ping(*serveNS, v6, 2).received, 2);
  }
  // A packet as large as charon's adapter takes (MTU 1400).
  EXPECT_EQ(c.ns.exec(std::string("ping -c 1 -W 2 -s 1372 ") + kFar), 0);

  // TCP both ways, a second each.
  ASSERT_EQ(farNS->exec(std::string("iperf3 -s -D -1 -B ") + kFar + " -p 5301"), 0);
  ASSERT_TRUE(listening(*farNS, 5301));
  EXPECT_EQ(c.ns.exec(std::string("iperf3 -c ") + kFar + " -p 5301 -t 1 --connect-timeout 5000"), 0);
  ASSERT_EQ(farNS->exec(std::string("iperf3 -s -D -1 -B ") + kFar + " -p 5302"), 0);
  ASSERT_TRUE(listening(*farNS, 5302));
  EXPECT_EQ(c.ns.exec(std::string("iperf3 -c ") + kFar + " -p 5302 -t 1 -R --connect-timeout 5000"), 0);

  std::string table = serve->peers();
  EXPECT_NE(table.find(c.id), std::string::npos) << table;
  EXPECT_NE(table.find(c.addr), std::string::npos) << table;

  // The client's Delete ends the peer at the responder.
  EXPECT_TRUE(c.peer.terminate()) << readFile(c.peer.dir() / "terminate.log");
  EXPECT_TRUE(eventually([&] { return (table = serve->peers()).find(c.id) == std::string::npos; }, 5s)) << table;
}

// One client per suite, all at once, against a responder configured with every algorithm:
// each encryption, PRF, integrity algorithm, group and ESP suite is chosen at least once,
// and each tunnel carries a ping.
TEST_F(ResponderInterop, SuiteTable) {
  struct Row {
    const char* ike;
    const char* esp;
  };
  const std::vector<Row> rows = {
      {"aes256gcm16-prfsha256-x25519", "aes256gcm16"},
      {"aes128gcm16-prfsha384-ecp256", "aes128gcm16"},
      {"chacha20poly1305-prfsha512-ecp384", "chacha20poly1305"},
      {"aes256-sha256-prfsha256-ecp521", "aes256-sha256"},
      {"aes256-sha384-prfsha384-modp2048", "aes256-sha384"},
      {"aes256-sha512-prfsha512-modp3072", "aes256-sha512"},
      {"aes256-sha1-prfsha1-modp4096", "aes256-sha1"},
      {"aes128-sha256-prfsha256-x25519", "aes128-sha256"},
      {"aes128-sha1-prfsha1-x25519", "aes128-sha1"},
  };
  // Every algorithm the engine knows, where the defaults take only the strong ones.
  const std::string groups = "x25519-ecp256-ecp384-ecp521-modp2048-modp3072-modp4096";
  ServeSettings s;
  s.ikeProposals = "aes256gcm16-aes128gcm16-chacha20poly1305-prfsha256-prfsha384-prfsha512-prfsha1-" + groups +
                   ",aes256-aes128-sha256-sha384-sha512-sha1-prfsha256-prfsha384-prfsha512-prfsha1-" + groups;
  s.espProposals = "aes256gcm16-aes128gcm16-chacha20poly1305,aes256-aes128-sha256-sha384-sha512-sha1";
  ASSERT_TRUE(serve->start(s)) << serve->output();
  parallel(static_cast<int>(rows.size()), [&](int i) {
    const Row& r = rows[i];
    SCOPED_TRACE(std::string(r.ike) + " / " + r.esp);
    ASSERT_TRUE(up(i, std::string("--ike-proposals ") + r.ike + " --esp-proposals " + r.esp)) << why(i);
    // Nine handshakes at once keep the two cores busy: an echo may wait longer than its
    // two seconds while the others still run; each suite must carry small and large
    // packets within a generous bound.
    EXPECT_TRUE(eventually([&] { return ping(client(i).ns, kFar, 1).received == 1; }, 20s));
    EXPECT_TRUE(
        eventually([&] { return client(i).ns.exec(std::string("ping -c 1 -W 2 -s 1200 ") + kFar) == 0; }, 20s));
  });
}

// A client whose first group the responder does not take is asked for another and comes
// up with it; a wrong key is refused; a client that sends small IKE fragments comes up, and
// the responder's answer, made longer than its fragment threshold by a long list of DNS
// servers, arrives in fragments too.
TEST_F(ResponderInterop, GroupRetryWrongKeyAndFragments) {
  ServeSettings s;
  s.ikeProposals = "aes256gcm16-prfsha256-x25519";
  // 160 servers, 8 octets each in the configuration reply.
  s.dns = "10.98.0.53";
  for (int i = 1; i < 160; i++) s.dns += ",10.98.1." + std::to_string(i);
  ASSERT_TRUE(serve->start(s)) << serve->output();
  parallel(3, [&](int i) {
    ClientHost& c = client(i);
    switch (i) {
      case 0: {
        // One proposal with two groups; the key exchange goes out for the first.
        ASSERT_TRUE(up(0, "--ike-proposals aes256gcm16-prfsha256-ecp256-x25519")) << why(0);
        std::string log = c.peer.log();
        EXPECT_NE(log.find("peer didn't accept DH group ECP_256, it requested CURVE_25519"), std::string::npos) << log;
        EXPECT_NE(c.peer.listSAs().find("CURVE_25519"), std::string::npos) << c.peer.listSAs();
        EXPECT_EQ(ping(c.ns, kFar, 1).received, 1);
        break;
      }
      case 1: {
        EXPECT_FALSE(up(1, "--psk not-the-key")) << c.peer.listSAs();
        std::string log = c.peer.log();
        EXPECT_NE(log.find("AUTHENTICATION_FAILED"), std::string::npos) << log;
        break;
      }
      case 2: {
        ASSERT_TRUE(up(2, "--fragment-size 300 --ike-proposals aes256gcm16-prfsha256-x25519")) << why(2);
        std::string log = c.peer.log();
        EXPECT_NE(log.find("splitting IKE message"), std::string::npos) << "charon sent no fragments\n" << log;
        EXPECT_NE(log.find("reassembled fragmented IKE message"), std::string::npos)
            << "the responder's answer came in one piece\n"
            << log;
        EXPECT_EQ(ping(c.ns, kFar, 1).received, 1);
        break;
      }
    }
  });
  std::string table = serve->peers();
  EXPECT_EQ(table.find(client(1).id), std::string::npos) << table;
}

// charon rekeys its Child SA and IKE SA on short timers while a ping runs; another charon
// on an idle tunnel checks the responder's liveness every two seconds.
TEST_F(ResponderInterop, ClientRekeysAndChecksLiveness) {
  ASSERT_TRUE(serve->start({})) << serve->output();
  parallel(2, [&](int i) {
    ClientHost& c = client(i);
    if (i == 0) {
      ASSERT_TRUE(up(0, "--child-rekey 3 --ike-rekey 7")) << why(0);
      PingResult p = ping(c.ns, kFar, 50);
      EXPECT_GE(p.received, 49) << p.out << c.peer.log();
      std::map<std::string, uint64_t> n;
      EXPECT_TRUE(eventually(
          [&] {
            n = c.peer.counters();
            return n["child-rekey"] >= 2 && n["ike-rekey-init"] >= 1;
          },
          30s))
          << c.peer.swanctl("--counters") << c.peer.log();
      EXPECT_EQ(n["ike-init-out-req"], 1u) << "charon connected again";
      EXPECT_EQ(n["ike-auth-out-req"], 1u) << "charon authenticated again";
      EXPECT_EQ(count(c.peer.listSAs(), ", ESTABLISHED, IKEv2"), 1u) << c.peer.listSAs();
      EXPECT_EQ(ping(c.ns, kFar, 2).received, 2);
    } else {
      ASSERT_TRUE(up(1, "--dpd 2")) << why(1);
      std::map<std::string, uint64_t> n;
      EXPECT_TRUE(eventually(
          [&] {
            n = c.peer.counters();
            return n["info-out-req"] >= 3;
          },
          30s))
          << c.peer.swanctl("--counters") << c.peer.log();
      EXPECT_GE(n["info-in-resp"] + 1, n["info-out-req"]) << "liveness checks went unanswered";
      EXPECT_EQ(count(c.peer.listSAs(), ", ESTABLISHED, IKEv2"), 1u) << c.peer.listSAs();
    }
  });
  std::string table = serve->peers();
  EXPECT_NE(table.find(client(0).id), std::string::npos) << table;
  EXPECT_NE(table.find(client(1).id), std::string::npos) << table;
}

// The responder rekeys both SAs on short timers while a ping runs, and checks the liveness
// of an idle client.
TEST_F(ResponderInterop, ResponderRekeysAndChecksLiveness) {
  ServeSettings s;
  s.childRekey = 3;
  s.ikeRekey = 7;
  s.liveness = 2;
  ASSERT_TRUE(serve->start(s)) << serve->output();
  parallel(2, [&](int i) {
    ClientHost& c = client(i);
    ASSERT_TRUE(up(i)) << why(i);
    if (i == 0) {
      PingResult p = ping(c.ns, kFar, 50);
      EXPECT_GE(p.received, 49) << p.out << c.peer.log();
    }
    std::map<std::string, uint64_t> n;
    EXPECT_TRUE(eventually(
        [&] {
          n = c.peer.counters();
          return n["child-rekey"] >= 2 && n["ike-rekey-resp"] >= 1 && (i == 0 || n["info-in-req"] >= 2);
        },
        30s))
        << c.peer.swanctl("--counters") << c.peer.log();
    EXPECT_EQ(n["ike-init-out-req"], 1u) << "charon connected again";
    EXPECT_EQ(count(c.peer.listSAs(), ", ESTABLISHED, IKEv2"), 1u) << c.peer.listSAs();
    EXPECT_EQ(ping(c.ns, kFar, 2).received, 2);
  });
}

// charon is killed and started again: it connects anew, gets the address it had, and the
// responder keeps one IKE SA for it, the new one.
TEST_F(ResponderInterop, KilledClientComesBackWithItsAddress) {
  ASSERT_TRUE(serve->start({})) << serve->output();
  ClientHost& c = client(0);
  ASSERT_TRUE(up(0)) << why(0);
  std::string before = c.peer.vip4();
  ASSERT_FALSE(before.empty()) << c.peer.listSAs();
  EXPECT_EQ(ping(c.ns, kFar, 2).received, 2);
  c.peer.kill();
  ASSERT_TRUE(c.peer.restart()) << why(0);
  EXPECT_EQ(c.peer.vip4(), before) << c.peer.listSAs();
  EXPECT_EQ(ping(c.ns, kFar, 2).received, 2) << c.peer.log();
  EXPECT_EQ(ping(*farNS, before, 2).received, 2);
  std::string table;
  EXPECT_TRUE(eventually([&] { return count(table = serve->peers(), c.id) == 1; }, 10s)) << table;
  // The old IKE SA went at once, not after a liveness check found it silent.
  std::string served = serve->output();
  EXPECT_EQ(count(served, "lumarit: peer up: " + c.id), 2u) << served;
  EXPECT_EQ(count(served, "lumarit: peer down: " + c.id), 1u) << served;
}

// Two clients, then eighteen more started at once: twenty addresses of their own, a ping
// each way for every one; a stopping responder deletes every IKE SA and takes its adapter.
TEST_F(ResponderInterop, TwoThenTwentyClients) {
  ASSERT_TRUE(serve->start({})) << serve->output();
  auto start = Clock::now();
  parallel(2, [&](int i) { EXPECT_TRUE(up(i)) << why(i); });
  parallel(kMaxClients - 2, [&](int i) { EXPECT_TRUE(up(2 + i)) << why(2 + i); });
  std::printf("[ twenty clients ] all up %lld ms after the first start\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  ASSERT_FALSE(HasFailure());
  std::set<std::string> vips;
  for (int i = 0; i < kMaxClients; i++) {
    std::string v = client(i).peer.vip4();
    EXPECT_EQ(v.rfind("10.98.0.", 0), 0u) << client(i).peer.listSAs();
    EXPECT_NE(v, kInner);
    vips.insert(v);
  }
  EXPECT_EQ(vips.size(), static_cast<size_t>(kMaxClients));
  // Twenty fresh SAs at once on two loaded cores: an answer may come later than ping waits
  // for it. Each client must carry traffic both ways; a late first echo is reported, not
  // failed.
  std::atomic<bool> late{false};
  auto carries = [&](const NetNS& ns, const std::string& to, const std::string& who) {
    PingResult first = ping(ns, to, 2);
    if (first.received == 2) return true;
    late = true;
    std::printf("[ twenty clients ] %s: %d of 2 first echoes to %s answered\n", who.c_str(), first.received,
                to.c_str());
    return eventually([&] { return ping(ns, to, 1).received == 1; }, 20s);
  };
  parallel(kMaxClients, [&](int i) {
    EXPECT_TRUE(carries(client(i).ns, kFar, client(i).id))
        << client(i).id << "\n"
        << client(i).peer.listSAs() << serveNS->output("grep -E '^(Udp|Ip):' /proc/net/snmp") << serve->peers()
        << client(i).ns.output("ip route show table all; ip -s link; grep -E '^(Udp|Ip):' /proc/net/snmp")
        << client(i).peer.log() << serve->output();
    EXPECT_TRUE(carries(*farNS, client(i).peer.vip4(), client(i).id))
        << client(i).id << "\n" << client(i).peer.listSAs() << serve->peers();
  });
  std::string table = serve->peers();
  for (int i = 0; i < kMaxClients; i++) EXPECT_NE(table.find(client(i).id), std::string::npos) << table;
  if (late) std::printf("[ twenty clients ] the responder's peers and drops after a late echo:\n%s", table.c_str());

  EXPECT_EQ(serve->stop(), 0) << serve->output();
  parallel(kMaxClients, [&](int i) {
    std::string listing;
    EXPECT_TRUE(eventually([&] { return (listing = client(i).peer.listSAs()).find("ESTABLISHED") == std::string::npos; },
                           10s))
        << "no Delete reached " << client(i).id << "\n"
        << listing;
  });
  EXPECT_NE(serveNS->exec("ip link show krsrv0"), 0) << "the responder's adapter outlived it";
}

// Our own client against our own responder: both ends rekey both SAs while a ping runs, and
// the client's Delete on close frees its entry.
TEST_F(ResponderInterop, LumaritConnectRekeysBothWaysAndDeletesOnClose) {
  ServeSettings s;
  s.childRekey = 4;
  s.ikeRekey = 9;
  ASSERT_TRUE(serve->start(s)) << serve->output();
  ClientHost& c = client(0);
  ASSERT_TRUE(c.wired);
  Connect conn(c.ns, top / "connect");
  ASSERT_TRUE(conn.start("lumarit.test", {"-rekey", "3", "-ike-rekey", "7"})) << conn.output();
  std::string ip = conn.address();
  EXPECT_EQ(ip.rfind("10.98.0.", 0), 0u) << conn.output();
  // Our client routes only the pool's network into the tunnel (the netmask it is handed),
  // so its traffic goes to the responder's own inner address rather than the far host.
  PingResult p = ping(c.ns, kInner, 60);
  EXPECT_GE(p.received, 59) << p.out << conn.output();
  EXPECT_TRUE(eventually(
      [&] {
        std::string out = conn.output();
        return count(out, "Child SA rekeyed (in") >= 2 && count(out, "Child SA rekeyed by the gateway") >= 1 &&
               count(out, "ikev2: IKE SA rekeyed") >= 1 && count(out, "gateway rekeyed the IKE SA") >= 1;
      },
      30s))
      << conn.output();
  EXPECT_TRUE(conn.proc().running()) << conn.output();
  EXPECT_EQ(ping(*serveNS, ip, 2).received, 2);
  std::string table = serve->peers();
  EXPECT_NE(table.find("lumarit.test"), std::string::npos) << table;

  std::string served = serve->output();
  EXPECT_GE(count(served, "responder: peer lumarit.test: Child SA rekeyed"), 1u) << served;
  EXPECT_GE(count(served, "responder: peer lumarit.test: IKE SA rekeyed"), 1u) << served;

  // The client's Delete on close ends the peer and gives its address back.
  EXPECT_EQ(conn.proc().stop(SIGTERM, 10s), 0) << conn.output();
  EXPECT_TRUE(eventually([&] { return (table = serve->peers()).find("no peers") != std::string::npos; }, 5s))
      << table;
  EXPECT_NE(serve->output().find("lumarit: peer down: lumarit.test"), std::string::npos) << serve->output();
}

// `lumarit connect -user` against `lumarit serve -eap-users`, whose file holds NT password
// hashes (EAP-MSCHAPv2 after an EAP-Identity round; the responder still proves itself with
// the pre-shared key): the tunnel carries a ping and the client's Child SA rekey (message IDs
// go on after the five of IKE_AUTH). Another user who presents the same IKE identity with
// her own password gets her own session and address and takes nothing from the first; a
// wrong password is refused, and no password shows in either output.
TEST_F(ResponderInterop, LumaritConnectWithEAP) {
  ServeSettings s;
  // RFC 2759's example user: the NT hash of "clientPass"; Mallory's is of "malloryPass".
  s.eapUsers = "# user : NT hash\nUser : 44EBBA8D5312B8D611474411F56989AE\nMallory : " +
               cryptoutil::testing::toHex(eap::ntPasswordHash("malloryPass")) + "\n";
  // No DNS: two clients in one test would share the host's resolver backup.
  s.dns.clear();
  ASSERT_TRUE(serve->start(s)) << serve->output();
  ClientHost& c = client(0);
  ASSERT_TRUE(c.wired);
  ClientHost& m = client(1);
  ASSERT_TRUE(m.wired);
  auto passFile = [&](const std::string& name, const std::string& password) {
    std::filesystem::path p = top / name;
    std::ofstream(p) << password << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return p.string();
  };
  {
    Connect conn(c.ns, top / "connect-eap");
    ASSERT_TRUE(conn.start("lumarit-eap.test",
                           {"-user", "User", "-password-file", passFile("pass", "clientPass"), "-rekey", "2"}))
        << conn.output();
    EXPECT_EQ(conn.address().rfind("10.98.0.", 0), 0u) << conn.output();
    EXPECT_TRUE(eventually([&] { return count(conn.output(), "Child SA rekeyed (in") >= 1; }, 20s)) << conn.output();
    PingResult p = ping(c.ns, kInner, 5);
    EXPECT_GE(p.received, 4) << p.out << conn.output();
    // The gateway knows the peer by the user it proved.
    EXPECT_NE(serve->peers().find("User"), std::string::npos);

    Connect other(m.ns, top / "connect-eap-mallory");
    ASSERT_TRUE(other.start("lumarit-eap.test", {"-user", "Mallory", "-password-file", passFile("mpass", "malloryPass")}))
        << other.output();
    EXPECT_NE(other.address(), conn.address()) << other.output();
    std::string table = serve->peers();
    EXPECT_NE(table.find("User"), std::string::npos) << table;
    EXPECT_NE(table.find("Mallory"), std::string::npos) << table;
    EXPECT_EQ(serve->output().find("replaced by a new IKE SA"), std::string::npos) << serve->output();
    p = ping(c.ns, kInner, 3);
    EXPECT_EQ(p.received, 3) << p.out << conn.output();
    EXPECT_EQ(other.proc().stop(SIGTERM, 10s), 0) << other.output();

    EXPECT_EQ(conn.proc().stop(SIGTERM, 10s), 0) << conn.output();
    EXPECT_EQ(conn.output().find("clientPass"), std::string::npos) << conn.output();
  }
  {
    Connect conn(c.ns, top / "connect-eap-wrong");
    EXPECT_FALSE(conn.start("lumarit-eap.test", {"-user", "User", "-password-file", passFile("wrong", "clientPast")}));
    EXPECT_NE(conn.output().find("IKE_AUTH (EAP): server rejected credentials: authentication failed"),
              std::string::npos)
        << conn.output();
    EXPECT_NE(conn.proc().exitCode(), 0);
  }
  std::string served = serve->output();
  EXPECT_EQ(served.find("clientPas"), std::string::npos) << served;
  EXPECT_EQ(served.find("malloryPass"), std::string::npos) << served;
}

// strongSwan's charon as the EAP-MSCHAPv2 peer of our responder: it answers the identity
// request and the challenge and its tunnel carries traffic; a wrong password leaves it
// without an IKE SA. Its EAP identity is its IKE identity here.
TEST_F(ResponderInterop, StrongSwanClientWithEAP) {
  ServeSettings s;
  s.eapUsers = "client0.test : 44EBBA8D5312B8D611474411F56989AE\nclient1.test : 44EBBA8D5312B8D611474411F56989AE\n";
  ASSERT_TRUE(serve->start(s)) << serve->output();
  ASSERT_TRUE(up(0, "--eap client0.test:clientPass")) << why(0);
  EXPECT_EQ(ping(client(0).ns, kFar, 3).received, 3) << client(0).peer.log();
  EXPECT_FALSE(up(1, "--eap client1.test:clientPast"));
  EXPECT_NE(client(1).peer.log().find("EAP-MS-CHAPv2 failed"), std::string::npos) << client(1).peer.log();
  std::string table = serve->peers();
  EXPECT_NE(table.find(client(0).id), std::string::npos) << table;
  EXPECT_EQ(table.find(client(1).id), std::string::npos) << table;
}

// Certificates both ways between our responder and strongSwan's charon, and our own
// client, with certificates strongSwan's pki tool makes for the run: an RSA and an ECDSA
// gateway, clients of both kinds, every chain running through an intermediate that only
// its sender holds; a client of another CA refused.
TEST_F(ResponderInterop, CertificatesWithStrongSwanAndLumarit) {
  if (std::system("command -v pki >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strongSwan's pki (strongswan-pki)";
  std::filesystem::path certs = top / "certs";
  ASSERT_EQ(std::system(("bash " KESTRUNE_SOURCE_DIR "/scripts/gateway/certs.sh " + certs.string() + " gw.test " +
                         kServer + " client0.test")
                            .c_str()),
            0);
  auto file = [&](const std::string& name) { return (certs / name).string(); };
  // charon sends the certificate of the first block; the intermediate goes as a CA of its own.
  std::ofstream(certs / "client-rsa.leaf") << readFile(certs / "client-rsa.crt").substr(
      0, readFile(certs / "client-rsa.crt").find("-----END CERTIFICATE-----") + 26);
  std::ofstream(certs / "client-ecdsa.leaf") << readFile(certs / "client-ecdsa.crt").substr(
      0, readFile(certs / "client-ecdsa.crt").find("-----END CERTIFICATE-----") + 26);
  for (const std::string kind : {"rsa", "ecdsa"}) {
    ServeSettings s;
    s.cert = file("gw-" + kind + ".chain");
    s.key = file("gw-" + kind + ".key");
    s.ca = file("ca.crt");
    ASSERT_TRUE(serve->start(s)) << serve->output();
    // strongSwan as the client, with the other key kind than the gateway's.
    std::string clientKind = kind == "rsa" ? "ecdsa" : "rsa";
    ASSERT_TRUE(up(0, "--cert " + file("client-" + clientKind + ".leaf") + " --key " + file("client-" + clientKind + ".key") +
                          " --ca " + file("ca.crt") + " --ca " + file("int.crt") + " --remote-id gw.test"))
        << kind << "\n" << why(0);
    EXPECT_EQ(ping(client(0).ns, kFar, 3).received, 3) << client(0).peer.log();
    EXPECT_NE(client(0).peer.log().find("authentication of 'gw.test' with"), std::string::npos) << client(0).peer.log();
    EXPECT_NE(serve->output().find("peer certificate CN=client0.test verified"), std::string::npos) << serve->output();
    client(0).peer.stop();

    // Our client against our responder, over the same certificates.
    Connect conn(client(0).ns, top / ("connect-cert-" + kind));
    ASSERT_TRUE(conn.start("client0.test", {"-cert", file("client-" + kind + ".crt"), "-key", file("client-" + kind + ".key"),
                                            "-ca", file("ca.crt")}))
        << conn.output();
    EXPECT_NE(conn.output().find("gateway authenticated by certificate CN=gw.test"), std::string::npos) << conn.output();
    EXPECT_GE(ping(client(0).ns, kInner, 3).received, 2) << conn.output();
    EXPECT_EQ(conn.proc().stop(SIGTERM, 10s), 0) << conn.output();
  }
  // charon without RFC 7427: the classic RSA method both ways.
  {
    ServeSettings s;
    s.cert = file("gw-rsa.chain");
    s.key = file("gw-rsa.key");
    s.ca = file("ca.crt");
    ASSERT_TRUE(serve->start(s)) << serve->output();
    ASSERT_TRUE(up(0, "--cert " + file("client-rsa.leaf") + " --key " + file("client-rsa.key") + " --ca " +
                          file("ca.crt") + " --ca " + file("int.crt") +
                          " --remote-id gw.test --charon-opt \"signature_authentication = no\""))
        << why(0);
    EXPECT_NE(client(0).peer.log().find("authentication of 'gw.test' with RSA signature successful"), std::string::npos)
        << client(0).peer.log();
    client(0).peer.stop();
  }
  // EAP-MSCHAPv2 for charon, our certificate for us: no pre-shared key on either side's
  // mind (RFC 7296 2.16).
  {
    ServeSettings s;
    s.cert = file("gw-ecdsa.chain");
    s.key = file("gw-ecdsa.key");
    s.eapUsers = "client0.test : 44EBBA8D5312B8D611474411F56989AE\n";
    ASSERT_TRUE(serve->start(s)) << serve->output();
    ASSERT_TRUE(up(0, "--eap client0.test:clientPass --remote-auth pubkey --ca " + file("ca.crt") +
                          " --remote-id gw.test"))
        << why(0);
    EXPECT_NE(client(0).peer.log().find("authentication of 'gw.test' with ECDSA_WITH_SHA256_DER successful"),
              std::string::npos)
        << client(0).peer.log();
    EXPECT_EQ(ping(client(0).ns, kFar, 3).received, 3) << client(0).peer.log();
    client(0).peer.stop();
  }
  // A client certificate of another CA is refused.
  ServeSettings s;
  s.cert = file("gw-ecdsa.crt");
  s.key = file("gw-ecdsa.key");
  s.ca = file("other-ca.crt");
  ASSERT_TRUE(serve->start(s)) << serve->output();
  Connect conn(client(0).ns, top / "connect-cert-refused");
  EXPECT_FALSE(conn.start("client0.test", {"-cert", file("client-ecdsa.crt"), "-key", file("client-ecdsa.key"), "-ca",
                                           file("ca.crt")}));
  EXPECT_NE(conn.output().find("IKE_AUTH (cert): authentication failed: server reported AUTHENTICATION_FAILED"),
            std::string::npos)
      << conn.output();
  EXPECT_NE(serve->output().find("certificate signed by unknown authority"), std::string::npos) << serve->output();
}

// pq-ikev2 end to end with ML-DSA certificates (made here: no tool on this system makes
// them) on top of ML-KEM-768: our client and our responder both sign with ML-DSA, and a
// client that requires post-quantum authentication refuses an ECDSA gateway.
TEST_F(ResponderInterop, LumaritPostQuantumWithMLDSACertificates) {
  using ike::testcert::Alg;
  std::filesystem::path d = top / "mldsa";
  std::filesystem::create_directories(d);
  auto save = [&](const std::string& name, const std::string& text) {
    std::ofstream(d / name) << text;
    std::filesystem::permissions(d / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return (d / name).string();
  };
  ike::testcert::CA root = ike::testcert::newCA("ML-DSA Root", Alg::MLDSA87);
  std::string rootFile = save("root.pem", ike::testcert::pem("CERTIFICATE", root.cert.der));
  auto leaf = [&](const std::string& name, ike::testcert::Spec spec, Alg a) {
    ike::testcert::Key k = ike::testcert::newKey(a);
    ike::testcert::Issued c = ike::testcert::issue(spec, k, root.key, root.cn);
    save(name + ".crt", ike::testcert::pem("CERTIFICATE", c.der));
    save(name + ".key", ike::testcert::pem(a == Alg::P256 ? "EC PRIVATE KEY" : "PRIVATE KEY", k.der));
  };
  ike::testcert::Spec gwSpec;
  gwSpec.cn = "gw.test";
  gwSpec.dns = {"gw.test"};
  gwSpec.ips = {*base::IPAddr::Parse(kServer)};
  ike::testcert::Spec clientSpec;
  clientSpec.cn = "pq.test";
  clientSpec.dns = {"pq.test"};
  leaf("gw-mldsa", gwSpec, Alg::MLDSA65);
  leaf("gw-ecdsa", gwSpec, Alg::P256);
  leaf("client", clientSpec, Alg::MLDSA44);

  for (const std::string gw : {"gw-mldsa", "gw-ecdsa"}) {
    ServeSettings s;
    s.postQuantum = true;
    s.cert = (d / (gw + ".crt")).string();
    s.key = (d / (gw + ".key")).string();
    s.ca = rootFile;
    ASSERT_TRUE(serve->start(s)) << serve->output();
    Connect conn(client(0).ns, top / ("connect-" + gw));
    bool up = conn.start("pq.test",
                         {"-cert", (d / "client.crt").string(), "-key", (d / "client.key").string(), "-ca", rootFile},
                         "pq-ikev2");
    if (gw == "gw-ecdsa") {
      EXPECT_FALSE(up);
      EXPECT_NE(conn.output().find("IKE_AUTH (cert): ike: the responder's certificate is not post-quantum: ike: peer "
                                   "authenticated with a ECDSA P-256 key; this server requires ML-DSA (FIPS 204)"),
                std::string::npos)
          << conn.output();
      continue;
    }
    ASSERT_TRUE(up) << conn.output();
    EXPECT_NE(conn.output().find("IKE_INTERMEDIATE complete (ML-KEM-768)"), std::string::npos) << conn.output();
    EXPECT_NE(conn.output().find("gateway authenticated by certificate CN=gw.test"), std::string::npos) << conn.output();
    EXPECT_NE(serve->output().find("peer certificate CN=pq.test verified"), std::string::npos) << serve->output();
    EXPECT_GE(ping(client(0).ns, kInner, 3).received, 2) << conn.output();
    EXPECT_EQ(conn.proc().stop(SIGTERM, 10s), 0) << conn.output();
  }
}

// Our client and our responder on one TCP stream (RFC 8229): the tunnel carries a ping while
// both ends rekey over the stream, no UDP is used after all, and the Delete on close still
// frees the entry.
TEST_F(ResponderInterop, LumaritConnectOverTCP) {
  ServeSettings s;
  s.tcp = true;
  s.childRekey = 5;
  ASSERT_TRUE(serve->start(s)) << serve->output();
  EXPECT_NE(serve->output().find("and TCP " + std::string(kServer) + ":4500"), std::string::npos) << serve->output();
  ClientHost& c = client(0);
  ASSERT_TRUE(c.wired);
  Connect conn(c.ns, top / "connect-tcp");
  ASSERT_TRUE(conn.start("lumarit-tcp.test", {"-tcp", "-rekey", "3"})) << conn.output();
  EXPECT_NE(conn.output().find("IKE and ESP ride one RFC 8229 TCP stream to " + std::string(kServer) + ":4500"),
            std::string::npos)
      << conn.output();
  EXPECT_EQ(conn.address().rfind("10.98.0.", 0), 0u) << conn.output();
  PingResult p = ping(c.ns, kInner, 40);
  EXPECT_GE(p.received, 39) << p.out << conn.output();
  EXPECT_TRUE(eventually(
      [&] {
        std::string out = conn.output();
        return count(out, "Child SA rekeyed (in") >= 1 && count(out, "Child SA rekeyed by the gateway") >= 1;
      },
      30s))
      << conn.output();
  EXPECT_EQ(ping(c.ns, kInner, 3).received, 3) << conn.output();
  // One TCP connection to the responder's port, and no UDP socket of the client's.
  EXPECT_NE(c.ns.output("ss -Htn state established").find(std::string(kServer) + ":4500"), std::string::npos);
  EXPECT_EQ(c.ns.output("ss -Hun"), "");
  EXPECT_NE(serve->output().find("responder: peer lumarit-tcp.test up from"), std::string::npos) << serve->output();
  EXPECT_NE(serve->output().find("(tcp)"), std::string::npos) << serve->output();

  EXPECT_EQ(conn.proc().stop(SIGTERM, 10s), 0) << conn.output();
  std::string table;
  EXPECT_TRUE(eventually([&] { return (table = serve->peers()).find("no peers") != std::string::npos; }, 5s))
      << table;
  EXPECT_NE(serve->output().find("lumarit: peer down: lumarit-tcp.test"), std::string::npos) << serve->output();
}

}  // namespace
}  // namespace kestrune::interop

namespace kestrune::interop {
namespace {

// The payload sizes and kernel receive times of the ESP-in-UDP datagrams (port 4500; not
// IKE, not keepalives) crossing one interface of a namespace, read with a packet socket
// there; and the exchange type and response flag of each IKE message on that port.
class ESPCapture {
 public:
  // Returns once the socket is bound (or failed), so that nothing sent after it is missed.
  ESPCapture(const NetNS& ns, std::string ifname) : thread_([this, &ns, ifname] { run(ns, ifname); }) {
    std::unique_lock lk(mu_);
    readyCV_.wait_for(lk, std::chrono::seconds(10), [&] { return ready_; });
  }
  ~ESPCapture() {
    stop_ = true;
    thread_.join();
  }
  struct IKE {
    uint8_t exchange = 0;
    bool response = false;
  };
  struct Seen {
    std::vector<size_t> toServer, toClient;
    std::vector<std::chrono::nanoseconds> toServerAt, toClientAt;
    std::vector<IKE> ike;
    std::string error;
  };
  Seen seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void run(const NetNS& ns, const std::string& ifname) {
    auto fail = [&](const std::string& why) {
      std::lock_guard lk(mu_);
      seen_.error = why + ": " + std::strerror(errno);
      ready_ = true;
      readyCV_.notify_all();
    };
    if (!ns.enter()) return fail("setns");
    // Only ETH_P_ALL sockets see the datagrams this namespace sends as well.
    int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return fail("packet socket");
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    timeval tv{0, 100000};
    int on = 1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
      fail("bind");
      ::close(fd);
      return;
    }
    {
      std::lock_guard lk(mu_);
      ready_ = true;
    }
    readyCV_.notify_all();
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      sockaddr_ll from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd, &msg, 0);
      std::chrono::nanoseconds when{0};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          when = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        }
      }
      if (n < 28 || from.sll_protocol != htons(ETH_P_IP) || (buf[0] >> 4) != 4 || buf[9] != 17) continue;
      size_t ihl = 4u * (buf[0] & 0x0f);
      if (static_cast<size_t>(n) < ihl + 16) continue;
      const uint8_t* u = buf.data() + ihl;
      uint16_t sport = static_cast<uint16_t>(u[0] << 8 | u[1]), dport = static_cast<uint16_t>(u[2] << 8 | u[3]);
      size_t len = static_cast<size_t>(u[4] << 8 | u[5]);
      if (len >= 8 + 4 + 28 && (u[8] | u[9] | u[10] | u[11]) == 0 && static_cast<size_t>(n) >= ihl + 8 + 4 + 28) {
        std::lock_guard lk(mu_);
        seen_.ike.push_back({u[8 + 4 + 18], (u[8 + 4 + 19] & 0x20) != 0});  // exchange type, flags
        continue;
      }
      if (len < 16 || (u[8] | u[9] | u[10] | u[11]) == 0) continue;  // keepalive, or the non-ESP marker of IKE
      std::lock_guard lk(mu_);
      if (dport == 4500) {
        seen_.toServer.push_back(len - 8);
        seen_.toServerAt.push_back(when);
      }
      if (sport == 4500) {
        seen_.toClient.push_back(len - 8);
        seen_.toClientAt.push_back(when);
      }
    }
    ::close(fd);
  }

  std::mutex mu_;
  std::condition_variable readyCV_;
  bool ready_ = false;
  Seen seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool allEqual(const std::vector<size_t>& v) { return std::adjacent_find(v.begin(), v.end(), std::not_equal_to<>()) == v.end(); }

std::string sizesOf(const std::vector<size_t>& v) {
  std::set<size_t> distinct(v.begin(), v.end());
  std::string out = std::to_string(v.size()) + " datagrams, sizes";
  for (size_t n : distinct) out += " " + std::to_string(n);
  return out;
}

// iperf3 through the tunnel to the gateway's own inner address (our client routes only
// the pool's network through it), a second each way.
void iperfBothWays(const NetNS& gateway, const NetNS& client, int port, const std::string& context) {
  for (const char* dir : {"", " -R"}) {
    ASSERT_EQ(gateway.exec(std::string("iperf3 -s -D -1 -B ") + kInner + " -p " + std::to_string(port)), 0);
    ASSERT_TRUE(listening(gateway, port));
    std::string out = client.output(std::string("iperf3 -c ") + kInner + " -p " + std::to_string(port) + " -t 1" +
                                    dir + " --connect-timeout 5000");
    EXPECT_NE(out.find("iperf Done."), std::string::npos) << out << context;
    port++;
  }
}

// Paced sending: datagrams leave no faster than one per interval, never in bursts (missed
// ticks are skipped), and not much slower either. The upper bound is the property; the
// lower one is loose, so that only a pacer that stalls fails it, not a busy machine.
void expectPaced(const std::vector<std::chrono::nanoseconds>& at, std::chrono::nanoseconds interval,
                 const char* direction) {
  ASSERT_GE(at.size(), 50u) << direction;
  double span = static_cast<double>((at.back() - at.front()).count());
  double ticks = span / static_cast<double>(interval.count());
  double n = static_cast<double>(at.size() - 1);
  EXPECT_LE(n, ticks + 3) << direction << ": " << at.size() << " datagrams in " << span / 1e6 << " ms";
  EXPECT_GE(n, ticks / 4) << direction << ": " << at.size() << " datagrams in " << span / 1e6 << " ms";
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < at.size(); i++) gaps.push_back((at[i] - at[i - 1]).count());
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  int64_t median = gaps[gaps.size() / 2];
  std::printf("%s: %zu datagrams in %.1f ms (%.1f intervals), median gap %.2f ms\n", direction, at.size(), span / 1e6,
              ticks, static_cast<double>(median) / 1e6);
  EXPECT_GE(median, interval.count() / 2) << direction;
  EXPECT_LE(median, interval.count() * 2) << direction;
}

// Our client and our responder with AGGFRAG (RFC 9347): plain aggregation carries pings,
// large ones too, and TCP; with a rate on both ends every ESP datagram either way has one
// size and leaves at the rate, whatever the traffic, and packets larger than a payload
// travel split across several.
TEST_F(ResponderInterop, LumaritConnectAggfrag) {
  ServeSettings s;
  s.iptfs = true;
  ASSERT_TRUE(serve->start(s)) << serve->output();
  ClientHost& c = client(0);
  ASSERT_TRUE(c.wired);
  auto bigPing = [&](int n) {
    std::string out = c.ns.output("ping -q -n -c " + std::to_string(n) + " -i 0.2 -W 2 -s 3000 " + kInner);
    std::smatch m;
    return std::regex_search(out, m, std::regex(R"((\d+) received)")) ? std::stoi(m[1]) : 0;
  };
  {
    Connect conn(c.ns, top / "connect-aggfrag");
    ASSERT_TRUE(conn.start("lumarit-agg.test", {"-iptfs"})) << conn.output();
    EXPECT_NE(conn.output().find("ike: AGGFRAG (RFC 9347) negotiated; ESP next header 144, peer flags 0x00"),
              std::string::npos)
        << conn.output();
    PingResult p = ping(c.ns, kInner, 20);
    EXPECT_GE(p.received, 19) << p.out << conn.output();
    EXPECT_GE(bigPing(5), 4) << conn.output();
    iperfBothWays(*serveNS, c.ns, 5311, conn.output());
    EXPECT_TRUE(std::regex_search(serve->output(), std::regex(R"(peer lumarit-agg\.test up from \S+ \(AGGFRAG\))")))
        << serve->output();
    EXPECT_EQ(conn.proc().stop(SIGTERM, 10s), 0) << conn.output();
  }

  serve->stop();
  s.iptfsRate = 200000;  // one 1400-octet payload every 7 ms
  constexpr auto kInterval = 7ms;
  ASSERT_TRUE(serve->start(s)) << serve->output();
  ESPCapture cap(*serveNS, "krbr");
  Connect conn(c.ns, top / "connect-paced");
  ASSERT_TRUE(conn.start("lumarit-paced.test", {"-iptfs", "-iptfs-rate", "200000"})) << conn.output();
  PingResult p = ping(c.ns, kInner, 20);
  EXPECT_GE(p.received, 19) << p.out << conn.output();
  EXPECT_GE(bigPing(5), 4) << conn.output();
  iperfBothWays(*serveNS, c.ns, 5313, conn.output());
  ESPCapture::Seen seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = cap.seen();
        return !seen.error.empty() || (seen.toServer.size() >= 300 && seen.toClient.size() >= 300);
      },
      30s));
  ASSERT_EQ(seen.error, "");
  ASSERT_FALSE(seen.toServer.empty());
  ASSERT_FALSE(seen.toClient.empty());
  EXPECT_TRUE(allEqual(seen.toServer)) << "client to gateway: " << sizesOf(seen.toServer);
  EXPECT_TRUE(allEqual(seen.toClient)) << "gateway to client: " << sizesOf(seen.toClient);
  EXPECT_EQ(seen.toServer.front(), seen.toClient.front());
  EXPECT_GT(seen.toServer.front(), 1400u);  // the 1400-octet AGGFRAG payload and ESP around it
  expectPaced(seen.toServerAt, kInterval, "client to gateway");
  expectPaced(seen.toClientAt, kInterval, "gateway to client");
  EXPECT_NE(serve->output().find("(AGGFRAG, paced at 200000 bytes/s)"), std::string::npos) << serve->output();
  EXPECT_EQ(conn.proc().stop(SIGTERM, 10s), 0) << conn.output();
}

// Per-flow shaping on both ends: a flow's first packets leave padded to full size, the
// ones after its budget at their own size. 100-octet pings against a budget of 3000: the
// first three are padded (3000, 1580 and 160 octets of budget left), the rest are not.
TEST_F(ResponderInterop, LumaritConnectShaping) {
  ServeSettings s;
  s.shape = 3000;
  ASSERT_TRUE(serve->start(s)) << serve->output();
  EXPECT_NE(serve->output().find("shaping on, the first 3000 bytes of every flow padded to"), std::string::npos)
      << serve->output();
  ClientHost& c = client(0);
  ASSERT_TRUE(c.wired);
  Connect conn(c.ns, top / "connect-shaped");
  ASSERT_TRUE(conn.start("lumarit-shaped.test", {"-shape", "3000"})) << conn.output();
  ESPCapture cap(*serveNS, "krbr");
  PingResult p = ping(c.ns, kInner, 8);
  EXPECT_EQ(p.received, 8) << p.out << conn.output();
  ESPCapture::Seen seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = cap.seen();
        return !seen.error.empty() || (seen.toServer.size() >= 8 && seen.toClient.size() >= 8);
      },
      10s));
  ASSERT_EQ(seen.error, "");
  for (const auto& [dir, sizes] : {std::pair{"client to gateway", seen.toServer}, {"gateway to client", seen.toClient}}) {
    // Each direction is one flow of pings; anything else the adapters send opens a flow of
    // its own and is padded, so only the small datagrams are counted exactly.
    size_t full = std::count_if(sizes.begin(), sizes.end(), [](size_t n) { return n > 1400; });
    size_t small = std::count_if(sizes.begin(), sizes.end(), [](size_t n) { return n < 300; });
    EXPECT_GE(full, 3u) << dir << ": " << sizesOf(sizes);
    EXPECT_EQ(small, 5u) << dir << ": " << sizesOf(sizes);
    ASSERT_FALSE(sizes.empty());
    EXPECT_GT(sizes.front(), 1400u) << dir << ": " << sizesOf(sizes);
  }
  EXPECT_EQ(conn.proc().stop(SIGTERM, 10s), 0) << conn.output();
}

// Our client and our responder with ML-KEM-768 as an additional key exchange (RFC 9370):
// pq-ikev2 against a gateway that accepts it runs IKE_INTERMEDIATE (seen on the wire) and
// carries traffic; ikev2 -post-quantum against a gateway that does not goes on with the
// classical group; pq-ikev2 against that gateway refuses to connect.
TEST_F(ResponderInterop, LumaritConnectPostQuantum) {
  struct Case {
    const char* name;
    bool gatewayPQ;
    const char* variant;
    std::vector<std::string> extra;
    const char* clientSays;
    bool up, mlkem;
  };
  const Case kCases[] = {
      {"pq-ikev2, gateway accepts", true, "pq-ikev2", {"-rekey", "3"},
       "ikev2 client: IKE_INTERMEDIATE complete (ML-KEM-768)", true, true},
      {"ikev2 -post-quantum, classical gateway", false, "ikev2", {"-post-quantum"},
       "ikev2 client: server declined the post-quantum key exchange; continuing with the classical group only", true,
       false},
      {"pq-ikev2, classical gateway", false, "pq-ikev2", {},
       "ike: post-quantum key exchange required, but the responder did not send INTERMEDIATE_EXCHANGE_SUPPORTED "
       "(RFC 9242/9370)",
       false, false},
  };
  ClientHost& c = client(0);
  ASSERT_TRUE(c.wired);
  int n = 0;
  for (const Case& k : kCases) {
    ServeSettings s;
    s.postQuantum = k.gatewayPQ;
    ASSERT_TRUE(serve->start(s)) << k.name << "\n" << serve->output();
    ESPCapture cap(*serveNS, "krbr");
    Connect conn(c.ns, top / ("connect-pq" + std::to_string(n++)));
    EXPECT_EQ(conn.start("lumarit-pq.test", k.extra, k.variant), k.up) << k.name << "\n" << conn.output();
    EXPECT_NE(conn.output().find(k.clientSays), std::string::npos) << k.name << "\n" << conn.output();
    if (k.up) {
      PingResult p = ping(c.ns, kInner, 10);
      EXPECT_GE(p.received, 9) << k.name << "\n" << p.out << conn.output();
      std::regex upLine(std::string(R"(peer lumarit-pq\.test up from \S+)") + (k.mlkem ? R"( \(ML-KEM-768\),)" : ","));
      EXPECT_TRUE(std::regex_search(serve->output(), upLine)) << k.name << "\n" << serve->output();
      if (k.mlkem) {
        // The exchanges after IKE_AUTH (message 2) go on with the message IDs after it.
        EXPECT_TRUE(eventually([&] { return count(conn.output(), "Child SA rekeyed (in") >= 1; }, 20s))
            << conn.output();
        EXPECT_EQ(ping(c.ns, kInner, 3).received, 3) << conn.output();
      }
      EXPECT_EQ(conn.proc().stop(SIGTERM, 10s), 0) << k.name << "\n" << conn.output();
    } else {
      EXPECT_FALSE(conn.proc().running()) << k.name;
      EXPECT_EQ(conn.proc().exitCode(), 1) << k.name << "\n" << conn.output();
    }
    ESPCapture::Seen seen = cap.seen();
    ASSERT_EQ(seen.error, "") << k.name;
    auto intermediate = [&](bool response) {
      return std::count_if(seen.ike.begin(), seen.ike.end(),
                           [&](const ESPCapture::IKE& m) { return m.exchange == 43 && m.response == response; });
    };
    EXPECT_EQ(intermediate(false) > 0, k.mlkem) << k.name << ": IKE_INTERMEDIATE requests";
    EXPECT_EQ(intermediate(true) > 0, k.mlkem) << k.name << ": IKE_INTERMEDIATE answers";
    EXPECT_EQ(serve->output().find("IKE_INTERMEDIATE from") != std::string::npos, k.mlkem) << k.name;
    serve->stop();
  }
}

}  // namespace
}  // namespace kestrune::interop
