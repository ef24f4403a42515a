// Feeds arbitrary bytes to the mesh import as a DXF drawing,
// then builds the relief from whatever was read. A first import with a step as wide as the
// mesh finds its extent; the second lays a grid of at most about 256 x 256 cells over it, so
// fuzzed extents do not make every run a huge grid. Runs in a private scratch directory.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "files/channels.h"
#include "mesh/dxf.h"
#include "platform/globals.h"
#include "vectors/vector_file.h"

namespace {

bool EnterScratch() {
  char tmpl[] = "/tmp/rg-fuzz-mesh-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir != nullptr && chdir(dir) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = EnterScratch();
  if (!ready) std::abort();
  std::string bytes = "";
  bytes.append(reinterpret_cast<const char*>(data), size);
  FILE* f = std::fopen("IN.DXF", "wb");
  if (f == nullptr) return 0;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  rg::SilentMode = true;
  rg::ResultState = 0;
  rg::ImportDxf(true, "IN.DXF", 3e38f, 3e38f);
  if (rg::ResultState == 0) {
    const double w = double(rg::XYWindow.high.x) - rg::XYWindow.low.x;
    const double d = double(rg::XYWindow.high.y) - rg::XYWindow.low.y;
    double step = std::max(w, d) / 256.0;
    if (!(step >= 0.001)) step = 0.001;
    if (step > 1e37) step = 1e37;  // the widths of a refused extent never get here
    rg::ResetFileChannels();
    rg::ResultState = 0;
    rg::ImportDxf(true, "IN.DXF", float(step), float(step));
  }
  rg::ResetFileChannels();
  return 0;
}
