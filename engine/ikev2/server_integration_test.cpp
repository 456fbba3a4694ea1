// The gateway host inside a namespace of the test's own: the adapter with the gateway's
// inner addresses, forwarding on while serving, and everything as found afterwards.
#include <net/if.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/udp.h"
#include "engine/dataplane/netns_test_util.h"
#include "engine/ikev2/dial.h"
#include "engine/ikev2/server.h"

namespace kestrune::ikev2 {
namespace {

using namespace std::chrono_literals;

// Serve on a thread of its own. Stop cancels and waits for the result; the destructor stops
// too, so a failed assertion never leaves a running server or a joinable thread behind.
class Serving {
 public:
  explicit Serving(server& gw) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    done_ = result_.get_future();
    t_ = std::thread([this, &gw, c = ctx] { result_.set_value(gw.Serve(c)); });
  }
  ~Serving() { (void)Stop(); }
  base::Error Stop() {
    cancel_();
    if (t_.joinable()) {
      t_.join();
      err_ = done_.get();
    }
    return err_;
  }

 private:
  base::CancelFunc cancel_;
  std::promise<base::Error> result_;
  std::future<base::Error> done_;
  std::thread t_;
  base::Error err_;
};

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
    auto readyF = ready.get_future();
    Serving serving(gw);
    if (readyF.wait_for(60s) != std::future_status::ready) {
      FAIL() << "server never became ready: " << serving.Stop().message();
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

    base::Error err = serving.Stop();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(::if_nametoindex("kgw-test0"), 0u);
    EXPECT_EQ(forwarding(false), before);
    EXPECT_EQ(forwarding(true), before);
    EXPECT_TRUE(gw.Peers().empty());
  }
}

// A real peer (our own session, on loopback) shows in the observer and the peer table, and
// a stop says goodbye to it before the adapter goes.
TEST_F(ServerIntegration, PeerUpTableAndGoodbye) {
  sh("ip", {"link", "set", "lo", "up"});
  // The session floats to the standard NAT-T port, which this namespace has free.
  server gw(config("kgw-test2", 500, 4500));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<responder::PeerEvent, client::PeerInfo>> events;
  gw.SetPeerObserver([&](const client::PeerInfo& p, responder::PeerEvent ev) {
    std::lock_guard lk(mu);
    events.emplace_back(ev, p);
    cv.notify_all();
  });
  std::promise<void> ready;
  gw.SetReadyObserver([&](const server::Ready&) { ready.set_value(); });
  auto readyF = ready.get_future();
  Serving serving(gw);
  if (readyF.wait_for(60s) != std::future_status::ready) {
    FAIL() << "server never became ready: " << serving.Stop().message();
  }

  Config cc;
  cc.Server = "127.0.0.1";
  cc.PSK = "s3cret";
  cc.LocalID = "client.example.net";
  cc.TUNName = "kcl-test2";
  cc.Logger = vlog::StructuredText(std::make_shared<base::StringWriter>());
  auto [dctx, dcancel] = base::WithTimeout(base::Context(), 60s);
  auto dialed = Dial(dctx, cc);
  ASSERT_TRUE(dialed) << dialed.error().message();
  auto [session, result] = std::move(*dialed);
  EXPECT_EQ(result.AssignedIP.String(), "10.77.0.2");

  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return !events.empty(); }));
    EXPECT_EQ(events[0].first, responder::PeerEvent::Up);
    EXPECT_EQ(events[0].second.ID, "client.example.net");
    EXPECT_EQ(events[0].second.Name, "10.77.0.2,fd00:77::2");
  }
  auto peers = gw.Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].ID, "client.example.net");
  EXPECT_EQ(peers[0].Name, "10.77.0.2,fd00:77::2");
  EXPECT_TRUE(peers[0].Address.starts_with("127.0.0.1:")) << peers[0].Address;

  base::Error err = serving.Stop();
  EXPECT_FALSE(err) << err.message();
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, responder::PeerEvent::Down);
    EXPECT_EQ(events[1].second.ID, "client.example.net");
  }
  // The goodbye reached the peer: its session ends on its own.
  auto [wctx, wcancel] = base::WithTimeout(base::Context(), 60s);
  base::Error w = session->Wait(wctx);
  EXPECT_FALSE(errors::Is(w, base::ErrDeadlineExceeded)) << w.message();
  EXPECT_NE(w.message().find("deleted the IKE SA"), std::string::npos) << w.message();
  (void)session->Close();
  EXPECT_EQ(::if_nametoindex("kgw-test2"), 0u);
  EXPECT_TRUE(gw.Peers().empty());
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
