#include "kestrunetray/logo/logo.h"

#include "kestrunetray/logo/raster.h"

// Drawing order: gradient shield, highlight arc, white padlock (shackle and body in one
// fill), keyhole cut back to the gradient; then the canvas is scaled to the asked size.

namespace kestrune::logo {
namespace {

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kHighlight{198, 246, 248, 178};  // plain, not premultiplied

Path shield() {
  Path p;
  p.moveTo({64, 4});
  p.cubicTo({79, 14}, {96, 19}, {115, 22});
  p.quadTo({117, 102}, {64, 124});
  p.quadTo({11, 102}, {13, 22});
  p.cubicTo({32, 19}, {49, 14}, {64, 4});
  p.close();
  return p;
}

Path highlight() {
  Path p;
  p.moveTo({23, 29});
  p.quadTo({46, 24}, {64, 13});
  p.quadTo({82, 24}, {105, 29});
  p.quadTo({85, 28}, {64, 18});
  p.quadTo({43, 29}, {23, 29});
  p.close();
  return p;
}

// Shackle and body; the shackle's feet overlap the body and stay plain white.
Path padlock() {
  Path p;
  p.moveTo({45, 59});
  p.lineTo({45, 50});
  p.cubicTo({45, 24}, {83, 24}, {83, 50});
  p.lineTo({83, 59});
  p.lineTo({75, 59});
  p.lineTo({75, 50});
  p.cubicTo({75, 35}, {53, 35}, {53, 50});
  p.lineTo({53, 59});
  p.close();

  p.moveTo({43, 56});
  p.lineTo({85, 56});
  p.quadTo({91, 56}, {91, 63});
  p.lineTo({91, 86});
  p.quadTo({91, 92}, {85, 92});
  p.lineTo({43, 92});
  p.quadTo({37, 92}, {37, 86});
  p.lineTo({37, 63});
  p.quadTo({37, 56}, {43, 56});
  p.close();
  return p;
}

Path keyhole() {
  Path p;
  p.moveTo({61, 75});
  p.cubicTo({53, 69}, {60, 61}, {66, 64});
  p.cubicTo({71, 66}, {72, 71}, {67, 75});
  p.lineTo({68, 82});
  p.lineTo({60, 82});
  p.close();
  return p;
}

// A circle of four cubic arcs around (c, c).
Path disc(float c, float r) {
  const float k = 0.552285f * r;
  Path p;
  p.moveTo({c + r, c});
  p.cubicTo({c + r, c + k}, {c + k, c + r}, {c, c + r});
  p.cubicTo({c - k, c + r}, {c - r, c + k}, {c - r, c});
  p.cubicTo({c - r, c - k}, {c - k, c - r}, {c, c - r});
  p.cubicTo({c + k, c - r}, {c + r, c - k}, {c + r, c});
  p.close();
  return p;
}

}  // namespace

Image Gradient() {
  Image g(kCanvas, kCanvas);
  for (int y = 0; y < kCanvas; ++y) {
    for (int x = 0; x < kCanvas; ++x) {
      const int t = (x + 2 * y) * 255 / 381;
      g.at(x, y) = {static_cast<std::uint8_t>(16 - 6 * t / 255), static_cast<std::uint8_t>(158 - 97 * t / 255),
                    static_cast<std::uint8_t>(183 - 65 * t / 255), 255};
    }
  }
  return g;
}

Image Draw(int size) {
  if (size <= 0) return {};
  Image canvas(kCanvas, kCanvas);
  const Image gradient = Gradient();
  fill(canvas, shield(), gradient);
  fill(canvas, highlight(), premultiply(kHighlight));
  fill(canvas, padlock(), kWhite);
  fill(canvas, keyhole(), gradient);
  Image out(size, size);
  scale(out, canvas);
  return out;
}

Image Badge(int size, Rgba colour) {
  Image img = Draw(size);
  if (img.empty()) return img;
  const float s = static_cast<float>(size);
  const float c = 0.79f * s;
  fill(img, disc(c, 0.2f * s), kWhite);
  fill(img, disc(c, 0.15f * s), premultiply(colour));
  return img;
}

}  // namespace kestrune::logo
