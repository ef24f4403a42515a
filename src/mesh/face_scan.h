#pragma once
// Face scan: draws the triangles and four-cornered faces of the mesh work file "VekAR2.TMP" into a
// built in-memory relief by horizontal scan lines, one per grid row. A cell only ever takes a
// higher height than it holds, so overlapping faces leave the highest surface (the mesh seen
// from above). Cells no face reaches stay empty (-32767).
#include <cstdint>

#include "relief/memory_relief.h"
#include "vectors/vector_file.h"

namespace rg {

// Triangle: one span per scan line, the walk stops after two crossings.
// Face: every edge is walked, up to four crossings and two spans per line.
enum class PolygonKind : uint8_t { Triangle, Face };

// At most five points (a face closed by its first vertex) give four edges and four crossings.
inline constexpr int MaxPolygonPoints = 5;
inline constexpr int MaxScanCrossings = 4;

// The scan's values follow extended-precision arithmetic; several are computed faster in double
// precision where that provably gives the same single or integer. True: always the extended
// computation (for checks that both give the same relief).
extern bool FaceScanExtendedOnly;

// Times the fast paths handed a value over to the extended computation, summed over every
// thread since the last reset (for tests that build inputs on which each must happen).
struct FaceScanFallbacks {
  uint64_t row = 0;            // row of a scan line or of the highest vertex
  uint64_t height = 0;         // height of an end cell
  uint64_t column = 0;         // column position of a span end
  uint64_t crossingRange = 0;  // whether a line crosses an edge (t against 0 and 1)
  uint64_t crossingValue = 0;  // X or Z of a crossing
  uint64_t range = 0;          // first and last scan line of a polygon
};
FaceScanFallbacks FaceScanFallbackTotals();
void ResetFaceScanFallbacks();

// For tests only: removes the slack of one fast path's bound (or its exactness test), which
// must then change some relief. None in every real run.
enum class FaceScanBound : uint8_t {
  None,
  Row,
  Height,
  Column,
  CrossingT,
  Crossing,
  RangeExactness
};
extern FaceScanBound FaceScanWeakenedBound;
// For tests: two of the scan's values on their own, as the scan computes them. The grid row
// nearest to y (SelectRowForY's rule) and (x - X origin) / X step as a single.
int32_t ScanRowOf(const MemoryRelief& relief, float y);
float ScanColumnOf(const MemoryRelief& relief, float x);

// Scans of the mesh work file draw on every worker (platform/workers.h): the main thread reads
// the faces and makes every progress report and cancel poll, in file order; with more than one
// worker it gathers up to 2^18 faces (20 MB) and the workers draw them in bands of rows. A
// cancel still draws the faces up to the one polled, so the cells do not depend on the number
// of workers either way. The relief's current row is left as it was.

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
