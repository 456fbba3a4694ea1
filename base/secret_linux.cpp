#include <string.h>

#include "base/secret.h"

namespace kestrune::base {

void secureWipe(void* p, size_t n) {
  if (n) explicit_bzero(p, n);
}

}  // namespace kestrune::base
