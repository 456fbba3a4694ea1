#include "engine/client/client.h"

namespace kestrune::client {

const base::Error ErrAuthFailed = base::Error::New("authentication failed");
const base::Error ErrOptionForced = base::Error::New("option is forced by this protocol variant");

base::Error WrapAuth(const base::Error& err, std::span<const base::Error> sentinels) {
  if (!err) return {};
  for (const base::Error& s : sentinels) {
    if (errors::Is(err, s)) return base::Errorf("{}: {}", base::wrap(ErrAuthFailed), base::wrap(err));
  }
  return err;
}

}  // namespace kestrune::client
