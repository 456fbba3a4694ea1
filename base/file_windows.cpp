/*
 * Wraps Win32 calls for environment variables, append-only files and whole-file reads, turning
 * UTF-8 names into UTF-16 and failures into text errors. Setenv updates both the process
 * environment and the C runtime's copy, in that order. An AppendFile takes its handle in Open,
 * uses it in Write and closes it in the destructor, whereas ReadFile opens and closes its handle
 * within one call.
 */
#include <windows.h>

#include <stdlib.h>

#include "base/file.h"
#include "base/winutil.h"

namespace kestrune::base {

std::optional<std::string> Getenv(std::string_view name) {
  std::wstring w = win::Wide(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  // A variable that is set but empty still reports 1 here, for the terminator, so 0 means there is
  // nothing to return.
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  // The second call returns the length without the terminator, so for "abc" n goes from 4 to 3 and
  // the resize drops the trailing null.
  buf.resize(n);
  return win::Narrow(buf);
}

Error Setenv(std::string_view name, std::optional<std::string_view> value) {
  std::wstring n = win::Wide(name);
  BOOL ok = value ? SetEnvironmentVariableW(n.c_str(), win::Wide(*value).c_str())
                  : SetEnvironmentVariableW(n.c_str(), nullptr);
  if (!ok) return Error::New(fmt::format("setenv {}: {}", name, win::LastErrorText()));
  // Keep the C runtime's copy in step for code that reads it.
  std::wstring kv = n + L"=" + (value ? win::Wide(*value) : std::wstring());
  // With no value the string ends in "=", as in "NAME=", which tells the runtime to remove the
  // name.
  _wputenv(kv.c_str());
  return {};
}

Result<std::shared_ptr<AppendFile>> AppendFile::Open(const std::filesystem::path& p) {
  // Append access without general write access makes the system put data at the current end of
  // file, even when other handles are writing. Delete sharing lets the file be renamed or removed
  // while it is open.
  HANDLE h = CreateFileW(p.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(Error::New(fmt::format("open {}: {}", PathToUTF8(p), win::LastErrorText())));
  }
  std::shared_ptr<AppendFile> f(new AppendFile());
  f->path_ = p;
  f->handle_ = reinterpret_cast<intptr_t>(h);
  return f;
}

// The folders these files live in carry access lists that keep other users out.
Result<std::shared_ptr<AppendFile>> AppendFile::OpenOwned(const std::filesystem::path& p) { return Open(p); }

AppendFile::~AppendFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Error AppendFile::Write(std::string_view data) {
  // WriteFile may accept fewer bytes than asked, so the loop continues with the rest. On an error,
  // bytes from earlier rounds stay in the file; empty data succeeds without a call.
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
      return Error::New(fmt::format("write {}: {}", PathToUTF8(path_), win::LastErrorText()));
    }
    data.remove_prefix(n);
  }
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& p) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(Error::New(fmt::format("open {}: {}", PathToUTF8(p), win::LastErrorText())));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    // The :: is needed because this function's own name hides the Win32 one.
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      // The error text is taken before CloseHandle, which could overwrite the thread's last error.
      Error e = Error::New(fmt::format("read {}: {}", PathToUTF8(p), win::LastErrorText()));
      CloseHandle(h);
      return Fail(e);
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

}  // namespace kestrune::base
