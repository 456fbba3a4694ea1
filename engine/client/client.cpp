#include "engine/client/client.h"

namespace kestrune::client {

const base::Error ErrAuthFailed = base::Error::New("authentication failed");
const base::Error ErrOptionForced = base::Error::New("option is forced by this protocol variant");

base::Error WrapAuth(const base::Error& err, std::span<const base::Error> sentinels) {
  if (!err) return {};
  for (const base::Error& s : sentinels) {
    if (!errors::Is(err, s)) continue;
    // Said once: a text that already reports the failure only gains the identity.
    if (err.message().find(ErrAuthFailed.message()) != std::string::npos) {
      return base::Error::Wrapping(err.message(), {ErrAuthFailed, err});
    }
    return base::Errorf("{}: {}", base::wrap(ErrAuthFailed), base::wrap(err));
  }
  return err;
}

}  // namespace kestrune::client
