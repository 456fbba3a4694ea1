// The "eap-users" file: only a root-owned file nobody else can read or write is taken.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/ikev2/server.h"
#include "engine/internal/ikev2/eap/mschapv2.h"

namespace kestrune::ikev2 {
namespace {

TEST(UserFile, OnlyRootsPrivateFileIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
  auto dir = std::filesystem::temp_directory_path() / ("kestrune-users-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "users").string();
  {
    std::ofstream(path) << "# name : NT hash of the password\nUser : 44EBBA8D5312B8D611474411F56989AE\n";
  }
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    std::string want;  // empty: taken
  };
  const Case kCases[] = {
      {"another owner", 0600, 65534, path + " is owned by uid 65534, not root"},
      {"root only", 0600, 0, ""},
      {"read-only for root", 0400, 0, ""},
      {"group may read", 0640, 0, path + " is open to others than root (mode 0640); chmod 600 it"},
      {"anyone may write", 0602, 0, path + " is open to others than root (mode 0602); chmod 600 it"},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto users = readUserFile(path);
    if (!c.want.empty()) {
      ASSERT_FALSE(users) << c.name;
      EXPECT_EQ(users.error().message(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(users) << c.name << ": " << users.error().message();
    EXPECT_EQ((*users)("User"), eap::ntPasswordHash("clientPass")) << c.name;
    EXPECT_FALSE((*users)("user").has_value()) << c.name << ": names are compared exactly";
  }
  // A link to root's private file is not followed: whoever made it may point it elsewhere later.
  std::string link = (dir / "users-link").string();
  std::filesystem::create_symlink(path, link);
  auto linked = readUserFile(link);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), link + " is a symbolic link");
  // Through the option, with the option's words around the reason.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto cfg = serverConfigFromOptions({{"local-id", "gw.example.net"}, {"psk", "k"}, {"eap-users", path}},
                                     std::make_shared<base::NullWriter>());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "bad eap-users " + base::Quote(path) + ": " + path +
                                       " is open to others than root (mode 0644); chmod 600 it");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  cfg = serverConfigFromOptions({{"local-id", "gw.example.net"}, {"psk", "k"}, {"eap-users", path}},
                                std::make_shared<base::NullWriter>());
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(cfg->Responder.EAPHashFor);
  EXPECT_TRUE(cfg->Responder.EAPHashFor("User").has_value());
  auto missing = readUserFile((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none").string() + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::ikev2
