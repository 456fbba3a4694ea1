#include "engine/dataplane/resolv_conf_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace kestrune::dataplane {

namespace {

// What was at a path before the first install.
struct savedFile {
  enum Kind { absent, regular, symlink } kind = absent;
  std::string content;  // the file's bytes, or the link's target
  mode_t mode = 0644;
  std::string link;     // the adapter that installed over it
};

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

// Our servers first; the previous file's search, domain, options and sortlist lines are
// kept so that short names still resolve as before.
std::string render(const std::string& link, const std::vector<base::IPAddr>& servers,
                   const std::string& previous) {
  std::string out = "# Written by Kestrune for " + link +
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

}  // namespace

base::Error installResolvConf(const std::string& path, const std::string& link,
                              const std::vector<base::IPAddr>& servers) {
  std::lock_guard lk(mu);
  auto it = saved().find(path);
  if (it == saved().end()) {
    base::Result<savedFile> s = capture(path);
    if (!s) return s.error();
    s->link = link;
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
    if (base::Error err = putBack(it->first, it->second)) errs.push_back(err.message());
    it = saved().erase(it);
  }
  if (errs.empty()) return {};
  std::string joined;
  for (const std::string& e : errs) joined += (joined.empty() ? "" : "; ") + e;
  return base::Error::New("restore resolver file: " + joined);
}

}  // namespace kestrune::dataplane
