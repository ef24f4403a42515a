// Feeds arbitrary bytes to the mesh import as an ASCII STL source (the bytes follow a solid line and a facet line, so the ASCII reader always runs),
// then builds the relief from whatever was read. Runs in a private scratch directory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "files/channels.h"
#include "mesh/stl.h"
#include "platform/globals.h"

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
  std::string bytes = "solid fuzz\nfacet normal 0 0 1\n";
  bytes.append(reinterpret_cast<const char*>(data), size);
  FILE* f = std::fopen("IN.STL", "wb");
  if (f == nullptr) return 0;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  rg::SilentMode = true;
  rg::ResultState = 0;
  rg::ImportStl(true, "IN.STL", 2.0f, 2.0f);
  rg::ResetFileChannels();
  return 0;
}
