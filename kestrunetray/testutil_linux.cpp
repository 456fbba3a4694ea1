/*
 * Redirects the data, config, log and state folders into a test's root through environment
 * variables, which ScopedEnv puts back at scope end.
 */
#include "kestrunetray/testutil.h"

namespace kestrune::app::testing {

ScopedFolders::ScopedFolders(const std::filesystem::path& root) {
  a.emplace("KESTRUNE_DATA_DIR", base::PathToUTF8(root / "data"));
  b.emplace("KESTRUNE_CONFIG_DIR", base::PathToUTF8(root / "config"));
  c.emplace("KESTRUNE_LOG_DIR", base::PathToUTF8(root / "data" / "Logs"));
  d.emplace("XDG_STATE_HOME", base::PathToUTF8(root / "state"));
}

}  // namespace kestrune::app::testing
