// The test-only entry points of the stand-in wintun.dll the Windows tests build. The
// stand-in exports Wintun's functions over in-memory rings; these play the system's side
// of the adapter. Windows only; include after <windows.h>.
#pragma once

extern "C" {

// What the stand-in has seen so far.
struct StandInInfo {
  DWORD adaptersOpen;      // created and not yet closed
  DWORD sessionsOpen;      // started and not yet ended
  DWORD adaptersCreated;   // ever
  DWORD ringCapacity;      // of the last session started
  DWORD pendingReceive;    // injected packets the program has not taken yet
  DWORD emptyReceives;     // receives that found nothing (a reader about to wait)
  wchar_t lastName[128];   // name and tunnel type of the last adapter created
  wchar_t lastType[128];
  ULONG64 lastLUID;
};

// A packet arriving from the system: the program's next receive returns it. FALSE when
// no session is running.
using StandInInjectFn = BOOL(WINAPI*)(const BYTE* packet, DWORD size);
// The oldest packet the program sent, copied into buf; its size, or 0 when none came
// within timeoutMs. A packet larger than cap is cut to cap.
using StandInTakeFn = DWORD(WINAPI*)(BYTE* buf, DWORD cap, DWORD timeoutMs);
// The next call of the named Wintun function fails with the given system error.
using StandInFailNextFn = void(WINAPI*)(const char* function, DWORD error);
using StandInStateFn = void(WINAPI*)(StandInInfo* out);

}  // extern "C"
