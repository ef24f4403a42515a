// Writes an 8-bit grey test image as BMP (uncompressed) and PCX (run-length coded): smooth
// terrain with flat plateaus (runs) and sharp engraved strokes (single values).
// Usage: gen_images OUT.BMP OUT.PCX SIZE
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "images/images.h"

// Stores the low 16 bits of v low byte first, the order both image headers use, whatever the
// host's own order; b must already reach past at + 1.
static void Put16(std::vector<unsigned char>& b, size_t at, unsigned v) {
  b[at] = (unsigned char)v;
  b[at + 1] = (unsigned char)(v >> 8);
}
static void Put32(std::vector<unsigned char>& b, size_t at, unsigned v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (unsigned char)(v >> (8 * i));
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: gen_images OUT.BMP OUT.PCX SIZE\n");
    return 2;
  }
  const int n = std::atoi(argv[3]);
  // BMP rows fill whole groups of four bytes: n = 5 gives 8, n = 8 stays 8.
  const int padded = (n + 3) / 4 * 4;
  std::vector<unsigned char> row(size_t(n) + 1);
  // Both files take their pixels from here, so they hold the same picture. Rounding down to steps
  // of 8 makes neighbours equal, which gives the run-length coder its runs.
  auto pixel = [n](int x, int y) {
    double t = 96 + 60 * std::sin(x * 6.0 / n) * std::cos(y * 4.0 / n);
    t = std::floor(t / 8) * 8;                                    // plateaus
    if ((x / 37 + y / 53) % 5 == 0 && (x + y) % 29 < 3) t += 90;  // strokes
    return (unsigned char)(t < 0 ? 0 : t > 255 ? 255 : t);
  };
  FILE* bmp = std::fopen(argv[1], "wb");
  FILE* pcx = std::fopen(argv[2], "wb");
  if (!bmp || !pcx) return 1;
  // 1078 = 14 bytes of file header + 40 of info header + 256 palette entries of 4 bytes, so it is
  // also the pixel offset.
  std::vector<unsigned char> h(1078, 0);
  h[0] = 'B';
  h[1] = 'M';
  Put32(h, 2, 1078u + unsigned(padded) * unsigned(n));
  Put32(h, 10, 1078);
  Put32(h, 14, 40);
  Put32(h, 18, unsigned(n));
  Put32(h, 22, unsigned(n));
  Put16(h, 26, 1);
  Put16(h, 28, 8);
  Put32(h, 38, 20000);
  Put32(h, 42, 20000);
  for (int i = 0; i < 256; ++i) h[54 + 4 * i] = h[55 + 4 * i] = h[56 + 4 * i] = (unsigned char)i;
  std::fwrite(h.data(), 1, h.size(), bmp);
  std::vector<unsigned char> line(padded, 0);
  for (int y = n - 1; y >= 0; --y) {  // bottom row first
    for (int x = 0; x < n; ++x) line[x] = pixel(x, y);
    std::fwrite(line.data(), 1, line.size(), bmp);
  }
  std::vector<unsigned char> p(128, 0);
  p[0] = 10;
  p[1] = 5;
  p[2] = 1;
  p[3] = 8;
  // PCX stores the last column and row, not the size, hence n - 1.
  Put16(p, 8, unsigned(n - 1));
  Put16(p, 10, unsigned(n - 1));
  // 508 dots per inch matches the BMP's 20000 pixels per metre (20000 * 0.0254).
  Put16(p, 12, 508);
  Put16(p, 14, 508);
  p[65] = 1;
  // PCX lines need an even byte count: n = 5 is coded as 6, the extra byte set to 0 below.
  Put16(p, 66, unsigned(n + (n & 1)));
  std::fwrite(p.data(), 1, p.size(), pcx);
  std::vector<unsigned char> coded(2 * (size_t(n) + 2));
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) row[x] = pixel(x, y);
    if (n & 1) row[n] = 0;
    const int len = rg::EncodePcxLine(row.data(), n + (n & 1), coded.data());
    std::fwrite(coded.data(), 1, size_t(len), pcx);
  }
  // The byte 12 announces the 256-colour palette, which must be the last 768 bytes of the file.
  std::fputc(12, pcx);
  for (int i = 0; i < 256; ++i)
    for (int k = 0; k < 3; ++k) std::fputc(i, pcx);
  std::fclose(bmp);
  std::fclose(pcx);
  return 0;
}
