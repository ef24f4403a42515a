// Arbitrary bytes as a binary STL source through the mesh import (see mesh_import_fuzz.h): the
// bytes follow an 80-byte header, so the binary reader always runs (facet count and facets come
// from the input).
#include "mesh/stl.h"
#include "mesh_import_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return mesh_fuzz::Run(data, size, std::string(80, '\0'), "IN.STL", rg::ImportStl);
}
