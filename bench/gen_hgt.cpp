// Writes a synthetic SRTM tile: big-endian 16-bit heights in metres, a square grid, a few voids
// (-32768) in the valleys and a sea (below 0 m cut to voids) on one side, like a coastline.
//   gen_hgt OUT.HGT [SIDE] [SEED]     (SIDE 3601 by default; name the file like N47E011.hgt)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

uint64_t Next(uint64_t& s) {  // splitmix64
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
double Uniform(uint64_t& s) { return double(Next(s) >> 11) / double(1ull << 53); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen_hgt OUT.HGT [SIDE] [SEED]\n");
    return 2;
  }
  const int n = argc > 2 ? std::atoi(argv[2]) : 3601;
  uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  // Octaves of waves in random directions: ridges and valleys at scales from the tile to a few
  // pixels, the amplitude falling with the wavelength as in real terrain.
  struct Wave {
    double kx, ky, phase, amplitude;
  };
  std::vector<Wave> waves;
  for (int octave = 0; octave < 9; ++octave)
    for (int k = 0; k < 6; ++k) {
      const double len = n / std::pow(2.0, octave) / (1 + Uniform(seed));
      const double angle = 6.283185307 * Uniform(seed);
      waves.push_back({std::cos(angle) * 6.283185307 / len, std::sin(angle) * 6.283185307 / len,
                       6.283185307 * Uniform(seed), 900 / std::pow(2.1, octave)});
    }
  std::vector<uint8_t> out(size_t(n) * n * 2);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      double h = 700 + 0.8 * (c - n / 4);  // rising inland from the west coast
      for (const Wave& w : waves) h += w.amplitude * std::sin(w.kx * c + w.ky * r + w.phase);
      int v = int(std::lround(h));
      if (h < 0) v = -32768;                                // the sea: no data
      if (v != -32768 && Uniform(seed) < 2e-5) v = -32768;  // scattered voids
      out[(size_t(r) * n + c) * 2] = uint8_t(uint16_t(v) >> 8);
      out[(size_t(r) * n + c) * 2 + 1] = uint8_t(uint16_t(v));
    }
  FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "gen_hgt: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
