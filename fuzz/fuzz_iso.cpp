// Feeds arbitrary bytes to the NC program import as "IN.ISO": the program is read and flattened,
// then drawn at a step chosen from its extent that keeps the grid near FuzzGridSide cells a side
// (the grid limit itself is covered by the tests). Runs in a private scratch directory: the
// converter works on the current directory.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "files/channels.h"
#include "grid_cap.h"
#include "platform/globals.h"
#include "scratch_dir.h"
#include "vectors/din_iso.h"
#include "vectors/flatten.h"
#include "vectors/rasterise.h"
#include "vectors/vector_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!EnterScratchWith("iso", "IN.ISO", data, size)) return 0;
  rg::SilentMode = true;
  rg::ResultState = 0;
  rg::ResetFileChannels();
  rg::ReadDinIsoProgram("IN.ISO", "VekAR1.TMP");
  if (rg::FlattenedPointCount < 1) return 0;
  rg::VectorRecord low, high;
  rg::ScanVectorExtent("VekAR1.TMP", low, high);
  const double width = double(high.x) - double(low.x);
  const double depth = double(high.y) - double(low.y);
  if (!(width >= 0 && depth >= 0 && width < 1e6 && depth < 1e6)) return 0;
  // A step that keeps the grid near FuzzGridSide cells a side, within the job's range.
  double step = std::fmax(width, depth) / fuzz_cap::FuzzGridSide;
  if (step < 0.001) step = 0.001;
  if (step > 10.0) return 0;
  rg::RasteriseVectorFile("VekAR1.TMP", "FUZZ", float(step), float(step), rg::KeepLower);
  return 0;
}
