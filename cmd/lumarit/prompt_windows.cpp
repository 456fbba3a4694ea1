#include <windows.h>

#include <cstdio>

#include "base/winutil.h"
#include "cmd/lumarit/args.h"

namespace kestrune::lumarit {

bool stdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

base::Result<std::string> promptNoEcho(const std::string& prompt) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (!GetConsoleMode(in, &saved)) return base::Fail(base::Error::New("console: " + base::win::LastErrorText()));
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  // Line input without echo; processed input keeps Ctrl+C working.
  SetConsoleMode(in, (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));

  std::wstring line;
  base::Error err;
  for (;;) {
    wchar_t buf[256];
    DWORD n = 0;
    if (!ReadConsoleW(in, buf, 256, &n, nullptr)) {
      err = base::Error::New("read console: " + base::win::LastErrorText());
      break;
    }
    if (n == 0) break;
    line.append(buf, n);
    if (line.find(L'\n') != std::wstring::npos) break;
  }
  SetConsoleMode(in, saved);
  std::fputs("\n", stderr);
  if (err) return base::Fail(err);
  if (auto nl = line.find_first_of(L"\r\n"); nl != std::wstring::npos) line.resize(nl);
  return base::win::Narrow(line);
}

}  // namespace kestrune::lumarit
