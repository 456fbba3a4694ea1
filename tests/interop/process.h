// A program run as a process of its own inside a test namespace (lumarit serve, lumarit
// connect), with a private /etc/resolv.conf and its output in a file the test reads.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/netns.h"

namespace kestrune::interop {

class Process {
 public:
  Process() = default;
  ~Process() { stop(SIGKILL); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Runs argv (argv[0] a path) in ns with output to out; the process sees resolv as
  // /etc/resolv.conf, so the host's file is never written.
  bool start(const NetNS& ns, const std::vector<std::string>& argv, const std::filesystem::path& out,
             const std::filesystem::path& resolv) {
    return startWith(ns, argv, out, "mount --bind '" + resolv.string() + "' /etc/resolv.conf || exit 1");
  }

  // Runs argv in ns after the shell commands of setup, which run in the process's private
  // mount namespace (mounts made there are the process's alone).
  bool startWith(const NetNS& ns, const std::vector<std::string>& argv, const std::filesystem::path& out,
                 const std::string& setup) {
    stop(SIGKILL);
    out_ = out;
    std::string script = setup + "; exec \"$0\" \"$@\"";
    std::vector<std::string> all = {"ip", "netns", "exec", ns.name(), "unshare", "--mount", "--propagation",
                                    "private", "sh", "-c", script};
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    std::string outPath = out.string();
    // Emptied here, not in the child: a wait that starts right after start() must not
    // find the words of an earlier run.
    std::ofstream(out, std::ios::trunc).close();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // ip netns exec, unshare and sh all exec: the PID stays the program's.
      int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) ::_exit(126);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execvp("ip", args.data());
      ::_exit(127);
    }
    return true;
  }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      pid_ = 0;
      return false;
    }
    return true;
  }
  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }

  std::string output() const {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Waits until text appears in the output at or after offset from; false when the limit
  // passed or the process ended first.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit, size_t from = 0) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      std::string all = output();
      if (all.size() > from && all.find(text, from) != std::string::npos) return true;
      if (!running() || std::chrono::steady_clock::now() >= end) {
        all = output();
        return all.size() > from && all.find(text, from) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Sends sig and waits up to limit for the process to end, then SIGKILL. The exit code,
  // or minus the signal that ended it.
  int stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (pid_ <= 0) return exit_;
    ::kill(pid_, sig);
    auto end = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_ = -SIGKILL;
      pid_ = 0;
    }
    return exit_;
  }
  int exitCode() const { return exit_; }

 private:
  pid_t pid_ = 0;
  int exit_ = 0;
  std::filesystem::path out_;
};

}  // namespace kestrune::interop
