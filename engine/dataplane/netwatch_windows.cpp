/*
 * Turns the IP helper's interface, address and route notifications into calls of changed(). The
 * system's callbacks do nothing but set one shared event; the thread inside WatchNetwork waits for
 * it and runs changed() itself. A second event, set when the context ends, breaks the endless
 * wait. Handles owns the events and subscriptions and releases them on every return.
 */
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include "base/winutil.h"
#include "engine/dataplane/netwatch.h"

namespace kestrune::dataplane {

namespace {

VOID WINAPI onInterface(PVOID ctx, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) { SetEvent(static_cast<HANDLE>(ctx)); }
VOID WINAPI onAddress(PVOID ctx, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) { SetEvent(static_cast<HANDLE>(ctx)); }
VOID WINAPI onRoute(PVOID ctx, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) { SetEvent(static_cast<HANDLE>(ctx)); }

struct Handles {
  HANDLE changed = nullptr;
  HANDLE wake = nullptr;
  HANDLE notes[3] = {};
  ~Handles() {
    // Cancelling waits for callbacks under way, so the events outlive every SetEvent.
    for (HANDLE h : notes) {
      // Entries stay null when a subscription failed or was never tried, so an early return
      // cancels just those that exist.
      if (h != nullptr) CancelMibChangeNotify2(h);
    }
    if (changed != nullptr) CloseHandle(changed);
    if (wake != nullptr) CloseHandle(wake);
  }
};

base::Error notifyErr(const char* what, DWORD rc) {
  return base::Errorf("{}: {}", what, base::win::ErrorText(rc));
}

}  // namespace

base::Error WatchNetwork(const base::Context& ctx, const std::function<void()>& changed) {
  Handles h;
  // Auto-reset: notifications that arrive while changed() runs collapse into one further call.
  h.changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Manual-reset: once the context has ended, it stays signalled.
  h.wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (h.changed == nullptr || h.wake == nullptr) return base::Errorf("CreateEvent: {}", base::win::LastErrorText());
  if (DWORD rc = NotifyIpInterfaceChange(AF_UNSPEC, onInterface, h.changed, FALSE, &h.notes[0]); rc != NO_ERROR) {
    return notifyErr("NotifyIpInterfaceChange", rc);
  }
  if (DWORD rc = NotifyUnicastIpAddressChange(AF_UNSPEC, onAddress, h.changed, FALSE, &h.notes[1]); rc != NO_ERROR) {
    return notifyErr("NotifyUnicastIpAddressChange", rc);
  }
  if (DWORD rc = NotifyRouteChange2(AF_UNSPEC, onRoute, h.changed, FALSE, &h.notes[2]); rc != NO_ERROR) {
    return notifyErr("NotifyRouteChange2", rc);
  }
  // Declared after h, so it is destroyed before the event it sets is closed.
  base::Registration reg = ctx.OnDone([w = h.wake] { SetEvent(w); });
  while (!ctx.Done()) {
    HANDLE both[2] = {h.changed, h.wake};
    // With both events set, the lower index is reported, so a pending change is delivered before
    // the loop sees the context's end.
    DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) {
      changed();
    } else if (r != WAIT_OBJECT_0 + 1) {
      return base::Errorf("WaitForMultipleObjects: {}", base::win::LastErrorText());
    }
  }
  return {};
}

}  // namespace kestrune::dataplane
