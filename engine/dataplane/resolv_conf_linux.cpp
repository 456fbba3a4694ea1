#include "engine/dataplane/resolv_conf_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

namespace kestrune::dataplane {

namespace {

// What was at a path before the first install (the backup's pid is unused in memory).
using savedFile = ResolvBackup;

std::mutex mu;
std::map<std::string, savedFile>& saved() {
  static std::map<std::string, savedFile> m;
  return m;
}

base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

base::Result<std::string> readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open", path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(sysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Result<savedFile> capture(const std::string& path) {
  savedFile s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return s;
    return base::Fail(sysError("stat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return base::Fail(sysError("readlink", path, errno));
    target.resize(static_cast<size_t>(n));
    s.kind = savedFile::symlink;
    s.content = std::move(target);
    return s;
  }
  base::Result<std::string> content = readAll(path);
  if (!content) return base::Fail(content.error());
  s.kind = savedFile::regular;
  s.content = std::move(*content);
  s.mode = st.st_mode & 07777;
  return s;
}

base::Error writeFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Replaces path with a regular file holding data: a new file renamed over it, so that a
// symbolic link is replaced rather than followed. A path that cannot be renamed over (a
// bind mount, as in containers) is rewritten in place.
base::Error replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".kestrune-new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return sysError("create", tmp, errno);
  base::Error err = writeFd(fd, data, tmp);
  if (!err && ::fchmod(fd, mode) != 0) err = sysError("chmod", tmp, errno);
  if (::close(fd) != 0 && !err) err = sysError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) == 0) return {};
  int e = errno;
  ::unlink(tmp.c_str());
  if (err) return err;
  if (e != EBUSY && e != EXDEV) return sysError("rename", path, e);
  fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  err = writeFd(fd, data, path);
  if (::close(fd) != 0 && !err) err = sysError("close", path, errno);
  return err;
}

base::Error putBack(const std::string& path, const savedFile& s) {
  switch (s.kind) {
    case savedFile::absent:
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
      return {};
    case savedFile::regular:
      return replaceFile(path, s.content, s.mode);
    case savedFile::symlink: {
      std::string tmp = path + ".kestrune-new";
      ::unlink(tmp.c_str());
      if (::symlink(s.content.c_str(), tmp.c_str()) != 0) return sysError("symlink", tmp, errno);
      if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return sysError("rename", path, e);
      }
      return {};
    }
  }
  return {};
}

constexpr std::string_view kMarker = "# Written by Kestrune for ";

// Our servers first; the previous file's search, domain, options and sortlist lines are
// kept so that short names still resolve as before.
std::string render(const std::string& link, const std::vector<base::IPAddr>& servers,
                   const std::string& previous) {
  std::string out = std::string(kMarker) + link +
                    "; the previous file returns when the tunnel closes.\n";
  for (const base::IPAddr& s : servers) out += "nameserver " + s.String() + "\n";
  std::istringstream in(previous);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "search" || key == "domain" || key == "options" || key == "sortlist") {
      out += line + "\n";
    }
  }
  return out;
}

// The saved state also lives on disk beside the file, so that a run that dies with the
// tunnel up leaves enough behind for the next one to put the file back. It names the
// process that wrote it: while that process lives the file is its business.
std::string backupPath(const std::string& path) { return path + ".kestrune-backup"; }

std::string hex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view h) {
  if (h.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = val(h[i]), b = val(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a << 4 | b);
  }
  return out;
}

base::Error writeBackup(const std::string& path, const savedFile& s) {
  savedFile b = s;
  b.pid = ::getpid();
  return replaceFile(backupPath(path), encodeResolvBackup(b), 0600);
}

// The backup beside path; nullopt when there is none or it cannot be read.
std::optional<savedFile> readBackup(const std::string& path) {
  base::Result<std::string> text = readAll(backupPath(path));
  if (!text) return std::nullopt;
  return decodeResolvBackup(*text);
}

bool processAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// What a run that is gone left at path: put the file back while it is still the one that
// run wrote (someone may have written a fresh one since, a reboot's network setup for
// example), then drop the backup. mu held; path has no live entry of this process.
base::Error recoverLocked(const std::string& path) {
  std::optional<savedFile> b = readBackup(path);
  if (!b) return {};
  if (b->pid != ::getpid() && processAlive(b->pid)) {
    return base::Errorf("{} is managed by another running process ({})", path, b->pid);
  }
  base::Result<std::string> now = readAll(path);
  if (now && now->rfind(kMarker, 0) == 0) {
    if (base::Error err = putBack(path, *b)) return err;
  }
  if (::unlink(backupPath(path).c_str()) != 0 && errno != ENOENT) {
    return sysError("remove", backupPath(path), errno);
  }
  return {};
}

constexpr const char* kKindNames[] = {"absent", "regular", "symlink"};

}  // namespace

std::string encodeResolvBackup(const ResolvBackup& b) {
  nlohmann::json j = {{"pid", static_cast<int64_t>(b.pid)},
                      {"link", hex(b.link)},
                      {"kind", kKindNames[b.kind]},
                      {"mode", static_cast<int>(b.mode)},
                      {"content", hex(b.content)}};
  return j.dump() + "\n";
}

std::optional<ResolvBackup> decodeResolvBackup(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_integer() || !j.contains("kind") ||
      !j["kind"].is_string() || !j.contains("content") || !j["content"].is_string()) {
    return std::nullopt;
  }
  ResolvBackup b;
  // Only a number that is a process's: a wider one cut down to pid_t could name another
  // process (1 is always alive) and hold the file forever.
  if (!j["pid"].is_number_unsigned() || j["pid"].get<uint64_t>() == 0 ||
      j["pid"].get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  b.pid = static_cast<pid_t>(j["pid"].get<uint64_t>());
  std::string kind = j["kind"].get<std::string>();
  if (kind == "regular") {
    b.kind = ResolvBackup::regular;
  } else if (kind == "symlink") {
    b.kind = ResolvBackup::symlink;
  } else if (kind != "absent") {
    return std::nullopt;
  }
  std::optional<std::string> content = unhex(j["content"].get<std::string>());
  if (!content) return std::nullopt;
  b.content = std::move(*content);
  if (j.contains("mode") && j["mode"].is_number_integer()) {
    if (!j["mode"].is_number_unsigned() || j["mode"].get<uint64_t>() > 07777) return std::nullopt;
    b.mode = static_cast<mode_t>(j["mode"].get<uint64_t>());
  }
  if (j.contains("link") && j["link"].is_string()) b.link = unhex(j["link"].get<std::string>()).value_or("");
  return b;
}

base::Error RecoverResolvConf(const std::string& path) {
  if (path.empty()) return {};
  std::lock_guard lk(mu);
  if (saved().count(path)) return {};  // this process's tunnel is using it
  return recoverLocked(path);
}

void forgetResolvConfForTest() {
  std::lock_guard lk(mu);
  saved().clear();
}

base::Error installResolvConf(const std::string& path, const std::string& link,
                              const std::vector<base::IPAddr>& servers) {
  std::lock_guard lk(mu);
  auto it = saved().find(path);
  if (it == saved().end()) {
    if (base::Error err = recoverLocked(path)) return err;
    base::Result<savedFile> s = capture(path);
    if (!s) return s.error();
    s->link = link;
    // On disk before the file changes: a crash in between leaves a backup of a file that
    // was never touched, which recovery recognises by the missing marker.
    if (base::Error err = writeBackup(path, *s)) return err;
    it = saved().emplace(path, std::move(*s)).first;
  }
  // The options of the file we replaced, read through a link if it was one.
  std::string previous;
  if (it->second.kind == savedFile::regular) {
    previous = it->second.content;
  } else if (it->second.kind == savedFile::symlink) {
    std::string target = it->second.content;
    if (!target.empty() && target[0] != '/') {
      size_t slash = path.rfind('/');
      target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
    if (base::Result<std::string> r = readAll(target)) previous = *r;
  }
  return replaceFile(path, render(link, servers, previous), 0644);
}

base::Error restoreResolvConf(const std::string& link) {
  std::lock_guard lk(mu);
  std::vector<std::string> errs;
  for (auto it = saved().begin(); it != saved().end();) {
    if (it->second.link != link) {
      ++it;
      continue;
    }
    // The backup on disk goes only once the file is back, so that a failure here is
    // retried by the next run's recovery.
    if (base::Error err = putBack(it->first, it->second)) {
      errs.push_back(err.message());
    } else if (::unlink(backupPath(it->first).c_str()) != 0 && errno != ENOENT) {
      errs.push_back(sysError("remove", backupPath(it->first), errno).message());
    }
    it = saved().erase(it);
  }
  if (errs.empty()) return {};
  std::string joined;
  for (const std::string& e : errs) joined += (joined.empty() ? "" : "; ") + e;
  return base::Error::New("restore resolver file: " + joined);
}

}  // namespace kestrune::dataplane
