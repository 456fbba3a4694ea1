#include <windows.h>

#include "base/secret.h"

namespace kestrune::base {

void secureWipe(void* p, size_t n) {
  if (n) SecureZeroMemory(p, n);
}

}  // namespace kestrune::base
