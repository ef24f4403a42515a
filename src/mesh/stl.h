#pragma once
// STL import: an ASCII or binary triangle mesh becomes the relief work file "RELAR0.TMR". The
// triangles are streamed into the mesh work file "VekAR2.TMP" (three code-12 records each)
// while their box is measured; then a grid is laid over the box, the triangles are drawn into an
// in-memory relief (highest surface kept), the relief is tidied and stored.
#include <cstdint>
#include <string>

#include "relief/memory_relief.h"

namespace rg {

// Extent box of the written vertices. Only a strictly lower / higher value moves a bound, so
// NaN coordinates never do.
struct MeshBox {
  float minX, minY, minZ, maxX, maxY, maxZ;
  void Include(float x, float y, float z) {
    if (x < minX) minX = x;
    if (y < minY) minY = y;
    if (z < minZ) minZ = z;
    if (x > maxX) maxX = x;
    if (y > maxY) maxY = y;
    if (z > maxZ) maxZ = z;
  }
  bool HasArea() const { return minX < maxX && minY < maxY; }
};
// Start values: X and Y +-100000; Z 10000 / -10000 for STL, 0 / 0 for DXF (the box always holds
// Z = 0 there).
inline MeshBox StlStartBox() {
  return {100000.0f, 100000.0f, 10000.0f, -100000.0f, -100000.0f, -10000.0f};
}

// Format decision: ASCII only if the first line, leading blanks (spaces and tabs) removed,
// begins with SOLID and the second line, likewise, with FACET NORMAL (any letter case).
bool IsAsciiStl(const std::string& path);

// The batch driver passes unattended = true. Outcome in ResultState and the relief work file.
// A source that yields no relief (no triangle, or no extent in X or Y) sets ResultState 1 and
// leaves "RELAR0.TMR" as it was.
void ImportStl(bool unattended, const std::string& path, float stepX, float stepY);

// Relief building shared with the DXF import: window from the box, DefineReliefFromExtent, an
// empty in-memory relief, the scan (faces: ScanFaceFile, else ScanTriangleFile), CloseRowGaps
// (3), FillSingleGaps, MedianSmooth, StoreMemoryRelief.
void BuildMeshRelief(const MeshBox& box, float stepX, float stepY, bool faceLayout);

}  // namespace rg
