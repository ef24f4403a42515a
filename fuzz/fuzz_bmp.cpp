// Feeds arbitrary bytes to the BMP import, then exports whatever relief it left to both image
// formats. Runs in a private scratch directory: the converter works on the current directory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "files/channels.h"
#include "images/images.h"
#include "platform/globals.h"
#include "scratch_dir.h"

namespace {
bool EnterScratch() {
  char tmpl[] = "/tmp/rg-fuzz-bmp-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir != nullptr && chdir(dir) == 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  KeepScratch(ready, EnterScratch);
  if (!ready) return 0;
  FILE* f = std::fopen("IN.BMP", "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  rg::SilentMode = true;
  rg::ResultState = 0;
  rg::ImportBmp("IN.BMP", "RELAR0.TMR");
  rg::ResultState = 0;
  rg::ExportBmp("RELAR0.TMR", "OUT.BMP");
  rg::ResultState = 0;
  rg::ExportPcx("RELAR0.TMR", "OUT.PCX");
  rg::ResetFileChannels();
  return 0;
}
