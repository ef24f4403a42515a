// Arbitrary bytes as a DXF drawing through the mesh import (see mesh_import_fuzz.h).
#include "mesh/dxf.h"
#include "mesh_import_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return mesh_fuzz::Run(data, size, "", "IN.DXF", rg::ImportDxf);
}
