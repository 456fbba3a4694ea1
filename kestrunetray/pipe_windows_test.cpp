// The control channel over the named pipe: the pipe's own behaviour in one process, then
// the service's side and the tray's side in two processes.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "base/file.h"
#include "base/winutil.h"
#include "kestrunetray/config.h"
#include "kestrunetray/controller.h"
#include "kestrunetray/folders_windows.h"
#include "kestrunetray/i18n.h"
#include "kestrunetray/testutil.h"
#include "kestrunetray/testutil_windows.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::ScopedFolders;
using testing::TempDir;
using testing::underWine;

// The name carries 64 random bits as 16 hex digits because pipe names are shared by the whole
// machine: listenPipe insists on owning the first instance, so two test runs with one name would
// refuse each other.
std::string uniquePipe() {
  std::random_device rd;
  return fmt::format(R"(\\.\pipe\kestrune-test-{:08x}{:08x})", rd(), rd());
}

// Polls every 10 ms and tests the condition before the clock, so it runs at least once. The limit
// only stops new tries; a condition that itself blocks, such as a dial, can run past it.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto deadline = base::Clock::now() + limit;
  while (!cond()) {
    if (base::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Everything the peer sends until it closes its end.
std::string readAll(Conn& c) {
  // The deadline is one point in time for the whole loop, so all reads together get 30 s, not each
  // of them.
  c.SetReadDeadline(base::Clock::now() + 30s);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    // A time-out or an error ends the loop just like the end of the stream. The caller sees only
    // what arrived until then, so a failure shows up as a text that is too short.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Both ends of one connection within this process, with the listener kept alive beside them.
// Nothing is connected until open has run.
struct PipePair {
  std::string name = uniquePipe();
  std::unique_ptr<Listener> l;
  std::shared_ptr<Conn> server, client;

  // The ASSERT macros only return from the function they stand in, so a failure here does not stop
  // the test by itself; callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  void open() {
    auto lr = listenPipe(name);
    ASSERT_TRUE(lr.has_value()) << lr.error().message();
    l = std::move(*lr);
    // Dialling before Accept works on a single thread because listenPipe has already armed the
    // first instance; Accept then picks up a client that is already connected.
    auto c = dialPipe(name, 3s);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client = *c;
    auto s = l->Accept();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = *s;
  }
};

TEST(NamedPipe, CarriesBytesBothWaysAndEndsCleanly) {
  PipePair p;
  ASSERT_NO_FATAL_FAILURE(p.open());
  // More than the pipe's buffer, so writes wait for the reader.
  std::string big(300000, 'x');
  // The letters repeat every 26 bytes, so a lost or doubled piece shifts the pattern and shows in
  // the comparison, unless its length is a multiple of 26, which the total length then reveals.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  // The reader needs its own thread: 300000 bytes go through a 4096 byte buffer, and with no write
  // deadline set a Write on the same thread would wait for a reader that never comes.
  auto got = std::async(std::launch::async, [&] { return readAll(*p.server); });
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the write
  // succeeded.
  ASSERT_FALSE(p.client->Write(big));
  // The close gives readAll its end of stream; without it the reader would sit until its 30 s
  // deadline.
  p.client->Close();
  EXPECT_EQ(got.get(), big);
  // What the server wrote before it closed still reaches the client; then the end.
  PipePair q;
  ASSERT_NO_FATAL_FAILURE(q.open());
  ASSERT_FALSE(q.server->Write("{\"ok\":true}\n"));
  q.server->Close();
  EXPECT_EQ(readAll(*q.client), "{\"ok\":true}\n");
  // Calls after Close fail with the closed error.
  EXPECT_TRUE(errors::Is(q.server->Write("x"), ErrPipeClosed));
  // An empty buffer is enough here: Read is turned away by enter before it touches the buffer or
  // the handle, which Close has already released.
  auto r = q.server->Read(std::span<char>());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrPipeClosed));
}

TEST(NamedPipe, BlockedCallsWakeOnCloseAndDeadline) {
  PipePair p;
  ASSERT_NO_FATAL_FAILURE(p.open());
  // A deadline ends a read that gets nothing; the connection still works afterwards.
  p.server->SetReadDeadline(base::Clock::now() + 200ms);
  char buf[16];
  // Nothing has been sent, so the read stays pending until finish times out and cancels it. Zero
  // bytes were transferred, which is why the result is the time-out and not a short read.
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrPipeTimeout));
  // A deadline stays set until it is replaced. Left in place, this expired one would end the
  // blocked read further down at once, before Close could wake it.
  p.server->SetReadDeadline(std::nullopt);
  ASSERT_FALSE(p.client->Write("hi"));
  r = p.server->Read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::string(buf, *r), "hi");
  // Close from another thread wakes a read that has no deadline; the peer sees the end.
  auto blocked = std::async(std::launch::async, [&] { return p.server->Read(buf); });
  // Still running after 100 ms means the read did not return by itself. Should the thread not have
  // started yet, the test holds all the same: a Read that begins after Close gives the same error.
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  p.server->Close();
  // Collecting the result first also matters for buf, which the blocked read uses until it returns
  // and the client's read below uses again.
  auto woken = blocked.get();
  ASSERT_FALSE(woken.has_value());
  EXPECT_TRUE(errors::Is(woken.error(), ErrPipeClosed));
  auto end = p.client->Read(buf);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  // The end of the stream is a successful read of 0 bytes, since endOfStream turns the broken pipe
  // error into a plain zero.
  EXPECT_EQ(*end, 0u);
  // Close wakes a blocked Accept as well.
  auto accepting = std::async(std::launch::async, [&] { return p.l->Accept(); });
  // Close may come before or during Accept. Both orders give the closed error: Accept checks
  // closed_ before it waits, and the close event wakes it once it does.
  p.l->Close();
  auto a = accepting.get();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(errors::Is(a.error(), ErrPipeClosed));
}

TEST(NamedPipe, ManyClientsAtOnce) {
  std::string name = uniquePipe();
  auto l = listenPipe(name);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  std::atomic<int> served{0};
  std::jthread acceptor([&] {
    // The threads belong to the acceptor's own frame, so they are joined when it returns, and the
    // acceptor is joined before served and the listener go out of scope.
    std::vector<std::jthread> echo;
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) return;
      // The connection is copied into the thread and so lives as long as it does, while the loop
      // moves on to the next client.
      echo.emplace_back([c = *c, &served] {
        // One line, echoed; then the server closes.
        c->SetReadDeadline(base::Clock::now() + 30s);
        std::string got;
        char buf[64];
        // A byte mode pipe keeps no message borders, so one line may arrive in several reads; they
        // are gathered until the newline shows up.
        while (got.find('\n') == std::string::npos) {
          auto n = c->Read(buf);
          if (!n || *n == 0) break;
          got.append(buf, *n);
        }
        (void)c->Write(got);
        c->Close();
        served++;
      });
    }
  });
  // Far more clients than the one instance that waits at a time, so many dials meet a busy pipe
  // and go through the waiting loop of dialPipe.
  constexpr int kClients = 40;
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < kClients; i++) {
    // Errors come back as text in place of the reply, so a mismatch below names the step that
    // failed. The number is captured by value because the loop variable moves on.
    replies.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      auto c = dialPipe(name, 30s);
      if (!c) return "dial: " + c.error().message();
      if (base::Error e = (*c)->Write(fmt::format("client {}\n", i))) return "write: " + e.message();
      return readAll(**c);
    }));
  }
  for (int i = 0; i < kClients; i++) EXPECT_EQ(replies[i].get(), fmt::format("client {}\n", i));
  // The count is raised after the connection is closed, so a client can have its whole reply while
  // served still lags behind; hence the polling.
  EXPECT_TRUE(eventually([&] { return served.load() == kClients; }));
  (*l)->Close();
}

TEST(NamedPipe, DialGivesUpWhenNoInstanceFrees) {
  std::string name = uniquePipe();
  // Nobody serves the name: at once, an error.
  auto none = dialPipe(name, 3s);
  ASSERT_FALSE(none.has_value());
  auto l = listenPipe(name);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  // The one waiting instance is taken and nobody accepts: the next client waits for an
  // instance until its time is up.
  auto first = dialPipe(name, 3s);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Only Accept creates a further instance. Until it runs, this dial finds the pipe busy and waits
  // out its 300 ms.
  auto second = dialPipe(name, 300ms);
  EXPECT_FALSE(second.has_value());
  // Once the server takes the first client, the next one gets through.
  auto waiting = std::async(std::launch::async, [&] { return dialPipe(name, 30s); });
  // Accept hands over the first client and arms a fresh instance before it returns. That instance
  // lets the waiting dial through, without a second Accept.
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto third = waiting.get();
  EXPECT_TRUE(third.has_value()) << third.error().message();
}

TEST(NamedPipe, SecondServerIsRefused) {
  if (underWine()) GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE";
  std::string name = uniquePipe();
  auto l = listenPipe(name);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  // The listener above still holds its waiting instance, so creating another one as the first
  // instance of that name fails.
  EXPECT_FALSE(listenPipe(name).has_value());
}

TEST(NamedPipe, AccessListGrantsNoInstanceCreation) {
  if (underWine()) GTEST_SKIP() << "Wine does not model a pipe's access list";
  std::string name = uniquePipe();
  auto l = listenPipe(name);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  // READ_CONTROL is all that reading the access list takes, so the handle asks for no right to the
  // pipe's data.
  HANDLE h = CreateFileW(base::win::Wide(name).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << base::win::LastErrorText();
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  // The descriptor is a copy of its own, so the handle can go now; dacl points into that copy,
  // which is released with LocalFree below.
  CloseHandle(h);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  std::string sddl = base::win::Narrow(text);
  LocalFree(text);
  LocalFree(sd);
  // The text differs from the one the pipe was created with: Windows maps the generic right GA to
  // the full file rights when it creates the object, so it reads back as FA. The entry for
  // authenticated users already names specific rights and stays as it was.
  EXPECT_EQ(sddl, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019b;;;AU)");
}

TEST(NamedPipe, ClientRefusesAServerOfAnotherAccount) {
  // A pipe by the name whose owner is neither the system nor this user: somebody who took
  // the name while the service was not running.
  std::string name = uniquePipe();
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The owner is the built-in Users group, and everyone gets full access. The open itself
  // therefore succeeds, and only the owner check in dialPipe can turn the server down.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BUD:(A;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = CreateNamedPipeW(base::win::Wide(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, &sa);
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this account may not give a pipe another owner";
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR got = nullptr;
  // Creation may succeed without giving the pipe the wanted owner, so the owner is read back. It
  // points into got and has to be examined before that is freed.
  bool foreign = GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                 &got) == ERROR_SUCCESS &&
                 IsWellKnownSid(owner, WinBuiltinUsersSid);
  if (got != nullptr) LocalFree(got);
  if (!foreign) {
    CloseHandle(h);
    GTEST_SKIP() << "the pipe did not get the other owner";
  }
  auto c = dialPipe(name, 3s);
  // The handle stays open until the dial is over; closing it sooner would remove the pipe, and the
  // dial would fail for the wrong reason.
  CloseHandle(h);
  ASSERT_FALSE(c.has_value());
  // The exact message tells the refusal by owner from any other failure to dial, such as a missing
  // pipe or denied access.
  EXPECT_EQ(c.error().message(), "dial " + name + ": the pipe is not served by the system");
}

// Whether this process's own token has the Administrators group enabled (elevated).
bool elevated() {
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  BOOL member = FALSE;
  // With a null token the check uses the calling thread's own identity. A group that is present
  // for denying only does not count as membership.
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
         CheckTokenMembership(nullptr, admins, &member) && member;
}

TEST(NamedPipe, ServerIdentifiesItsClientByTheClientsToken) {
  PipePair p;
  ASSERT_NO_FATAL_FAILURE(p.open());
  ASSERT_FALSE(p.client->Write("{}"));
  char buf[8];
  auto n = p.server->Read(buf);  // the client's token is there only once the server has read
  ASSERT_TRUE(n.has_value()) << n.error().message();
  PeerIdentity id = p.server->Identify();
  EXPECT_EQ(id.user, "sid " + processUserSid());
  EXPECT_EQ(id.user, p.server->Peer());
  // Client and server are the same process here, so the result must match this process's own
  // elevation, whichever way the tests are run.
  EXPECT_EQ(id.admin, elevated());
  // The server thread is itself again afterwards.
  HANDLE t = nullptr;
  // A thread has a token of its own only while it impersonates, so ERROR_NO_TOKEN shows that
  // Identify has reverted.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &t));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  // A client's end identifies nobody.
  PeerIdentity none = p.client->Identify();
  // Only the server end of a pipe can impersonate its peer; on the client's end the attempt fails
  // and Identify returns an empty identity.
  EXPECT_EQ(none.user, "");
  EXPECT_FALSE(none.admin);
}

TEST(NamedPipe, ClientWithoutAnEnabledAdministratorsGroupIsNoAdministrator) {
  if (underWine()) GTEST_SKIP() << "Wine lets a pipe's server impersonate itself, not its client";
  // This user's token with the Administrators group for denying only, as an administrator
  // who is not elevated has it.
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE, &own));
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  SID_AND_ATTRIBUTES denyOnly{admins, 0};
  HANDLE filtered = nullptr;
  // Only the Administrators group changes to denying; the user stays the same. That is why the
  // checks below expect this user's SID and still no administrator.
  BOOL made = CreateRestrictedToken(own, 0, 1, &denyOnly, 0, nullptr, 0, nullptr, &filtered);
  CloseHandle(own);
  ASSERT_TRUE(made) << base::win::LastErrorText();
  std::string name = uniquePipe();
  auto l = listenPipe(name);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  std::shared_ptr<Conn> client;
  std::string dialError;
  // Impersonation belongs to a thread, so a separate one dials and the test's own thread keeps its
  // identity. The join makes client and dialError readable without a lock.
  std::thread([&] {
    if (!ImpersonateLoggedOnUser(filtered)) {
      dialError = "impersonate: " + base::win::LastErrorText();
      return;
    }
    auto c = dialPipe(name, 3s);
    if (!RevertToSelf()) std::abort();
    if (c) {
      client = *c;
    } else {
      dialError = c.error().message();
    }
  }).join();
  CloseHandle(filtered);
  ASSERT_TRUE(client) << dialError;
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  // The client's identity was fixed when the pipe was opened, because dialPipe does not ask for
  // dynamic tracking. Writing from this unfiltered thread therefore does not change what the
  // server sees.
  ASSERT_FALSE(client->Write("{}"));
  char buf[8];
  ASSERT_TRUE((*server)->Read(buf).has_value());
  PeerIdentity id = (*server)->Identify();
  EXPECT_EQ(id.user, "sid " + processUserSid());
  EXPECT_FALSE(id.admin);
}

// ---- Two processes: this program once more as the service's side ----

constexpr const char* kChildPipe = "KESTRUNE_TEST_CHILD_PIPE";
constexpr const char* kChildStop = "KESTRUNE_TEST_CHILD_STOP";
// Saved through the channel by the tests and searched for in the server's log when it ends, so it
// has to be a text that nothing else would log.
constexpr const char* kKey = "s3cret-pre-shared-key";
const Settings kGood{"vpn.example.org", "pc-1", false, true};

// Runs only as the server process the tests below start (see ServerProcess).
TEST(ControlChannelChild, DISABLED_Serve) {
  auto pipe = base::Getenv(kChildPipe);
  auto stop = base::Getenv(kChildStop);
  ASSERT_TRUE(pipe && stop);
  // The parent creates the event before it starts this process, so opening it by name must
  // succeed; waiting needs no more than SYNCHRONIZE.
  HANDLE stopEv = OpenEventW(SYNCHRONIZE, FALSE, base::win::Wide(*stop).c_str());
  ASSERT_NE(stopEv, nullptr);
  // The log is kept in memory, down to debug level, so that it can be searched as a whole at the
  // end.
  auto logText = std::make_shared<base::StringWriter>();
  base::log::Logger logger{std::make_shared<base::log::KeyValueHandler>(logText, base::log::Level::Debug)};
  Manager mgr{logger};
  // A session that stays up until it is cancelled.
  mgr.runSession = [](const base::Context& ctx, const Settings&, const std::string&) {
    ctx.WaitFor(1h);
    return std::pair<bool, base::Error>{true, {}};
  };
  // The short request limit keeps the quota test quick: its silent connections are cut after 2 s.
  controller ctl(logger, mgr, ControllerTimes{.requestLimit = 2s});
  mgr.onChange = [&](const Status& s) { ctl.broadcast(s); };
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Error serveErr;
  std::jthread server([&, ctx = ctx] { serveErr = ctl.serve(ctx, *pipe); });
  WaitForSingleObject(stopEv, INFINITE);
  CloseHandle(stopEv);
  // The order matters: the serving thread is joined before serveErr is read, and the manager is
  // stopped and given time to go idle before the controller shuts down.
  cancel();
  server.join();
  EXPECT_FALSE(serveErr) << serveErr.message();
  mgr.stop();
  mgr.WaitIdle(10s);
  ctl.shutdown();
  // The callback refers to ctl, which is declared after mgr and so destroyed before it; it is
  // taken out while both still exist.
  mgr.onChange = nullptr;
  EXPECT_EQ(logText->str().find(kKey), std::string::npos);
}

// The server process, ended through its stop event; its folders are the test's.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& pipe) : pipe_(pipe) {
    std::random_device rd;
    std::string stopName = fmt::format("kestrune-test-stop-{:08x}{:08x}", rd(), rd());
    // Created before the process starts, since the child opens it by name as one of its first
    // steps. It is a manual-reset event, so it stays set even if the child begins to wait only
    // later.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, base::win::Wide(stopName).c_str());
    ScopedEnv p(kChildPipe, pipe), s(kChildStop, stopName);
    std::wstring cmd = L"\"" + testing::selfExe() +
                       L"\" --gtest_also_run_disabled_tests --gtest_filter=ControlChannelChild.DISABLED_Serve "
                       L"--gtest_brief=1";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // The child takes over the environment at this call, so the two variables have to be set by
    // now. CreateProcessW may write into the command line, which is why cmd is a modifiable
    // string.
    started_ = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_);
  }
  ~ServerProcess() { (void)end(); }
  bool started() const { return started_ != 0; }
  // Waits until the pipe answers.
  bool ready() {
    // While the server is not up yet the pipe is missing and a dial fails at once, so the polling
    // does the waiting. The trial connection is closed straight away and does not linger on the
    // server.
    return started() && eventually([&] {
             auto c = dialPipe(pipe_, 3s);
             if (c) (*c)->Close();
             return c.has_value();
           });
  }
  // Stops the server and returns its exit status.
  DWORD end() {
    if (!started_) return ~0u;
    // Cleared first, so the destructor can call end again after a test has. Only the first call
    // returns the real exit status; later ones return ~0u.
    started_ = 0;
    SetEvent(stop_);
    DWORD code = ~0u;
    // A server that does not stop within 60 s leaves code at ~0u, which fails a comparison with 0.
    if (WaitForSingleObject(pi_.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi_.hProcess, &code);
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
    CloseHandle(stop_);
    return code;
  }

 private:
  std::string pipe_;
  HANDLE stop_ = nullptr;
  PROCESS_INFORMATION pi_{};
  BOOL started_ = 0;
};

// Collects the states a subscription reports, in order. The callback from fn holds a pointer to
// this object, which must outlive the subscription.
struct StatusLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<State, std::string>> seen;
  OnStatus fn() {
    return [this](State s, const std::string& d) {
      std::lock_guard lk(m);
      seen.emplace_back(s, d);
      cv.notify_all();
    };
  }
  // Searches everything seen so far, not just the latest state. A short-lived state is still
  // found, but so is one from before the call.
  bool waitFor(State s, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] {
      for (const auto& e : seen)
        if (e.first == s) return true;
      return false;
    });
  }
};

struct ControlChannelProcesses : ::testing::Test {
  TempDir tmp;
  ScopedFolders folders{tmp.path()};
  std::string pipe = uniquePipe();
  std::unique_ptr<ServerProcess> server;
  ClientTimes times{.connectTimeout = 3s, .longExchange = 30s, .shortExchange = 30s, .resubscribePause = 100ms};

  void SetUp() override {
    // Started here and not as a member initializer, so the test's folders are in place before the
    // child process exists.
    server = std::make_unique<ServerProcess>(pipe);
    ASSERT_TRUE(server->started()) << base::win::LastErrorText();
    ASSERT_TRUE(server->ready());
  }
  void TearDown() override {
    if (server) {
      // The child runs its checks as a test of its own, so status 0 also says that serving ended
      // without an error and that the key was not in its log.
      EXPECT_EQ(server->end(), 0u);
    }
  }
  std::pair<response, base::Error> send(const request& r) { return callPipe(pipe, r, times); }
  // Sends the bytes as they are, past the client's own encoding, and returns all that comes back.
  // The write's result is ignored because the server may refuse and close first; the marker text
  // keeps a failed dial apart from an empty reply.
  std::string raw(std::string_view bytes) {
    auto c = dialPipe(pipe, 3s);
    if (!c) return "<no connection>";
    (void)(*c)->Write(bytes);
    return readAll(**c);
  }
};

TEST_F(ControlChannelProcesses, RequestsAndTheirReplies) {
  auto [fresh, err] = send({.Op = "state"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(fresh.OK);
  EXPECT_EQ(fresh.Settings, Settings{});
  EXPECT_FALSE(fresh.HasPSK);
  EXPECT_EQ(fresh.Status, (statusDTO{State::Disconnected, ""}));

  auto [saved, saveErr] = send({.Op = "save", .Settings = kGood, .PSK = kKey});
  ASSERT_FALSE(saveErr) << saveErr.message();
  auto [state, stateErr] = send({.Op = "state"});
  ASSERT_FALSE(stateErr) << stateErr.message();
  EXPECT_EQ(state.Settings, kGood);
  EXPECT_TRUE(state.HasPSK);
  auto key = loadPSK();  // the server wrote into this test's folders
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(*key, kKey);

  struct Case {
    request req;
    std::string error;
  };
  for (const Case& c : {Case{{.Op = "ping"}, "unknown op ping"}, Case{{}, "unknown op "},
                        Case{{.Op = "save"}, "settings missing"}}) {
    auto [resp, e] = send(c.req);
    EXPECT_FALSE(resp.OK) << c.req.Op;
    EXPECT_EQ(e.message(), c.error);
  }
  // Malformed requests are closed without a reply.
  for (std::string_view bad : {"not json\n", "[1,2]\n", "{\"op\":"}) EXPECT_EQ(raw(bad), "") << bad;
}

TEST_F(ControlChannelProcesses, SubscriptionFollowsConnectAndDisconnect) {
  ASSERT_FALSE(send({.Op = "save", .Settings = kGood, .PSK = kKey}).second);
  StatusLog log;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread sub([&, ctx = ctx] { subscribe(ctx, log.fn(), pipe, times); });
  // Waiting for the first report makes sure that the subscription is live before the connect
  // below; otherwise the Connecting state could pass unseen.
  ASSERT_TRUE(log.waitFor(State::Disconnected));
  ASSERT_FALSE(send({.Op = "connect"}).second);
  EXPECT_TRUE(log.waitFor(State::Connecting));
  // The child's session stays up until it is cancelled, so a second connect is certain to meet one
  // that is running.
  EXPECT_EQ(send({.Op = "connect"}).second.message(), "Already connected");
  ASSERT_FALSE(send({.Op = "disconnect"}).second);
  // waitFor would not do here, as the first report was Disconnected already. That one and
  // Connecting make two entries, so more than two with Disconnected last means that the disconnect
  // has arrived.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(log.m);
    return !log.seen.empty() && log.seen.back().first == State::Disconnected && log.seen.size() > 2;
  }));
  cancel();  // ends the blocked read of the stream at once
  sub.join();
}

TEST_F(ControlChannelProcesses, ManyTraysAtOnce) {
  std::vector<std::future<base::Error>> calls;
  for (int i = 0; i < 12; i++) {
    calls.push_back(std::async(std::launch::async, [&] {
      for (int j = 0; j < 5; j++) {
        if (base::Error e = send({.Op = "state"}).second) return e;
      }
      return base::Error();
    }));
  }
  for (auto& c : calls) {
    base::Error e = c.get();
    EXPECT_FALSE(e) << e.message();
  }
}

TEST_F(ControlChannelProcesses, OneUserGetsAQuarterOfTheConnections) {
  // The server tells the user of each connection apart; this process's idle connections
  // fill its share, and the next one is refused at once.
  std::vector<std::shared_ptr<Conn>> idle;
  for (size_t i = 0; i < kMaxConnectionsPerUser; i++) {
    auto c = dialPipe(pipe, 3s);
    ASSERT_TRUE(c.has_value()) << i;
    // Keeping the pointers keeps the connections open; dropping one would close it and give its
    // place back.
    idle.push_back(*c);
  }
  EXPECT_EQ(raw("{\"op\":\"ping\"}"), "{\"ok\":false,\"error\":\"too many connections\"}\n");
  // The silent ones are cut after the request limit, which makes room again.
  for (auto& c : idle) EXPECT_EQ(readAll(*c), "");
  // A client can see the end of its connection before the server has counted it out, so the
  // request is repeated until it gets through. The complaint about the op proves that it was
  // admitted.
  EXPECT_TRUE(eventually([&] { return raw("{\"op\":\"ping\"}") == "{\"ok\":false,\"error\":\"unknown op ping\"}\n"; }));
}

TEST_F(ControlChannelProcesses, StoppedServiceIsMissing) {
  EXPECT_EQ(server->end(), 0u);
  // With the pointer cleared, TearDown skips its check; a second end would return ~0u and fail the
  // test.
  server.reset();
  auto [resp, err] = send({.Op = "state"});
  EXPECT_EQ(err.message(), std::string(tr("status.serviceMissing")));
  EXPECT_EQ(resp, response{});
}

}  // namespace
}  // namespace kestrune::app
