#pragma once
// DXF import: the 3DFACE entities of an ASCII drawing, wherever they stand, become the relief
// work file. Each face goes to "VekAR2.TMP" as five records (code 11 with vertex 1, code 12 with
// vertices 2, 3, 4 and vertex 1 again); the relief is then built as for an STL mesh.
#include <string>

namespace rg {

// The batch driver passes unattended = true. A drawing that yields no relief (no face with an
// extent in X and Y) sets ResultState 1 and leaves "RELAR0.TMR" as it was; an unopenable one
// leaves 1003.
void ImportDxf(bool unattended, const std::string& path, float stepX, float stepY);

}  // namespace rg
