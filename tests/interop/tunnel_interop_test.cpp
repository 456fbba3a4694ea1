// Dial against a real strongSwan gateway: three namespaces (client, gateway, a host behind
// the gateway), the tunnel's routes applied as the desktop session applies them, and real
// traffic through both ends.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <iterator>
#include <sstream>

#include "engine/client/client.h"
#include "engine/dataplane/client_router.h"
#include "engine/dataplane/client_router_linux.h"
#include "engine/ikev2/dial.h"
#include "tests/interop/gateway.h"
#include "tests/interop/routes.h"

namespace kestrune::interop {
namespace {

using namespace std::chrono_literals;

// This address lies in the 172.31.244 net that SetUpTestSuite passes to wireThreeHosts, so the two
// must change together. The iperf3 commands likewise repeat the value of kFar as a literal.
constexpr const char* kGW = "172.31.244.1";
constexpr const char* kFar = "10.98.0.2";
constexpr const char* kPSK = "kestrune-test-psk";

// The namespaces and the gateway object are built once for the suite and shared. Each test starts
// or stops the gateway with the options it needs, so no test may rely on what an earlier one left
// running.
class Tunnel : public ::testing::Test {
 protected:
  // Without root this returns early and the static pointers stay null, which the deletes in
  // TearDownTestSuite accept. A failed setup is only recorded in ok, and SetUp turns it into a
  // failure of each test.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    // The process ID keeps the namespace names and the directory of two simultaneous runs apart.
    std::string tag = std::to_string(::getpid());
    gwNS = new NetNS("ktg" + tag);
    clNS = new NetNS("ktc" + tag);
    farNS = new NetNS("ktf" + tag);
    ok = gwNS->ok() && clNS->ok() && farNS->ok() &&
         wireThreeHosts(*clNS, *gwNS, *farNS, "t", tag, "172.31.244", "172.31.245");
    dir = std::filesystem::temp_directory_path() / ("kestrune-tun-" + tag);
    std::filesystem::create_directories(dir);
    gw = new Gateway(*gwNS, dir / "gw");
  }
  static void TearDownTestSuite() {
    // The gateway was built on *gwNS, so it goes before the namespaces.
    delete gw;
    delete farNS;
    delete clNS;
    delete gwNS;
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the null pointers of a run without
    // root are not dereferenced.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(ok) << "namespace setup failed";
  }

  // The first test checks its result against these values: an address starting with 10.98.0. and
  // exactly two DNS servers, in this order. Options in extra come last.
  static std::string gwOptions(const std::string& extra = "") {
    return std::string("--psk ") + kPSK + " --pool 10.98.0.100-10.98.0.199 --dns 10.98.0.53,10.98.0.54 " + extra;
  }

  struct Up {
    std::shared_ptr<client::Session> session;
    client::Result result;
    std::unique_ptr<dataplane::ClientRouter> router;
  };

  // Dials from the client namespace and applies the routes as the desktop session does
  // (a /24 when the gateway sends no netmask); the resolver file is one of the test's.
  base::Result<Up> dial(std::string psk = kPSK, const base::Context& ctx = base::Context()) {
    // The result starts as an error, so a body that never ran is reported as a failed dial and not
    // as an empty success.
    base::Result<Up> out = base::Fail(errors::New("not run"));
    inside(*clNS, [&] {
      ikev2::Config cfg;
      cfg.Server = kGW;
      cfg.PSK = psk;
      cfg.LocalID = "client.test";
      cfg.TUNName = "ktun";
      cfg.Logger = base::log::Logger(std::make_shared<base::log::KeyValueHandler>(logs, base::log::Level::Debug));
      auto d = ikev2::Dial(ctx, cfg);
      if (!d) {
        out = base::Fail(d.error());
        return;
      }
      // The router stays null until the routes are applied. Up leaves this method only with both
      // set, which close() relies on when it dereferences them.
      Up up{d->first, d->second, nullptr};
      dataplane::LinuxRouterOptions ro;
      ro.resolvConfPath = (dir / "resolv.conf").string();
      ro.resolvedRunning = [] { return false; };
      auto router = applyTunnelRoutes(up.result, dataplane::NewLinuxRouterOps(ro));
      // The session is already up at this point, so it is closed here; the caller gets only an
      // error and would have nothing to close. The router's error is the one reported.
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
  // Routes and resolver file are reverted while the session still exists, then the session ends.
  // Both calls return an error value that tests false on success.
  static void close(Up& up) {
    inside(*clNS, [&] {
      EXPECT_FALSE(up.router->Revert());
      EXPECT_FALSE(up.session->Close());
    });
  }

  static inline NetNS *gwNS = nullptr, *clNS = nullptr, *farNS = nullptr;
  static inline Gateway* gw = nullptr;
  static inline std::filesystem::path dir;
  static inline bool ok = false;
  // Each test has its own fixture object and so starts with an empty log. The handler made in
  // dial() shares ownership of the writer.
  std::shared_ptr<base::StringWriter> logs = std::make_shared<base::StringWriter>();
};

TEST_F(Tunnel, UpCarriesTrafficBothWaysAndClosesClean) {
  {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the dial. The last check of this test expects exactly these bytes back.
    std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";
  }
  ASSERT_TRUE(gw->start(gwOptions())) << gw->startOutput();
  auto up = dial();
  ASSERT_TRUE(up.has_value()) << up.error().message() << "\n" << logs->str() << "\n" << gw->log();
  std::string ip = up->result.AssignedIP.String();
  EXPECT_EQ(ip.rfind("10.98.0.", 0), 0u) << ip;
  ASSERT_EQ(up->result.DNS.size(), 2u);
  EXPECT_EQ(up->result.DNS[0].String(), "10.98.0.53");
  EXPECT_EQ(up->result.Gateway.String(), kGW);
  EXPECT_NE(clNS->output("ip -j address show dev ktun").find("\"local\":\"" + ip + "\""), std::string::npos);
  {
    std::ifstream f(dir / "resolv.conf");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    EXPECT_NE(all.find("nameserver 10.98.0.53"), std::string::npos) << all;
  }
  EXPECT_EQ(clNS->exec("ping -c 3 -i 0.2 -W 2 " + std::string(kFar)), 0) << logs->str();
  // TCP both ways through the tunnel.
  ASSERT_EQ(farNS->exec("iperf3 -s -D -1 -B 10.98.0.2 -p 5301"), 0);
  // With -D the command returns while the server runs on in the background, so it gets a moment to
  // start listening.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(clNS->exec("iperf3 -c 10.98.0.2 -p 5301 -n 2M"), 0);
  // The first server exits after one client (-1), so the reverse run (-R, the far host sends) gets
  // a new server on another port.
  ASSERT_EQ(farNS->exec("iperf3 -s -D -1 -B 10.98.0.2 -p 5302"), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(clNS->exec("iperf3 -c 10.98.0.2 -p 5302 -n 2M -R"), 0);

  close(*up);
  std::string routes = clNS->output("ip -j route show");
  EXPECT_EQ(routes.find("ktun"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("\"dst\":\"172.31.244.1\""), std::string::npos) << routes;  // pinned route gone
  EXPECT_NE(clNS->exec("ip link show ktun"), 0);                                     // adapter gone
  std::ifstream f(dir / "resolv.conf");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(all, "nameserver 192.0.2.53\n");
}

struct Row {
  std::string name;
  std::string ike;  // strongSwan proposal
  std::string esp;
};

// Each group of rows varies one part of the proposals and holds the rest fixed, which gives 8 + 16
// + 4 + 7 + 9 = 44 rows instead of a full cross product. Every row costs a gateway start and a
// dial.
std::vector<Row> matrix() {
  std::vector<Row> rows;
  // Every ENCR/PRF/INTEG combination the client offers, with X25519.
  for (auto [encr, prfs] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"aes256gcm16", {"prfsha256", "prfsha384", "prfsha512"}},
           {"aes128gcm16", {"prfsha256", "prfsha384"}},
           {"chacha20poly1305", {"prfsha256", "prfsha384", "prfsha512"}}}) {
    // These ciphers authenticate the data themselves, so the proposal names no integrity
    // algorithm, as in aes256gcm16-prfsha256-x25519.
    for (const auto& prf : prfs) rows.push_back({encr + "-" + prf, encr + "-" + prf + "-x25519", "aes256gcm16"});
  }
  for (const auto& prf : {"prfsha256", "prfsha384", "prfsha512", "prfsha1"}) {
    for (const auto& integ : {"sha256", "sha384", "sha512", "sha1"}) {
      // AES-CBC needs a separate integrity algorithm, named before the PRF:
      // aes256-sha384-prfsha256-x25519.
      rows.push_back({std::string("aes256-") + integ + "-" + prf, std::string("aes256-") + integ + "-" + prf + "-x25519",
                      "aes256gcm16"});
    }
  }
  for (const auto& prf : {"prfsha256", "prfsha1"}) {
    for (const auto& integ : {"sha256", "sha1"}) {
      rows.push_back({std::string("aes128-") + integ + "-" + prf, std::string("aes128-") + integ + "-" + prf + "-x25519",
                      "aes256gcm16"});
    }
  }
  // Every key-exchange group.
  for (const auto& dh : {"x25519", "ecp256", "ecp384", "ecp521", "modp2048", "modp3072", "modp4096"}) {
    rows.push_back({std::string("dh-") + dh, std::string("aes256gcm16-prfsha256-") + dh, "aes256gcm16"});
  }
  // Every ESP proposal.
  for (const auto& esp : {"aes256gcm16", "aes128gcm16", "chacha20poly1305", "aes256-sha256", "aes256-sha1",
                          "aes128-sha256", "aes128-sha1", "aes256-sha384", "aes256-sha512"}) {
    rows.push_back({std::string("esp-") + esp, "aes256gcm16-prfsha256-x25519", esp});
  }
  return rows;
}

// Watches the client's link for the gateway's IKE_AUTH answer in IKE fragments (SKF
// payloads, RFC 7383) and records the fragment numbers it sees, from the packets themselves.
class IKEFragmentWatch {
 public:
  IKEFragmentWatch(const NetNS& ns, const std::string& gateway) {
    // A socket belongs to the namespace it was opened in, so the thread can read it from outside.
    // SOCK_DGRAM strips the link header, so each packet starts at its IP header.
    inside(ns, [&] { fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)); });
    ::inet_pton(AF_INET, gateway.c_str(), &gw_);
    if (fd_ >= 0) th_ = std::thread([this] { run(); });
  }
  ~IKEFragmentWatch() { stop(); }
  bool ok() const { return fd_ >= 0; }
  // The thread is joined before the descriptor is closed, so poll never works on a closed one.
  // After the join, numbers and total can be read without a lock; read them only then. A second
  // call, such as the destructor's, finds nothing left to do.
  void stop() {
    done_ = true;
    if (th_.joinable()) th_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Distinct fragment numbers seen, and the total the fragments announced.
  std::set<int> numbers;
  int total = 0;

 private:
  void run() {
    std::vector<uint8_t> b(65536);
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice done_ even when no packet arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n < 20) continue;
      // The header length is counted in 32-bit words: a low nibble of 5 means 20 bytes.
      size_t ihl = (b[0] & 0x0f) * 4u;
      uint32_t src;
      // The address stays in network byte order, the form inet_pton gave gw_, so the two compare
      // directly.
      std::memcpy(&src, &b[12], 4);
      // UDP from the gateway's port 4500: marker, IKE header, SKF header, number, total.
      if (b[9] != 17 || src != gw_ || static_cast<size_t>(n) < ihl + 8 + 4 + 28 + 8) continue;
      // The length check above covers every read below: with a 20-byte IP header it asks for 68
      // bytes, and the last byte used, ike[35], is the 68th.
      const uint8_t* u = &b[ihl];
      if (((u[0] << 8) | u[1]) != 4500) continue;
      const uint8_t* ike = u + 8 + 4;
      bool skf = ike[16] == 53, authAnswer = ike[18] == 35 && (ike[19] & 0x20);
      if (!skf || !authAnswer) continue;
      // Both fields are 16-bit big-endian and follow the 4-byte generic payload header. Being a
      // set, numbers counts a retransmitted fragment once.
      numbers.insert((ike[28 + 4] << 8) | ike[28 + 5]);
      total = (ike[28 + 6] << 8) | ike[28 + 7];
    }
  }

  int fd_ = -1;
  uint32_t gw_ = 0;
  std::atomic<bool> done_{false};
  std::thread th_;
};

// IP fragments the client's stack has made so far (its outer datagrams that did not fit).
uint64_t fragmentsCreated(const NetNS& ns) {
  // The file holds two "Ip: " lines, first the field names and then the values. They are matched
  // by position, so the code does not depend on the column order. Running cat inside the namespace
  // reads that namespace's counters.
  std::istringstream in(ns.output("cat /proc/net/snmp"));
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Ip: ", 0) != 0) continue;
    std::istringstream words(line.substr(4));
    std::vector<std::string> fields{std::istream_iterator<std::string>(words), {}};
    if (names.empty()) {
      names = fields;
      continue;
    }
    for (size_t i = 0; i < names.size() && i < fields.size(); i++) {
      if (names[i] == "FragCreates") return std::stoull(fields[i]);
    }
  }
  return ~uint64_t{0};
}

TEST_F(Tunnel, InteropMatrix) {
  for (const Row& r : matrix()) {
    SCOPED_TRACE(r.name);
    // The gateway accepts just this row's proposals, so a successful dial shows that the client
    // negotiated that very combination.
    ASSERT_TRUE(gw->start(gwOptions("--ike-proposals " + r.ike + " --esp-proposals " + r.esp))) << gw->startOutput();
    // A fresh writer per row keeps the log of a failure down to the row that failed.
    logs = std::make_shared<base::StringWriter>();
    auto up = dial();
    ASSERT_TRUE(up.has_value()) << up.error().message() << "\n" << logs->str() << "\n" << gw->log();
    EXPECT_EQ(clNS->exec("ping -c 1 -W 2 " + std::string(kFar)), 0) << r.name;
    // A packet of the full inner MTU crosses without the outer datagram being fragmented.
    EXPECT_NE(clNS->output("ip -j link show ktun").find("\"mtu\":" + std::to_string(up->result.MTU) + ","),
              std::string::npos);
    uint64_t frags = fragmentsCreated(*clNS);
    // The payload leaves room for 20 bytes of IPv4 and 8 of ICMP header: an MTU of 1400 would give
    // 1372. With -M do the inner packet may not be fragmented, and the unchanged counter shows the
    // same for the outer one.
    EXPECT_EQ(clNS->exec("ping -c 1 -W 2 -M do -s " + std::to_string(up->result.MTU - 28) + " " + kFar), 0);
    EXPECT_EQ(fragmentsCreated(*clNS), frags);
    close(*up);
  }
}

TEST_F(Tunnel, GroupRenegotiationWrongKeyAndFragments) {
  // Only group 19: the client's X25519 offer draws INVALID_KE_PAYLOAD, then it retries.
  ASSERT_TRUE(gw->start(gwOptions("--ike-proposals aes256gcm16-prfsha256-ecp256"))) << gw->startOutput();
  auto up = dial();
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_NE(logs->str().find("responder asked for key exchange group 19"), std::string::npos);
  close(*up);

  // The gateway still runs with group 19 only, so this dial goes through the same renegotiation
  // before the key is refused.
  auto wrong = dial("not-the-key");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(errors::Is(wrong.error(), client::ErrAuthFailed)) << wrong.error().message();
  EXPECT_NE(wrong.error().message().find("authentication failed"), std::string::npos);

  // A small fragment size on the gateway: its IKE_AUTH answer arrives in pieces.
  ASSERT_TRUE(gw->start(gwOptions("--fragment-size 300"))) << gw->startOutput();
  // The watch opens its socket before the dial, so the answer cannot slip past it, and is stopped
  // before its results are read.
  IKEFragmentWatch watch(*clNS, kGW);
  ASSERT_TRUE(watch.ok());
  auto frag = dial();
  watch.stop();
  ASSERT_TRUE(frag.has_value()) << frag.error().message() << "\n" << gw->log();
  // Every piece of the answer arrived as its own SKF datagram.
  EXPECT_GE(watch.numbers.size(), 2u) << "the gateway did not fragment its IKE_AUTH answer";
  // Distinct numbers equal to the announced total mean no piece was missed: {1, 2, 3} with a total
  // of 3.
  EXPECT_EQ(static_cast<int>(watch.numbers.size()), watch.total);
  EXPECT_EQ(clNS->exec("ping -c 1 -W 2 " + std::string(kFar)), 0);
  close(*frag);
}

TEST_F(Tunnel, DownGatewayAndCancelledHandshake) {
  gw->stop();
  auto start = std::chrono::steady_clock::now();
  auto down = dial();
  ASSERT_FALSE(down.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 11s);
  // The prefix pins the failure to the first exchange.
  EXPECT_EQ(down.error().message().rfind("ikev2: connect: IKE_SA_INIT: ", 0), 0u) << down.error().message();

  // A gateway that listens but never answers; the caller gives up after 100 ms.
  std::unique_ptr<base::UDPSocket> silent;
  // This needs the gateway stopped above, since it takes over its address and port 500. Requests
  // reach a bound socket and stay unread, so the client meets silence and not a port-unreachable
  // error.
  inside(*gwNS, [&] { silent = std::move(*base::UDPSocket::Listen({*base::IPAddr::Parse(kGW), 500})); });
  ASSERT_TRUE(silent);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  start = std::chrono::steady_clock::now();
  auto cancelled = dial(kPSK, ctx);
  // The join comes before the assertions: a fatal one returns from the test, and destroying a
  // joinable std::thread would terminate the program.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  // The bound is far below the 11 s allowed to the unanswered dial above, so it shows that the
  // cancellation ended this one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(errors::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error().message();
  EXPECT_EQ(cancelled.error().message(), "ikev2: connect: context canceled");
}

}  // namespace
}  // namespace kestrune::interop
