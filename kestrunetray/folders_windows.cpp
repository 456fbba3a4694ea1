/*
 * Creates the data and log folders below directories named by environment variables, and sets
 * their Windows access rules from SDDL text. Both ways of applying rules go through descriptor(),
 * whose result the caller frees: createDataFolder passes it to the creation call, while
 * setAccessList writes it onto something that already exists. prepareDataFolders first gets both
 * folders through knownDir and logDir and then replaces their lists, the data folder before the
 * log folder.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include "base/winutil.h"
#include "kestrunetray/folders_windows.h"
#include "kestrunetray/logs.h"

namespace kestrune::app {

namespace {

// Read and execute for the built-in Users group, for the folder and everything below it.
constexpr const wchar_t* kUsersRead = L"(A;OICI;FRFX;;;BU)";

base::Error winError(std::string_view op, const std::filesystem::path& p, DWORD err) {
  return base::Error::New(fmt::format("{} {}: {}", op, base::PathToUTF8(p), base::win::ErrorText(err)));
}

// The descriptor of an SDDL text; released with LocalFree.
base::Result<PSECURITY_DESCRIPTOR> descriptor(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return base::Fail(base::Error::New("security descriptor: " + base::win::LastErrorText()));
  }
  return sd;
}

}  // namespace

base::Error setAccessList(const std::filesystem::path& p, const std::wstring& sddl, bool protect) {
  auto sd = descriptor(sddl);
  if (!sd) return sd.error();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  // The list and the owner are pointers into the descriptor, not copies, so *sd must stay
  // allocated until SetNamedSecurityInfoW has returned.
  GetSecurityDescriptorDacl(*sd, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(*sd, &owner, &defaulted);
  // Whether entries from above apply is decided by this flag, so `protect` has to agree with a
  // "D:P" in the text.
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION |
                              (protect ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  // Without an "O:" part the owner pointer stays null and the present owner is kept.
  if (owner != nullptr) what |= OWNER_SECURITY_INFORMATION;
  std::wstring path = p.wstring();
  DWORD rc = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
  LocalFree(*sd);
  if (rc != ERROR_SUCCESS) return winError("set access list of", p, rc);
  return {};
}

std::string processUserSid() {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return {};
  DWORD size = 0;
  // This call only asks for the needed size; the buffer is then allocated and the real query made
  // below. If size stays 0, the result is an empty string.
  GetTokenInformation(tok, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  std::string out;
  wchar_t* text = nullptr;
  // The SID inside TOKEN_USER points into buf, so it is converted while buf is alive.
  if (size != 0 && GetTokenInformation(tok, TokenUser, buf.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    out = base::win::Narrow(text);
    LocalFree(text);
  }
  CloseHandle(tok);
  return out;
}

std::wstring privateSDDL(bool inherit, const std::wstring& extra) {
  std::wstring flags = inherit ? L"OICI" : L"";
  // With inherit set, this gives "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"; without it the flags field
  // is empty, as in "(A;;FA;;;SY)".
  std::wstring s = L"D:P(A;" + flags + L";FA;;;SY)(A;" + flags + L";FA;;;BA)";
  std::string user = processUserSid();
  // LocalSystem is already covered by the SY entry, and an unreadable token must not add an entry
  // without a SID.
  if (!user.empty() && user != "S-1-5-18") s += L"(A;" + flags + L";FA;;;" + base::win::Wide(user) + L")";
  return s + extra;
}

base::Error createDataFolder(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return {};
  if (p.has_parent_path() && p.parent_path() != p) {
    if (base::Error e = base::MkdirAll(p.parent_path())) return e;
  }
  auto sd = descriptor(privateSDDL(true, kUsersRead));
  if (!sd) return sd.error();
  SECURITY_ATTRIBUTES sa{sizeof sa, *sd, FALSE};
  BOOL ok = CreateDirectoryW(p.c_str(), &sa);
  // Read before LocalFree, which could overwrite the thread's last error.
  DWORD err = GetLastError();
  LocalFree(*sd);
  // Another process may create the folder after the check above. That counts as success, but the
  // folder then keeps the list it was made with.
  if (!ok && err != ERROR_ALREADY_EXISTS) return winError("mkdir", p, err);
  return {};
}

base::Result<std::filesystem::path> knownDir(std::string_view variable, std::string_view name) {
  auto v = base::Getenv(variable);
  // An empty value is refused as well, since joining it with the name would give a path relative
  // to the working directory.
  if (!v || v->empty()) return base::Fail(base::Error::New(fmt::format("{} is not set", variable)));
  auto p = base::PathFromUTF8(*v) / base::PathFromUTF8(name);
  // The machine-wide folder is never open for writing by ordinary users, not even for the
  // moment between its creation and the installation's rules.
  if (variable == "ProgramData") {
    if (base::Error e = createDataFolder(p)) return base::Fail(e);
    return p;
  }
  if (base::Error e = base::MkdirAll(p)) return base::Fail(e);
  return p;
}

base::Result<std::filesystem::path> trayLogDir() {
  auto dir = knownDir("LOCALAPPDATA", "Kestrune");
  if (!dir) return dir;
  auto p = *dir / "Logs";
  if (base::Error e = base::MkdirAll(p)) return base::Fail(e);
  return p;
}

base::Result<std::filesystem::path> logDir() {
  auto dir = knownDir("ProgramData", "Kestrune");
  if (!dir) return dir;
  auto p = *dir / "Logs";
  if (base::Error e = base::MkdirAll(p)) return base::Fail(e);
  return p;
}

// The order matters: the log folder's own list ends up empty and unprotected, so its access comes
// entirely from what the data folder passes down.
base::Error prepareDataFolders() {
  auto data = knownDir("ProgramData", "Kestrune");
  if (!data) return data.error();
  auto logs = logDir();
  if (!logs) return logs.error();
  // The folder may have been made by someone else before the installation (ProgramData
  // lets every user create folders): its owner and list are taken back.
  if (base::Error e = setAccessList(*data, L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" + std::wstring(kUsersRead), true))
    return e;
  // The log folder only inherits; entries of its own are dropped.
  return setAccessList(*logs, L"O:BAD:", false);
}

}  // namespace kestrune::app
