/*
 * Redirects the three Windows application-data folders into a test's root through environment
 * variables; the fourth slot stays empty.
 */
#include "kestrunetray/testutil.h"

namespace kestrune::app::testing {

ScopedFolders::ScopedFolders(const std::filesystem::path& root) {
  a.emplace("ProgramData", base::PathToUTF8(root / "programdata"));
  b.emplace("APPDATA", base::PathToUTF8(root / "appdata"));
  c.emplace("LOCALAPPDATA", base::PathToUTF8(root / "localappdata"));
}

}  // namespace kestrune::app::testing
