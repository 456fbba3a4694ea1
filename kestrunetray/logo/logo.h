// The product logo and the status badges, drawn in code: a shield with a diagonal
// teal-to-blue gradient, a pale highlight arc and a white padlock whose keyhole shows the
// gradient. A badge adds a coloured dot, outlined in white, in the lower right corner.
#pragma once

#include "kestrunetray/logo/image.h"

namespace kestrune::logo {

// The logo is designed on a canvas of this many pixels square.
inline constexpr int kCanvas = 128;

// The canvas-sized diagonal gradient: RGB 16, 158, 183 at the top left to RGB 10, 61, 118
// at the bottom right, opaque.
Image Gradient();

// The logo, size × size pixels (empty for size ≤ 0).
Image Draw(int size);

// The logo at size with a badge dot of the given plain (not premultiplied) colour.
Image Badge(int size, Rgba colour);

}  // namespace kestrune::logo
