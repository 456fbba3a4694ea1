#include "kestrunetray/logo/logo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace kestrune::logo {
namespace {

// FNV-1a over the pixel bytes, row after row.
std::uint64_t checksum(const Image& img) {
  std::uint64_t h = 14695981039346656037ull;
  for (const Rgba p : img.pixels()) {
    for (std::uint8_t v : {p.r, p.g, p.b, p.a}) {
      h ^= v;
      h *= 1099511628211ull;
    }
  }
  return h;
}

// The source-over result of a plain colour over an opaque pixel, rounded.
Rgba over(Rgba plain, Rgba opaque) {
  auto mix = [&](int s, int d) { return static_cast<std::uint8_t>((s * plain.a + d * (255 - plain.a) + 127) / 255); };
  return {mix(plain.r, opaque.r), mix(plain.g, opaque.g), mix(plain.b, opaque.b), 255};
}

testing::AssertionResult near(Rgba got, Rgba want, int tolerance) {
  for (auto [g, w] : {std::pair{got.r, want.r}, {got.g, want.g}, {got.b, want.b}, {got.a, want.a}}) {
    if (std::abs(g - w) > tolerance) {
      return testing::AssertionFailure() << "got " << int(got.r) << "," << int(got.g) << "," << int(got.b) << ","
                                         << int(got.a) << " want " << int(want.r) << "," << int(want.g) << ","
                                         << int(want.b) << "," << int(want.a);
    }
  }
  return testing::AssertionSuccess();
}

TEST(Gradient, RunsFromTealToBlue) {
  const Image g = Gradient();
  ASSERT_EQ(g.width(), kCanvas);
  ASSERT_EQ(g.height(), kCanvas);
  EXPECT_EQ(g.at(0, 0), (Rgba{16, 158, 183, 255}));
  EXPECT_EQ(g.at(127, 127), (Rgba{10, 61, 118, 255}));
  // t = ⌊190·255/381⌋ = 127 at (0, 95): 16 − 2, 158 − 48, 183 − 32
  EXPECT_EQ(g.at(0, 95), (Rgba{14, 110, 151, 255}));
  EXPECT_EQ(g.at(2, 94), g.at(0, 95));
}

TEST(Draw, FullSizeLogo) {
  const Image img = Draw(128);
  const Image g = Gradient();
  ASSERT_EQ(img.width(), 128);
  ASSERT_EQ(img.height(), 128);

  struct Case {
    std::string what;
    int x, y;
    Rgba want;
  };
  const Rgba white{255, 255, 255, 255};
  const Rgba highlight{198, 246, 248, 178};
  const Case kCases[] = {
      {"top left corner", 0, 0, {}},
      {"top right corner", 127, 0, {}},
      {"bottom left corner", 0, 127, {}},
      {"bottom right corner", 127, 127, {}},
      {"beside the shield's tip", 30, 118, {}},
      {"shield, left", 24, 60, g.at(24, 60)},
      {"shield, right", 104, 50, g.at(104, 50)},
      {"shield, low", 64, 110, g.at(64, 110)},
      {"shield, under the highlight", 64, 22, g.at(64, 22)},
      {"highlight", 64, 15, over(highlight, g.at(64, 15))},
      {"padlock body", 45, 85, white},
      {"padlock body, right", 86, 60, white},
      {"shackle top", 64, 33, white},
      {"shackle foot over the body", 48, 57, white},
      {"inside the shackle", 64, 48, g.at(64, 48)},
      {"keyhole", 63, 69, g.at(63, 69)},
      {"keyhole stem", 63, 79, g.at(63, 79)},
  };
  for (const Case& c : kCases) {
    EXPECT_TRUE(near(img.at(c.x, c.y), c.want, c.what == "highlight" ? 1 : 0)) << c.what;
  }
}

TEST(Draw, EdgesAreSmooth) {
  const Image img = Draw(128);
  // Every row the shield spans crosses its outline twice; each crossing leaves a partly
  // covered pixel unless the edge is vertical on a pixel boundary, which no shield edge is.
  int rows = 0;
  for (int y = 5; y < 123; ++y) {
    int partial = 0;
    for (int x = 0; x < 128; ++x) {
      const std::uint8_t a = img.at(x, y).a;
      if (a != 0 && a != 255) ++partial;
    }
    if (partial >= 2) ++rows;
  }
  EXPECT_EQ(rows, 123 - 5);
}

TEST(Draw, ScaledLogo) {
  for (int size : {16, 32, 48, 256}) {
    const Image img = Draw(size);
    ASSERT_EQ(img.width(), size);
    ASSERT_EQ(img.height(), size);
    const int e = size - 1;
    for (auto [x, y] : {std::pair{0, 0}, {e, 0}, {0, e}, {e, e}}) {
      EXPECT_EQ(img.at(x, y), Rgba{}) << size << " corner " << x << "," << y;
    }
  }
  // The padlock body left of the keyhole stays white where the kernel sees only the body
  // (around canvas point 49.5, 73.5).
  struct Body {
    int size, x, y;
  };
  for (const Body b : {Body{32, 12, 18}, Body{48, 18, 27}, Body{256, 100, 146}}) {
    EXPECT_TRUE(near(Draw(b.size).at(b.x, b.y), {255, 255, 255, 255}, 2)) << b.size;
  }
  EXPECT_TRUE(Draw(0).empty());
  EXPECT_TRUE(Draw(-3).empty());
}

TEST(Badge, DotAndOutline) {
  const Rgba colour{215, 58, 73, 255};
  const Image img = Badge(32, colour);
  const Image logo = Draw(32);
  ASSERT_EQ(img.width(), 32);
  // The dot (radius 4.8 around 25.28, 25.28) covers (25, 25) completely.
  EXPECT_EQ(img.at(25, 25), colour);
  EXPECT_EQ(img.at(23, 27), colour);
  // Between radius 4.8 and 6.4, outside the shield: white over nothing.
  const Rgba ring = img.at(29, 29);
  EXPECT_GT(ring.a, 100);
  EXPECT_EQ(ring, (Rgba{ring.a, ring.a, ring.a, ring.a}));
  // The outline ends 0.3 pixels inside the right and bottom edges: the last column and row
  // are partly covered beside the centre and untouched at the corner.
  for (auto [x, y] : {std::pair{31, 25}, {25, 31}}) {
    const Rgba p = img.at(x, y);
    EXPECT_GT(p.a, 0) << x << "," << y;
    EXPECT_LT(p.a, 255) << x << "," << y;
  }
  EXPECT_EQ(img.at(31, 31), Rgba{});
  // Away from the badge the logo is untouched.
  for (auto [x, y] : {std::pair{16, 16}, {8, 12}, {31, 10}, {10, 31}, {16, 26}}) {
    EXPECT_EQ(img.at(x, y), logo.at(x, y)) << x << "," << y;
  }
}

// The same bytes on every platform and build: these sums were taken once.
TEST(Badge, SameBytesEverywhere) {
  struct Case {
    std::string what;
    Image img;
    std::uint64_t sum;
  };
  const Case kCases[] = {
      {"logo 128", Draw(128), 0xc47875189cd32528ull},
      {"logo 32", Draw(32), 0x8624bec031edb328ull},
      {"amber badge", Badge(32, {240, 162, 2, 255}), 0x14651dd0b1b1356ull},
      {"green badge", Badge(32, {46, 160, 67, 255}), 0x52837bf18f70ded9ull},
      {"red badge", Badge(32, {215, 58, 73, 255}), 0xa8ae482cea7dcadull},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(checksum(c.img), c.sum) << c.what << std::hex << " 0x" << checksum(c.img);
  }
}

}  // namespace
}  // namespace kestrune::logo
