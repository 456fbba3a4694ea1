// Private files are taken only when the open file itself is a plain file nobody else may
// read or write; a symbolic link is never followed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/private_file.h"

namespace kestrune::base {
namespace {

// Gives each test its own directory holding one acceptable file with mode 0600. The random suffix
// keeps parallel runs apart, and TearDown removes the whole tree.
class PrivateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / fmt::format("kestrune-private-{:x}", rd());
    std::filesystem::create_directories(dir);
    good = (dir / "good").string();
    std::ofstream(good) << "s3cret\n";
    ASSERT_EQ(::chmod(good.c_str(), 0600), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string good;
};

TEST_F(PrivateFile, OnlyAPlainPrivateFileIsRead) {
  std::string link = (dir / "link").string();
  // The target is the file that passes in the first row, so the link itself is the only ground for
  // refusal.
  std::filesystem::create_symlink(good, link);
  std::string group = (dir / "group").string(), others = (dir / "others").string();
  std::ofstream(group) << "x";
  std::ofstream(others) << "x";
  // Modes are set with chmod because those of newly created files depend on the umask.
  ASSERT_EQ(::chmod(group.c_str(), 0640), 0);
  ASSERT_EQ(::chmod(others.c_str(), 0602), 0);
  std::string fifo = (dir / "fifo").string();
  // No process opens the writing end, so a blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = (dir / "folder").string();
  std::filesystem::create_directory(folder);
  // Owner-only permissions make sure the folder is refused for its type and not for its mode.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

  struct Case {
    std::string name, path;
    PrivateOwner owner;
    std::string want;  // empty: read
  };
  const Case kCases[] = {
      {"own private file", good, PrivateOwner::RootOrSelf, ""},
      {"symbolic link to it", link, PrivateOwner::RootOrSelf, link + " is a symbolic link"},
      {"group may read", group, PrivateOwner::RootOrSelf,
       group + " is open to others than its owner (mode 0640); chmod 600 it"},
      {"others may write", others, PrivateOwner::RootOrSelf,
       others + " is open to others than its owner (mode 0602); chmod 600 it"},
      {"a pipe", fifo, PrivateOwner::RootOrSelf, fifo + " is not a regular file"},
      {"a folder", folder, PrivateOwner::RootOrSelf, folder + " is not a regular file"},
      {"missing", (dir / "none").string(), PrivateOwner::RootOrSelf,
       "open " + (dir / "none").string() + ": No such file or directory"},
  };
  for (const auto& c : kCases) {
    auto got = ReadPrivateFile(c.path, c.owner);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->str(), "s3cret\n") << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  // The table compares only the message. This checks that the error also wraps ErrNotExist, so
  // callers can detect a missing file without parsing text, and does so under the Root rule.
  auto missing = ReadPrivateFile((dir / "none").string(), PrivateOwner::Root);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist));
}

// 10000 bytes exceed the first buffer of 4096 and the second of 8192, so the content must survive
// two moves into a larger Secret, ending in one of 16384. Truncating the existing file keeps its
// 0600 mode, which the check still requires.
TEST_F(PrivateFile, ALargeFileIsReadWhole) {
  std::string big(10000, 'k');
  std::ofstream(good, std::ios::trunc) << big;
  auto got = ReadPrivateFile(good, PrivateOwner::RootOrSelf);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->str(), big);
}

}  // namespace
}  // namespace kestrune::base
