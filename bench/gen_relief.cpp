// Writes a test relief as a .QRL file (the relief work file layout):
//   gen_relief OUT.QRL COLS ROWS terrain|smooth|rough|flat [SEED]
// terrain: smooth hills with engraved, lettering-like grooves (sharp steps);
// smooth:  the same hills without the grooves;
// rough:   uncorrelated noise over a gentle slope;
// extreme: cells at both ends of the 16-bit range, empty cells and plateaus of small
//          integers (whose weighted means often fall on or next to a half);
// flat:    a constant height.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "relief/relief_file.h"

namespace {

uint64_t Next(uint64_t& s) {  // splitmix64
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct Stroke {
  double x0, y0, x1, y1, width, depth;
};

// Distance from (x, y) to the segment of a stroke.
double SegmentDistance(const Stroke& s, double x, double y) {
  double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
  double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((x - s.x0) * dx + (y - s.y0) * dy) / len2 : 0;
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  double px = s.x0 + t * dx - x, py = s.y0 + t * dy - y;
  return std::sqrt(px * px + py * py);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: gen_relief OUT.QRL COLS ROWS terrain|smooth|rough|extreme|flat [SEED]\n");
    return 2;
  }
  const std::string out = argv[1];
  const long cols = std::atol(argv[2]), rows = std::atol(argv[3]);
  const std::string kind = argv[4];
  uint64_t seed = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1;
  if (cols < 1 || rows < 1 || cols > rg::MaxReliefCount || rows > rg::MaxReliefCount ||
      (kind != "terrain" && kind != "smooth" && kind != "rough" && kind != "extreme" &&
       kind != "flat")) {
    std::fprintf(stderr,
                 "gen_relief: 1..16384 columns and rows; kind terrain, smooth, rough, "
                 "extreme or flat\n");
    return 2;
  }

  // Engraved strokes: short segments in a text-like grid of cells.
  std::vector<Stroke> strokes;
  std::vector<std::vector<int>> cellStrokes;
  const int cell = 64;
  const long gx = (cols + cell - 1) / cell, gy = (rows + cell - 1) / cell;
  if (kind == "terrain") {
    cellStrokes.resize(size_t(gx * gy));
    for (long cy = 0; cy < gy; ++cy)
      for (long cx = 0; cx < gx; ++cx) {
        if (Next(seed) % 3 == 0) continue;  // blank cells between "words"
        int n = 2 + int(Next(seed) % 3);
        for (int k = 0; k < n; ++k) {
          Stroke s;
          s.x0 = cx * cell + 8 + double(Next(seed) % 48);
          s.y0 = cy * cell + 8 + double(Next(seed) % 48);
          s.x1 = cx * cell + 8 + double(Next(seed) % 48);
          s.y1 = cy * cell + 8 + double(Next(seed) % 48);
          s.width = 2 + double(Next(seed) % 4);
          s.depth = 200 + double(Next(seed) % 600);
          cellStrokes[size_t(cy * gx + cx)].push_back(int(strokes.size()));
          strokes.push_back(s);
        }
      }
  }

  rg::ReliefHeader h;
  h.formatByte = 1;
  h.columnCount = uint16_t(cols);
  h.rowCount = uint16_t(rows);
  h.xStep = 0.05f;
  h.yStep = 0.05f;
  h.zStep = 0.001f;
  rg::SetReliefName(h, "gen_relief " + kind);

  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (!f) {
    std::perror(out.c_str());
    return 1;
  }
  uint8_t header[rg::ReliefHeaderBytes];
  rg::EncodeReliefHeader(h, header);  // heights patched in at the end
  std::fwrite(header, 1, sizeof header, f);

  std::vector<uint8_t> row(size_t(cols) * 2);
  int lo = 32767, hi = -32767;
  for (long j = 0; j < rows; ++j) {
    for (long i = 0; i < cols; ++i) {
      double v = 0;
      if (kind == "terrain" || kind == "smooth") {
        double x = double(i) / double(cols), y = double(j) / double(rows);
        v = 6000 * std::sin(3.1 * x + 0.7) * std::cos(2.3 * y - 0.4) +
            2500 * std::sin(9.7 * x * y + 1.3) + 800 * std::cos(17.0 * x - 11.0 * y);
        long cx = i / cell, cy = j / cell;
        if (kind == "terrain")
          for (int k : cellStrokes[size_t(cy * gx + cx)]) {
            const Stroke& s = strokes[size_t(k)];
            if (SegmentDistance(s, double(i), double(j)) <= s.width) {
              v -= s.depth;
              break;
            }
          }
      } else if (kind == "extreme") {
        const uint64_t z = Next(seed);
        switch (z % 8) {
          case 0: v = 32767 - double((z >> 8) % 4); break;
          case 1: v = -32768 + double((z >> 8) % 4); break;
          case 2: v = -32767; break;
          case 3: v = double(int64_t((z >> 8) % 65536) - 32768); break;
          default: v = double((z >> 8) % 3); break;  // small plateaus: ties
        }
      } else if (kind == "rough") {
        v = 4.0 * double(i + j) + double(Next(seed) % 2001) - 1000.0;
      } else {
        v = 1000;
      }
      int hv = int(std::lround(v));
      if (kind != "extreme") hv = hv < -32766 ? -32766 : (hv > 32767 ? 32767 : hv);
      lo = hv < lo ? hv : lo;
      hi = hv > hi ? hv : hi;
      row[size_t(2 * i)] = uint8_t(hv & 0xFF);
      row[size_t(2 * i + 1)] = uint8_t((hv >> 8) & 0xFF);
    }
    std::fwrite(row.data(), 1, row.size(), f);
  }
  h.lowestHeight = int16_t(lo);
  h.highestHeight = int16_t(hi);
  rg::EncodeReliefHeader(h, header);
  std::fseek(f, 0, SEEK_SET);
  std::fwrite(header, 1, sizeof header, f);
  if (std::fclose(f) != 0) {
    std::perror(out.c_str());
    return 1;
  }
  return 0;
}
