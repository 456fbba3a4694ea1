// Programs are started with posix_spawnp, never through a shell: every argument reaches
// the program as one item, whatever it contains. Each runs in a process group of its own,
// so that a cancelled run ends whatever it started as well (a child still holding the
// output pipe would otherwise keep the run waiting).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/run_cmd.h"

extern char** environ;

namespace kestrune::base {

Result<std::string> runCmdContext(const Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) {
  if (Error e = ctx.Err()) return Fail(cmdError(program, args, e, ""));  // not started at all
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(cmdError(program, args, std::strerror(errno), ""));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return Fail(cmdError(program, args, std::strerror(rc), ""));
  }

  // The child is reaped only after the wake-up is unregistered: until then its process
  // group cannot be another's. Only a child still running counts as cut off.
  bool killed = false;
  Registration onDone = ctx.OnDone([&] {
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == 0) {
      killed = true;
    }
    ::kill(-pid, SIGKILL);
  });

  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);

  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  onDone.Stop();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(cmdError(program, args, std::strerror(errno), out));
  }
  if (killed) return Fail(cmdError(program, args, ctx.Err(), out));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  std::string reason = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                         : std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return Fail(cmdError(program, args, reason, out));
}

}  // namespace kestrune::base
