// TEMPORARY stand-in so that lumarit links; replaced by the real connect (dial, routes,
// signals, status lines).
#include "cmd/lumarit/connect.h"

#include <cstdio>

namespace kestrune::lumarit {

int runConnect(const std::string&, std::shared_ptr<client::Dialer>, const Options&) {
  std::fputs("lumarit: connect is not wired yet\n", stderr);
  return 1;
}

}  // namespace kestrune::lumarit
