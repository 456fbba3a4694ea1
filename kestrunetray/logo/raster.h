// Anti-aliased path filling and image scaling for the drawn logo.
//
// A fill covers each pixel in proportion to the area of the pixel inside the path: the
// outline is flattened into line segments, each segment adds its signed area to a per-row
// accumulation buffer, and a running sum along the row gives the coverage. Where sub-paths
// of one path overlap, the coverage is capped at full (a pixel inside two sub-paths is
// simply covered). Fills compose source-over; scale replaces the destination.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrunetray/logo/image.h"

namespace kestrune::logo {

// Pixel coordinates: pixel (x, y) is the square [x, x+1) × [y, y+1).
struct Point {
  float x = 0;
  float y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Segment {
  Point from;
  Point to;
};

// An outline of sub-paths; curves are flattened as they are added, finely enough that the
// segments stay within 1/400 of a pixel of the curve (less than one step of
// coverage). Every sub-path is filled as
// closed: moveTo and the fill itself close an open one.
class Path {
 public:
  void moveTo(Point p);
  void lineTo(Point p);
  void quadTo(Point control, Point to);
  void cubicTo(Point control1, Point control2, Point to);
  void close();

  // The flattened outline with every sub-path closed.
  std::vector<Segment> outline() const;

 private:
  std::vector<Segment> segments_;
  Point start_;
  Point current_;
  bool open_ = false;
};

// The coverage of every pixel of a width × height image, 0 (outside) to 255 (inside), row
// after row. Parts of the path outside the image are clipped.
std::vector<std::uint8_t> rasterize(const Path& path, int width, int height);

// Fills the path over dst with a premultiplied colour.
void fill(Image& dst, const Path& path, Rgba colour);
// Fills the path over dst; a pixel's source is source's pixel at the same position
// (transparent where source is smaller than dst).
void fill(Image& dst, const Path& path, const Image& source);

// Scales all of src into all of dst with a Catmull-Rom kernel (cubic, support 2, widened
// by the reduction factor when shrinking), replacing dst's pixels. Results are clamped to
// valid premultiplied values.
void scale(Image& dst, const Image& src);

}  // namespace kestrune::logo
