#include <windows.h>

#include <shellapi.h>

#include "base/winutil.h"
#include "cmd/lumarit/args.h"

namespace kestrune::lumarit {

// argv is in the ANSI code page and loses characters outside it; the wide command line
// keeps them. The console also gets UTF-8 output, as the option help contains a dash.
std::vector<std::string> commandLineArgs(int argc, char** argv) {
  SetConsoleOutputCP(CP_UTF8);
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!w) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; i++) out.push_back(base::win::Narrow(w[i]));
  LocalFree(w);
  return out;
}

}  // namespace kestrune::lumarit
