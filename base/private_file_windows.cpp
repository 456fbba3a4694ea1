// Who may read a file is an access-list question on Windows; the gateway does not run
// there (gateway_host_windows.cpp), so its root-only files are refused rather than
// trusted unchecked. The client's own secret files are read through one handle opened on
// the file itself, never through a reparse point (a symbolic link or junction).
#include <windows.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/file.h"
#include "base/private_file.h"
#include "base/winutil.h"

namespace kestrune::base {

const Error ErrNotExist = Error::New("file does not exist");

Result<Secret> ReadPrivateFile(const std::string& path, PrivateOwner owner) {
  if (owner == PrivateOwner::Root) return Fail(Error::New(fmt::format("{}: private files are not checked on Windows", path)));
  HANDLE h = CreateFileW(PathFromUTF8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    std::string msg = fmt::format("open {}: {}", path, win::ErrorText(err));
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Fail(Error::Wrapping(std::move(msg), {ErrNotExist}));
    return Fail(Error::New(std::move(msg)));
  }
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    return Fail(Error::New(fmt::format("stat {}: {}", path, win::LastErrorText())));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(Error::New(fmt::format("{} is a symbolic link", path)));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY || GetFileType(h) != FILE_TYPE_DISK) {
    return Fail(Error::New(fmt::format("{} is not a regular file", path)));
  }
  Secret out;
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      Secret bigger(out.size() ? 2 * out.size() : 4096);
      if (used) std::copy(out.begin(), out.end(), bigger.data());
      out = std::move(bigger);
    }
    DWORD n = 0;
    if (!::ReadFile(h, out.data() + used, static_cast<DWORD>(out.size() - used), &n, nullptr)) {
      return Fail(Error::New(fmt::format("read {}: {}", path, win::LastErrorText())));
    }
    if (n == 0) break;
    used += n;
  }
  return Secret(out.view().first(used));
}

}  // namespace kestrune::base
