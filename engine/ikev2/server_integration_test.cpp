// The gateway host inside a namespace of the test's own: the adapter with the gateway's
// inner addresses, forwarding on while serving, and everything as found afterwards.
#include <net/if.h>

#include <future>
#include <thread>

#include "base/file.h"
#include "base/udp.h"
#include "engine/dataplane/netns_test_util.h"
#include "engine/ikev2/server.h"

namespace kestrune::ikev2 {
namespace {

using namespace std::chrono_literals;

class ServerIntegration : public dataplane::NetnsTest {
 protected:
  static std::string forwarding(bool v6) {
    auto t = base::ReadFile(v6 ? "/proc/sys/net/ipv6/conf/all/forwarding" : "/proc/sys/net/ipv4/ip_forward");
    EXPECT_TRUE(t);
    return t ? std::string(base::trimSpace(*t)) : "";
  }

  static ServerConfig config(const char* tun, int ikePort = 0, int nattPort = 0) {
    auto sc = serverConfigFromOptions({{"local-id", "gw.example.net"},
                                       {"psk", "s3cret"},
                                       {"pool", "10.77.0.0/24"},
                                       {"pool6", "fd00:77::/64"},
                                       {"port", std::to_string(ikePort)},
                                       {"natt-port", std::to_string(nattPort)},
                                       {"tun", tun}},
                                      std::make_shared<base::StringWriter>());
    EXPECT_TRUE(sc) << sc.error().message();
    return sc ? *sc : ServerConfig{};
  }

  // The adapter's addresses as "addr/len", in the order ip lists them.
  std::vector<std::string> addresses(const std::string& dev) {
    std::vector<std::string> out;
    nlohmann::json j = ipJSON({"address", "show", "dev", dev});
    if (!j.is_array() || j.empty()) return out;
    for (const auto& a : j[0].value("addr_info", nlohmann::json::array())) {
      if (a.value("scope", "") == "link") continue;
      out.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
    }
    return out;
  }
};

TEST_F(ServerIntegration, AdapterAndForwardingWhileServingAndNothingLeftAfter) {
  struct Case {
    const char* name;
    bool forwardingBefore;
  };
  for (const Case c : {Case{"forwarding off before", false}, Case{"forwarding already on", true}}) {
    SCOPED_TRACE(c.name);
    const std::string before = c.forwardingBefore ? "1" : "0";
    sh("sysctl", {"-q", "-w", "net.ipv4.ip_forward=" + before, "net.ipv6.conf.all.forwarding=" + before});

    server gw(config("kgw-test0"));
    std::promise<server::Ready> ready;
    gw.SetReadyObserver([&](const server::Ready& r) { ready.set_value(r); });
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::promise<base::Error> served;
    std::thread t([&, c2 = ctx] { served.set_value(gw.Serve(c2)); });
    auto readyF = ready.get_future();
    auto servedF = served.get_future();
    if (readyF.wait_for(60s) != std::future_status::ready) {
      cancel();
      t.join();
      FAIL() << "server never became ready: " << servedF.get().message();
    }
    server::Ready r = readyF.get();
    EXPECT_EQ(r.TUNName, "kgw-test0");
    ASSERT_TRUE(r.Addr4 && r.Addr6);
    EXPECT_EQ(r.Addr4->String(), "10.77.0.1/24");
    EXPECT_EQ(r.Addr6->String(), "fd00:77::1/64");
    EXPECT_NE(r.IKE.port, 0);
    EXPECT_NE(r.NATT.port, 0);

    EXPECT_EQ(addresses("kgw-test0"), (std::vector<std::string>{"10.77.0.1/24", "fd00:77::1/64"}));
    nlohmann::json link = ipJSON({"link", "show", "dev", "kgw-test0"});
    ASSERT_TRUE(link.is_array() && link.size() == 1) << link.dump();
    EXPECT_NE(link[0]["flags"].dump().find("\"UP\""), std::string::npos) << link.dump();
    // The pool's network is reached through the adapter.
    nlohmann::json route = ipJSON({"route", "get", "10.77.0.9"});
    ASSERT_TRUE(route.is_array() && !route.empty()) << route.dump();
    EXPECT_EQ(route[0].value("dev", ""), "kgw-test0");
    EXPECT_EQ(forwarding(false), "1");
    EXPECT_EQ(forwarding(true), "1");
    EXPECT_TRUE(gw.Peers().empty());

    cancel();
    ASSERT_EQ(servedF.wait_for(60s), std::future_status::ready);
    t.join();
    base::Error err = servedF.get();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(::if_nametoindex("kgw-test0"), 0u);
    EXPECT_EQ(forwarding(false), before);
    EXPECT_EQ(forwarding(true), before);
    EXPECT_TRUE(gw.Peers().empty());
  }
}

// A port already taken: Serve fails after the adapter was set up, and reverts it.
TEST_F(ServerIntegration, FailureToListenLeavesNothingBehind) {
  sh("ip", {"link", "set", "lo", "up"});
  sh("sysctl", {"-q", "-w", "net.ipv4.ip_forward=0", "net.ipv6.conf.all.forwarding=0"});
  auto taken = base::UDPSocket::Listen(base::AddrPort{base::IPAddr::V4(0, 0, 0, 0), 0});
  ASSERT_TRUE(taken) << taken.error().message();
  int port = (*taken)->LocalAddr().port;

  server gw(config("kgw-test1", port, 0));
  bool wasReady = false;
  gw.SetReadyObserver([&](const server::Ready&) { wasReady = true; });
  base::Error err = gw.Serve(base::Context());
  EXPECT_TRUE(err);
  EXPECT_FALSE(wasReady);
  EXPECT_EQ(::if_nametoindex("kgw-test1"), 0u);
  EXPECT_EQ(forwarding(false), "0");
  EXPECT_EQ(forwarding(true), "0");

  // A name the kernel refuses fails before anything is changed.
  server bad(config("kgw-name-far-too-long-for-linux"));
  err = bad.Serve(base::Context());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("ikev2 server: TUN \"kgw-name-far-too-long-for-linux\": ")) << err.message();
  EXPECT_EQ(forwarding(false), "0");
}

}  // namespace
}  // namespace kestrune::ikev2
