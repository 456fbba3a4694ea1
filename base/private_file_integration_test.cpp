// Who owns a private file decides whether it is read; changing owners needs root.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/private_file.h"

namespace kestrune::base {
namespace {

TEST(PrivateFileOwner, RootOrTheOwnerAsTheRuleSays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("kestrune-owner-{:x}", rd());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "key").string();
  std::ofstream(path) << "k";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  struct Case {
    const char* name;
    uid_t owner;
    PrivateOwner rule;
    std::string want;  // empty: read
  };
  // Running as root, "the user this process runs as" is root too.
  const Case kCases[] = {
      {"root's, root only", 0, PrivateOwner::Root, ""},
      {"root's, root or self", 0, PrivateOwner::RootOrSelf, ""},
      {"another user's, root only", 65534, PrivateOwner::Root, path + " is owned by uid 65534, not root"},
      {"another user's, root or self", 65534, PrivateOwner::RootOrSelf, path + " is owned by uid 65534, not root"},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
    auto got = ReadPrivateFile(path, c.rule);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->str(), "k");
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::base
