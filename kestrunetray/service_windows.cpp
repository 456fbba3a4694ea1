// The Windows service host: registration through the service control manager, the start
// type (read from the service's registry key, changed through the manager), and the
// service role under the manager's dispatcher.
//
// A process takes the service role only when the service control manager started it: its
// parent is the system's services.exe. An interactive start never is.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/winutil.h"
#include "kestrunetray/folders_windows.h"
#include "kestrunetray/logs.h"
#include "kestrunetray/pipe.h"
#include "kestrunetray/service.h"

namespace kestrune::app {

namespace {

using namespace std::chrono_literals;

// The last part has to be the name the service is registered under (kServiceName), because the
// manager keeps each service's settings in a key of that name.
constexpr const wchar_t* kServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\Kestrune";

// Takes the calling thread's last error, so it has to run straight after the call that failed,
// before another API call can replace the code.
base::Error lastError() { return base::Error::New(base::win::LastErrorText()); }

// Owns one manager or service handle and closes it on scope exit. Copying is disabled because two
// owners would close the same handle twice. Writing to h directly does not close an earlier value,
// so openService must be given empty holders.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE x = nullptr) : h(x) {}
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

std::wstring serviceName() { return base::win::Wide(kServiceName); }

// Returns an empty string on failure, which installService turns into an error. A truncated path
// makes GetModuleFileNameW return the full buffer size, so n >= buf.size() counts as failure too.
std::string selfPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  return base::win::Narrow(buf);
}

// The manager and the service, opened with `access`.
base::Error openService(DWORD access, ScHandle& scm, ScHandle& svc) {
  // Connecting is all that is asked of the manager itself; the caller's `access` applies to the
  // service handle alone.
  scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm.h == nullptr) return lastError();
  svc.h = OpenServiceW(scm.h, serviceName().c_str(), access);
  if (svc.h == nullptr) return lastError();
  return {};
}

std::wstring lowerW(std::wstring s) {
  CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

// The full image path of a process, empty when it cannot be told.
std::wstring imageOf(DWORD pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (p == nullptr) return {};
  std::wstring buf(32768, L'\0');
  // n goes in as the capacity in characters and comes back as the length without the terminator,
  // which is what the resize below relies on.
  DWORD n = static_cast<DWORD>(buf.size());
  BOOL ok = QueryFullProcessImageNameW(p, 0, buf.data(), &n);
  CloseHandle(p);
  if (!ok) return {};
  buf.resize(n);
  return buf;
}

// Looks this process up in a system snapshot, since its own entry carries the parent's id. 0 means
// that the snapshot failed or held no such entry, and isServiceProcess reads it as "not a
// service".
DWORD parentProcess() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the structure's size is filled in beforehand.
  e.dwSize = sizeof e;
  DWORD self = GetCurrentProcessId(), parent = 0;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  return parent;
}

// ---- The service role ----

// What the dispatcher's callbacks share; there is one service per process.
struct Running {
  base::log::Logger log;
  // Filled in by serviceMain before its first report; report passes it to the manager.
  SERVICE_STATUS_HANDLE status = nullptr;
  HANDLE stop = nullptr;  // set by the control handler
  std::mutex m;           // serialises status reports
  // The state last reported, guarded by m, so that an interrogation can be answered with it.
  DWORD state = SERVICE_STOPPED;
  // Set by serviceMain when it cannot register its handler, and read by runAsService after the
  // dispatcher has returned.
  base::Error err;
};
// serviceMain gets no context argument, so it finds its Running here. runAsService sets it before
// entering the dispatcher and clears it afterwards; the control handler gets the same object
// through its ctx instead.
Running* g_running = nullptr;

// Stores and sends the state under one lock, so that r.state matches what the manager was last
// told. Stop and shutdown are accepted only while running: during start-up and once stopping has
// begun, the manager does not deliver them.
void report(Running& r, DWORD state) {
  std::lock_guard lk(r.m);
  r.state = state;
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWin32ExitCode = NO_ERROR;
  SetServiceStatus(r.status, &s);
}

// Runs on the dispatcher's thread and must return quickly, so a stop is only announced and
// signalled here; serviceMain, waiting on the event, does the actual work.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID ctx) {
  auto* r = static_cast<Running*>(ctx);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(*r, SERVICE_STOP_PENDING);
      SetEvent(r->stop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: {
      DWORD state;
      {
        // The lock is confined to this block because report takes the same mutex, which is not
        // recursive: holding it across the call would deadlock.
        std::lock_guard lk(r->m);
        state = r->state;
      }
      report(*r, state);
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Running& r = *g_running;
  r.status = RegisterServiceCtrlHandlerExW(serviceName().c_str(), controlHandler, &r);
  if (r.status == nullptr) {
    r.err = base::Error::New("register the service handler: " + base::win::LastErrorText());
    return;
  }
  report(r, SERVICE_START_PENDING);
  {
    // The inner block destroys the host before SERVICE_STOPPED is reported. After that report the
    // dispatcher may return and the process may end, so no clean-up may be left for later.
    ServiceHost host(r.log, defaultServicePlatform(), ServiceHostOptions{.pipeName = controlPipeName()});
    host.start();
    // Reported only after start() has returned; from here on the manager may deliver a stop.
    report(r, SERVICE_RUNNING);
    r.log.Info("Service running");
    WaitForSingleObject(r.stop, INFINITE);
    report(r, SERVICE_STOP_PENDING);
    // Bounded by the host's stop wait; the connection reverts what it can in that time.
    host.stop();
  }
  r.log.Info("Service stopped");
  report(r, SERVICE_STOPPED);
}

}  // namespace

ServicePlatform defaultServicePlatform() { return ServicePlatform{base::runCmd, "", selfPath(), stderrLine}; }

// Not used on this platform: the registration lives in the service control manager.
std::string unitFile(const std::string&) { return {}; }

// Registers the service, describes it, prepares the data folders and starts it, in that order, so
// the folders exist before the service process begins its work. The success line goes out through
// p.say; a failure is returned instead.
base::Error installService(const ServicePlatform& p) {
  if (p.executable.empty()) return base::Error::New("cannot determine the path of the running program");
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (scm.h == nullptr) return lastError();
  {
    // A failed open is taken to mean "not installed". Should the service exist after all,
    // CreateServiceW refuses the name and its error is returned.
    ScHandle existing(OpenServiceW(scm.h, serviceName().c_str(), SERVICE_QUERY_STATUS));
    if (existing.h != nullptr) return base::Error::New("The Kestrune service is already installed");
  }
  // Always quoted: a path with spaces would otherwise be split at the first one.
  std::wstring command = L"\"" + base::win::Wide(p.executable) + L"\" --service";
  // The rights requested cover the later steps: changing the configuration for the description,
  // and starting. With no account named, the service runs as LocalSystem.
  ScHandle svc(CreateServiceW(scm.h, serviceName().c_str(), base::win::Wide(kServiceDisplayName).c_str(),
                              SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, command.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr));
  if (svc.h == nullptr) return lastError();
  std::wstring description = base::win::Wide(kServiceDescription);
  SERVICE_DESCRIPTIONW d{description.data()};
  if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &d)) return lastError();
  if (base::Error e = prepareDataFolders()) return e;
  // Does not wait for SERVICE_RUNNING, so the service may still be starting when the message below
  // is given.
  if (!StartServiceW(svc.h, 0, nullptr)) return lastError();
  p.say(fmt::format("Installed and started the {} service", kServiceName));
  return {};
}

base::Error uninstallService(const ServicePlatform&) {
  ScHandle scm, svc;
  if (base::Error e = openService(SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE, scm, svc)) return e;
  SERVICE_STATUS st{};
  (void)ControlService(svc.h, SERVICE_CONTROL_STOP, &st);  // the answer is ignored
  // Waits up to 50 x 200 ms, about 10 seconds, for the stop. If the service is still running then,
  // DeleteService marks it for deletion, and it disappears once it has stopped and its open
  // handles are closed.
  for (int i = 0; i < 50; i++) {
    if (!QueryServiceStatus(svc.h, &st) || st.dwCurrentState == SERVICE_STOPPED) break;
    Sleep(200);
  }
  if (!DeleteService(svc.h)) return lastError();
  return {};
}

base::Result<bool> startsAutomatically(const ServicePlatform&) {
  DWORD start = 0, size = sizeof start;
  // RegGetValueW returns its error code directly, so the text is made from rc and not from the
  // last error. The flag rejects a value that is not a DWORD.
  LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, kServiceKey, L"Start", RRF_RT_REG_DWORD, nullptr, &start, &size);
  if (rc != ERROR_SUCCESS) return base::Fail(base::Error::New(base::win::ErrorText(static_cast<DWORD>(rc))));
  return start == SERVICE_AUTO_START;
}

base::Error setStartType(const ServicePlatform&, bool automatic) {
  ScHandle scm, svc;
  if (base::Error e = openService(SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG, scm, svc)) return e;
  DWORD size = 0;
  // Expected to fail: with no buffer it only reports the size needed. That exceeds the structure,
  // because the strings it points to are stored behind it in the same buffer.
  QueryServiceConfigW(svc.h, nullptr, 0, &size);
  if (size == 0) return lastError();
  std::vector<unsigned char> buf(size);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(svc.h, cfg, size, &size)) return lastError();
  DWORD want = automatic ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
  if (cfg->dwStartType == want) return {};
  // SERVICE_NO_CHANGE and the null pointers leave every other setting as it is.
  if (!ChangeServiceConfigW(svc.h, SERVICE_NO_CHANGE, want, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr)) {
    return lastError();
  }
  return {};
}

// The arguments are ignored: "--service" typed by a user does not make the process a service.
// Whatever cannot be determined gives false.
bool isServiceProcess(const std::vector<std::string>&) {
  DWORD parent = parentProcess();
  if (parent == 0) return false;
  std::wstring image = imageOf(parent);
  if (image.empty()) return false;
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  // Compared without regard to case, as the two calls may spell the path differently, for example
  // C:\WINDOWS\system32 and C:\Windows\System32.
  return lowerW(image) == lowerW(std::wstring(sys, n) + L"\\services.exe");
}

// Blocks until the service has stopped. The log and the stop event are created first because
// serviceMain uses both as soon as the dispatcher starts it on another thread.
base::Error runAsService() {
  auto file = openDailyLog("service");
  if (!file) return file.error();
  Running r;
  r.log = newFileLogger(*file);
  // Manual reset and initially unset: once signalled it stays so, and a stop that arrives before
  // serviceMain begins to wait is not lost.
  r.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (r.stop == nullptr) return lastError();
  g_running = &r;
  std::wstring name = serviceName();
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  base::Error err;
  if (!StartServiceCtrlDispatcherW(table)) err = base::Error::New("service dispatcher: " + base::win::LastErrorText());
  g_running = nullptr;
  CloseHandle(r.stop);
  // A dispatcher failure takes precedence over an error left by serviceMain.
  return err ? err : r.err;
}

void stderrLine(const std::string& text) {
  std::string line = base::log::FormatRFC3339Millis(std::chrono::system_clock::now()) + " " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace kestrune::app
