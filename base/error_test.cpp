#include "base/error.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using base::Error;

const Error kSentinel = errors::New("payload: buffer truncated");
const Error kOther = errors::New("payload: buffer truncated");  // same text, other identity

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_EQ(fmt::format("{}", e), "none");  // a person reads this, not Go
}

TEST(Error, IdentityNotText) {
  EXPECT_TRUE(errors::Is(kSentinel, kSentinel));
  EXPECT_FALSE(errors::Is(kSentinel, kOther));
  Error copy = kSentinel;
  EXPECT_TRUE(errors::Is(copy, kSentinel));
  EXPECT_TRUE(errors::Is(Error(), Error()));
  EXPECT_FALSE(errors::Is(Error(), kSentinel));
}

TEST(Error, WrapChainsKeepIdentity) {
  Error inner = base::Errorf("ike: decode: {}", base::wrap(kSentinel));
  Error outer = base::Errorf("IKE_AUTH (PSK): {}", base::wrap(inner));
  EXPECT_EQ(outer.message(), "IKE_AUTH (PSK): ike: decode: payload: buffer truncated");
  EXPECT_TRUE(errors::Is(outer, kSentinel));
  EXPECT_TRUE(errors::Is(outer, inner));
  EXPECT_FALSE(errors::Is(outer, kOther));
  EXPECT_TRUE(errors::Unwrap(outer).Same(inner));
}

TEST(Error, SeveralCausesAndPlainArguments) {
  Error a = errors::New("a");
  Error b = errors::New("b");
  Error both = base::Errorf("{}: {}", base::wrap(a), base::wrap(b));
  EXPECT_EQ(both.message(), "a: b");
  EXPECT_TRUE(errors::Is(both, a));
  EXPECT_TRUE(errors::Is(both, b));
  EXPECT_FALSE(errors::Unwrap(both));  // two causes: no single one

  // A plain Error argument only lends its text.
  Error textOnly = base::Errorf("x: {}", a);
  EXPECT_EQ(textOnly.message(), "x: a");
  EXPECT_FALSE(errors::Is(textOnly, a));
}

struct NotifyDetail {
  int type;
};

TEST(Error, DetailFoundThroughChain) {
  Error typed = Error::WithDetail("peer sent NO_PROPOSAL_CHOSEN", NotifyDetail{14});
  Error outer = base::Errorf("IKE_SA_INIT: {}", base::wrap(typed));
  const NotifyDetail* d = errors::As<NotifyDetail>(outer);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, 14);
  EXPECT_EQ(errors::As<int>(outer), nullptr);
}

TEST(Result, CarriesValueOrError) {
  auto half = [](int v) -> base::Result<int> {
    if (v % 2) return base::Fail(errors::New("odd"));
    return v / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  EXPECT_EQ(half(3).error().message(), "odd");
}

}  // namespace
}  // namespace kestrune
