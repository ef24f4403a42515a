// Feeds arbitrary bytes to the relief project import, exports the relief it left as a project
// again and checks that a second round trip changes nothing. Runs in a private scratch directory:
// the converter works on files in the current directory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "files/channels.h"
#include "platform/globals.h"
#include "relief/native_files.h"
#include "scratch_dir.h"

namespace {

bool EnterScratch() { return MakeScratch("qrp"); }

std::vector<uint8_t> ReadFile(const char* name) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  KeepScratch(ready, EnterScratch);
  if (!ready) return 0;
  FILE* f = std::fopen("IN.QRP", "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::remove("RELAR0.TMR");
  std::remove("ONE.QRP");
  std::remove("ONE.TMR");
  std::remove("TWO.QRP");
  std::remove("TWO.TMR");
  rg::SilentMode = true;

  rg::ResultState = 0;
  rg::ImportReliefProject("IN.QRP", "RELAR0.TMR");
  // Once through the writer, the relief is in the form the coding keeps exactly (a negative
  // zero origin, for one, is left out by the writer and comes back as zero).
  rg::ResultState = 0;
  rg::ExportReliefProject("RELAR0.TMR", "ONE.QRP");
  rg::ResultState = 0;
  rg::ImportReliefProject("ONE.QRP", "ONE.TMR");
  rg::ResultState = 0;
  rg::ExportReliefProject("ONE.TMR", "TWO.QRP");
  rg::ResultState = 0;
  rg::ImportReliefProject("TWO.QRP", "TWO.TMR");
  if (ReadFile("ONE.TMR") != ReadFile("TWO.TMR") || ReadFile("ONE.QRP") != ReadFile("TWO.QRP"))
    std::abort();
  rg::ResetFileChannels();
  return 0;
}
