// Feeds arbitrary bytes to the BMP import, then exports whatever relief it left to both image
// formats. Runs in a private scratch directory: the converter works on the current directory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "files/channels.h"
#include "grid_cap.h"
#include "images/images.h"
#include "platform/globals.h"
#include "scratch_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzz_cap::SkipBmp(data, size)) return 0;
  if (!EnterScratchWith("bmp", "IN.BMP", data, size)) return 0;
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
