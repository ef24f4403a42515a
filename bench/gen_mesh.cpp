// Inputs and kernels of the mesh import benchmark.
//
//   gen_mesh binary OUT.STL TRIANGLES     terrain over 100 x 100 mm, binary STL
//   gen_mesh ascii OUT.STL TRIANGLES      the same terrain as ASCII STL
//   gen_mesh scan TRIANGLES COLUMNS       face scan alone: the terrain's triangles written as
//                                         the mesh work file, scanned into a COLUMNS^2 relief
//                                         in a scratch directory; prints the scan seconds
//   gen_mesh sized OUT BYTES              a file of that many bytes (I/O floor copies)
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

constexpr double Size = 100.0;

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
  BeginVectorWrite(w, MeshWorkFileName);
  ForEachTriangle(triangles, [&](const float* a, const float* b, const float* c) {
    for (const float* v : {a, b, c}) AppendVectorRecord(w, VectorRecord{DrawTo3D, v[0], v[1], v[2]});
  });
  EndVectorWrite(w);
  const float step = float(Size / (double(columns) - 0.5));
  SetXYWindow(0.0f, 0.0f, float(Size), float(Size));
  DefineReliefFromExtent(0.0f, 10.0f, step, step);
  MemoryRelief relief;
  int16_t undo = 0;
  CreateEmptyMemoryRelief(relief, undo);
  const auto t0 = std::chrono::steady_clock::now();
  ScanTriangleFile(relief);
  const auto t1 = std::chrono::steady_clock::now();
  long filled = 0;
  for (uint32_t k = 0; k < relief.rows; ++k)
    for (uint32_t i = 0; i < relief.columns; ++i) filled += IsValidHeight(relief.At(i, k));
  std::printf("scan %ld triangles into %ux%u: %.3f s, %ld cells filled, state %d\n", triangles,
              unsigned(relief.columns), unsigned(relief.rows),
              std::chrono::duration<double>(t1 - t0).count(), filled, int(ResultState));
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "binary") == 0) return WriteBinary(argv[2], std::atol(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "ascii") == 0) return WriteAscii(argv[2], std::atol(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "scan") == 0) return Scan(std::atol(argv[2]), std::atol(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "sized") == 0) return Sized(argv[2], std::atoll(argv[3]));
  std::fprintf(stderr,
               "usage: gen_mesh binary|ascii OUT.STL TRIANGLES | scan TRIANGLES COLUMNS | sized OUT BYTES\n");
  return 2;
}
