#pragma once
// The run shared by the mesh import targets: the input (after a fixed prefix) becomes the source
// file, and the relief is built from whatever was read. A first import with a step as wide as
// the mesh finds its extent; the second lays a grid of at most about FuzzGridSide cells a side
// over it (a limit of the fuzz target alone), so fuzzed extents do not make every run a huge
// grid and each run stays short; it is drawn again with the extended face
// scan alone and must come out the same. Runs in a private scratch directory.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "files/channels.h"
#include "grid_cap.h"
#include "mesh/face_scan.h"
#include "platform/globals.h"
#include "relief/relief_file.h"
#include "scratch_dir.h"
#include "vectors/vector_file.h"

namespace mesh_fuzz {

inline bool EnterScratch() { return MakeScratch("mesh"); }

inline std::string ReadAll(const char* name) {
  std::string bytes;
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return bytes;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

using Importer = void (*)(bool unattended, const std::string& path, float stepX, float stepY);

inline int Run(const uint8_t* data, size_t size, std::string bytes, const char* source,
               Importer import) {
  static bool ready = false;
  KeepScratch(ready, EnterScratch);
  if (!ready) std::abort();
  bytes.append(reinterpret_cast<const char*>(data), size);
  FILE* f = std::fopen(source, "wb");
  if (f == nullptr) return 0;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  rg::SilentMode = true;
  rg::ResultState = 0;
  import(true, source, 3e38f, 3e38f);
  if (rg::ResultState == 0) {
    const double w = double(rg::XYWindow.high.x) - rg::XYWindow.low.x;
    const double d = double(rg::XYWindow.high.y) - rg::XYWindow.low.y;
    double step = std::max(w, d) / fuzz_cap::FuzzGridSide;
    if (!(step >= 0.001)) step = 0.001;
    if (step > 1e37) step = 1e37;  // the widths of a refused extent never get here
    rg::ResetFileChannels();
    rg::ResultState = 0;
    import(true, source, float(step), float(step));
    // The face scan's double-precision shortcuts must draw the relief the extended computation
    // draws.
    if (rg::ResultState == 0) {
      rg::ResetFileChannels();
      const std::string fast = ReadAll(rg::ReliefWorkFile);
      rg::FaceScanExtendedOnly = true;
      import(true, source, float(step), float(step));
      rg::FaceScanExtendedOnly = false;
      if (rg::ResultState == 0 && ReadAll(rg::ReliefWorkFile) != fast) {
        std::fprintf(stderr, "fast and extended face scans differ\n");
        std::abort();
      }
    }
  }
  rg::ResetFileChannels();
  return 0;
}

}  // namespace mesh_fuzz
