/*
 * Pins down which errors WrapAuth turns into authentication failures and the exact text it gives
 * them. The tests build nested error chains with Errorf and base::wrap, then check both the
 * message and what errors::Is still finds inside. Matching goes by the identity of an error, so
 * equal text alone is not a match.
 */
#include "engine/client/client.h"

#include <gtest/gtest.h>

namespace kestrune::client {
namespace {

const base::Error ErrBadKey = base::Error::New("ike: bad key");
const base::Error ErrOther = base::Error::New("ike: other");

TEST(WrapAuth, MatchesBySentinelIdentity) {
  // The sentinel sits below two wrapping layers, so a match has to search the whole chain.
  base::Error deep = base::Errorf("ikev2: connect: {}", base::wrap(base::Errorf("IKE_AUTH (PSK): {}", base::wrap(ErrBadKey))));
  // Same text, different identity: not an authentication failure.
  base::Error lookalike = base::Errorf("ikev2: connect: {}", base::wrap(base::Error::New("ike: bad key")));

  // The matching sentinel comes second, so a check of the first one alone would fail here.
  base::Error got = WrapAuth(deep, {ErrOther, ErrBadKey});
  EXPECT_EQ(got.message(), "authentication failed: ikev2: connect: IKE_AUTH (PSK): ike: bad key");
  EXPECT_TRUE(errors::Is(got, ErrAuthFailed));
  EXPECT_TRUE(errors::Is(got, ErrBadKey));  // the original cause stays recognisable

  base::Error same = WrapAuth(lookalike, {ErrBadKey});
  EXPECT_TRUE(same.Same(lookalike));
  EXPECT_FALSE(errors::Is(same, ErrAuthFailed));

  // With no sentinels nothing can match, so even an error that holds ErrBadKey passes through.
  EXPECT_TRUE(WrapAuth(deep, {}).Same(deep));
  EXPECT_FALSE(WrapAuth(base::Error{}, {ErrBadKey}));
}

TEST(WrapAuth, SaysAuthenticationFailedOnce) {
  // A separate error that merely shares ErrAuthFailed's text, so the phrase is already in the
  // message before wrapping.
  const base::Error ErrIKEAuth = base::Error::New("authentication failed");
  base::Error deep = base::Errorf(
      "ikev2: connect: {}",
      base::wrap(base::Errorf("IKE_AUTH (PSK): {}: server reported AUTHENTICATION_FAILED", base::wrap(ErrIKEAuth))));
  base::Error got = WrapAuth(deep, {ErrIKEAuth});
  EXPECT_EQ(got.message(),
            "ikev2: connect: IKE_AUTH (PSK): authentication failed: server reported AUTHENTICATION_FAILED");
  // The text shows no sign of a wrapper, yet both identities must be found.
  EXPECT_TRUE(errors::Is(got, ErrAuthFailed));
  EXPECT_TRUE(errors::Is(got, ErrIKEAuth));
}

TEST(Errors, Texts) {
  EXPECT_EQ(ErrAuthFailed.message(), "authentication failed");
  EXPECT_EQ(ErrOptionForced.message(), "option is forced by this protocol variant");
}

}  // namespace
}  // namespace kestrune::client
