// Windows key protection through the data-protection functions. The key file's access
// list (LocalSystem, administrators and the writing process's user, nothing inherited) is
// part of the file from its creation, so no key octet is ever readable by anyone else.
#include <windows.h>
#include <dpapi.h>
#include <sddl.h>

#include <random>

#include <fmt/format.h>

#include "base/file.h"
#include "base/winutil.h"
#include "kestrunetray/config.h"
#include "kestrunetray/folders_windows.h"

namespace kestrune::app {

namespace {

constexpr DWORD kUIForbidden = 0x1;   // CRYPTPROTECT_UI_FORBIDDEN
constexpr DWORD kLocalMachine = 0x4;  // CRYPTPROTECT_LOCAL_MACHINE

// Copies the system's buffer into one the caller owns and releases the system's.
std::vector<uint8_t> takeBlob(DWORD count, BYTE* pointer) {
  if (pointer == nullptr || count == 0) return {};
  std::vector<uint8_t> out(pointer, pointer + count);
  SecureZeroMemory(pointer, count);
  LocalFree(pointer);
  return out;
}

DATA_BLOB inBlob(std::span<const uint8_t> b) {
  DATA_BLOB in{};
  if (!b.empty()) {
    in.cbData = static_cast<DWORD>(b.size());
    in.pbData = const_cast<BYTE*>(b.data());
  }
  return in;
}

}  // namespace

base::Result<std::vector<uint8_t>> dpapiProtect(std::span<const uint8_t> data, bool machine) {
  DATA_BLOB in = inBlob(data);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, kUIForbidden | (machine ? kLocalMachine : 0), &out)) {
    return base::Fail(base::Error::New(base::win::LastErrorText()));
  }
  return takeBlob(out.cbData, out.pbData);
}

base::Result<std::vector<uint8_t>> dpapiUnprotect(std::span<const uint8_t> blob) {
  DATA_BLOB in = inBlob(blob);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, kUIForbidden, &out)) {
    return base::Fail(base::Error::New(base::win::LastErrorText()));
  }
  return takeBlob(out.cbData, out.pbData);
}

base::Error restrictToSystem(const std::filesystem::path& p) {
  // The list the file was created with, set again: a file left by an older build, or one
  // whose list was changed since, is closed as well.
  return setAccessList(p, privateSDDL(false), true);
}

base::Error replaceFile(const std::filesystem::path& p, std::string_view data, bool ownerOnly) {
  // Without ownerOnly a new file inherits the folder's access list.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (ownerOnly && !ConvertStringSecurityDescriptorToSecurityDescriptorW(privateSDDL(false).c_str(), SDDL_REVISION_1,
                                                                          &sd, nullptr)) {
    return base::Error::New("security descriptor: " + base::win::LastErrorText());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::random_device rd;
  auto tmp = p.parent_path() / base::PathFromUTF8(fmt::format(".{}.tmp-{:08x}", base::PathToUTF8(p.filename()), rd()));
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, ownerOnly ? &sa : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (sd != nullptr) LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    return base::Error::New(fmt::format("open {}: {}", base::PathToUTF8(tmp), base::win::LastErrorText()));
  }
  base::Error err;
  while (!data.empty() && !err) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) {
      err = base::Error::New(fmt::format("write {}: {}", base::PathToUTF8(tmp), base::win::LastErrorText()));
    }
    data.remove_prefix(n);
  }
  if (!err && !FlushFileBuffers(h)) {
    err = base::Error::New(fmt::format("sync {}: {}", base::PathToUTF8(tmp), base::win::LastErrorText()));
  }
  CloseHandle(h);
  if (!err && !MoveFileExW(tmp.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = base::Error::New(fmt::format("rename {}: {}", base::PathToUTF8(p), base::win::LastErrorText()));
  }
  if (err) DeleteFileW(tmp.c_str());
  return err;
}

}  // namespace kestrune::app
