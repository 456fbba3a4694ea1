#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/printf.h"
#include "engine/ikev2/server.h"

namespace kestrune::ikev2 {

base::Error checkPrivateFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Errorf("stat {}: {}", path, std::strerror(errno));
  if (st.st_uid != 0) return base::Errorf("{} is owned by uid {}, not root", path, st.st_uid);
  if ((st.st_mode & 077) != 0) {
    return base::Error::New(base::Sprintf("%s is open to others than root (mode %04o); chmod 600 it", path,
                                          static_cast<unsigned>(st.st_mode & 07777)));
  }
  return {};
}

}  // namespace kestrune::ikev2
