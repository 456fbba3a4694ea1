#include "base/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace kestrune::base {
namespace {

// What the release observer saw: each buffer's address and whether it was all zeros just
// before it was freed.
struct Release {
  const uint8_t* p;
  bool zero;
};
std::vector<Release>* secretReleases = nullptr;

class SecretWipe : public ::testing::Test {
 protected:
  void SetUp() override {
    secretReleases = &releases;
    Secret::SetReleaseObserverForTesting([](const uint8_t* p, size_t n) {
      secretReleases->push_back({p, std::all_of(p, p + n, [](uint8_t b) { return b == 0; })});
    });
  }
  void TearDown() override {
    Secret::SetReleaseObserverForTesting(nullptr);
    secretReleases = nullptr;
  }
  std::vector<Release> releases;
};

TEST_F(SecretWipe, EveryWayOutWipesTheBuffer) {
  struct Case {
    const char* name;
    // Makes a secret holding "k3y-material", ends its life one way, and returns the buffer
    // address it had.
    std::function<const uint8_t*()> run;
  };
  const Case kCases[] = {
      {"destroyed",
       [] {
         Secret s("k3y-material");
         return s.data();
       }},
      {"cleared",
       [] {
         Secret s("k3y-material");
         const uint8_t* p = s.data();
         s.clear();
         EXPECT_TRUE(s.empty());
         return p;
       }},
      {"given another value",
       [] {
         Secret s("k3y-material");
         const uint8_t* p = s.data();
         s = Secret("other");
         EXPECT_EQ(s, "other");
         return p;
       }},
      {"moved into a holder that is then destroyed",
       [] {
         Secret s("k3y-material");
         const uint8_t* p = s.data();
         {
           Secret t(std::move(s));
           EXPECT_EQ(t.data(), p) << "a move hands the buffer over, it does not copy it";
         }
         return p;
       }},
  };
  for (const auto& c : kCases) {
    releases.clear();
    const uint8_t* p = c.run();
    auto it = std::find_if(releases.begin(), releases.end(), [&](const Release& r) { return r.p == p; });
    ASSERT_NE(it, releases.end()) << c.name << ": the buffer was not released through the wipe";
    EXPECT_TRUE(it->zero) << c.name << ": the buffer still held octets when it was freed";
  }
}

TEST_F(SecretWipe, MovedFromHoldsNothing) {
  Secret s("k3y-material");
  Secret t = std::move(s);
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): the state after a move is the contract
  EXPECT_EQ(s.data(), nullptr);
  EXPECT_EQ(t, "k3y-material");
  Secret u;
  u = std::move(t);
  EXPECT_TRUE(t.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(u.str(), "k3y-material");
  EXPECT_TRUE(releases.empty()) << "moves free nothing";
}

TEST(Secret, SourcesItTakesAreWiped) {
  std::vector<uint8_t> v = {1, 2, 3, 4};
  const uint8_t* vp = v.data();
  size_t vcap = v.capacity();
  Secret a(std::move(v));
  EXPECT_EQ(a.view().size(), 4u);
  EXPECT_EQ(a[3], 4);
  // The vector keeps its buffer (cleared, not freed): its octets can be looked at.
  ASSERT_EQ(v.data(), vp);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(std::all_of(vp, vp + vcap, [](uint8_t b) { return b == 0; }));

  std::string s(40, 'p');  // longer than the short-string buffer: a heap buffer stays with s
  const char* sp = s.data();
  Secret b(std::move(s));
  EXPECT_EQ(b.str(), std::string(40, 'p'));
  ASSERT_EQ(s.data(), sp);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(std::all_of(sp, sp + 40, [](char c) { return c == 0; }));
}

TEST(Secret, ReadsAsTheViewsTheCodeUses) {
  Secret s("abc");
  std::span<const uint8_t> v = s;
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], 'a');
  EXPECT_EQ(s.str(), "abc");
  Secret c = s.Clone();
  EXPECT_EQ(c, s);
  EXPECT_NE(c.data(), s.data());
  EXPECT_TRUE(Secret().empty());
  EXPECT_TRUE(Secret(std::string_view()).empty());
  Secret z(4);
  EXPECT_EQ(z, std::string_view("\0\0\0\0", 4));
  // Copies only when asked for: never by passing or returning by value.
  EXPECT_FALSE((std::is_convertible_v<const Secret&, Secret>));
  Secret d(c);
  EXPECT_EQ(d, "abc");
  EXPECT_NE(d.data(), c.data());
}

}  // namespace
}  // namespace kestrune::base
