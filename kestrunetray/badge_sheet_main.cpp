// kestrune-badge-sheet FILE: the logo and the badge of every connection state, drawn by the
// tray's own code at 16, 32 and 64 pixels over a light and a dark strip (taskbars come in
// both), written as a PAM image (RGBA). The README's picture of the badges comes from it.
#include <cstdio>
#include <iterator>
#include <vector>

#include "kestrunetray/icons.h"
#include "kestrunetray/logo/logo.h"

using kestrune::logo::Image;
using kestrune::logo::Rgba;

namespace {

constexpr int kSizes[] = {16, 32, 64};
constexpr int kCell = 80;  // room for the largest image and a margin
constexpr int kColumns = 6;  // the logo, then states 0 to 4

// Source-over of a premultiplied pixel onto an opaque one.
Rgba over(Rgba dst, Rgba src) {
  auto mix = [&](unsigned d, unsigned s) {
    return static_cast<std::uint8_t>(s + kestrune::logo::mul255(d, 255 - src.a));
  };
  return {mix(dst.r, src.r), mix(dst.g, src.g), mix(dst.b, src.b), 255};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestrune-badge-sheet FILE.pam\n");
    return 2;
  }
  const Rgba backgrounds[] = {{240, 240, 240, 255}, {32, 32, 32, 255}};
  const int rows = static_cast<int>(std::size(kSizes) * std::size(backgrounds));
  Image sheet(kColumns * kCell, rows * kCell);
  int row = 0;
  for (Rgba bg : backgrounds) {
    for (int size : kSizes) {
      for (int col = 0; col < kColumns; col++) {
        Image img = col == 0 ? kestrune::logo::Draw(size)
                             : kestrune::logo::Badge(size, kestrune::app::stateColour(static_cast<kestrune::app::State>(col - 1)));
        int x0 = col * kCell + (kCell - size) / 2, y0 = row * kCell + (kCell - size) / 2;
        for (int y = row * kCell; y < (row + 1) * kCell; y++) {
          for (int x = col * kCell; x < (col + 1) * kCell; x++) sheet.at(x, y) = bg;
        }
        for (int y = 0; y < size; y++) {
          for (int x = 0; x < size; x++) sheet.at(x0 + x, y0 + y) = over(bg, img.at(x, y));
        }
      }
      row++;
    }
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", sheet.width(),
               sheet.height());
  std::vector<unsigned char> bytes;
  for (const Rgba& p : sheet.pixels()) bytes.insert(bytes.end(), {p.r, p.g, p.b, p.a});
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "kestrune-badge-sheet: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
