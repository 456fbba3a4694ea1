// Test helper: runs a test body inside a network namespace of its own. The namespace gets
// a unique name, the test thread enters it with setns (programs it starts inherit it), and
// it is deleted with everything in it when the test ends, whatever the outcome.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "base/run_cmd.h"

namespace kestrune::dataplane {

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    static std::atomic<int> counter{0};
    std::string name = "kdp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    base::Result<std::string> out = base::runCmd("ip", {"netns", "add", name});
    ASSERT_TRUE(out) << out.error().message();
    ns_ = name;
    orig_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(orig_, 0);
    int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    ASSERT_EQ(rc, 0);
    entered_ = true;
  }

  void TearDown() override {
    if (entered_) {
      EXPECT_EQ(::setns(orig_, CLONE_NEWNET), 0);
    }
    if (orig_ >= 0) ::close(orig_);
    if (!ns_.empty()) {
      EXPECT_TRUE(base::runCmd("ip", {"netns", "del", ns_}));
    }
  }

  // Runs a command in the namespace and fails the test when it fails.
  static std::string sh(const std::string& prog, const std::vector<std::string>& args) {
    base::Result<std::string> out = base::runCmd(prog, args);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
  }
  static nlohmann::json ipJSON(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-j"};
    a.insert(a.end(), args.begin(), args.end());
    return nlohmann::json::parse(sh("ip", a), nullptr, false);
  }

  std::string ns_;

 private:
  int orig_ = -1;
  bool entered_ = false;
};

}  // namespace kestrune::dataplane
