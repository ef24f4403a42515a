// Feeds arbitrary bytes to the PNG height map reader (see height_map_fuzz.h).
#include "height_map_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzHeightMap("png", "IN.PNG", "BACK.PNG", data, size);
}
