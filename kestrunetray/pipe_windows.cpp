// The control channel over a named pipe in byte mode. Every handle is opened for
// overlapped I/O, so each wait is on the operation's event together with the object's
// close event: Close wakes a blocked call, which cancels its own operation. The handle is
// closed once no call uses it any more, so the peer sees the end as soon as the blocked
// calls have given up; what was written before stays readable for the peer.
//
// The listener keeps one instance waiting for a client and creates the next one as soon
// as a client is taken, so a client always finds either a free instance or a busy pipe to
// wait for.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/winutil.h"
#include "kestrunetray/pipe.h"

namespace kestrune::app {

namespace {

using namespace std::chrono_literals;

// Full access for LocalSystem and administrators; read and write for every authenticated
// user, but without the right to create instances of the pipe (the generic write right
// carries it), so nobody else can stand in as a server for an existing pipe.
constexpr const wchar_t* kPipeSDDL = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;AU)";
constexpr DWORD kPipeBuffer = 4096;

base::Error opError(std::string_view op, std::string_view name, DWORD err) {
  return base::Error::New(fmt::format("{} {}: {}", op, name, base::win::ErrorText(err)));
}

// Milliseconds until the deadline for a wait; 0 once it has passed.
DWORD waitMillis(const std::optional<base::Clock::time_point>& deadline) {
  if (!deadline) return INFINITE;
  auto left = *deadline - base::Clock::now();
  if (left <= 0ns) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

bool endOfStream(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA ||
         err == ERROR_HANDLE_EOF;
}

struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE x = nullptr) : h(x) {}
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// The user who runs the process on the other end of a server instance: "sid S-1-5-…".
std::string clientUser(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid)) return {};
  Handle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (proc.h == nullptr) return {};
  HANDLE tok = nullptr;
  if (!OpenProcessToken(proc.h, TOKEN_QUERY, &tok)) return {};
  Handle token(tok);
  DWORD size = 0;
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token.h, TokenUser, buf.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return {};
  std::string out = "sid " + base::win::Narrow(text);
  LocalFree(text);
  return out;
}

// The account of a token and whether it is LocalSystem or has the Administrators group
// enabled; a filtered administrator's token (not elevated) has it only for denying.
PeerIdentity tokenIdentity(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user, &text)) return {};
  PeerIdentity id{.user = "sid " + base::win::Narrow(text)};
  LocalFree(text);
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD adminsSize = sizeof admins;
  BOOL member = FALSE;
  id.admin = IsWellKnownSid(user, WinLocalSystemSid) ||
             (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize) &&
              CheckTokenMembership(token, admins, &member) && member);
  return id;
}

// The client of a server instance, from its own token: the thread impersonates the client
// just long enough to open the token. Clients connect at identification level, which
// allows reading the token and checking its groups but not acting as the client. Windows
// hands the token over only once the server has read from the instance.
PeerIdentity clientIdentity(HANDLE pipe) {
  if (!ImpersonateNamedPipeClient(pipe)) return {};
  HANDLE tok = nullptr;
  // Checked against the service's own rights: an identification token cannot open itself.
  BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &tok);
  // A thread that cannot stop being the client must not run on as someone else.
  if (!RevertToSelf()) std::abort();
  if (!opened) return {};
  Handle token(tok);
  return tokenIdentity(token.h);
}

// A SID of this process's token: its user, or the default owner of what it creates.
std::vector<unsigned char> tokenInfo(TOKEN_INFORMATION_CLASS what) {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return {};
  Handle token(tok);
  DWORD size = 0;
  GetTokenInformation(token.h, what, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !GetTokenInformation(token.h, what, buf.data(), size, &size)) return {};
  return buf;
}

// Whether the server end of a client's pipe belongs to the system: its owner is
// LocalSystem, the Administrators group, or this process's own user (or the owner this
// process gives its own objects). Anyone may create a pipe by this name while the service
// is not running; a tray must not hand its requests (keys among them) to such a stand-in.
bool trustedServer(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return false;
  bool trusted = owner != nullptr && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                                      IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  if (!trusted && owner != nullptr) {
    auto user = tokenInfo(TokenUser);
    auto own = tokenInfo(TokenOwner);
    trusted = (!user.empty() && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)) ||
              (!own.empty() && EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(own.data())->Owner));
  }
  LocalFree(sd);
  return trusted;
}

class PipeConn final : public Conn {
 public:
  PipeConn(HANDLE h, std::string peer)
      : h_(h),
        closeEv_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        readEv_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        writeEv_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        peer_(std::move(peer)) {}
  ~PipeConn() override {
    if (h_ != nullptr) CloseHandle(h_);
    for (HANDLE e : {closeEv_, readEv_, writeEv_})
      if (e != nullptr) CloseHandle(e);
  }
  bool ok() const { return closeEv_ != nullptr && readEv_ != nullptr && writeEv_ != nullptr; }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (!enter()) return base::Fail(ErrPipeClosed);
    auto deadline = get(readDeadline_);
    OVERLAPPED ov{};
    ov.hEvent = readEv_;
    ResetEvent(readEv_);
    DWORD len = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
    BOOL done = ReadFile(h_, buf.data(), len, nullptr, &ov);
    DWORD err = done ? 0 : GetLastError();
    base::Result<size_t> out = 0;
    if (!done && err != ERROR_IO_PENDING) {
      if (!endOfStream(err)) out = base::Fail(opError("read", "control pipe", err));
    } else {
      out = finish(ov, deadline, "read");
    }
    leave();
    return out;
  }

  base::Error Write(std::string_view data) override {
    if (!enter()) return ErrPipeClosed;
    auto deadline = get(writeDeadline_);
    base::Error err;
    while (!data.empty() && !err) {
      OVERLAPPED ov{};
      ov.hEvent = writeEv_;
      ResetEvent(writeEv_);
      DWORD len = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
      BOOL done = WriteFile(h_, data.data(), len, nullptr, &ov);
      DWORD e = done ? 0 : GetLastError();
      if (!done && e != ERROR_IO_PENDING) {
        err = opError("write", "control pipe", e);
        break;
      }
      auto n = finish(ov, deadline, "write");
      if (!n) {
        err = n.error();
      } else if (*n == 0) {
        err = opError("write", "control pipe", ERROR_NO_DATA);
      } else {
        data.remove_prefix(*n);
      }
    }
    leave();
    return err;
  }

  void SetReadDeadline(std::optional<base::Clock::time_point> t) override {
    std::lock_guard lk(mu_);
    readDeadline_ = t;
  }
  void SetWriteDeadline(std::optional<base::Clock::time_point> t) override {
    std::lock_guard lk(mu_);
    writeDeadline_ = t;
  }

  std::string Peer() const override { return peer_; }

  PeerIdentity Identify() override {
    if (!enter()) return {};
    PeerIdentity id = clientIdentity(h_);
    leave();
    return id;
  }

  void Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    SetEvent(closeEv_);
    if (busy_ == 0) release();
  }

 private:
  std::optional<base::Clock::time_point> get(const std::optional<base::Clock::time_point>& d) {
    std::lock_guard lk(mu_);
    return d;
  }

  bool enter() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    busy_++;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu_);
    if (--busy_ == 0 && closed_) release();
  }
  // Closes the handle; mu_ is held and no call uses it.
  void release() {
    if (h_ == nullptr) return;
    CloseHandle(h_);
    h_ = nullptr;
  }

  // Waits for a started operation; on close or time-out it is cancelled, and what it
  // transferred before the cancellation still counts.
  base::Result<size_t> finish(OVERLAPPED& ov, const std::optional<base::Clock::time_point>& deadline,
                              std::string_view op) {
    HANDLE events[2] = {ov.hEvent, closeEv_};
    DWORD w = WaitForMultipleObjects(2, events, FALSE, waitMillis(deadline));
    DWORD n = 0;
    if (w == WAIT_OBJECT_0) {
      if (GetOverlappedResult(h_, &ov, &n, FALSE)) return static_cast<size_t>(n);
      DWORD err = GetLastError();
      if (endOfStream(err)) return size_t{0};
      return base::Fail(opError(op, "control pipe", err));
    }
    CancelIoEx(h_, &ov);
    BOOL got = GetOverlappedResult(h_, &ov, &n, TRUE);
    if (got && n > 0) return static_cast<size_t>(n);
    if (w == WAIT_OBJECT_0 + 1) return base::Fail(ErrPipeClosed);
    if (w == WAIT_TIMEOUT) return base::Fail(ErrPipeTimeout);
    return base::Fail(opError(op, "control pipe", GetLastError()));
  }

  HANDLE h_;
  HANDLE closeEv_;
  HANDLE readEv_;   // one read at a time
  HANDLE writeEv_;  // one write at a time
  const std::string peer_;
  std::mutex mu_;  // guards the deadlines, closed_, busy_ and closing h_
  bool closed_ = false;
  int busy_ = 0;
  std::optional<base::Clock::time_point> readDeadline_;
  std::optional<base::Clock::time_point> writeDeadline_;
};

// A new server instance of the pipe, open for overlapped I/O.
base::Result<HANDLE> newInstance(const std::wstring& name, const std::string& display, bool first) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSDDL, SDDL_REVISION_1, &sd, nullptr)) {
    return base::Fail(opError("security descriptor", display, GetLastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE h = CreateNamedPipeW(name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                                          PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &sa);
  DWORD err = GetLastError();
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(opError("listen", display, err));
  return h;
}

class PipeListener final : public Listener {
 public:
  PipeListener(std::wstring name, std::string display, HANDLE first, HANDLE closeEv, HANDLE connectEv)
      : name_(std::move(name)), display_(std::move(display)), closeEv_(closeEv), connectEv_(connectEv) {
    pending_ = first;
  }
  ~PipeListener() override {
    Close();
    drop();
    CloseHandle(closeEv_);
    CloseHandle(connectEv_);
  }

  // Starts waiting for a client on a fresh instance when none waits.
  base::Error arm() {
    if (pending_ == nullptr) {
      auto h = newInstance(name_, display_, false);
      if (!h) return h.error();
      pending_ = *h;
    }
    if (waiting_) return {};
    ov_ = OVERLAPPED{};
    ov_.hEvent = connectEv_;
    ResetEvent(connectEv_);
    if (ConnectNamedPipe(pending_, &ov_)) {
      SetEvent(connectEv_);
      connectedEarly_ = true;
    } else {
      DWORD err = GetLastError();
      if (err == ERROR_PIPE_CONNECTED) {
        SetEvent(connectEv_);  // the client came before the call; there is nothing to wait for
        connectedEarly_ = true;
      } else if (err != ERROR_IO_PENDING) {
        drop();
        return opError("accept", display_, err);
      }
    }
    waiting_ = true;
    return {};
  }

  base::Result<std::shared_ptr<Conn>> Accept() override {
    for (;;) {
      if (closed_) return base::Fail(ErrPipeClosed);
      if (base::Error e = arm()) return base::Fail(e);
      HANDLE events[2] = {connectEv_, closeEv_};
      DWORD w = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0) {
        if (w == WAIT_OBJECT_0 + 1) return base::Fail(ErrPipeClosed);
        return base::Fail(opError("accept", display_, GetLastError()));
      }
      DWORD n = 0;
      bool connected = connectedEarly_ || GetOverlappedResult(pending_, &ov_, &n, FALSE);
      DWORD err = connected ? 0 : GetLastError();
      waiting_ = false;
      connectedEarly_ = false;
      HANDLE h = pending_;
      pending_ = nullptr;
      if (!connected) {
        // A client that gave up before being taken is no failure of the listener.
        CloseHandle(h);
        if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED ||
            err == ERROR_OPERATION_ABORTED)
          continue;
        return base::Fail(opError("accept", display_, err));
      }
      auto c = std::make_shared<PipeConn>(h, clientUser(h));
      // The next client finds an instance at once; a failure here shows at the next Accept.
      (void)arm();
      if (!c->ok()) return base::Fail(opError("accept", display_, ERROR_NOT_ENOUGH_MEMORY));
      return c;
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    SetEvent(closeEv_);
  }

 private:
  // Ends the instance that waits for a client.
  void drop() {
    if (pending_ == nullptr) return;
    if (waiting_ && !connectedEarly_) {
      DWORD n = 0;
      CancelIoEx(pending_, &ov_);
      GetOverlappedResult(pending_, &ov_, &n, TRUE);
    }
    CloseHandle(pending_);
    pending_ = nullptr;
    waiting_ = false;
    connectedEarly_ = false;
  }

  std::wstring name_;
  std::string display_;
  HANDLE closeEv_;
  HANDLE connectEv_;
  // Used by the accepting thread only (and the destructor).
  HANDLE pending_ = nullptr;
  OVERLAPPED ov_{};
  bool waiting_ = false;
  bool connectedEarly_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::string controlPipeName() { return R"(\\.\pipe\Kestrune-Control)"; }

base::Result<std::unique_ptr<Listener>> listenPipe(const std::string& name) {
  std::wstring wide = base::win::Wide(name);
  // The first instance fails when another server owns the name.
  auto first = newInstance(wide, name, true);
  if (!first) return base::Fail(first.error());
  HANDLE closeEv = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE connectEv = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (closeEv == nullptr || connectEv == nullptr) {
    DWORD err = GetLastError();
    CloseHandle(*first);
    if (closeEv) CloseHandle(closeEv);
    if (connectEv) CloseHandle(connectEv);
    return base::Fail(opError("listen", name, err));
  }
  auto l = std::make_unique<PipeListener>(wide, name, *first, closeEv, connectEv);
  if (base::Error e = l->arm()) return base::Fail(e);
  return std::unique_ptr<Listener>(std::move(l));
}

base::Result<std::shared_ptr<Conn>> dialPipe(const std::string& name, std::chrono::nanoseconds timeout) {
  std::wstring wide = base::win::Wide(name);
  auto deadline = base::Clock::now() + timeout;
  for (;;) {
    // Identification only: the server may learn who we are but not act as us.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      if (!trustedServer(h)) {
        CloseHandle(h);
        return base::Fail(base::Error::New(fmt::format("dial {}: the pipe is not served by the system", name)));
      }
      auto c = std::make_shared<PipeConn>(h, std::string());
      if (!c->ok()) return base::Fail(opError("dial", name, GetLastError()));
      return c;
    }
    DWORD err = GetLastError();
    if (err != ERROR_PIPE_BUSY) return base::Fail(opError("dial", name, err));
    // Every instance is taken: wait for one to come free until the time is up.
    DWORD ms = waitMillis(deadline);
    if (ms == 0) return base::Fail(opError("dial", name, ERROR_SEM_TIMEOUT));
    if (!WaitNamedPipeW(wide.c_str(), ms)) {
      DWORD werr = GetLastError();
      // The instance may have gone between the two calls; try again while time is left.
      if (werr != ERROR_FILE_NOT_FOUND || waitMillis(deadline) == 0) return base::Fail(opError("dial", name, werr));
      Sleep(10);
    }
  }
}

}  // namespace kestrune::app
