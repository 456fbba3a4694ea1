// Windows only: the Wintun adapter behind OpenTUN, with the two places a test (or a
// later caller) may substitute: the DLL's path, and the IP helper calls that need a
// real network interface behind the adapter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/dataplane/tun.h"

namespace kestrune::dataplane {

// The file OpenTUN loads from the program's own folder.
inline constexpr std::string_view kWintunDLL = "wintun.dll";

// Whether the file carries a valid Authenticode signature (WinVerifyTrust with the
// generic verify action; revocation is not checked, so an offline machine can connect).
base::Error VerifyAuthenticode(const std::string& path);

struct WintunHost {
  // Full path of the DLL (UTF-8); empty means kWintunDLL in the program's own folder.
  std::string dllPath;
  // The adapter's interface alias, the name netsh and the route commands know it by.
  std::function<base::Result<std::string>(uint64_t luid)> alias;
  // Sets the adapter's IPv4 (and, where the adapter has it, IPv6) MTU.
  std::function<base::Error(uint64_t luid, int mtu)> setMTU;
  // Runs on the DLL before it is loaded; a failure refuses it. Only tests of the unsigned
  // stand-in DLL put a check that passes here.
  std::function<base::Error(const std::string& dllPath)> verifySignature = VerifyAuthenticode;
};

// The program's folder and the IP helper; what OpenTUN uses.
WintunHost DefaultWintunHost();

// OpenTUN with the given host. The DLL stays loaded while the adapter is open.
base::Result<std::unique_ptr<TUN>> OpenWintun(std::string_view name, int mtu, const WintunHost& host);

}  // namespace kestrune::dataplane
