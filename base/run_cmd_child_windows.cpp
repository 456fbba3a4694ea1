// The program the runner's tests start. Modes by the first argument:
//   args …        prints each further argument as CommandLineToArgvW splits the command
//                 line, one "[arg]" per line, in UTF-8
//   exit N TEXT   prints TEXT on standard output and "err:" TEXT on standard error, exits N
//   flood N       writes N bytes to standard error and then N to standard output
//   stdin         prints how many bytes standard input held
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

void put(HANDLE h, const std::string& s) {
  DWORD n = 0;
  for (size_t off = 0; off < s.size(); off += n) {
    if (!WriteFile(h, s.data() + off, static_cast<DWORD>(s.size() - off), &n, nullptr)) return;
  }
}

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int main() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) return 100;
  std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; i++) put(out, "[" + utf8(argv[i]) + "]\n");
    return 0;
  }
  if (mode == L"exit" && argc == 4) {
    put(out, utf8(argv[3]));
    put(err, "err:" + utf8(argv[3]));
    return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
  }
  if (mode == L"flood" && argc == 3) {
    std::string block(static_cast<size_t>(std::wcstol(argv[2], nullptr, 10)), 'x');
    put(err, block);
    put(out, block);
    return 0;
  }
  if (mode == L"stdin") {
    size_t total = 0;
    char buf[512];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) total += n;
    put(out, std::to_string(total));
    return 0;
  }
  return 101;
}
