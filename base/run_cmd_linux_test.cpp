#include "base/run_cmd.h"

#include <gtest/gtest.h>

namespace kestrune::base {
namespace {

TEST(RunCmd, CollectsStdoutAndStderrTogether) {
  Result<std::string> out = runCmd("sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "out\nerr\n");
}

TEST(RunCmd, PassesArgumentsWithoutAShell) {
  // Each item arrives as it is: no splitting, no expansion.
  Result<std::string> out = runCmd("printf", {"[%s]", "a b", "$HOME", "*", "'q'"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "[a b][$HOME][*]['q']");
}

TEST(RunCmd, FailureTexts) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    const char* err;
  };
  const Case kCases[] = {
      {"non-zero exit",
       "sh",
       {"-c", "echo '  route failed '; exit 3"},
       "sh -c echo '  route failed '; exit 3: exit status 3: route failed"},
      {"killed", "sh", {"-c", "kill -9 $$"}, "sh -c kill -9 $$: signal: Killed: "},
      {"not found",
       "kestrune-no-such-program",
       {"x", "y"},
       "kestrune-no-such-program x y: No such file or directory: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = runCmd(c.program, c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.err);
  }
}

TEST(RunCmd, StandardInputIsEmpty) {
  Result<std::string> out = runCmd("cat", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
}

}  // namespace
}  // namespace kestrune::base
