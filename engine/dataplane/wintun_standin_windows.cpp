// A stand-in wintun.dll for tests: Wintun's entry points over two in-memory rings, no
// driver and no network interface. The test plays the system's side through the
// StandIn* entry points (wintun_standin.h). Bounded like the real rings: a send that
// would exceed the session's capacity fails with ERROR_BUFFER_OVERFLOW.
#include <windows.h>
#include <ifdef.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/dataplane/wintun_standin.h"

#define EXPORT extern "C" __declspec(dllexport)

namespace {

using packet = std::vector<BYTE>;

struct session {
  DWORD capacity = 0;
  HANDLE readEvent = nullptr;  // auto-reset: set when a packet is injected
  std::list<packet> toProgram;
  std::list<packet> held;       // received, not yet released
  std::list<packet> allocated;  // allocated, not yet sent
  size_t sendBytes = 0;         // allocated and sent packets still in the ring
};

struct adapter {
  NET_LUID luid{};
  session* s = nullptr;
};

std::mutex mu;
std::list<packet> fromProgram;  // sent packets the test has not taken yet
HANDLE sentEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
session* current = nullptr;  // the latest session; packets are injected into it
std::map<std::string, DWORD> failNext;
StandInInfo info{};

// True (and the error set) when the test asked this function to fail once.
bool failing(const char* fn) {
  auto it = failNext.find(fn);
  if (it == failNext.end()) return false;
  SetLastError(it->second);
  failNext.erase(it);
  return true;
}

std::list<packet>::iterator find(std::list<packet>& l, const BYTE* p) {
  return std::find_if(l.begin(), l.end(), [p](const packet& q) { return q.data() == p; });
}

}  // namespace

EXPORT void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* type, const GUID*) {
  std::lock_guard lk(mu);
  if (failing("WintunCreateAdapter")) return nullptr;
  if (!name || !type || !*name || wcslen(name) >= 128 || wcslen(type) >= 128) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* a = new adapter;
  info.adaptersCreated++;
  info.adaptersOpen++;
  a->luid.Info.IfType = 53;  // a virtual adapter
  a->luid.Info.NetLuidIndex = info.adaptersCreated;
  wcscpy(info.lastName, name);
  wcscpy(info.lastType, type);
  info.lastLUID = a->luid.Value;
  return a;
}

EXPORT void WINAPI WintunCloseAdapter(void* h) {
  std::lock_guard lk(mu);
  delete static_cast<adapter*>(h);
  info.adaptersOpen--;
}

EXPORT void WINAPI WintunGetAdapterLUID(void* h, NET_LUID* luid) { *luid = static_cast<adapter*>(h)->luid; }

EXPORT void* WINAPI WintunStartSession(void* h, DWORD capacity) {
  std::lock_guard lk(mu);
  if (failing("WintunStartSession")) return nullptr;
  if (capacity < 0x20000 || capacity > 0x4000000 || (capacity & (capacity - 1)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new session;
  s->capacity = capacity;
  s->readEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  static_cast<adapter*>(h)->s = s;
  current = s;
  info.sessionsOpen++;
  info.ringCapacity = capacity;
  return s;
}

EXPORT void WINAPI WintunEndSession(void* h) {
  std::lock_guard lk(mu);
  auto* s = static_cast<session*>(h);
  if (current == s) current = nullptr;
  CloseHandle(s->readEvent);
  delete s;
  info.sessionsOpen--;
}

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* h) { return static_cast<session*>(h)->readEvent; }

EXPORT BYTE* WINAPI WintunReceivePacket(void* h, DWORD* size) {
  std::lock_guard lk(mu);
  if (failing("WintunReceivePacket")) return nullptr;
  auto* s = static_cast<session*>(h);
  if (s->toProgram.empty()) {
    info.emptyReceives++;
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  s->held.splice(s->held.end(), s->toProgram, s->toProgram.begin());
  *size = static_cast<DWORD>(s->held.back().size());
  return s->held.back().data();
}

EXPORT void WINAPI WintunReleaseReceivePacket(void* h, const BYTE* p) {
  std::lock_guard lk(mu);
  auto* s = static_cast<session*>(h);
  auto it = find(s->held, p);
  if (it != s->held.end()) s->held.erase(it);
}

EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* h, DWORD size) {
  std::lock_guard lk(mu);
  if (failing("WintunAllocateSendPacket")) return nullptr;
  auto* s = static_cast<session*>(h);
  if (size == 0 || size > 0xFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (s->sendBytes + size > s->capacity) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  s->sendBytes += size;
  s->allocated.emplace_back(size);
  return s->allocated.back().data();
}

EXPORT void WINAPI WintunSendPacket(void* h, const BYTE* p) {
  std::lock_guard lk(mu);
  auto* s = static_cast<session*>(h);
  auto it = find(s->allocated, p);
  if (it == s->allocated.end()) return;
  // Sent packets stay charged to the ring until the test takes them.
  fromProgram.splice(fromProgram.end(), s->allocated, it);
  SetEvent(sentEvent);
}

EXPORT BOOL WINAPI StandInInject(const BYTE* p, DWORD size) {
  std::lock_guard lk(mu);
  if (!current) return FALSE;
  current->toProgram.emplace_back(p, p + size);
  SetEvent(current->readEvent);
  return TRUE;
}

EXPORT DWORD WINAPI StandInTake(BYTE* buf, DWORD cap, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (!fromProgram.empty()) {
        packet p = std::move(fromProgram.front());
        fromProgram.pop_front();
        if (current) current->sendBytes -= std::min(current->sendBytes, p.size());
        DWORD n = static_cast<DWORD>(std::min<size_t>(cap, p.size()));
        std::memcpy(buf, p.data(), n);
        return n;
      }
    }
    DWORD waited = GetTickCount() - start;
    if (waited >= timeoutMs) return 0;
    WaitForSingleObject(sentEvent, timeoutMs - waited);
  }
}

EXPORT void WINAPI StandInFailNext(const char* fn, DWORD error) {
  std::lock_guard lk(mu);
  failNext[fn] = error;
}

EXPORT void WINAPI StandInState(StandInInfo* out) {
  std::lock_guard lk(mu);
  *out = info;
  out->pendingReceive = current ? static_cast<DWORD>(current->toProgram.size()) : 0;
}
