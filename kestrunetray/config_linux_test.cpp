/*
 * Checks how the pre-shared key is kept on Linux: psk.bin holds the key sealed under machine.key,
 * and both lie in the machine data folder. The tests point that folder at a temporary one through
 * ScopedFolders, save through savePSK or dpapiProtect, then look at the raw files as well as at
 * what loadPSK and dpapiUnprotect give back. Damage is done straight to the files between save and
 * load. The ownership checks expect user and group 0, so the outcome depends on the account the
 * tests run under.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/file.h"
#include "kestrunetray/config.h"
#include "kestrunetray/logs.h"
#include "kestrunetray/testutil.h"

namespace kestrune::app {
namespace {

using testing::ScopedFolders;
using testing::TempDir;

std::filesystem::path machineDataDir() { return *knownDir("ProgramData", "Kestrune"); }

// A failed stat is recorded but does not stop the test; the caller then gets an all-zero struct.
// Links are followed, so asking about a link tells of its target.
struct stat statOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// The placeholder stands in for a file that cannot be read, so a comparison fails with a visible
// text instead of dereferencing an empty result.
std::string readBytes(const std::filesystem::path& p) { return base::ReadFile(p).value_or("<unreadable>"); }

// Opens a key-file blob independently of the code under test: version | nonce | ciphertext |
// tag, AES-256-GCM under the machine key with the version octet as associated data.
std::optional<std::string> openBlobIndependently(const std::string& blob, const std::string& machineKey) {
  constexpr size_t kNonce = 12, kTag = 16;
  // The shortest blob is 1 + 12 + 16 = 29 octets, with an empty ciphertext. Without this check the
  // subtraction that sizes the plaintext would wrap around for a shorter one.
  if (blob.size() < 1 + kNonce + kTag || machineKey.size() != 32) return std::nullopt;
  gcry_cipher_hd_t h = nullptr;
  if (gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0)) return std::nullopt;
  std::string plain(blob.size() - 1 - kNonce - kTag, '\0');
  // libgcrypt returns zero for success, hence the negations, and the chain stops at the first
  // failure. The order matters: key and nonce first, the associated data before any ciphertext,
  // final before the last decrypt call, and the tag check once everything has been processed.
  bool ok = !gcry_cipher_setkey(h, machineKey.data(), 32) && !gcry_cipher_setiv(h, blob.data() + 1, kNonce) &&
            !gcry_cipher_authenticate(h, blob.data(), 1) && !gcry_cipher_final(h) &&
            !gcry_cipher_decrypt(h, plain.data(), plain.size(), blob.data() + 1 + kNonce, plain.size()) &&
            !gcry_cipher_checktag(h, blob.data() + blob.size() - kTag, kTag);
  gcry_cipher_close(h);
  // Plaintext that was decrypted but failed the tag check is dropped here, so a caller cannot
  // mistake it for a good result.
  if (!ok) return std::nullopt;
  return plain;
}

// A failed assertion leaves only this helper, not the test that called it; the test is marked
// failed and goes on.
void writeBytes(const std::filesystem::path& p, std::string_view b) { ASSERT_FALSE(replaceFile(p, b, true)); }

TEST(KeyFile, StoredProtectedRootOnlyAndReadBack) {
  // One octet, plain words, text with multi-byte characters, quotes and a backslash, and a key far
  // longer than a cipher block.
  const std::vector<std::string> kKeys = {"a", "correct horse battery staple", "Schlüssel mit Ümlauten \"und\" \\",
                                          std::string(5000, 'k')};
  for (const auto& key : kKeys) {
    TempDir tmp;
    ScopedFolders folders(tmp.path());
    EXPECT_FALSE(hasPSK());
    ASSERT_FALSE(savePSK(key));
    EXPECT_TRUE(hasPSK());
    auto psk = statOf(machineDataDir() / "psk.bin");
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits,
    // so a stray one of those fails the test too.
    EXPECT_EQ(psk.st_mode & 07777, 0600u);
    EXPECT_EQ(psk.st_uid, 0u);
    EXPECT_EQ(psk.st_gid, 0u);
    auto mk = statOf(machineDataDir() / "machine.key");
    EXPECT_EQ(mk.st_mode & 07777, 0600u);
    EXPECT_EQ(mk.st_size, 32);
    std::string blob = readBytes(machineDataDir() / "psk.bin");
    // GCM ciphertext is as long as its plaintext: "a" gives 1 + 12 + 1 + 16 = 30 octets, the
    // 5000-octet key 5029.
    EXPECT_EQ(blob.size(), 1 + 12 + key.size() + 16);
    // What is stored is the key sealed under the machine key, not the key itself. A long key
    // cannot appear in the blob by accident; a one-octet key could, so the proof is opening
    // the blob with the machine key independently.
    if (key.size() >= 16) {
      EXPECT_EQ(blob.find(key), std::string::npos);
    }
    EXPECT_EQ(openBlobIndependently(blob, readBytes(machineDataDir() / "machine.key")), key);
    auto back = loadPSK();
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, key);
  }
}

// Equal keys must not give equal blobs, while the machine key has to stay as it was; a new one
// would leave earlier blobs unreadable.
TEST(KeyFile, SavingAgainMakesAFreshBlobUnderTheSameMachineKey) {
  TempDir tmp;
  ScopedFolders folders(tmp.path());
  ASSERT_FALSE(savePSK("same"));
  std::string first = readBytes(machineDataDir() / "psk.bin");
  std::string key = readBytes(machineDataDir() / "machine.key");
  ASSERT_FALSE(savePSK("same"));
  EXPECT_NE(readBytes(machineDataDir() / "psk.bin"), first);  // fresh nonce
  EXPECT_EQ(readBytes(machineDataDir() / "machine.key"), key);
}

// Every case starts from a valid save in its own folder, spoils one thing and expects loadPSK to
// name that reason. Messages are compared by prefix because some go on with further detail.
TEST(KeyFile, MissingAndUnusableFiles) {
  const std::string kSecret = "hunter2-secret";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& dir)> damage;
    std::string wantPrefix;
  };
  // Builds a damage step that flips the lowest bit of one octet; the position is worked out from
  // the blob's size when the step runs.
  auto flipAt = [](std::function<size_t(size_t)> where) {
    return [where](const std::filesystem::path& dir) {
      std::string b = readBytes(dir / "psk.bin");
      b[where(b.size())] ^= 0x01;
      writeBytes(dir / "psk.bin", b);
    };
  };
  const std::string kDamaged = "decrypt pre-shared key: protected data is damaged or was made on another machine";
  // The secret has 14 octets, so the blob has 43: version at 0, nonce at 1 to 12, ciphertext at 13
  // to 26, tag at 27 to 42. Offset 5 thus hits the nonce, n - 17 = 26 the last ciphertext octet
  // and n - 1 = 42 the last of the tag.
  const std::vector<Case> kCases = {
      {"missing", [](const auto& dir) { std::filesystem::remove(dir / "psk.bin"); }, "no pre-shared key stored"},
      {"unreadable (a folder)",
       [](const auto& dir) {
         // The file has to go first, since a folder cannot be created under a name that a file
         // holds.
         std::filesystem::remove(dir / "psk.bin");
         std::filesystem::create_directory(dir / "psk.bin");
       },
       "stored pre-shared key cannot be read"},
      {"empty", [](const auto& dir) { writeBytes(dir / "psk.bin", ""); },
       "decrypt pre-shared key: protected data is too short"},
      {"version", flipAt([](size_t) { return 0; }), "decrypt pre-shared key: protected data has an unknown version"},
      {"nonce", flipAt([](size_t) { return 5; }), kDamaged},
      {"ciphertext", flipAt([](size_t n) { return n - 17; }), kDamaged},
      {"tag", flipAt([](size_t n) { return n - 1; }), kDamaged},
      {"truncated",
       [](const auto& dir) {
         // 42 octets are still enough for version, nonce and tag, so this is reported as damage
         // and not as too short.
         std::string b = readBytes(dir / "psk.bin");
         writeBytes(dir / "psk.bin", b.substr(0, b.size() - 1));
       },
       kDamaged},
      {"machine key gone", [](const auto& dir) { std::filesystem::remove(dir / "machine.key"); },
       "decrypt pre-shared key: open machine key "},
      {"machine key readable by others",
       [](const auto& dir) { std::filesystem::permissions(dir / "machine.key", std::filesystem::perms(0644)); },
       "decrypt pre-shared key: machine key "},
  };
  for (const auto& c : kCases) {
    TempDir tmp;
    ScopedFolders folders(tmp.path());
    ASSERT_FALSE(savePSK(kSecret));
    c.damage(machineDataDir());
    auto got = loadPSK();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.wantPrefix)) << c.name << ": " << got.error().message();
    // Error texts can end up in logs and replies, so none may quote the key.
    EXPECT_EQ(got.error().message().find(kSecret), std::string::npos) << c.name;
  }
}

TEST(KeyFile, EmptyFileCountsAsStoredButDoesNotDecrypt) {
  TempDir tmp;
  ScopedFolders folders(tmp.path());
  // Nothing was saved before, so this folder has had no key sealed in it; the test therefore
  // checks just the prefix shared by the decryption errors.
  writeBytes(machineDataDir() / "psk.bin", "");
  EXPECT_TRUE(hasPSK());
  auto got = loadPSK();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("decrypt pre-shared key: ")) << got.error().message();
}

TEST(KeyFile, BlobFromAnotherMachineFails) {
  TempDir a, b;
  std::string blob;
  {
    // The inner scope ends the redirection to folder a before the one to folder b begins; the blob
    // is carried across in memory.
    ScopedFolders folders(a.path());
    ASSERT_FALSE(savePSK("key of machine a"));
    blob = readBytes(machineDataDir() / "psk.bin");
  }
  ScopedFolders folders(b.path());
  ASSERT_FALSE(savePSK("key of machine b"));  // machine b gets its own machine key
  writeBytes(machineDataDir() / "psk.bin", blob);
  auto got = loadPSK();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "decrypt pre-shared key: protected data is damaged or was made on another machine");
}

TEST(KeyFile, ConcurrentFirstUsesAgreeOnOneMachineKey) {
  TempDir tmp;
  ScopedFolders folders(tmp.path());
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes its own slot and needs no lock.
  std::vector<base::Result<std::vector<uint8_t>>> blobs(kThreads);
  {
    // Leaving this block joins the threads, so the results are complete before they are read
    // below.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kThreads; i++) {
      ts.emplace_back([&, i] {
        uint8_t b = static_cast<uint8_t>(i);
        blobs[i] = dpapiProtect(std::span(&b, 1), true);
      });
    }
  }
  for (int i = 0; i < kThreads; i++) {
    ASSERT_TRUE(blobs[i].has_value()) << blobs[i].error().message();
    // Had two threads each kept a machine key of their own, the blobs sealed under the one that
    // lost would fail here.
    auto plain = dpapiUnprotect(*blobs[i]);
    ASSERT_TRUE(plain.has_value()) << i << ": " << plain.error().message();
    EXPECT_EQ(*plain, std::vector<uint8_t>{static_cast<uint8_t>(i)});
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(machineDataDir())) entries++;
  EXPECT_EQ(entries, 1u);  // machine.key and no temporary files
}

TEST(KeyFile, RestrictToSystemReportsFailures) {
  TempDir tmp;
  base::Error e = restrictToSystem(tmp.path() / "absent.bin");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("chown: No such file or directory: ")) << e.message();
  // A link is not followed: the key file itself must be what gets restricted.
  std::filesystem::create_symlink(tmp.path() / "target", tmp.path() / "link");
  writeBytes(tmp.path() / "target", "x");
  // Mode 0644 makes a followed link visible: restricting the target would have changed it, and the
  // last check would fail.
  std::filesystem::permissions(tmp.path() / "target", std::filesystem::perms(0644));
  EXPECT_TRUE(restrictToSystem(tmp.path() / "link"));
  EXPECT_EQ(statOf(tmp.path() / "target").st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace kestrune::app
