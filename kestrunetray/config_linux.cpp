// Linux stand-ins for the Windows key protection: AES-256-GCM under a machine key held
// in a root-only file beside the protected data, and owner root with mode 0600 in place
// of the access list.
//
// Blob layout: version (1) | nonce (12) | ciphertext | tag (16); the version octet is the
// associated data, so a blob cannot be relabelled.
#include <errno.h>
#include <fcntl.h>
#include <gcrypt.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "base/file.h"
#include "base/private_file.h"
#include "kestrunetray/config.h"
#include "kestrunetray/logs.h"

namespace kestrune::app {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr uint8_t kBlobVersion = 1;
constexpr std::string_view kMachineKeyFile = "machine.key";

void gcryptInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gcry_check_version(GCRYPT_VERSION)) std::abort();
    // Same setup as the engine's: no secure-memory pool (it needs mlock rights).
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

base::Error gcryError(gcry_error_t e) { return base::Error::New(fmt::format("libgcrypt: {}", gcry_strerror(e))); }

base::Error sysError(std::string_view op, const std::filesystem::path& p, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, base::PathToUTF8(p), strerror(err)));
}

// Wipes a key when it goes out of scope.
struct KeyBytes {
  uint8_t b[kKeySize] = {};
  ~KeyBytes() { explicit_bzero(b, sizeof b); }
};

std::string randomSuffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

base::Error writeAll(int fd, std::string_view data, const std::filesystem::path& p) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", p, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads the machine key: a private file of root or of this process's user (the service),
// holding exactly a key; anything else is refused rather than used.
base::Error readMachineKey(const std::filesystem::path& p, KeyBytes& key) {
  auto bytes = base::ReadPrivateFile(base::PathToUTF8(p), base::PrivateOwner::RootOrSelf);
  if (!bytes) {
    if (errors::Is(bytes.error(), base::ErrNotExist)) {
      return base::Error::Wrapping(fmt::format("open machine key {}: {}", base::PathToUTF8(p), strerror(ENOENT)),
                                   {bytes.error()});
    }
    return base::Errorf("machine key {}", base::wrap(bytes.error()));
  }
  if (bytes->size() != kKeySize) {
    return base::Error::New(fmt::format("machine key {}: not a {}-byte key file", base::PathToUTF8(p), kKeySize));
  }
  std::copy(bytes->begin(), bytes->end(), key.b);
  return {};
}

// A fresh key is written to a private temporary file and linked into place, so that two
// first uses at once agree on one key: the loser of the link reads the winner's.
base::Error createMachineKey(const std::filesystem::path& p) {
  KeyBytes key;
  gcry_randomize(key.b, sizeof key.b, GCRY_VERY_STRONG_RANDOM);
  auto tmp = p;
  tmp += ".tmp-" + randomSuffix();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("create", tmp, errno);
  base::Error err = writeAll(fd, std::string_view(reinterpret_cast<const char*>(key.b), sizeof key.b), tmp);
  if (!err && ::fsync(fd) != 0) err = sysError("sync", tmp, errno);
  ::close(fd);
  if (!err && ::link(tmp.c_str(), p.c_str()) != 0 && errno != EEXIST) err = sysError("create", p, errno);
  ::unlink(tmp.c_str());
  return err;
}

base::Error machineKey(bool create, KeyBytes& key) {
  auto dir = knownDir("ProgramData", "Kestrune");
  if (!dir) return dir.error();
  auto p = *dir / kMachineKeyFile;
  for (int round = 0; round < 2; round++) {
    base::Error e = readMachineKey(p, key);
    if (!e || !errors::Is(e, base::ErrNotExist) || !create || round > 0) return e;
    if (base::Error c = createMachineKey(p)) return c;
  }
  return {};
}

struct Cipher {
  gcry_cipher_hd_t h = nullptr;
  ~Cipher() {
    if (h) gcry_cipher_close(h);
  }
  base::Error open(const KeyBytes& key, std::span<const uint8_t> nonce, uint8_t version) {
    gcryptInit();
    if (gcry_error_t e = gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0)) {
      h = nullptr;
      return gcryError(e);
    }
    if (gcry_error_t e = gcry_cipher_setkey(h, key.b, sizeof key.b)) return gcryError(e);
    if (gcry_error_t e = gcry_cipher_setiv(h, nonce.data(), nonce.size())) return gcryError(e);
    if (gcry_error_t e = gcry_cipher_authenticate(h, &version, 1)) return gcryError(e);
    return {};
  }
};

}  // namespace

base::Result<std::vector<uint8_t>> dpapiProtect(std::span<const uint8_t> data, bool machine) {
  // Only machine scope exists here: the service is the one reader and writer.
  (void)machine;
  gcryptInit();
  KeyBytes key;
  if (base::Error e = machineKey(true, key)) return base::Fail(e);
  std::vector<uint8_t> blob(1 + kNonceSize + data.size() + kTagSize);
  blob[0] = kBlobVersion;
  gcry_create_nonce(blob.data() + 1, kNonceSize);
  Cipher c;
  if (base::Error e = c.open(key, std::span(blob).subspan(1, kNonceSize), kBlobVersion)) return base::Fail(e);
  uint8_t* out = blob.data() + 1 + kNonceSize;
  if (gcry_error_t e = gcry_cipher_final(c.h)) return base::Fail(gcryError(e));
  if (gcry_error_t e = gcry_cipher_encrypt(c.h, out, data.size(), data.empty() ? nullptr : data.data(), data.size())) {
    return base::Fail(gcryError(e));
  }
  if (gcry_error_t e = gcry_cipher_gettag(c.h, out + data.size(), kTagSize)) return base::Fail(gcryError(e));
  return blob;
}

base::Result<std::vector<uint8_t>> dpapiUnprotect(std::span<const uint8_t> blob) {
  if (blob.size() < 1 + kNonceSize + kTagSize) return base::Fail(base::Error::New("protected data is too short"));
  if (blob[0] != kBlobVersion) return base::Fail(base::Error::New("protected data has an unknown version"));
  KeyBytes key;
  if (base::Error e = machineKey(false, key)) return base::Fail(e);
  size_t n = blob.size() - 1 - kNonceSize - kTagSize;
  std::vector<uint8_t> plain(n);
  Cipher c;
  if (base::Error e = c.open(key, blob.subspan(1, kNonceSize), blob[0])) return base::Fail(e);
  if (gcry_error_t e = gcry_cipher_final(c.h)) return base::Fail(gcryError(e));
  if (gcry_error_t e = gcry_cipher_decrypt(c.h, plain.data(), n, blob.data() + 1 + kNonceSize, n)) {
    return base::Fail(gcryError(e));
  }
  if (gcry_cipher_checktag(c.h, blob.data() + 1 + kNonceSize + n, kTagSize) != 0) {
    explicit_bzero(plain.data(), plain.size());
    return base::Fail(base::Error::New("protected data is damaged or was made on another machine"));
  }
  return plain;
}

base::Error restrictToSystem(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Error::New(fmt::format("chown: {}: {}", strerror(errno), base::PathToUTF8(p)));
  base::Error err;
  if (::fchown(fd, 0, 0) != 0) {
    err = base::Error::New(fmt::format("chown: {}: {}", strerror(errno), base::PathToUTF8(p)));
  } else if (::fchmod(fd, 0600) != 0) {
    err = base::Error::New(fmt::format("chmod: {}: {}", strerror(errno), base::PathToUTF8(p)));
  }
  ::close(fd);
  return err;
}

base::Error replaceFile(const std::filesystem::path& p, std::string_view data, bool ownerOnly) {
  auto tmp = p.parent_path() / ("." + p.filename().string() + ".tmp-" + randomSuffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, ownerOnly ? 0600 : 0644);
  if (fd < 0) return sysError("open", tmp, errno);
  base::Error err = writeAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = sysError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = sysError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), p.c_str()) != 0) err = sysError("rename", p, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace kestrune::app
