/*
 * Holds the portable helpers around running a program: the path of a system tool, the text of a
 * failed run, and runCmd, which forwards to runCmdContext with a background context so that both
 * share one implementation.
 */
#include "base/run_cmd.h"

#include <cctype>

namespace kestrune::base {

// Builds the path as text and does not look at the disk. Case is ignored when testing for the
// suffix but kept in the result: Netsh becomes Netsh.exe, NETSH.EXE stays as it is.
std::string systemToolPath(std::string_view systemDir, std::string_view program) {
  std::string dir(systemDir);
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  std::string name(program);
  std::string lower;
  // The cast matters because tolower is undefined for negative char values.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool hasExe = lower.ends_with(".exe");
  if (!hasExe) name += ".exe";
  if (lower == "powershell" || lower == "powershell.exe") return dir + "WindowsPowerShell\\v1.0\\" + name;
  return dir + name;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

namespace {

std::string joinArgs(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  return joined;
}

}  // namespace

Error cmdError(const std::string& program, const std::vector<std::string>& args, std::string_view reason,
               std::string_view output) {
  return Errorf("{} {}: {}: {}", program, joinArgs(args), reason, trimSpace(output));
}

Error cmdError(const std::string& program, const std::vector<std::string>& args, const Error& reason,
               std::string_view output) {
  return Errorf("{} {}: {}: {}", program, joinArgs(args), wrap(reason), trimSpace(output));
}

Result<std::string> runCmd(const std::string& program, const std::vector<std::string>& args) {
  return runCmdContext(Context::Background(), program, args);
}

}  // namespace kestrune::base
