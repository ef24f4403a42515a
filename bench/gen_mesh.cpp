// Inputs and kernels of the mesh import benchmark.
//
//   gen_mesh binary OUT.STL TRIANGLES [SIZE]  terrain over SIZE x SIZE mm (default 100),
//                                         binary STL (204.72 gives 4095^2 cells at step 0.05)
//   gen_mesh ascii OUT.STL TRIANGLES [SIZE]   the same terrain as ASCII STL
//   gen_mesh scan TRIANGLES COLUMNS       face scan alone: the terrain's triangles written as
//                                         the mesh work file, scanned into a COLUMNS^2 relief
//                                         in a scratch directory; prints the scan seconds
//   gen_mesh sized OUT BYTES              a file of that many bytes (I/O floor copies)
//   gen_mesh random OUT.STL TRIANGLES SEED  binary STL of awkward triangles over 20 x 20 mm:
//                                         vertices on grid lines and scan lines of the common
//                                         steps, slivers, tiny and huge faces, heights out of
//                                         range (for the identity harness)
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/channels.h"
#include "mesh/face_scan.h"
#include "platform/globals.h"
#include "relief/memory_relief.h"
#include "vectors/relief_definition.h"
#include "vectors/vector_file.h"

namespace {

double Size = 100.0;  // side of the terrain in mm

double Terrain(double x, double y) {
  return 5.0 + 2.0 * std::sin(x / 7.0) * std::cos(y / 11.0) + 0.4 * std::sin(1.3 * x + 0.7 * y) +
         0.05 * std::cos(9.0 * x) * std::sin(7.0 * y);
}

// A grid of qx by qy quads, two triangles each, as close to the wanted count as the grid allows
// (exactly the count when it is 2 * qx * qy).
void GridFor(long triangles, long& qx, long& qy) {
  long quads = (triangles + 1) / 2;
  qx = long(std::sqrt(double(quads)));
  while (qx > 1 && quads % qx != 0 && qx * qx > quads / 2) --qx;
  if (quads % qx != 0) qx = long(std::sqrt(double(quads)));
  qy = (quads + qx - 1) / qx;
}

template <class Emit>
void ForEachTriangle(long triangles, Emit emit) {
  long qx, qy;
  GridFor(triangles, qx, qy);
  long made = 0;
  for (long j = 0; j < qy && made < triangles; ++j)
    for (long i = 0; i < qx && made < triangles; ++i) {
      const double x0 = Size * i / qx, x1 = Size * (i + 1) / qx;
      const double y0 = Size * j / qy, y1 = Size * (j + 1) / qy;
      const float a[3] = {float(x0), float(y0), float(Terrain(x0, y0))};
      const float b[3] = {float(x1), float(y0), float(Terrain(x1, y0))};
      const float c[3] = {float(x1), float(y1), float(Terrain(x1, y1))};
      const float d[3] = {float(x0), float(y1), float(Terrain(x0, y1))};
      emit(a, b, c);
      if (++made < triangles) emit(a, c, d);
      ++made;
    }
}

void PutFloat(std::string& s, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  for (int i = 0; i < 4; ++i) s.push_back(char((u >> (8 * i)) & 0xFF));
}

int WriteBinary(const char* path, long triangles) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  std::string head(80, '\0');
  std::memcpy(head.data(), "terrain benchmark mesh", 22);
  uint32_t n = uint32_t(triangles);
  for (int i = 0; i < 4; ++i) head.push_back(char((n >> (8 * i)) & 0xFF));
  std::fwrite(head.data(), 1, head.size(), f);
  std::string facet;
  ForEachTriangle(triangles, [&](const float* a, const float* b, const float* c) {
    facet.clear();
    PutFloat(facet, 0.0f);
    PutFloat(facet, 0.0f);
    PutFloat(facet, 1.0f);
    for (const float* v : {a, b, c})
      for (int k = 0; k < 3; ++k) PutFloat(facet, v[k]);
    facet.push_back('\0');
    facet.push_back('\0');
    std::fwrite(facet.data(), 1, facet.size(), f);
  });
  return std::fclose(f) == 0 ? 0 : 1;
}

int WriteAscii(const char* path, long triangles) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  std::fputs("solid terrain\n", f);
  ForEachTriangle(triangles, [&](const float* a, const float* b, const float* c) {
    std::fputs("  facet normal 0.000000e+00 0.000000e+00 1.000000e+00\n    outer loop\n", f);
    for (const float* v : {a, b, c})
      std::fprintf(f, "      vertex %e %e %e\n", double(v[0]), double(v[1]), double(v[2]));
    std::fputs("    endloop\n  endfacet\n", f);
  });
  std::fputs("endsolid terrain\n", f);
  return std::fclose(f) == 0 ? 0 : 1;
}

int Scan(long triangles, long columns) {
  using namespace rg;
  char tmpl[] = "/tmp/rg_scanbench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(tmpl);
  SilentMode = true;
  ResultState = 0;
  VectorWriter w;
  BeginVectorWrite(w, VectorWorkFile2);
  ForEachTriangle(triangles, [&](const float* a, const float* b, const float* c) {
    for (const float* v : {a, b, c})
      AppendVectorRecord(w, VectorRecord{DrawTo3D, v[0], v[1], v[2]});
  });
  EndVectorWrite(w);
  const float step = float(Size / (double(columns) - 0.5));
  SetXYWindow(0.0f, 0.0f, float(Size), float(Size));
  DefineReliefFromExtent(0.0f, 10.0f, step, step);
  MemoryRelief relief;
  int16_t undo = 0;
  CreateEmptyMemoryRelief(relief, undo);
  // RG_SCAN_EXTENDED=1: the extended computation throughout (what the fast paths buy)
  if (std::getenv("RG_SCAN_EXTENDED")) FaceScanExtendedOnly = true;
  timespec c0, c1;  // processor time of every thread
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  const auto t0 = std::chrono::steady_clock::now();
  ScanTriangleFile(relief);
  const auto t1 = std::chrono::steady_clock::now();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  long filled = 0;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a over the cells, row by row
  for (uint32_t k = 0; k < relief.rows; ++k)
    for (uint32_t i = 0; i < relief.columns; ++i) {
      const int16_t h = relief.At(i, k);
      filled += IsValidHeight(h);
      hash = (hash ^ uint16_t(h)) * 1099511628211ull;
    }
  std::printf(
      "scan %ld triangles into %ux%u: %.3f s, %ld cells filled, state %d, cells %016llx,"
      " cpu %.3f s\n",
      triangles, unsigned(relief.columns), unsigned(relief.rows),
      std::chrono::duration<double>(t1 - t0).count(), filled, int(ResultState),
      (unsigned long long)hash,
      double(c1.tv_sec - c0.tv_sec) + 1e-9 * double(c1.tv_nsec - c0.tv_nsec));
  FreeMemoryRelief(relief);
  std::filesystem::current_path(old);
  std::filesystem::remove_all(tmpl);
  return 0;
}

int Sized(const char* path, long long bytes) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  std::vector<char> block(1 << 20, 'r');
  while (bytes > 0) {
    size_t n = size_t(std::min<long long>(bytes, (long long)block.size()));
    std::fwrite(block.data(), 1, n, f);
    bytes -= (long long)n;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

// Awkward triangles: a mix of coordinates the scan treats specially.
int WriteRandom(const char* path, long triangles, unsigned seed) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  uint64_t state = seed * 2654435761ull + 1;
  auto next = [&]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto unit = [&]() { return double(next() >> 11) * 0x1p-53; };
  const double steps[] = {0.05, 0.13, 0.37, 0.011};
  auto coordinate = [&](double centre, double spread) -> float {
    const double v = centre + (unit() - 0.5) * spread;
    const double s = steps[next() % 4];
    switch (next() % 6) {
      case 0: return float(std::nearbyint(v / s) * s);            // on a grid line
      case 1: return float(std::nearbyint(v / s) * s + 0.1 * s);  // on a scan line
      case 2: return float(std::nearbyint(v / s) * s + 0.5 * s);  // half way
      default: return float(v);
    }
  };
  std::string head(80, '\0');
  std::memcpy(head.data(), "random benchmark mesh", 21);
  uint32_t n = uint32_t(triangles);
  for (int i = 0; i < 4; ++i) head.push_back(char((n >> (8 * i)) & 0xFF));
  std::fwrite(head.data(), 1, head.size(), f);
  std::string facet;
  for (long t = 0; t < triangles; ++t) {
    const double cx = unit() * 20.0, cy = unit() * 20.0;
    const unsigned kind = next() % 8;
    const double spread = kind == 0 ? 0.02 : (kind == 1 ? 25.0 : (kind < 4 ? 0.4 : 2.0));
    facet.clear();
    for (int k = 0; k < 3; ++k) PutFloat(facet, 0.0f);
    float v[3][3];
    for (auto& p : v) {
      p[0] = coordinate(cx, spread);
      p[1] = coordinate(cy, kind == 2 ? 0.001 : spread);  // 2: slivers along X
      p[2] = float(kind == 7 ? (unit() - 0.5) * 4e4 : unit() * 8.0 - 2.0);
    }
    if (kind == 3) v[1][1] = v[0][1];  // a horizontal edge
    for (auto& p : v)
      for (float c : p) PutFloat(facet, c);
    facet.push_back('\0');
    facet.push_back('\0');
    std::fwrite(facet.data(), 1, facet.size(), f);
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) &&
      (std::strcmp(argv[1], "binary") == 0 || std::strcmp(argv[1], "ascii") == 0)) {
    if (argc == 5) Size = std::atof(argv[4]);
    if (!(Size > 0)) return 2;
    return argv[1][0] == 'b' ? WriteBinary(argv[2], std::atol(argv[3]))
                             : WriteAscii(argv[2], std::atol(argv[3]));
  }
  if (argc == 4 && std::strcmp(argv[1], "scan") == 0)
    return Scan(std::atol(argv[2]), std::atol(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "sized") == 0) return Sized(argv[2], std::atoll(argv[3]));
  if (argc == 5 && std::strcmp(argv[1], "random") == 0)
    return WriteRandom(argv[2], std::atol(argv[3]), unsigned(std::atol(argv[4])));
  std::fprintf(stderr,
               "usage: gen_mesh binary|ascii OUT.STL TRIANGLES [SIZE] | scan TRIANGLES COLUMNS | "
               "sized OUT BYTES"
               " | random OUT.STL TRIANGLES SEED\n");
  return 2;
}
