// Placeholder until the Windows network tools are wired up (hidden CreateProcessW with
// collected output); the library links and a caller gets a clear error.
#include "base/run_cmd.h"

namespace kestrune::base {

Result<std::string> runCmd(const std::string& program, const std::vector<std::string>& args) {
  return Fail(cmdError(program, args, "running programs is not available in this build", ""));
}

}  // namespace kestrune::base
