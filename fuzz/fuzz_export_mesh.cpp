// Feeds arbitrary bytes as the relief work file to the triangle mesh export, STL or DXF, and
// checks that the STL count field agrees with the file size. A header that asks for more than
// FuzzMeshCells cells is skipped (a limit of the fuzz target alone): the export writes a few
// triangles a cell, as text for DXF, and larger grids reach no other code. Runs in a private
// scratch directory: the converter works on files in the current directory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "export/triangle_mesh.h"
#include "files/channels.h"
#include "grid_cap.h"
#include "platform/globals.h"
#include "relief/relief_file.h"
#include "scratch_dir.h"

namespace {

bool EnterScratch() { return MakeScratch("mesh"); }

long FileSize(const char* name, uint8_t* count) {
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return -1;
  if (std::fseek(f, 80, SEEK_SET) == 0 && std::fread(count, 1, 4, f) != 4) count[0] = 0xFF;
  std::fseek(f, 0, SEEK_END);
  long n = std::ftell(f);
  std::fclose(f);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 128) {
    rg::ReliefHeader h;
    rg::DecodeReliefHeader(data, h);
    if (fuzz_cap::TooLarge(h.columnCount, h.rowCount, 16384, 16384, fuzz_cap::FuzzMeshCells))
      return 0;
  }
  static bool ready = false;
  KeepScratch(ready, EnterScratch);
  if (!ready) return 0;
  FILE* f = std::fopen("RELAR0.TMR", "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  rg::SilentMode = true;
  // One format an input: the first byte of the header (the relief's kind, which no export
  // reads) picks it, so each run writes one mesh and a flipped bit gives the other.
  const uint8_t format = size > 0 && (data[0] & 1) ? rg::MeshFormatDxf : rg::MeshFormatStl;
  rg::ResultState = 0;
  const char* out = format == rg::MeshFormatStl ? "OUT.STL" : "OUT.DXF";
  const bool written = rg::WriteTriangleMeshFile("RELAR0.TMR", out, 6, 0.1f, format);
  rg::ResetFileChannels();
  if (written && format == rg::MeshFormatStl) {
    uint8_t c[4] = {0, 0, 0, 0};
    const long n = FileSize(out, c);
    const long facets = long(c[0]) | long(c[1]) << 8 | long(c[2]) << 16 | long(c[3]) << 24;
    if (n != 84 + 50 * facets) std::abort();
  }
  return 0;
}
