// Runs a system program without a shell, arguments as separate items, and collects its
// standard output and standard error in one buffer. The one process runner of the tree:
// the data plane's route and DNS commands and the service host's systemctl use it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::base {

// The combined output; when the program cannot be started or exits with a non-zero
// status, an error "<program> <args joined by spaces>: <reason>: <trimmed output>".
// Windows: a bare name is a system tool and runs only from the system folder
// (systemToolPath), never from PATH or the current folder; a path runs as given.
Result<std::string> runCmd(const std::string& program, const std::vector<std::string>& args);

// runCmd bounded by ctx: when ctx is done while the program runs, the program and every
// process it started are ended at once (a process group on Linux, a job object on
// Windows), and the error "<program> <args>: <ctx's error>: <output so far>" wraps ctx's
// error. A program that ended by itself reports as with runCmd.
Result<std::string> runCmdContext(const Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args);

// How the platform operations run programs; a recording fake in tests.
using CommandRunner = std::function<Result<std::string>(const std::string&, const std::vector<std::string>&)>;

// The error runCmd returns for a failed run.
Error cmdError(const std::string& program, const std::vector<std::string>& args, std::string_view reason,
               std::string_view output);
// The same text with the reason's error wrapped.
Error cmdError(const std::string& program, const std::vector<std::string>& args, const Error& reason,
               std::string_view output);

// Where a system tool by its bare name lives under the system folder (GetSystemDirectoryW):
// "<dir>\\netsh.exe", and PowerShell in "<dir>\\WindowsPowerShell\\v1.0\\powershell.exe".
// Portable so that its rules are tested everywhere; only Windows runs what it names.
std::string systemToolPath(std::string_view systemDir, std::string_view program);

// s without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

}  // namespace kestrune::base
