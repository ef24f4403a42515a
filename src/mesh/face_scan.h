#pragma once
// Face scan: draws the triangles and four-cornered faces of the mesh work file "VekAR2.TMP" into a
// built in-memory relief by horizontal scan lines, one per grid row. A cell only ever takes a
// higher height than it holds, so overlapping faces leave the highest surface (the mesh seen
// from above). Cells no face reaches stay empty (-32767).
#include <cstdint>

#include "relief/memory_relief.h"
#include "vectors/vector_file.h"

namespace rg {

inline constexpr const char* MeshWorkFileName = "VekAR2.TMP";

// Triangle: one span per scan line, the walk stops after two crossings.
// Face: every edge is walked, up to four crossings and two spans per line.
enum class PolygonKind : uint8_t { Triangle, Face };

// At most five points (a face closed by its first vertex) give four edges and four crossings.
inline constexpr int MaxPolygonPoints = 5;
inline constexpr int MaxScanCrossings = 4;

// The scan's values follow extended-precision arithmetic; most are computed faster in double
// precision where that provably gives the same single or integer. True: always the extended
// computation (for checks that both give the same relief).
extern bool FaceScanExtendedOnly;

// Groups of three code-12 records. Polls for a cancel after every triangle (ResultState 1).
void ScanTriangleFile(MemoryRelief& relief);
// A code-11 record and the four records after it (as the DXF import writes them). No cancel.
void ScanFaceFile(MemoryRelief& relief);

// One polygon, given closed (first point repeated at the end): 4 points for a triangle, up to 5
// for a face. Points with a NaN Y describe no place and are not drawn.
void ScanPolygon(MemoryRelief& relief, const VectorRecord* points, int pointCount,
                 PolygonKind kind);

// Crossings of the scan line y with the polygon's edges. A line that meets a vertex exactly or
// crosses an odd number of edges is moved down by Y step / 20 and tried again, 11 attempts in
// all; the result is then no crossing. Returns the count (0, 2 or 4); crossings[i].y is the
// possibly shifted line.
int FindScanCrossings(const MemoryRelief& relief, float y, const VectorRecord* points,
                      int pointCount, PolygonKind kind, VectorRecord crossings[MaxScanCrossings]);

// One span on the current row: zLow belongs to xLow, zHigh to xHigh, xLow <= xHigh.
void DrawHeightSpan(MemoryRelief& relief, float xLow, float xHigh, float zLow, float zHigh);

// One cell of the current row: the height of z, limited to -32768..32767, if it is higher.
void RaiseCell(MemoryRelief& relief, int32_t column, float z);

}  // namespace rg
