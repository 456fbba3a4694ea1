#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/run_cmd.h"
#include "base/winutil.h"

namespace kestrune::base {
namespace {

// The test program built beside this one.
std::string child() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  p.resize(p.find_last_of(L'\\') + 1);
  return win::Narrow(p + L"kestrune_cmd_child.exe");
}

TEST(RunCmdWindows, EveryArgumentArrivesAsOneItem) {
  // Each case is a hazard of the Windows quoting rules.
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",                        // an empty argument is kept
      "say \"hi\"",              // inner quotes
      "\"",                      // a lone quote
      "C:\\Program Files\\",     // a trailing backslash before the closing quote
      "C:\\dir\\file",           // backslashes not before a quote stay single
      "back\\\\\"slash",         // backslashes before a quote
      "\\\\server\\share\\",
      "tab\there",
      "line\nbreak",
      "%PATH% $HOME * & | < >",  // nothing is expanded: no shell
      "Grüße",
  };
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  Result<std::string> out = runCmd(child(), all);
  ASSERT_TRUE(out) << out.error().message();
  std::string want;
  for (const std::string& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(*out, want);
}

TEST(RunCmdWindows, CollectsBothStreamsAndTheExitCode) {
  Result<std::string> ok = runCmd(child(), {"exit", "0", "hi "});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "hi err:hi ");

  Result<std::string> failed = runCmd(child(), {"exit", "3", "  route failed "});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            child() + " exit 3   route failed : exit status 3: route failed err:  route failed");

  // Far more than a pipe holds, on both streams: neither side may wait for the other.
  Result<std::string> flood = runCmd(child(), {"flood", "1048576"});
  ASSERT_TRUE(flood) << flood.error().message();
  EXPECT_EQ(flood->size(), 2u * 1048576);

  Result<std::string> in = runCmd(child(), {"stdin"});
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(*in, "0");
}

TEST(RunCmdWindows, FindsSystemProgramsByName) {
  Result<std::string> out = runCmd("cmd", {"/c", "echo", "found"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("found"), std::string::npos) << *out;
}

// A bare name is a system tool: a program of that name in a folder on PATH is not run.
TEST(RunCmdWindows, BareNamesComeOnlyFromTheSystemFolder) {
  std::string exe = child();
  std::string folder = exe.substr(0, exe.find_last_of('\\'));
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring saved(n, L'\0');
  saved.resize(GetEnvironmentVariableW(L"PATH", saved.data(), n));
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", win::Wide(folder + ";" + win::Narrow(saved)).c_str()));
  Result<std::string> planted = runCmd("kestrune_cmd_child", {"echo", "x"});
  SetEnvironmentVariableW(L"PATH", saved.c_str());
  ASSERT_FALSE(planted) << "ran " << *planted;
  EXPECT_EQ(planted.error().message(), "kestrune_cmd_child echo x: " + win::ErrorText(ERROR_FILE_NOT_FOUND) + ": ");
  // The same program by its path runs.
  EXPECT_TRUE(runCmd(exe, {"stdin"}));
}

TEST(RunCmdWindows, FailuresNameTheCommand) {
  Result<std::string> missing = runCmd("kestrune-no-such-program", {"x", "y"});
  ASSERT_FALSE(missing);
  const std::string& m = missing.error().message();
  EXPECT_EQ(m.rfind("kestrune-no-such-program x y: ", 0), 0u) << m;
  EXPECT_EQ(m.substr(m.size() - 2), ": ") << m;

  // A batch file would go through cmd.exe and its own reading of the arguments.
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  std::string bat = win::Narrow(dir) + "kestrune-run-cmd-test.bat";
  std::ofstream(bat) << "@echo ran\r\n";
  Result<std::string> refused = runCmd(bat, {"a&b"});
  DeleteFileW(win::Wide(bat).c_str());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), bat + " a&b: batch files are not run: ");
}

// The process id the child wrote to file, once it is there (0 after a generous wait).
DWORD waitForPid(const std::string& file) {
  using namespace std::chrono_literals;
  for (auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    std::ifstream f(file);
    DWORD pid = 0;
    if (f >> pid) return pid;
  }
  return 0;
}

TEST(RunCmdWindows, AContextEndsTheProgramAndWhatItStarted) {
  using namespace std::chrono_literals;
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  std::string file = win::Narrow(dir) + "kestrune-run-cmd-tree-" + std::to_string(GetCurrentProcessId());
  DeleteFileW(win::Wide(file).c_str());

  // Cancelled while a grandchild holds the output pipe open: both end, the run returns.
  auto [ctx, cancel] = WithCancel(Context::Background());
  DWORD grandchild = 0;
  std::jthread canceller([&, c = cancel] {
    grandchild = waitForPid(file);
    c();
  });
  Result<std::string> out = runCmdContext(ctx, child(), {"tree", file});
  canceller.join();
  DeleteFileW(win::Wide(file).c_str());
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ErrCanceled)) << out.error().message();
  EXPECT_EQ(out.error().message(), child() + " tree " + file + ": " + ErrCanceled.message() + ": ");
  ASSERT_NE(grandchild, 0u) << "the child never reported its own child";
  HANDLE g = OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  if (g != nullptr) {  // gone already, or ending
    EXPECT_EQ(WaitForSingleObject(g, 60000), WAIT_OBJECT_0);
    CloseHandle(g);
  }

  // A deadline ends a program that would wait for ever.
  auto [shortCtx, stop] = WithTimeout(Context::Background(), 100ms);
  out = runCmdContext(shortCtx, child(), {"sleep"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ErrDeadlineExceeded)) << out.error().message();

  // A context done before the start starts nothing.
  out = runCmdContext(ctx, child(), {"exit", "0", "hi"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ErrCanceled)) << out.error().message();
  EXPECT_EQ(out.error().message(), child() + " exit 0 hi: " + ErrCanceled.message() + ": ");

  // A program that ends by itself reports as without a context.
  auto [live, cancelLive] = WithCancel(Context::Background());
  out = runCmdContext(live, child(), {"exit", "3", "no"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), child() + " exit 3 no: exit status 3: noerr:no");
  cancelLive();
}

}  // namespace
}  // namespace kestrune::base
