/*
 * Checks path rasterizing, filling and image scaling against results worked out by hand. Paths
 * come from polygon and rect or are drawn step by step; rasterize turns them into one coverage
 * byte per pixel, which the first tests compare exactly or sum up as an area. The Fill tests then
 * blend a colour or an image through such coverage, and the Scale tests resize small images.
 * Colours are premultiplied throughout, so a channel above its alpha is invalid.
 */
#include "kestrunetray/logo/raster.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace kestrune::logo {
namespace {

// Joins the points in the order given, so the caller's order sets the winding direction. The first
// point starts the sub-path, the others add edges, and close() supplies the edge back to the
// start.
Path polygon(std::initializer_list<Point> points) {
  Path p;
  bool first = true;
  for (Point q : points) {
    if (first) {
      p.moveTo(q);
    } else {
      p.lineTo(q);
    }
    first = false;
  }
  p.close();
  return p;
}

// Corners run clockwise on screen, with y growing downwards; the counter-clockwise case lists its
// corners the other way round to compare.
Path rect(float x0, float y0, float x1, float y1) { return polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}); }

// Coverage per pixel of small shapes whose exact areas are known.
TEST(Rasterize, ExactCoverage) {
  struct Case {
    std::string name;
    std::function<Path()> path;
    int width, height;
    // Row by row from y = 0, width * height entries; 255 is a fully covered pixel. Fractions round
    // to nearest: three quarters is 191.25 and gives 191, one quarter is 63.75 and gives 64, a
    // half is 127.5 and gives 128.
    std::vector<std::uint8_t> want;
  };
  const Case kCases[] = {
      {"square on pixel boundaries is crisp", [] { return rect(1, 1, 3, 2); }, 4, 3,
       {0, 0, 0, 0,  //
        0, 255, 255, 0,  //
        0, 0, 0, 0}},
      {"unit square across four pixels", [] { return rect(0.5f, 0.5f, 1.5f, 1.5f); }, 2, 2,
       {64, 64,  //
        64, 64}},
      {"unit square, quarter offsets", [] { return rect(0.25f, 0, 1.25f, 1); }, 2, 1, {191, 64}},
      {"triangle halves the diagonal pixels", [] { return polygon({{0, 0}, {2, 0}, {0, 2}}); }, 2, 2,
       {255, 128,  //
        128, 0}},
      {"shallow triangle across columns", [] { return polygon({{0, 0}, {4, 1}, {0, 1}}); }, 4, 1,
       // column i holds the area between x = i and i + 1 below the line y = x / 4
       {223, 159, 96, 32}},
      {"counter-clockwise equals clockwise", [] { return polygon({{1, 1}, {1, 2}, {3, 2}, {3, 1}}); }, 4, 3,
       {0, 0, 0, 0,  //
        0, 255, 255, 0,  //
        0, 0, 0, 0}},
      {"overlapping sub-paths are capped at full",
       [] {
         // Pixel 1 lies in both squares. Plain addition would count it twice, yet it must read 255
         // like its neighbours.
         Path p = rect(0, 0, 2, 1);
         p.moveTo({1, 0});  // a second square over the first one's right half
         p.lineTo({3, 0});
         p.lineTo({3, 1});
         p.lineTo({1, 1});
         return p;
       },
       3, 1, {255, 255, 255}},
      {"clipped left and top", [] { return rect(-2, -2, 1, 1); }, 2, 2,
       {255, 0,  //
        0, 0}},
      {"clipped right and bottom", [] { return rect(1.5f, 1, 9, 9); }, 2, 2,
       {0, 0,  //
        0, 128}},
      {"diagonal edge leaving the image", [] { return polygon({{-1, 0}, {3, 0}, {-1, 4}}); }, 2, 2,
       // the edge x + y = 3: pixel (1, 1) is half covered
       {255, 255,  //
        255, 128}},
      {"open sub-path is filled closed", [] {
         // There is no close() here: the edge from (0, 1) back to (0, 0) has to be implied, or the
         // pixel would not come out full.
         Path p;
         p.moveTo({0, 0});
         p.lineTo({1, 0});
         p.lineTo({1, 1});
         p.lineTo({0, 1});
         return p;
       },
       1, 1, {255}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(rasterize(c.path(), c.width, c.height), c.want) << c.name;
  }
}

// Total coverage of curved and tilted shapes equals their area.
TEST(Rasterize, AreaOfCurves) {
  struct Case {
    std::string name;
    std::function<Path()> path;
    // In square pixels, so it can be compared with the summed coverage.
    double area;
  };
  const Case kCases[] = {
      {"tilted square of side 10",
       [] { return polygon({{20, 12.5f}, {27.0710678f, 19.5710678f}, {20, 26.6421356f}, {12.9289322f, 19.5710678f}}); },
       100},
      {"parabolic segment",
       [] {
         Path p;
         p.moveTo({4, 30});
         // A quadratic curve passes halfway between chord and control point: the control point is
         // 28 above the chord, the apex 14. The segment fills two thirds of its 20 by 14 box.
         p.quadTo({14, 2}, {24, 30});  // apex 14 above the chord
         p.close();
         return p;
       },
       2.0 / 3.0 * 20 * 14},
      {"circle of radius 12 from four cubic arcs",
       [] {
         // 0.552285 is 4/3 * (sqrt(2) - 1), the usual control point distance for a quarter circle.
         // The circle spans 4.3 to 28.3, so the 40 by 40 image clips nothing.
         const float c = 16.3f, r = 12, k = 0.552285f * r;
         Path p;
         p.moveTo({c + r, c});
         p.cubicTo({c + r, c + k}, {c + k, c + r}, {c, c + r});
         p.cubicTo({c - k, c + r}, {c - r, c + k}, {c - r, c});
         p.cubicTo({c - r, c - k}, {c - k, c - r}, {c, c - r});
         p.cubicTo({c + k, c - r}, {c + r, c - k}, {c + r, c});
         return p;
       },
       // the four-arc approximation runs up to 0.027 % outside the true circle
       3.14159265 * 144 * 1.00014},
  };
  for (const Case& c : kCases) {
    const std::vector<std::uint8_t> cover = rasterize(c.path(), 40, 40);
    double sum = 0;
    int partial = 0;
    for (std::uint8_t v : cover) {
      // Turns the byte back into a fraction of a pixel, so that the sum is an area.
      sum += v / 255.0;
      if (v != 0 && v != 255) ++partial;
    }
    // Each partly covered pixel may be off by half a step of 1/255, and the flattened
    // curve by up to 1/400 pixel along its length.
    EXPECT_NEAR(sum, c.area, 0.05 + partial * (0.5 / 255 + 1.0 / 400)) << c.name;
    // Curved and tilted outlines must leave partly covered pixels; a rasterizer that only switched
    // pixels on or off would fail here even if its total happened to fit.
    EXPECT_GT(partial, 0) << c.name;
  }
}

TEST(Fill, ComposesSourceOver) {
  Image dst(3, 1);
  dst.at(0, 0) = {0, 0, 255, 255};   // opaque blue
  dst.at(1, 0) = {0, 0, 255, 255};
  dst.at(2, 0) = {0, 40, 0, 80};     // translucent green
  // Full coverage of pixels 0 and 2, half of pixel 1.
  Path p = polygon({{0, 0}, {1, 0}, {2, 1}, {0, 1}});
  // The second sub-path stays open, so fill has to close it as rasterize does.
  p.moveTo({2, 0});
  p.lineTo({3, 0});
  p.lineTo({3, 1});
  p.lineTo({2, 1});
  fill(dst, p, Rgba{100, 0, 0, 200});  // premultiplied translucent red
  // The source alpha of 200 leaves 55/255 of what lies below: blue 255 becomes 55, and alpha is
  // 200 + 55.
  EXPECT_EQ(dst.at(0, 0), (Rgba{100, 0, 55, 255}));
  // Half coverage scales the source to {50, 0, 0, 100} first, which leaves 155/255 of the blue.
  EXPECT_EQ(dst.at(1, 0), (Rgba{50, 0, 155, 255}));
  // Green 40 * 55/255 is 8.6 and rounds to 9; alpha is 200 + 80 * 55/255, about 217.
  EXPECT_EQ(dst.at(2, 0), (Rgba{100, 9, 0, 217}));
}

// The destination is one column wider than the source, and the path covers both, so the last
// column shows what fill does where the source has no pixel.
TEST(Fill, ImageSourceAtTheSamePosition) {
  Image src(2, 2);
  src.at(0, 0) = {10, 20, 30, 255};
  src.at(1, 0) = {40, 50, 60, 255};
  src.at(0, 1) = {70, 80, 90, 255};
  src.at(1, 1) = {1, 2, 3, 4};
  Image dst(3, 2);
  fill(dst, rect(0, 0, 3, 2), src);
  EXPECT_EQ(dst.at(0, 0), src.at(0, 0));
  EXPECT_EQ(dst.at(1, 0), src.at(1, 0));
  EXPECT_EQ(dst.at(0, 1), src.at(0, 1));
  EXPECT_EQ(dst.at(1, 1), src.at(1, 1));
  EXPECT_EQ(dst.at(2, 0), Rgba{}) << "beyond the source: transparent";
}

// Varied test image with valid premultiplied pixels: the colour channels are a half, a third and
// the whole of alpha. At x = 8, y = 6 alpha is 362 % 256 = 106, giving {53, 35, 106, 106}.
Image pattern(int w, int h) {
  Image img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto a = static_cast<std::uint8_t>((x * 37 + y * 11) % 256);
      img.at(x, y) = {static_cast<std::uint8_t>(a / 2), static_cast<std::uint8_t>(a / 3), a, a};
    }
  }
  return img;
}

TEST(Scale, ConstantStaysConstant) {
  struct Case {
    int from, to;
  };
  const Rgba colour{40, 80, 120, 200};
  // Whole and fractional reductions, enlargements and a single source pixel: the filter weights
  // must add up to one for each of them, at the borders too, or the colour would drift.
  for (const Case c : {Case{128, 32}, Case{128, 16}, Case{128, 48}, Case{10, 25}, Case{7, 3}, Case{1, 5}}) {
    Image src(c.from, c.from);
    for (int y = 0; y < c.from; ++y) {
      for (int x = 0; x < c.from; ++x) src.at(x, y) = colour;
    }
    Image dst(c.to, c.to);
    scale(dst, src);
    for (int y = 0; y < c.to; ++y) {
      for (int x = 0; x < c.to; ++x) {
        ASSERT_EQ(dst.at(x, y), colour) << c.from << " -> " << c.to << " at " << x << "," << y;
      }
    }
  }
}

TEST(Scale, SameSizeCopiesAndReplaces) {
  const Image src = pattern(9, 7);
  Image dst(9, 7);
  for (int y = 0; y < 7; ++y) {
    // Opaque white would shine through the translucent pattern if scale blended instead of
    // replacing.
    for (int x = 0; x < 9; ++x) dst.at(x, y) = {255, 255, 255, 255};
  }
  scale(dst, src);
  EXPECT_EQ(dst, src);
}

TEST(Scale, ResultsStayPremultiplied) {
  // A hard edge makes the kernel overshoot; no channel may exceed alpha.
  Image src(16, 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 8; x < 16; ++x) src.at(x, y) = {255, 0, 0, 255};
    // Columns 0 to 3 are left unset, so each row has two hard edges: into translucent blue, then
    // into opaque red.
    for (int x = 4; x < 8; ++x) src.at(x, y) = {0, 0, 60, 60};
  }
  for (int size : {5, 12, 40}) {
    Image dst(size, size);
    scale(dst, src);
    bool opaqueRed = false;
    for (const Rgba p : dst.pixels()) {
      ASSERT_LE(p.r, p.a);
      ASSERT_LE(p.g, p.a);
      ASSERT_LE(p.b, p.a);
      // The limits above would also hold for an empty result; one fully red, opaque pixel shows
      // that the image survived.
      if (p.a == 255 && p.r == 255) opaqueRed = true;
    }
    EXPECT_TRUE(opaqueRed) << size << ": the opaque side stays opaque";
  }
}

}  // namespace
}  // namespace kestrune::logo
