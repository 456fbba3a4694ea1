// Access rules of the machine-wide folders and the key file (Windows only).
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace kestrune::app {

// The string form of this process's user ("S-1-5-18" for LocalSystem); empty when the
// token cannot be read.
std::string processUserSid();

// An SDDL access list that is protected from inheritance and grants full control to
// LocalSystem, the Administrators group and this process's user. `inherit` marks the
// entries for files and sub-folders; `extra` is appended as it is.
std::wstring privateSDDL(bool inherit, const std::wstring& extra = {});

// Replaces the access list of an existing file or folder with the one of `sddl`, and its
// owner when `sddl` names one; `protect` removes inheritance from above.
base::Error setAccessList(const std::filesystem::path& p, const std::wstring& sddl, bool protect);

// Creates a folder whose access list is set at creation: full control for LocalSystem,
// administrators and this process's user, read and execute for Users, inherited below.
// An existing folder is left as it is.
base::Error createDataFolder(const std::filesystem::path& p);

// Installation: %ProgramData%\Kestrune and its Logs folder, created if missing, and their
// access lists replaced whatever they were: owned by the Administrators group, full
// control for LocalSystem and administrators, read and execute for Users, all inherited
// by the files and folders inside (the key file keeps its own, narrower list).
base::Error prepareDataFolders();

}  // namespace kestrune::app
