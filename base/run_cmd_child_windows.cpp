// The program the runner's tests start. Modes by the first argument:
//   args …        prints each further argument as CommandLineToArgvW splits the command
//                 line, one "[arg]" per line, in UTF-8
//   exit N TEXT   prints TEXT on standard output and "err:" TEXT on standard error, exits N
//   flood N       writes N bytes to standard error and then N to standard output
//   stdin         prints how many bytes standard input held
//   sleep         waits for ever
//   tree FILE     starts a second copy in "sleep" mode that shares its output, writes that
//                 copy's process id to FILE, and waits for ever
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
  if (mode == L"sleep") {
    Sleep(INFINITE);
    return 0;
  }
  if (mode == L"tree" && argc == 3) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self, n) + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      return 102;
    }
    // Written whole under another name first: a reader never sees half of it.
    std::wstring file = argv[2], part = file + L".part";
    HANDLE f = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 103;
    put(f, std::to_string(pi.dwProcessId));
    CloseHandle(f);
    if (!MoveFileExW(part.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) return 104;
    Sleep(INFINITE);
    return 0;
  }
  return 101;
}
