// Times the error-bounded mesher on a relief file and checks its result:
//   bench_bounded_mesh RELIEF.QRL TOLERANCE_UNITS... [--tile N] [--repeat N] [--no-check]
// One line per tolerance: best wall seconds over the repeats, triangles, the largest vertical
// error over every grid point (height units; not measured with --no-check) and the worker
// threads used.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "heightmap/bounded_mesh.h"
#include "platform/workers.h"
#include "relief/relief_file.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_bounded_mesh RELIEF.QRL TOL... [--tile N] [--repeat N]\n");
    return 2;
  }
  std::vector<double> tolerances;
  int tile = 0, repeat = 3;
  bool check = true;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tile" && i + 1 < argc)
      tile = std::atoi(argv[++i]);
    else if (a == "--repeat" && i + 1 < argc)
      repeat = std::atoi(argv[++i]);
    else if (a == "--no-check")
      check = false;
    else
      tolerances.push_back(std::atof(argv[i]));
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 128) {
    std::fprintf(stderr, "bench_bounded_mesh: %s is no relief\n", argv[1]);
    return 1;
  }
  rg::ReliefHeader h;
  rg::DecodeReliefHeader(reinterpret_cast<const uint8_t*>(bytes.data()), h);
  const size_t cells = size_t(h.rowCount) * h.columnCount;
  if (bytes.size() < 128 + 2 * cells) {
    std::fprintf(stderr, "bench_bounded_mesh: %s is cut short\n", argv[1]);
    return 1;
  }
  std::vector<int16_t> heights(cells);
  for (size_t k = 0; k < cells; ++k)
    heights[k] = int16_t(uint8_t(bytes[128 + 2 * k]) | (uint8_t(bytes[129 + 2 * k]) << 8));
  rg::HeightGridView grid{heights.data(), h.columnCount, h.rowCount};
  for (double tol : tolerances) {
    rg::BoundedMeshSettings s;
    s.tolerance = tol;
    if (tile > 0) s.tileSize = tile;
    double best = 1e30;
    rg::GridMesh mesh;
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      rg::BuildBoundedMesh(grid, s, mesh);
      const double sec =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::min(best, sec);
    }
    const double err = check ? rg::MeasureMeshError(grid, mesh) : -1.0;
    std::printf(
        "bounded mesh %ux%u tol %.3g units tile %d: %.3f s, %zu triangles, max error "
        "%.3f units, %d threads\n",
        unsigned(h.columnCount), unsigned(h.rowCount), tol, s.tileSize, best, mesh.TriangleCount(),
        err, rg::WorkerCount());
    std::fflush(stdout);
  }
  return 0;
}
