// Placeholder until the Windows network tools are wired up (hidden CreateProcessW with
// collected output); the library links and a caller gets a clear error.
#include "engine/dataplane/run_cmd.h"

namespace kestrune::dataplane {

base::Result<std::string> runCmd(const std::string& program,
                                 const std::vector<std::string>& args) {
  return base::Fail(cmdError(program, args, "running programs is not available in this build", ""));
}

}  // namespace kestrune::dataplane
