// Arbitrary bytes as an ASCII STL source through the mesh import (see mesh_import_fuzz.h): the
// bytes follow a solid line and a facet line, so the ASCII reader always runs.
#include "mesh/stl.h"
#include "mesh_import_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return mesh_fuzz::Run(data, size, "solid fuzz\nfacet normal 0 0 1\n", "IN.STL", rg::ImportStl);
}
