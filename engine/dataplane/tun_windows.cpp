// TUN over a Wintun adapter. wintun.dll is loaded at run time from the program's own
// folder only (never from the current directory or PATH, where anyone could plant one)
// and only once its Authenticode signature verifies (the service loads it as SYSTEM),
// its functions are looked up by name, and each adapter gets one session: a pair of
// rings shared with the driver. A reader waits on the session's read event and on a
// close event of our own, so Close wakes it; the session and adapter are released only
// after every running call has left them.
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <wintrust.h>
#include <softpub.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/winutil.h"
#include "engine/dataplane/tun.h"
#include "engine/dataplane/tun_windows.h"

namespace kestrune::dataplane {

namespace {

// Wintun's entry points as its documentation gives them; the handles are opaque.
using adapterHandle = void*;
using sessionHandle = void*;
using createAdapterFn = adapterHandle(WINAPI*)(const wchar_t* name, const wchar_t* tunnelType, const GUID* guid);
using closeAdapterFn = void(WINAPI*)(adapterHandle);
using getAdapterLUIDFn = void(WINAPI*)(adapterHandle, NET_LUID*);
using startSessionFn = sessionHandle(WINAPI*)(adapterHandle, DWORD capacity);
using endSessionFn = void(WINAPI*)(sessionHandle);
using getReadWaitEventFn = HANDLE(WINAPI*)(sessionHandle);
using receivePacketFn = BYTE*(WINAPI*)(sessionHandle, DWORD* size);
using releaseReceivePacketFn = void(WINAPI*)(sessionHandle, const BYTE*);
using allocateSendPacketFn = BYTE*(WINAPI*)(sessionHandle, DWORD size);
using sendPacketFn = void(WINAPI*)(sessionHandle, const BYTE*);

// Ring size of a session: a power of two between 128 KiB and 64 MiB. 4 MiB holds a few
// thousand full-size packets, enough to ride out a scheduling delay of the reader.
constexpr DWORD kRingCapacity = 0x400000;
// The largest packet a ring slot takes.
constexpr size_t kMaxPacket = 0xFFFF;
// Shown as the adapter's type in the network settings.
constexpr const wchar_t* kTunnelType = L"Kestrune";

std::wstring programFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The loaded DLL and its functions; shared by the adapters opened through it.
struct wintunLib {
  HMODULE module = nullptr;
  createAdapterFn createAdapter = nullptr;
  closeAdapterFn closeAdapter = nullptr;
  getAdapterLUIDFn getAdapterLUID = nullptr;
  startSessionFn startSession = nullptr;
  endSessionFn endSession = nullptr;
  getReadWaitEventFn getReadWaitEvent = nullptr;
  receivePacketFn receivePacket = nullptr;
  releaseReceivePacketFn releaseReceivePacket = nullptr;
  allocateSendPacketFn allocateSendPacket = nullptr;
  sendPacketFn sendPacket = nullptr;

  wintunLib() = default;
  wintunLib(const wintunLib&) = delete;
  wintunLib& operator=(const wintunLib&) = delete;
  ~wintunLib() {
    if (module) FreeLibrary(module);
  }
};

template <typename Fn>
bool resolve(HMODULE m, const char* name, Fn& fn) {
  FARPROC p = GetProcAddress(m, name);
  if (!p) return false;
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
  return true;
}

base::Result<std::shared_ptr<wintunLib>> loadWintun(const std::string& dllPath,
                                                    const std::function<base::Error(const std::string&)>& verify) {
  std::wstring path = dllPath.empty() ? programFolder() + L"\\" + base::win::Wide(kWintunDLL)
                                      : base::win::Wide(dllPath);
  size_t slash = path.find_last_of(L"\\/");
  std::string folder = base::win::Narrow(slash == std::wstring::npos ? L"." : path.substr(0, slash));
  std::string file = base::win::Narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));

  // Nothing of an unverified DLL may run, not even its entry point: the check comes
  // before the load. A missing file reads as the load would have reported it.
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return base::Fail(base::Errorf("cannot load {} from {}: {}", file, folder, base::win::ErrorText(ERROR_MOD_NOT_FOUND)));
  }
  if (base::Error e = verify ? verify(base::win::Narrow(path)) : base::Error::New("no signature check")) {
    return base::Fail(base::Errorf("{} in {} has no valid signature: {}", file, folder, base::wrap(e)));
  }

  auto lib = std::make_shared<wintunLib>();
  // The path is absolute: the DLL's own folder and System32 serve its imports, nothing
  // else is searched.
  lib->module = LoadLibraryExW(path.c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib->module) {
    return base::Fail(base::Errorf("cannot load {} from {}: {}", file, folder, base::win::LastErrorText()));
  }
  struct entry {
    const char* name;
    bool ok;
  };
  const entry entries[] = {
      {"WintunCreateAdapter", resolve(lib->module, "WintunCreateAdapter", lib->createAdapter)},
      {"WintunCloseAdapter", resolve(lib->module, "WintunCloseAdapter", lib->closeAdapter)},
      {"WintunGetAdapterLUID", resolve(lib->module, "WintunGetAdapterLUID", lib->getAdapterLUID)},
      {"WintunStartSession", resolve(lib->module, "WintunStartSession", lib->startSession)},
      {"WintunEndSession", resolve(lib->module, "WintunEndSession", lib->endSession)},
      {"WintunGetReadWaitEvent", resolve(lib->module, "WintunGetReadWaitEvent", lib->getReadWaitEvent)},
      {"WintunReceivePacket", resolve(lib->module, "WintunReceivePacket", lib->receivePacket)},
      {"WintunReleaseReceivePacket",
       resolve(lib->module, "WintunReleaseReceivePacket", lib->releaseReceivePacket)},
      {"WintunAllocateSendPacket", resolve(lib->module, "WintunAllocateSendPacket", lib->allocateSendPacket)},
      {"WintunSendPacket", resolve(lib->module, "WintunSendPacket", lib->sendPacket)},
  };
  for (const entry& e : entries) {
    if (!e.ok) return base::Fail(base::Errorf("{} in {} has no function {}", file, folder, e.name));
  }
  return lib;
}

class wintunDevice final : public tunDevice {
 public:
  wintunDevice(std::shared_ptr<wintunLib> lib, adapterHandle adapter, sessionHandle session, HANDLE readEvent,
               HANDLE closeEvent)
      : lib_(std::move(lib)), adapter_(adapter), session_(session), readEvent_(readEvent), closeEvent_(closeEvent) {}
  ~wintunDevice() override {
    close();
    CloseHandle(closeEvent_);
  }

  base::Result<size_t> read(std::span<uint8_t> buf) override {
    std::shared_lock lk(mu_);
    if (!session_) return base::Fail(ErrTUNClosed);
    for (;;) {
      DWORD size = 0;
      BYTE* p = lib_->receivePacket(session_, &size);
      if (p) {
        // The slot goes back to the driver either way; a packet that does not fit is lost.
        if (size > buf.size()) {
          lib_->releaseReceivePacket(session_, p);
          return base::Fail(base::Errorf("packet of {} bytes does not fit {} bytes", size, buf.size()));
        }
        std::memcpy(buf.data(), p, size);
        lib_->releaseReceivePacket(session_, p);
        return size_t{size};
      }
      DWORD err = GetLastError();
      if (err != ERROR_NO_MORE_ITEMS) {
        return base::Fail(base::Errorf("receive packet: {}", base::win::ErrorText(err)));
      }
      // The close event comes first so that it wins when both are set.
      HANDLE events[2] = {closeEvent_, readEvent_};
      DWORD w = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (w == WAIT_OBJECT_0) return base::Fail(ErrTUNClosed);
      if (w != WAIT_OBJECT_0 + 1) {
        return base::Fail(base::Errorf("wait for packets: {}", base::win::LastErrorText()));
      }
    }
  }

  base::Result<size_t> write(std::span<const uint8_t> pkt) override {
    std::shared_lock lk(mu_);
    if (!session_) return base::Fail(ErrTUNClosed);
    if (pkt.empty() || pkt.size() > kMaxPacket) {
      return base::Fail(base::Errorf("packet of {} bytes cannot be sent", pkt.size()));
    }
    BYTE* p = lib_->allocateSendPacket(session_, static_cast<DWORD>(pkt.size()));
    if (!p) {
      DWORD err = GetLastError();
      if (err == ERROR_BUFFER_OVERFLOW) return base::Fail(base::Error::New("send ring is full"));
      return base::Fail(base::Errorf("allocate send packet: {}", base::win::ErrorText(err)));
    }
    std::memcpy(p, pkt.data(), pkt.size());
    lib_->sendPacket(session_, p);
    return pkt.size();
  }

  base::Error close() override {
    // The close event stays set for good: a reader that starts waiting after this
    // returns at once. Then wait until every call has left the session.
    SetEvent(closeEvent_);
    std::unique_lock lk(mu_);
    if (!session_) return {};
    lib_->endSession(session_);
    // Closing the adapter removes it from the system, with its addresses and routes.
    lib_->closeAdapter(adapter_);
    session_ = nullptr;
    adapter_ = nullptr;
    return {};
  }

 private:
  std::shared_ptr<wintunLib> lib_;
  std::shared_mutex mu_;  // shared while a call uses the session, exclusive to end it
  adapterHandle adapter_;
  sessionHandle session_;
  HANDLE readEvent_;  // owned by the session
  HANDLE closeEvent_;
};

base::Result<std::string> interfaceAlias(uint64_t luidValue) {
  NET_LUID luid{};
  luid.Value = luidValue;
  wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1] = {};
  DWORD rc = ConvertInterfaceLuidToAlias(&luid, alias, NDIS_IF_MAX_STRING_SIZE + 1);
  if (rc != NO_ERROR) return base::Fail(base::Error::New(base::win::ErrorText(rc)));
  return base::win::Narrow(alias);
}

base::Error setInterfaceMTU(uint64_t luidValue, int mtu) {
  for (ADDRESS_FAMILY family : {ADDRESS_FAMILY(AF_INET), ADDRESS_FAMILY(AF_INET6)}) {
    const char* fam = family == AF_INET ? "IPv4" : "IPv6";
    MIB_IPINTERFACE_ROW row;
    InitializeIpInterfaceEntry(&row);
    row.Family = family;
    row.InterfaceLuid.Value = luidValue;
    DWORD rc = GetIpInterfaceEntry(&row);
    // IPv6 may be switched off on the adapter.
    if (rc == ERROR_NOT_FOUND && family == AF_INET6) continue;
    if (rc != NO_ERROR) return base::Errorf("read {} interface: {}", fam, base::win::ErrorText(rc));
    row.NlMtu = static_cast<ULONG>(mtu);
    // Windows rejects the IPv4 row with the prefix length it reported.
    if (family == AF_INET) row.SitePrefixLength = 0;
    rc = SetIpInterfaceEntry(&row);
    if (rc != NO_ERROR) return base::Errorf("set {} MTU {}: {}", fam, mtu, base::win::ErrorText(rc));
  }
  return {};
}

}  // namespace

base::Error VerifyAuthenticode(const std::string& path) {
  std::wstring wide = base::win::Wide(path);
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wide.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG rc = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (rc != ERROR_SUCCESS) {
    return base::Errorf("WinVerifyTrust: 0x{:08X} {}", static_cast<uint32_t>(rc),
                        base::win::ErrorText(static_cast<unsigned long>(rc)));
  }
  return {};
}

WintunHost DefaultWintunHost() { return WintunHost{{}, interfaceAlias, setInterfaceMTU, VerifyAuthenticode}; }

base::Result<std::unique_ptr<TUN>> OpenWintun(std::string_view requested, int mtu, const WintunHost& host) {
  std::string name(requested.empty() ? kDefaultTUNName : requested);
  auto createFailed = [&](const base::Error& err) {
    return base::Fail(base::Errorf("dataplane: create Wintun adapter {:?}: {}", name, base::wrap(err)));
  };
  base::Result<std::shared_ptr<wintunLib>> lib = loadWintun(host.dllPath, host.verifySignature);
  if (!lib) return createFailed(lib.error());
  std::shared_ptr<wintunLib> w = *lib;

  // No fixed GUID: Windows picks one for each new adapter.
  std::wstring wideName = base::win::Wide(name);
  adapterHandle adapter = w->createAdapter(wideName.c_str(), kTunnelType, nullptr);
  if (!adapter) return createFailed(base::Error::New(base::win::LastErrorText()));
  NET_LUID luid{};
  w->getAdapterLUID(adapter, &luid);

  if (base::Error err = host.setMTU(luid.Value, mtu)) {
    w->closeAdapter(adapter);
    return createFailed(err);
  }
  base::Result<std::string> alias = host.alias(luid.Value);
  if (!alias) {
    w->closeAdapter(adapter);
    return base::Fail(base::Errorf("dataplane: read Wintun adapter name: {}", base::wrap(alias.error())));
  }
  sessionHandle session = w->startSession(adapter, kRingCapacity);
  if (!session) {
    base::Error err = base::Errorf("start session: {}", base::win::LastErrorText());
    w->closeAdapter(adapter);
    return createFailed(err);
  }
  HANDLE readEvent = w->getReadWaitEvent(session);
  HANDLE closeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!closeEvent) {
    base::Error err = base::Errorf("create event: {}", base::win::LastErrorText());
    w->endSession(session);
    w->closeAdapter(adapter);
    return createFailed(err);
  }
  auto dev = std::make_unique<wintunDevice>(std::move(w), adapter, session, readEvent, closeEvent);
  return std::make_unique<TUN>(std::move(dev), *alias);
}

base::Result<std::unique_ptr<TUN>> OpenTUN(std::string_view name, int mtu, TUNOptions) {
  return OpenWintun(name, mtu, DefaultWintunHost());
}

}  // namespace kestrune::dataplane
