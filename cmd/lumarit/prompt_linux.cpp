#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cmd/lumarit/args.h"

namespace kestrune::lumarit {
namespace {

// The terminal settings to restore if a signal ends the process while echo is off;
// otherwise the user's shell would be left without echo.
struct termios savedTermios;
volatile sig_atomic_t echoOff = 0;

void restoreAndRaise(int sig) {
  if (echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTermios);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

bool stdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

base::Result<std::string> promptNoEcho(const std::string& prompt) {
  if (tcgetattr(STDIN_FILENO, &savedTermios) != 0) {
    return base::Fail(base::Error::New(std::string("terminal: ") + std::strerror(errno)));
  }
  struct sigaction sa {}, oldInt{}, oldTerm{}, oldHup{};
  sa.sa_handler = restoreAndRaise;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
  sigaction(SIGHUP, &sa, &oldHup);

  struct termios quiet = savedTermios;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the Enter key still moves to the next line
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  echoOff = 1;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);

  std::string line;
  base::Error err;
  for (;;) {
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Error::New(std::string("read terminal: ") + std::strerror(errno));
      break;
    }
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }

  tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTermios);
  echoOff = 0;
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
  if (err) return base::Fail(err);
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace kestrune::lumarit
