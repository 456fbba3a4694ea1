/*
 * Checks the Windows side of key storage against the real system functions: data protection by
 * itself, then the key file through savePSK and loadPSK, and last the access lists on that file
 * and its folder. The lists are read back from the system as SDDL text and compared with a text
 * built for the account running the test. Key file tests work in a temporary folder set up by
 * ScopedFolders.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/winutil.h"
#include "kestrunetray/config.h"
#include "kestrunetray/folders_windows.h"
#include "kestrunetray/logs.h"
#include "kestrunetray/testutil.h"
#include "kestrunetray/testutil_windows.h"

namespace kestrune::app {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DataProtection, RoundTripAndRefusals) {
  // Both scopes are unprotected by the same call without a flag, since the blob itself carries
  // which one was used.
  for (bool machine : {true, false}) {
    auto blob = dpapiProtect(bytes("pre-shared key"), machine);
    ASSERT_TRUE(blob.has_value()) << blob.error().message();
    auto plain = dpapiUnprotect(*blob);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(*plain, bytes("pre-shared key"));
  }
  EXPECT_FALSE(dpapiUnprotect({}).has_value());  // zero bytes are no protected blob
  auto blob = dpapiProtect(bytes("pre-shared key"), true);
  ASSERT_TRUE(blob.has_value());
  // One flipped bit in the last octet has to be noticed; the blob must be refused, not turned into
  // altered plaintext.
  blob->back() ^= 0x01;
  EXPECT_FALSE(dpapiUnprotect(*blob).has_value());
}

// The access list of a file or folder in SDDL form, protection flag included.
std::string accessList(const std::filesystem::path& p) {
  // The system allocates the descriptor and the list points into it, so only the descriptor is
  // freed. Failures come back as placeholder texts that match no expected list.
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return "<unreadable>";
  wchar_t* text = nullptr;
  std::string out = "<unconvertible>";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    // The text is converted to a string of its own before the system's buffer is released.
    out = base::win::Narrow(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// D:P marks a list that inherits nothing. S-1-5-18 is LocalSystem, which the SY entry already
// covers, so a process running as that account, or one whose SID is unknown, adds no third entry.
std::string expectedKeyList() {
  std::string user = processUserSid();
  std::string own = user.empty() || user == "S-1-5-18" ? "" : "(A;;FA;;;" + user + ")";
  return "D:P(A;;FA;;;SY)(A;;FA;;;BA)" + own;
}

TEST(KeyFileWindows, RoundTripAndADamagedFileRefused) {
  testing::TempDir tmp;
  testing::ScopedFolders folders(tmp.path());
  EXPECT_FALSE(hasPSK());
  ASSERT_FALSE(savePSK("first key"));
  ASSERT_FALSE(savePSK("pre-shared key"));  // replaces the file
  EXPECT_TRUE(hasPSK());
  auto key = loadPSK();
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(*key, "pre-shared key");
  // No key text in the file, and no temporary file left beside it.
  auto path = *pskPath();
  std::ifstream in(path, std::ios::binary);
  std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Closed before the file is written again below, so that no open handle stands in the way.
  in.close();
  EXPECT_EQ(blob.find("pre-shared key"), std::string::npos);
  size_t files = 0;
  // Counts regular files beside the key; a temporary file left by either of the two saves would
  // raise it above 1.
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  // A damaged tail does not unprotect.
  blob.back() = static_cast<char>(blob.back() ^ 0x01);
  // The unnamed stream is closed at the end of this statement, so the damaged blob is complete on
  // disk before loadPSK reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << blob;
  auto bad = loadPSK();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("decrypt pre-shared key: ")) << bad.error().message();
  // An empty file is there, but no key.
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  // Presence and usability are separate questions: hasPSK says yes to an empty file, while loadPSK
  // fails to decrypt it.
  EXPECT_TRUE(hasPSK());
  EXPECT_TRUE(loadPSK().error().message().starts_with("decrypt pre-shared key: "));
}

TEST(KeyFileWindows, AccessListIsPrivateFromTheStart) {
  testing::TempDir tmp;
  testing::ScopedFolders folders(tmp.path());
  ASSERT_FALSE(savePSK("pre-shared key"));
  std::string list = accessList(*pskPath());
  // Skips only under Wine and only if the list differs; a matching list is still checked there,
  // and on Windows a difference fails the test.
  if (testing::underWine() && list != expectedKeyList()) {
    GTEST_SKIP() << "Wine does not keep a file's access list (got " << list << ")";
  }
  EXPECT_EQ(list, expectedKeyList());
  // The data folder: private, read and execute for Users, all inherited below.
  auto data = knownDir("ProgramData", "Kestrune");
  ASSERT_TRUE(data.has_value());
  std::string user = processUserSid();
  // OICI passes an entry on to files and subfolders, which the entries for the key file itself do
  // not need.
  std::string own = user.empty() || user == "S-1-5-18" ? "" : "(A;OICI;FA;;;" + user + ")";
  EXPECT_EQ(accessList(*data), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" + own + "(A;OICI;0x1200a9;;;BU)");
}

}  // namespace
}  // namespace kestrune::app
