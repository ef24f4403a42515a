// Feeds arbitrary bytes to the SRTM .HGT reader (see height_map_fuzz.h).
#include "height_map_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzHeightMap("hgt", "N47E011.HGT", "BACK.TIF", data, size);
}
