#include "kestrunetray/logo/raster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

// All geometry is single-precision and uses only +, −, ×, ÷, floor and ceil, which round
// the same way in every x86-64 build (SSE), so Linux and Windows draw identical bytes.

namespace kestrune::logo {
namespace {

// Flattened segments stay this close to the curve (pixels).
constexpr float kTolerance = 0.0025f;
constexpr int kMaxPieces = 4096;

// The smallest piece count n with error(n) ≤ kTolerance, where error(n) = factor·|d|/n²
// bounds the distance between a curve and its n-piece polyline; d2 is |d|².
int pieces(float d2, float factor) {
  const float limit = kTolerance / factor;
  int n = 1;
  while (n < kMaxPieces) {
    const float n2 = static_cast<float>(n) * static_cast<float>(n);
    if (d2 <= (limit * n2) * (limit * n2)) break;
    ++n;
  }
  return n;
}

float length2(float x, float y) { return x * x + y * y; }

}  // namespace

void Path::moveTo(Point p) {
  close();
  start_ = p;
  current_ = p;
  open_ = true;
}

void Path::lineTo(Point p) {
  if (!open_) moveTo(current_);
  segments_.push_back({current_, p});
  current_ = p;
}

void Path::quadTo(Point c, Point to) {
  const Point p0 = current_;
  // A quadratic's second derivative is 2·d; the polyline error is at most |d| / (4n²).
  const int n = pieces(length2(p0.x - 2 * c.x + to.x, p0.y - 2 * c.y + to.y), 0.25f);
  for (int i = 1; i < n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    const float u = 1 - t;
    const float a = u * u, b = 2 * u * t, e = t * t;
    lineTo({a * p0.x + b * c.x + e * to.x, a * p0.y + b * c.y + e * to.y});
  }
  lineTo(to);
}

void Path::cubicTo(Point c1, Point c2, Point to) {
  const Point p0 = current_;
  // The second derivative is at most 6·max|d|; the polyline error at most 3·|d| / (4n²).
  const float d2 = std::max(length2(p0.x - 2 * c1.x + c2.x, p0.y - 2 * c1.y + c2.y),
                            length2(c1.x - 2 * c2.x + to.x, c1.y - 2 * c2.y + to.y));
  const int n = pieces(d2, 0.75f);
  for (int i = 1; i < n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    const float u = 1 - t;
    const float a = u * u * u, b = 3 * u * u * t, e = 3 * u * t * t, f = t * t * t;
    lineTo({a * p0.x + b * c1.x + e * c2.x + f * to.x, a * p0.y + b * c1.y + e * c2.y + f * to.y});
  }
  lineTo(to);
}

void Path::close() {
  if (!open_) return;
  if (!(current_ == start_)) segments_.push_back({current_, start_});
  current_ = start_;
  open_ = false;
}

std::vector<Segment> Path::outline() const {
  std::vector<Segment> out = segments_;
  if (open_ && !(current_ == start_)) out.push_back({current_, start_});
  return out;
}

namespace {

// Signed-area accumulation. Each row has width + 2 cells: a segment deposits, in the cells
// it crosses, the part of its (signed) height that lies left of each cell boundary, so the
// running sum along the row is the winding-weighted area of each pixel.
class Accumulator {
 public:
  Accumulator(int width, int height)
      : width_(width), height_(height), stride_(static_cast<std::size_t>(width) + 2),
        cells_(stride_ * static_cast<std::size_t>(height), 0.0f) {}

  // Clips the segment to 0 ≤ x ≤ width: a part left of the image becomes a vertical
  // segment on x = 0 (it covers the whole row to its right, as before), a part right of
  // it one on x = width (it covers no pixel).
  void add(Point p0, Point p1) {
    if (p0.y == p1.y) return;
    const float w = static_cast<float>(width_);
    std::array<float, 4> ts{0, 0, 0, 0};
    int count = 0;
    ts[count++] = 0;
    for (float edge : {0.0f, w}) {
      if ((p0.x < edge && p1.x > edge) || (p0.x > edge && p1.x < edge)) {
        ts[count++] = (edge - p0.x) / (p1.x - p0.x);
      }
    }
    std::sort(ts.begin() + 1, ts.begin() + count);
    ts[count++] = 1;
    Point a = p0;
    for (int i = 1; i < count; ++i) {
      Point b = p1;
      if (ts[i] < 1) b = {p0.x + (p1.x - p0.x) * ts[i], p0.y + (p1.y - p0.y) * ts[i]};
      line({std::clamp(a.x, 0.0f, w), a.y}, {std::clamp(b.x, 0.0f, w), b.y});
      a = b;
    }
  }

  std::vector<std::uint8_t> coverage() const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_));
    for (int y = 0; y < height_; ++y) {
      const float* row = &cells_[stride_ * static_cast<std::size_t>(y)];
      float sum = 0;
      for (int x = 0; x < width_; ++x) {
        sum += row[x];
        const float c = std::min(std::fabs(sum), 1.0f);
        out[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)] =
            static_cast<std::uint8_t>(c * 255 + 0.5f);
      }
    }
    return out;
  }

 private:
  // 0 ≤ x ≤ width at both ends.
  void line(Point p0, Point p1) {
    if (p0.y == p1.y) return;
    float dir = 1;
    if (p0.y > p1.y) {
      std::swap(p0, p1);
      dir = -1;
    }
    const float dxdy = (p1.x - p0.x) / (p1.y - p0.y);
    const int first = std::max(0, static_cast<int>(std::floor(p0.y)));
    const int last = std::min(height_, static_cast<int>(std::ceil(p1.y)));
    for (int y = first; y < last; ++y) {
      const float top = std::max(static_cast<float>(y), p0.y);
      const float bottom = std::min(static_cast<float>(y + 1), p1.y);
      const float xa = top == p0.y ? p0.x : p0.x + dxdy * (top - p0.y);
      const float xb = bottom == p1.y ? p1.x : p0.x + dxdy * (bottom - p0.y);
      span(&cells_[stride_ * static_cast<std::size_t>(y)], xa, xb, (bottom - top) * dir);
    }
  }

  // One row's share of a segment running from x = xa to x = xb with signed height d.
  void span(float* row, float xa, float xb, float d) const {
    const float x0 = std::min(xa, xb);
    const float x1 = std::max(xa, xb);
    const float x0floor = std::floor(x0);
    const int x0i = static_cast<int>(x0floor);
    const int x1i = static_cast<int>(std::ceil(x1));
    if (x1i <= x0i + 1) {
      // Within one pixel column: the part right of the segment's mid x belongs to it.
      const float mid = 0.5f * (xa + xb) - x0floor;
      row[x0i] += d - d * mid;
      row[x0i + 1] += d * mid;
      return;
    }
    // Across columns: the covered area grows quadratically in the first and last column
    // and linearly in between.
    const float s = 1 / (x1 - x0);
    const float x0f = x0 - x0floor;
    const float a0 = 0.5f * s * (1 - x0f) * (1 - x0f);
    const float x1f = x1 - static_cast<float>(x1i) + 1;
    const float am = 0.5f * s * x1f * x1f;
    row[x0i] += d * a0;
    if (x1i == x0i + 2) {
      row[x0i + 1] += d * (1 - a0 - am);
    } else {
      const float a1 = s * (1.5f - x0f);
      row[x0i + 1] += d * (a1 - a0);
      for (int x = x0i + 2; x < x1i - 1; ++x) row[x] += d * s;
      const float a2 = a1 + static_cast<float>(x1i - x0i - 3) * s;
      row[x1i - 1] += d * (1 - a2 - am);
    }
    row[x1i] += d * am;
  }

  int width_;
  int height_;
  std::size_t stride_;
  std::vector<float> cells_;
};

void compose(Rgba& dst, Rgba src, std::uint8_t cover) {
  const Rgba s{mul255(src.r, cover), mul255(src.g, cover), mul255(src.b, cover), mul255(src.a, cover)};
  const unsigned keep = 255u - s.a;
  dst = {static_cast<std::uint8_t>(s.r + mul255(dst.r, keep)), static_cast<std::uint8_t>(s.g + mul255(dst.g, keep)),
         static_cast<std::uint8_t>(s.b + mul255(dst.b, keep)), static_cast<std::uint8_t>(s.a + mul255(dst.a, keep))};
}

template <typename Source>
void fillWith(Image& dst, const Path& path, Source source) {
  const std::vector<std::uint8_t> cover = rasterize(path, dst.width(), dst.height());
  for (int y = 0; y < dst.height(); ++y) {
    for (int x = 0; x < dst.width(); ++x) {
      const std::uint8_t c = cover[static_cast<std::size_t>(y) * static_cast<std::size_t>(dst.width()) +
                                   static_cast<std::size_t>(x)];
      if (c != 0) compose(dst.at(x, y), source(x, y), c);
    }
  }
}

}  // namespace

std::vector<std::uint8_t> rasterize(const Path& path, int width, int height) {
  if (width <= 0 || height <= 0) return {};
  Accumulator acc(width, height);
  for (const Segment& s : path.outline()) acc.add(s.from, s.to);
  return acc.coverage();
}

void fill(Image& dst, const Path& path, Rgba colour) {
  fillWith(dst, path, [colour](int, int) { return colour; });
}

void fill(Image& dst, const Path& path, const Image& source) {
  fillWith(dst, path, [&source](int x, int y) {
    return x < source.width() && y < source.height() ? source.at(x, y) : Rgba{};
  });
}

namespace {

// Catmull-Rom: the cubic with B = 0, C = 1/2, zero from |x| = 2 on.
float catmullRom(float x) {
  x = std::fabs(x);
  if (x < 1) return (1.5f * x - 2.5f) * x * x + 1;
  if (x < 2) return ((-0.5f * x + 2.5f) * x - 4) * x + 2;
  return 0;
}

// The source samples that make up one destination sample, with normalised weights.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

// For each of n destination samples over m source samples. Sample i's centre sits at
// (i + 0.5)·m/n − 0.5 in source samples; shrinking widens the kernel by m/n so that every
// source sample contributes.
std::vector<Taps> taps(int n, int m) {
  std::vector<Taps> out(static_cast<std::size_t>(n));
  const float ratio = static_cast<float>(m) / static_cast<float>(n);
  const float widen = std::max(ratio, 1.0f);
  const float support = 2 * widen;
  for (int i = 0; i < n; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * ratio - 0.5f;
    const int lo = std::max(0, static_cast<int>(std::ceil(centre - support)));
    const int hi = std::min(m - 1, static_cast<int>(std::floor(centre + support)));
    Taps& t = out[static_cast<std::size_t>(i)];
    t.first = lo;
    float total = 0;
    for (int j = lo; j <= hi; ++j) {
      const float w = catmullRom((static_cast<float>(j) - centre) / widen);
      t.weights.push_back(w);
      total += w;
    }
    if (total != 0) {
      for (float& w : t.weights) w /= total;
    }
  }
  return out;
}

struct Sample {
  float r = 0, g = 0, b = 0, a = 0;
};

std::uint8_t toByte(float v, std::uint8_t max) {
  const float c = std::clamp(v, 0.0f, static_cast<float>(max));
  return static_cast<std::uint8_t>(std::min(static_cast<int>(c + 0.5f), static_cast<int>(max)));
}

}  // namespace

void scale(Image& dst, const Image& src) {
  const int w = dst.width(), h = dst.height();
  if (w == 0 || h == 0) return;
  if (src.width() == 0 || src.height() == 0) {
    dst = Image(w, h);
    return;
  }
  const std::vector<Taps> across = taps(w, src.width());
  const std::vector<Taps> down = taps(h, src.height());

  // Horizontal pass: src.height() rows of w samples.
  std::vector<Sample> mid(static_cast<std::size_t>(w) * static_cast<std::size_t>(src.height()));
  for (int y = 0; y < src.height(); ++y) {
    for (int x = 0; x < w; ++x) {
      const Taps& t = across[static_cast<std::size_t>(x)];
      Sample s;
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const Rgba p = src.at(t.first + static_cast<int>(k), y);
        const float wk = t.weights[k];
        s.r += wk * p.r;
        s.g += wk * p.g;
        s.b += wk * p.b;
        s.a += wk * p.a;
      }
      mid[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] = s;
    }
  }

  // Vertical pass into dst; colour channels are clamped to alpha, since the kernel's
  // negative lobes can push them past it.
  for (int y = 0; y < h; ++y) {
    const Taps& t = down[static_cast<std::size_t>(y)];
    for (int x = 0; x < w; ++x) {
      Sample s;
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const Sample& p =
            mid[static_cast<std::size_t>(t.first + static_cast<int>(k)) * static_cast<std::size_t>(w) +
                static_cast<std::size_t>(x)];
        const float wk = t.weights[k];
        s.r += wk * p.r;
        s.g += wk * p.g;
        s.b += wk * p.b;
        s.a += wk * p.a;
      }
      const std::uint8_t a = toByte(s.a, 255);
      dst.at(x, y) = {toByte(s.r, a), toByte(s.g, a), toByte(s.b, a), a};
    }
  }
}

}  // namespace kestrune::logo
