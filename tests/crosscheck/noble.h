// Shared by the cross-checks against @noble/post-quantum: running node and installing the
// pinned package into the build folder (fetch-noble) once per test suite.
//
// KESTRUNE_NO_NOBLE=1 skips the tests where npm's registry cannot be reached; without it, a
// failed fetch fails them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <unistd.h>

namespace kestrune::crosscheck {

// Runs cmd through the shell; its standard output and whether it exited 0.
inline std::pair<bool, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {false, "popen failed"};
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {status == 0, out};
}

// node tests/crosscheck/<script> with input on its standard input (through a file).
inline std::pair<bool, std::string> runNode(const std::string& script, const std::string& input) {
  namespace fs = std::filesystem;
  fs::path in = fs::temp_directory_path() / ("kestrune-" + script + "-" + std::to_string(::getpid()) + ".in");
  std::ofstream(in) << input;
  auto result = run("node " + std::string(KESTRUNE_SOURCE_DIR) + "/tests/crosscheck/" + script + " " +
                    KESTRUNE_NOBLE_ROOT + " < " + in.string());
  fs::remove(in);
  return result;
}

class NobleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("KESTRUNE_NO_NOBLE")) return;
    auto [ok, out] =
        run(std::string(KESTRUNE_SOURCE_DIR) + "/tests/crosscheck/fetch-noble " + KESTRUNE_NOBLE_ROOT + " 2>&1");
    if (!ok) fetchError = out.empty() ? "fetch-noble failed" : out;
  }
  void SetUp() override {
    if (std::getenv("KESTRUNE_NO_NOBLE")) GTEST_SKIP() << "KESTRUNE_NO_NOBLE is set";
    ASSERT_EQ(fetchError, "") << "@noble/post-quantum could not be installed (set KESTRUNE_NO_NOBLE=1 to skip)";
  }
  static inline std::string fetchError;
};

}  // namespace kestrune::crosscheck
