/*
 * Premultiplies colours and sizes pixel buffers.
 */
#include "kestrunetray/logo/image.h"

#include <algorithm>

namespace kestrune::logo {

Rgba premultiply(Rgba c) {
  return {mul255(c.r, c.a), mul255(c.g, c.a), mul255(c.b, c.a), c.a};
}

// Members initialise in declaration order, so pixels_ is sized from the clamped values.
Image::Image(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

}  // namespace kestrune::logo
