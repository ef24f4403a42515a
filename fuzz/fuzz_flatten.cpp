// Feeds arbitrary bytes to the flattening as a raw vector work file and checks that no input
// record gives more records than an arc may (its points and the held move before them).
// Runs in a private scratch directory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "files/channels.h"
#include "platform/globals.h"
#include "scratch_dir.h"
#include "vectors/flatten.h"
#include "vectors/vector_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!EnterScratchWith("flatten", "VekAR2.TMP", data, size)) return 0;
  rg::SilentMode = true;
  rg::ResultState = 0;
  rg::ResetFileChannels();
  rg::FlattenVectorFile("VekAR2.TMP", "VekAR1.TMP");
  const int32_t in = rg::VectorFileRecordCount("VekAR2.TMP");
  const int32_t out = rg::VectorFileRecordCount("VekAR1.TMP");
  if (out > int64_t(in) * (rg::FlattenArcMaxPoints + 1)) std::abort();
  return 0;
}
