// Times the triangle mesh export on a relief file without the closing half-second pause, and,
// in the same run, the plain write of a file of the same size (the I/O floor):
//   bench_mesh RELIEF.QRL TOLERANCE stl|dxf [REPEAT]
// Prints one line: cells, faces, output bytes, best export seconds, best floor seconds, ratio,
// relief cells per second.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "export/triangle_mesh.h"
#include "files/channels.h"
#include "platform/globals.h"
#include "platform/platform.h"
#include "relief/relief_file.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Writes size bytes through the same file layer in 1 MB blocks.
void WriteFloor(const std::string& name, uint64_t size) {
  std::vector<uint8_t> block(size_t(1) << 20, 0x5A);
  rg::FileRecord f;
  rg::BindFile(f, name);
  rg::CreateRecordFile(f, 1);
  while (size > 0) {
    uint64_t n = std::min<uint64_t>(size, block.size());
    rg::WriteRecordsLong(f, block.data(), int32_t(n));
    size -= n;
  }
  rg::CloseFileRecord(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_mesh RELIEF.QRL TOLERANCE stl|dxf [REPEAT]\n");
    return 2;
  }
  const std::string relief = argv[1];
  const float tolerance = std::strtof(argv[2], nullptr);
  const bool dxf = std::strcmp(argv[3], "dxf") == 0;
  const int repeat = argc > 4 ? std::atoi(argv[4]) : 3;
  const std::string out = dxf ? "BENCH_OUT.DXF" : "BENCH_OUT.STL";
  rg::SilentMode = true;

  rg::ReliefHeader h;
  rg::ReadReliefHeader(relief, h);
  const uint64_t cells = uint64_t(h.columnCount) * h.rowCount;

  double best = 1e30, floor = 1e30;
  uint64_t bytes = 0;
  for (int i = 0; i < repeat; ++i) {
    rg::ResultState = 0;
    auto t0 = std::chrono::steady_clock::now();
    rg::WriteTriangleMeshFile(relief, out, 6, tolerance,
                              dxf ? rg::MeshFormatDxf : rg::MeshFormatStl);
    best = std::min(best, Seconds(t0));
    bytes = std::filesystem::file_size(out);
    t0 = std::chrono::steady_clock::now();
    WriteFloor("BENCH_FLOOR.BIN", bytes);
    floor = std::min(floor, Seconds(t0));
  }
  // Faces: STL count field; DXF occurrences of the entity name.
  uint64_t faces = 0;
  if (std::FILE* f = std::fopen(out.c_str(), "rb")) {
    if (!dxf) {
      uint8_t b[84] = {};
      if (std::fread(b, 1, 84, f) == 84)
        faces =
            uint64_t(b[80]) | uint64_t(b[81]) << 8 | uint64_t(b[82]) << 16 | uint64_t(b[83]) << 24;
    } else {
      std::vector<char> buf(size_t(1) << 20);
      size_t n, carry = 0;
      const char* key = "3DFACE";
      while ((n = std::fread(buf.data() + carry, 1, buf.size() - carry, f)) > 0) {
        size_t end = carry + n;
        for (size_t i = 0; i + 6 <= end; ++i)
          if (std::memcmp(buf.data() + i, key, 6) == 0) ++faces;
        carry = std::min<size_t>(5, end);
        std::memmove(buf.data(), buf.data() + end - carry, carry);
      }
    }
    std::fclose(f);
  }
  std::remove("BENCH_FLOOR.BIN");
  std::printf(
      "%llu cells  %llu faces  %llu bytes  export %.3f s  floor %.3f s  ratio %.2f  %.1f "
      "Mcells/s\n",
      (unsigned long long)cells, (unsigned long long)faces, (unsigned long long)bytes, best, floor,
      best / floor, cells / 1e6 / best);
  return rg::ResultState == 0 ? 0 : 1;
}
