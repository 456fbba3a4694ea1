#include "cmd/lumarit/args.h"

namespace kestrune::lumarit {

// The arguments arrive in the locale's encoding, which is UTF-8 on the systems we support.
std::vector<std::string> commandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace kestrune::lumarit
