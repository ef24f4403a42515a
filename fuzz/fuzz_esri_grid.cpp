// Feeds arbitrary bytes to the Esri ASCII grid reader (see height_map_fuzz.h).
#include "height_map_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzHeightMap("esri", "IN.ASC", "BACK.TIF", data, size);
}
