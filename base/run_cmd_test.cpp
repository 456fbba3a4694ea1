#include "base/run_cmd.h"

#include <gtest/gtest.h>

namespace kestrune::base {
namespace {

// A system tool's bare name becomes one fixed file under the system folder, whatever PATH
// holds; PowerShell lives in its own folder there.
TEST(SystemToolPath, ToolsOfTheSystemFolder) {
  struct Case {
    const char* dir;
    const char* program;
    const char* want;
  };
  const Case kCases[] = {
      {R"(C:\Windows\system32)", "netsh", R"(C:\Windows\system32\netsh.exe)"},
      {R"(C:\Windows\system32)", "route", R"(C:\Windows\system32\route.exe)"},
      {R"(C:\Windows\system32\)", "icacls.exe", R"(C:\Windows\system32\icacls.exe)"},
      {R"(C:\Windows\system32)", "powershell", R"(C:\Windows\system32\WindowsPowerShell\v1.0\powershell.exe)"},
      {R"(D:\WIN\System32)", "PowerShell.exe", R"(D:\WIN\System32\WindowsPowerShell\v1.0\PowerShell.exe)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(systemToolPath(c.dir, c.program), c.want) << c.program;
}

}  // namespace
}  // namespace kestrune::base
