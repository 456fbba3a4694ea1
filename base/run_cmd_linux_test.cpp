/*
 * Runs real programs through runCmd and runCmdContext and compares the returned output, or the
 * whole error message, with fixed text. The later test drives cancellation: a helper thread waits
 * for a process id that the shell leaves in a temporary file, then cancels while the main thread
 * is blocked in the run. That id lets ends() check through /proc that the shell's own child died
 * too.
 */
#include "base/run_cmd.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kestrune::base {
namespace {

TEST(RunCmd, CollectsStdoutAndStderrTogether) {
  // One shell runs both echoes in turn and the two streams share one pipe, so the order is fixed.
  Result<std::string> out = runCmd("sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "out\nerr\n");
}

TEST(RunCmd, PassesArgumentsWithoutAShell) {
  // Each item arrives as it is: no splitting, no expansion.
  Result<std::string> out = runCmd("printf", {"[%s]", "a b", "$HOME", "*", "'q'"});
  // printf repeats its format for each remaining argument, so the brackets mark item borders: a
  // split "a b" would give [a][b].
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
  // A message is the command, the reason and the trimmed output, joined by ": ". With no output
  // the last ": " still stands, as in the second and third cases.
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
  // cat without arguments copies its input until end of file, so an inherited terminal would make
  // this hang.
  Result<std::string> out = runCmd("cat", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
}

// True once the process is gone or only waits to be reaped (generous deadline).
bool ends(pid_t pid) {
  using namespace std::chrono_literals;
  for (auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself hold ')', so the last one counts. In
    // "12 (sh) Z 1" it is at index 6 and the state letter at 8.
    auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
  }
  return false;
}

TEST(RunCmd, AContextEndsTheProgramAndWhatItStarted) {
  using namespace std::chrono_literals;
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kestrune-run-cmd-tree-" + std::to_string(::getpid()));
  // A file left by an earlier process with the same id would give a stale number and cancel too
  // early.
  std::filesystem::remove(file);

  // Cancelled while a grandchild holds the output pipe open: both end, the run returns.
  auto [ctx, cancel] = WithCancel(Context::Background());
  pid_t grandchild = 0;
  std::jthread canceller([&, c = cancel] {
    // A missing file leaves grandchild at 0 and the loop goes on. After the deadline the run is
    // cancelled anyway, so the test fails below instead of hanging.
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline && grandchild == 0;
         std::this_thread::sleep_for(20ms)) {
      std::ifstream(file) >> grandchild;
    }
    c();
  });
  // "$0" is the argument after the script. The mv makes the id appear whole, and wait keeps the
  // shell running until it is killed.
  const std::string script = "sleep 600 & echo $! >\"$0.part\" && mv \"$0.part\" \"$0\"; wait";
  Result<std::string> out = runCmdContext(ctx, "sh", {"-c", script, file.string()});
  // Joining first makes it safe to read grandchild here, and no later poll can miss the removed
  // file.
  canceller.join();
  std::filesystem::remove(file);
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ErrCanceled)) << out.error().message();
  EXPECT_EQ(out.error().message(), "sh -c " + script + " " + file.string() + ": " + ErrCanceled.message() + ": ");
  ASSERT_NE(grandchild, 0) << "the shell never reported its own child";
  EXPECT_TRUE(ends(grandchild));

  // A deadline ends a program that would wait for ever.
  auto [shortCtx, stop] = WithTimeout(Context::Background(), 100ms);
  out = runCmdContext(shortCtx, "sleep", {"600"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ErrDeadlineExceeded)) << out.error().message();

  // A context done before the start starts nothing.
  out = runCmdContext(ctx, "sh", {"-c", "echo ran >\"$0\"", file.string()});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "sh -c echo ran >\"$0\" " + file.string() + ": " + ErrCanceled.message() + ": ");
  // The file was removed after the first run, so finding it here would mean the shell had started.
  EXPECT_FALSE(std::filesystem::exists(file));

  // A program that ends by itself reports as without a context.
  auto [live, cancelLive] = WithCancel(Context::Background());
  out = runCmdContext(live, "sh", {"-c", "echo no; exit 3"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "sh -c echo no; exit 3: exit status 3: no");
  cancelLive();
}

}  // namespace
}  // namespace kestrune::base
