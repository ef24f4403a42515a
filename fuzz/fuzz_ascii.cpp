// Feeds arbitrary bytes to the point-list import as "IN.ASC". The first byte picks the direction
// rule. Runs in a private scratch directory: the converter works on the current directory.
// Lists whose extent gives a grid of more than 4 million cells are only read, not rasterised,
// to keep each run short (the grid limit itself is covered by the tests).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "files/channels.h"
#include "grid_cap.h"
#include "platform/globals.h"
#include "scratch_dir.h"
#include "vectors/ascii_points.h"
#include "vectors/rasterise.h"
#include "vectors/vector_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int16_t rule = size > 0 ? int16_t(data[0] % 8) : 2;
  if (!EnterScratchWith("ascii", "IN.ASC", data, size)) return 0;
  rg::SilentMode = true;
  rg::ResultState = 0;
  int32_t count = 0;
  rg::ReadAsciiPointFile("IN.ASC", "VekAR2.TMP", rule, count);
  if (count > 0) {
    rg::VectorRecord low, high;
    rg::ScanVectorExtent("VekAR2.TMP", low, high);
    const double columns = (double(high.x) - double(low.x)) / 0.5 + 1;
    const double rows = (double(high.y) - double(low.y)) / 0.5 + 1;
    if (columns * rows <= double(fuzz_cap::FuzzGridCells)) {
      rg::ResultState = 0;
      rg::ImportAsciiPoints("IN.ASC", 0.5f, 0.5f, float(rule));
    }
  }
  rg::ResetFileChannels();
  return 0;
}
