// -<key>-file is read as a private file: a symbolic link or a file others may read is
// refused before its content is looked at.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "cmd/lumarit/args.h"

namespace kestrune::lumarit {
namespace {

TEST(SystemSecrets, SecretFilesMustBePrivate) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("kestrune-secrets-{:x}", rd());
  std::filesystem::create_directories(dir);
  std::string psk = (dir / "psk").string(), link = (dir / "link").string(), open = (dir / "open").string();
  std::ofstream(psk) << "k3y\n";
  std::ofstream(open) << "k3y\n";
  ASSERT_EQ(::chmod(psk.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  std::filesystem::create_symlink(psk, link);
  struct Case {
    std::string path, want;  // want empty: read
  };
  const Case kCases[] = {
      {psk, ""},
      {link, link + " is a symbolic link"},
      {open, open + " is open to others than its owner (mode 0644); chmod 600 it"},
  };
  SecretSources sources = systemSecrets();
  for (const auto& c : kCases) {
    auto got = sources.readFile(c.path);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, "k3y\n");
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::lumarit
