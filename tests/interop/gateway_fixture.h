// The base of interop fixtures that dial a strongSwan gateway through ikev2::Dial: a
// client, the gateway and a far host behind it, each in a namespace of its own
// (wireThreeHosts), and a folder for the gateway. Everything is removed again.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/client/client.h"
#include "engine/ikev2/dial.h"
#include "tests/interop/gateway.h"

namespace kestrune::interop {

// A fixture's names and networks: distinct per fixture, so that parallel runs never meet.
struct HostsLayout {
  std::string nsPrefix;  // namespaces <nsPrefix>g<pid> (gateway), …c<pid> (client), …f<pid> (far)
  std::string ifPrefix;  // interface prefix for wireThreeHosts
  std::string net;       // the client's link, "a.b.c": the gateway is .1, the client .2
  std::string farLink;   // the gateway's link to the far host, "a.b.c"
  std::string dirName;   // the folder is kestrune-<dirName>-<pid> in the temp folder
  std::string tunName;   // the client's TUN adapter
};

class GatewayFixture : public ::testing::Test {
 protected:
  explicit GatewayFixture(HostsLayout layout) : layout_(std::move(layout)) {}

  // Skips without root. A derived SetUp calls it first and returns when it skipped or failed.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string tag = std::to_string(::getpid());
    gwNS = std::make_unique<NetNS>(layout_.nsPrefix + "g" + tag);
    clNS = std::make_unique<NetNS>(layout_.nsPrefix + "c" + tag);
    farNS = std::make_unique<NetNS>(layout_.nsPrefix + "f" + tag);
    ASSERT_TRUE(gwNS->ok() && clNS->ok() && farNS->ok());
    ASSERT_TRUE(wireThreeHosts(*clNS, *gwNS, *farNS, layout_.ifPrefix, tag, layout_.net, layout_.farLink));
    dir = std::filesystem::temp_directory_path() / ("kestrune-" + layout_.dirName + "-" + tag);
    std::filesystem::create_directories(dir);
    gw = std::make_unique<Gateway>(*gwNS, dir / "gw");
  }
  // The gateway stops before its namespace goes.
  void TearDown() override {
    gw.reset();
    farNS.reset();
    clNS.reset();
    gwNS.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Dials the gateway from the client namespace as client.test; edit adds the credentials.
  base::Result<client::Dialed> dialWith(const std::function<void(ikev2::Config&)>& edit) {
    base::Result<client::Dialed> out = base::Fail(errors::New("not run"));
    inside(*clNS, [&] {
      ikev2::Config cfg;
      cfg.Server = layout_.net + ".1";
      cfg.LocalID = "client.test";
      cfg.TUNName = layout_.tunName;
      cfg.Logger = base::log::Logger(std::make_shared<base::log::KeyValueHandler>(logs, base::log::Level::Debug));
      edit(cfg);
      auto d = ikev2::Dial(base::Context(), cfg);
      if (!d) {
        out = base::Fail(d.error());
        return;
      }
      out = client::Dialed{d->first, d->second};
    });
    return out;
  }

  std::unique_ptr<NetNS> gwNS, clNS, farNS;
  std::filesystem::path dir;
  std::unique_ptr<Gateway> gw;
  std::shared_ptr<base::StringWriter> logs = std::make_shared<base::StringWriter>();

 private:
  HostsLayout layout_;
};

}  // namespace kestrune::interop
