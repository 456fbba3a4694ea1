// RGBA images for the drawn logo: 8 bits per channel, premultiplied alpha, origin at the
// top left, y growing downwards.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrune::logo {

// One pixel. In an Image the colour channels are premultiplied (never above a); where a
// function takes a plain colour it says so.
struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A straight (not premultiplied) colour in premultiplied form, rounded to nearest.
Rgba premultiply(Rgba straight);

// x · y / 255 rounded to nearest, for x, y in 0..255.
inline std::uint8_t mul255(unsigned x, unsigned y) {
  unsigned t = x * y + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

class Image {
 public:
  Image() = default;
  // width × height pixels, fully transparent. Negative sizes count as 0.
  Image(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return pixels_.empty(); }

  // The pixel at (x, y); the caller keeps 0 ≤ x < width, 0 ≤ y < height.
  Rgba at(int x, int y) const { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }
  Rgba& at(int x, int y) { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }

  // Row after row, top row first.
  const std::vector<Rgba>& pixels() const { return pixels_; }

  friend bool operator==(const Image&, const Image&) = default;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<Rgba> pixels_;
};

}  // namespace kestrune::logo
