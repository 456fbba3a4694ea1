#include "base/file.h"

#include <gtest/gtest.h>

#include <random>

namespace kestrune::base {
namespace {

std::filesystem::path tempDir() {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() / fmt::format("kestrune-base-{:x}", rd());
  std::filesystem::create_directories(p);
  return p;
}

TEST(File, MkdirAllAndAppendAcrossOpens) {
  auto dir = tempDir();
  auto nested = dir / "a" / "b";
  ASSERT_FALSE(MkdirAll(nested));
  ASSERT_FALSE(MkdirAll(nested));  // existing is fine
  auto path = nested / "x.log";
  {
    auto f = AppendFile::Open(path);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_FALSE((*f)->Write("one\n"));
  }
  {
    auto f = AppendFile::Open(path);
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE((*f)->Write("two\n"));
  }
  auto content = ReadFile(path);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "one\ntwo\n");
  std::filesystem::remove_all(dir);
}

TEST(File, FailuresCarryPathAndReason) {
  auto dir = tempDir();
  auto blocker = dir / "file";
  ASSERT_TRUE(AppendFile::Open(blocker).has_value());
  // A regular file where a folder is expected fails for root too.
  Error e = MkdirAll(blocker / "sub");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("mkdir " + PathToUTF8(blocker / "sub") + ": ", 0), 0u) << e.message();
  auto f = AppendFile::Open(blocker / "sub" / "x.log");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message().rfind("open ", 0), 0u);
  EXPECT_GT(f.error().message().size(), PathToUTF8(blocker / "sub" / "x.log").size() + 7);
  auto r = ReadFile(dir / "missing");
  ASSERT_FALSE(r.has_value());
  std::filesystem::remove_all(dir);
}

TEST(Env, SetGetUnsetUTF8) {
  ASSERT_FALSE(Setenv("KESTRUNE_TEST_VAR", "gr\xC3\xBC\xC3\x9F"));
  EXPECT_EQ(Getenv("KESTRUNE_TEST_VAR"), std::optional<std::string>("gr\xC3\xBC\xC3\x9F"));
  ASSERT_FALSE(Setenv("KESTRUNE_TEST_VAR", std::nullopt));
  EXPECT_FALSE(Getenv("KESTRUNE_TEST_VAR").has_value());
  EXPECT_EQ(PathToUTF8(PathFromUTF8("d\xC3\xA9j\xC3\xA0")), "d\xC3\xA9j\xC3\xA0");
}

}  // namespace
}  // namespace kestrune::base
