// Programs are started with CreateProcessW, never through a shell, without a window
// (CREATE_NO_WINDOW). Each argument is quoted so that CommandLineToArgvW and the C
// runtime give it back as one item, whatever it contains. Standard output and standard
// error share one pipe, read to its end before the exit code is taken, so a child that
// writes much to both never blocks. The child inherits only that pipe and NUL as its
// input. It starts suspended and joins a job object of its own before it runs, so that a
// cancelled run ends every process it started as well (one still holding the pipe would
// otherwise keep the run waiting).
#include <windows.h>

#include <string_view>

#include "base/run_cmd.h"
#include "base/utf8.h"
#include "base/winutil.h"

namespace kestrune::base {

namespace {

// The command-line form of one argument: backslashes are literal except before a double
// quote, where 2n+1 of them stand for n and the quote; before the closing quote 2n stand
// for n.
std::wstring quoteArg(std::wstring_view a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(a);
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    q += c;
    slashes = 0;
  }
  q.append(2 * slashes, L'\\');
  q += L'"';
  return q;
}

bool hasSuffix(std::wstring_view s, std::wstring_view suf) {
  if (s.size() < suf.size()) return false;
  return CompareStringOrdinal(s.data() + s.size() - suf.size(), static_cast<int>(suf.size()), suf.data(),
                              static_cast<int>(suf.size()), TRUE) == CSTR_EQUAL;
}

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The file to run. A bare name is a system tool and is taken from the system folder
// only: the service runs as LocalSystem, and a folder on PATH, the current folder or the
// program's own may be one where another user can put a program of that name.
Result<std::wstring> findProgram(const std::string& program) {
  std::wstring p = win::Wide(program);
  if (p.find_first_of(L"\\/:") != std::wstring::npos) {
    if (isFile(p)) return p;
    if (isFile(p + L".exe")) return p + L".exe";
    return Fail(Error::New(win::ErrorText(ERROR_FILE_NOT_FOUND)));
  }
  std::wstring dir(MAX_PATH, L'\0');
  UINT n = GetSystemDirectoryW(dir.data(), MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Fail(Error::New(win::LastErrorText()));
  dir.resize(n);
  std::wstring tool = win::Wide(systemToolPath(win::Narrow(dir), program));
  if (!isFile(tool)) return Fail(Error::New(win::ErrorText(ERROR_FILE_NOT_FOUND)));
  return tool;
}

// Console tools write in the OEM code page; UTF-8 output is kept as it is.
std::string toUTF8(const std::string& raw) {
  for (size_t i = 0; i < raw.size();) {
    auto [r, n] = utf8::DecodeRune(raw, i);
    if (r < 0) {
      int wn = MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), nullptr, 0);
      std::wstring w(static_cast<size_t>(wn), L'\0');
      MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), w.data(), wn);
      return win::Narrow(w);
    }
    i += n;
  }
  return raw;
}

struct handle {
  HANDLE h = nullptr;
  ~handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

}  // namespace

Result<std::string> runCmdContext(const Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) {
  if (Error e = ctx.Err()) return Fail(cmdError(program, args, e, ""));  // not started at all
  Result<std::wstring> app = findProgram(program);
  if (!app) return Fail(cmdError(program, args, app.error().message(), ""));
  // A batch file would be run by cmd.exe, which reads the arguments by other rules.
  if (hasSuffix(*app, L".bat") || hasSuffix(*app, L".cmd")) {
    return Fail(cmdError(program, args, "batch files are not run", ""));
  }

  std::wstring prog = win::Wide(program);
  std::wstring line = prog.find_first_of(L" \t") == std::wstring::npos ? prog : L"\"" + prog + L"\"";
  for (const std::string& a : args) line += L" " + quoteArg(win::Wide(a));

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  handle rd, wr, nul;
  if (!CreatePipe(&rd.h, &wr.h, &sa, 0)) return Fail(cmdError(program, args, win::LastErrorText(), ""));
  SetHandleInformation(rd.h, HANDLE_FLAG_INHERIT, 0);
  nul.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (nul.h == INVALID_HANDLE_VALUE) return Fail(cmdError(program, args, win::LastErrorText(), ""));

  // Only these two handles reach the child: a pipe end leaked into another command run at
  // the same time would keep that pipe open until this child ends.
  HANDLE inherit[2] = {wr.h, nul.h};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::string attrBuf(attrSize, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return Fail(cmdError(program, args, win::LastErrorText(), ""));
  }
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                 nullptr)) {
    std::string why = win::LastErrorText();
    DeleteProcThreadAttributeList(attrs);
    return Fail(cmdError(program, args, why, ""));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = wr.h;
  si.StartupInfo.hStdError = wr.h;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app->c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                               CREATE_UNICODE_ENVIRONMENT,
                           nullptr, nullptr, &si.StartupInfo, &pi);
  std::string startErr = ok ? "" : win::LastErrorText();
  DeleteProcThreadAttributeList(attrs);
  wr.reset();
  nul.reset();
  if (!ok) return Fail(cmdError(program, args, startErr, ""));
  handle proc{pi.hProcess}, thread{pi.hThread};
  // Without a job (a system that refuses one) only the child itself can be ended.
  handle job{CreateJobObjectW(nullptr, nullptr)};
  if (job.h && !AssignProcessToJobObject(job.h, proc.h)) job.reset();
  if (ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
    std::string why = win::LastErrorText();
    TerminateProcess(proc.h, 1);
    return Fail(cmdError(program, args, why, ""));
  }

  // Only a child still running counts as cut off.
  bool killed = false;
  Registration onDone = ctx.OnDone([&] {
    if (WaitForSingleObject(proc.h, 0) == WAIT_TIMEOUT) killed = true;
    if (job.h) TerminateJobObject(job.h, 1);
    TerminateProcess(proc.h, 1);
  });

  std::string raw;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(rd.h, buf, sizeof buf, &n, nullptr) || n == 0) break;  // ERROR_BROKEN_PIPE: all writers gone
    raw.append(buf, n);
  }
  WaitForSingleObject(proc.h, INFINITE);
  onDone.Stop();
  if (killed) return Fail(cmdError(program, args, ctx.Err(), toUTF8(raw)));
  DWORD code = 1;
  if (!GetExitCodeProcess(proc.h, &code)) return Fail(cmdError(program, args, win::LastErrorText(), toUTF8(raw)));
  std::string out = toUTF8(raw);
  if (code == 0) return out;
  return Fail(cmdError(program, args, "exit status " + std::to_string(code), out));
}

}  // namespace kestrune::base
