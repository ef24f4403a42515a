// Face scan on hand-made built reliefs: spans, crossings with their shifted retries, whole
// polygons.
#include <gtest/gtest.h>
#include <cstring>

#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "mesh/face_scan.h"
#include "platform/globals.h"
#include "platform/workers.h"

namespace rg {
namespace {

// A built relief of cols x rows empty cells; row 0 is the lowest Y.
MemoryRelief MakeRelief(uint16_t cols, uint16_t rows, float xStep = 1, float yStep = 1,
                        float zStep = 1, float xOrigin = 0, float yOrigin = 0, float zOrigin = 0) {
  MemoryRelief r;
  r.header.columnCount = cols;
  r.header.rowCount = rows;
  r.header.xStep = xStep;
  r.header.yStep = yStep;
  r.header.zStep = zStep;
  r.header.xOrigin = xOrigin;
  r.header.yOrigin = yOrigin;
  r.header.zOrigin = zOrigin;
  r.columns = cols;
  r.rows = rows;
  r.cells.reset(new int16_t[size_t(cols) * rows]);
  for (size_t i = 0; i < size_t(cols) * rows; ++i) r.cells[i] = EmptyCell;
  r.currentRow = r.Row(0);
  return r;
}

std::vector<int16_t> RowOf(const MemoryRelief& r, uint32_t k) {
  return std::vector<int16_t>(r.Row(k), r.Row(k) + r.columns);
}

VectorRecord P(float x, float y, float z = 0) { return VectorRecord{DrawTo3D, x, y, z}; }

constexpr int16_t E = EmptyCell;

TEST(DrawHeightSpan, CellsByTheirCentres) {
  struct Case {
    const char* what;
    float xLow, xHigh, zLow, zHigh;
    std::vector<int16_t> expect;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      // ends right of / left of their cell centre take their end's height; centres inside
      // are interpolated: z = 10 + 10 (x - 0.4), so 16 at x = 1 and 26 at x = 2
      {"0.4 to 2.6", 0.4f, 2.6f, 10, 32, {10, 16, 26, 32, E, E}},
      {"both ends in one cell", 1.2f, 1.4f, 5, 9, {E, 5, E, E, E, E}},
      {"ends on centres", 1.0f, 4.0f, 0, 30, {E, 0, 10, 20, 30, E}},
      {"clipped left", -3.0f, 1.0f, 0, 40, {30, 40, E, E, E, E}},
      {"clipped right", 4.0f, 9.0f, 0, 50, {E, E, E, E, 0, 10}},
      {"left of the grid", -5.0f, -0.6f, 1, 1, {E, E, E, E, E, E}},
      {"right of the grid", 5.6f, 8.0f, 1, 1, {E, E, E, E, E, E}},
      {"NaN end", nan, 2.0f, 1, 1, {E, E, E, E, E, E}},
      {"NaN height", 1.0f, 3.0f, nan, nan, {E, E, E, E, E, E}},
      // interior heights above 32767 are skipped, an end cell is limited to 32767
      {"too high", 0.4f, 2.6f, 40000, 40000, {32767, E, E, 32767, E, E}},
      {"huge coordinates", -1e30f, 1e30f, 7, 7, {7, 7, 7, 7, 7, 7}},
  };
  for (const Case& c : cases) {
    MemoryRelief r = MakeRelief(6, 1);
    DrawHeightSpan(r, c.xLow, c.xHigh, c.zLow, c.zHigh);
    EXPECT_EQ(RowOf(r, 0), c.expect) << c.what;
  }
}

TEST(DrawHeightSpan, KeepsTheHigherHeightAndUsesTheScales) {
  // X step 0.5 from X origin 10, Z step 0.25 from Z origin 1
  MemoryRelief r = MakeRelief(5, 1, 0.5f, 1, 0.25f, 10.0f, 0, 1.0f);
  r.Row(0)[2] = 9;  // already higher than what the span brings there (z 2 -> 4)
  DrawHeightSpan(r, 10.0f, 12.0f, 1.0f, 3.0f);
  EXPECT_EQ(RowOf(r, 0), (std::vector<int16_t>{0, 2, 9, 6, 8}));
  DrawHeightSpan(r, 10.0f, 12.0f, 0.0f, 0.0f);  // lower everywhere: nothing changes
  EXPECT_EQ(RowOf(r, 0), (std::vector<int16_t>{0, 2, 9, 6, 8}));
}

TEST(RaiseCell, RoundsHalvesToEvenAndLimits) {
  MemoryRelief r = MakeRelief(6, 1);
  RaiseCell(r, 0, 2.5f);
  RaiseCell(r, 1, 3.5f);
  RaiseCell(r, 2, -1e9f);  // limited to -32768: not higher than the empty marker
  RaiseCell(r, 3, 1e9f);
  RaiseCell(r, 4, -32766.0f);
  RaiseCell(r, 9, 5.0f);  // outside the row: ignored
  EXPECT_EQ(RowOf(r, 0), (std::vector<int16_t>{2, 4, E, 32767, -32766, E}));
}

TEST(FindScanCrossings, TriangleCrossingsAndShifts) {
  MemoryRelief r = MakeRelief(10, 10, 1, 2.0f);  // Y step 2: shift 0.1
  VectorRecord c[MaxScanCrossings];
  // Apex (4, 8), base from (0, 0) to (8, 0).
  const VectorRecord tri[4] = {P(0, 0, 0), P(8, 0, 0), P(4, 8, 8), P(0, 0, 0)};
  ASSERT_EQ(FindScanCrossings(r, 4.0f, tri, 4, PolygonKind::Triangle, c), 2);
  EXPECT_FLOAT_EQ(c[0].x, 6.0f);
  EXPECT_FLOAT_EQ(c[0].z, 4.0f);
  EXPECT_FLOAT_EQ(c[1].x, 2.0f);
  EXPECT_EQ(c[0].y, 4.0f);

  // A line through a vertex (the apex, or the base edge lying on it) is moved down by Y step / 20.
  ASSERT_EQ(FindScanCrossings(r, 8.0f, tri, 4, PolygonKind::Triangle, c), 2);
  EXPECT_FLOAT_EQ(c[0].y, 7.9f);
  EXPECT_NEAR(c[0].x, 4.05, 1e-5);
  const VectorRecord flatTop[4] = {P(0, 6), P(8, 6), P(4, 0), P(0, 6)};
  ASSERT_EQ(FindScanCrossings(r, 6.0f, flatTop, 4, PolygonKind::Triangle, c), 2);
  EXPECT_FLOAT_EQ(c[0].y, 5.9f);

  // Above the triangle: no crossing, no shift needed.
  EXPECT_EQ(FindScanCrossings(r, 9.0f, tri, 4, PolygonKind::Triangle, c), 0);
}

TEST(FindScanCrossings, FaceCrossings) {
  MemoryRelief r = MakeRelief(10, 10);
  VectorRecord c[MaxScanCrossings];
  // A bow-tie: its edges cross, so a line below the crossing point meets four edges.
  const VectorRecord bowTie[5] = {P(0, 0), P(8, 8), P(8, 0), P(0, 8), P(0, 0)};
  EXPECT_EQ(FindScanCrossings(r, 2.0f, bowTie, 5, PolygonKind::Face, c), 4);
  // A triangle written as a face (fourth vertex = third): the zero-length edge adds nothing.
  const VectorRecord tri[5] = {P(0, 0), P(8, 0), P(4, 8), P(4, 8), P(0, 0)};
  EXPECT_EQ(FindScanCrossings(r, 3.0f, tri, 5, PolygonKind::Face, c), 2);
  // An open polygon (a group cut short by the end of the file) crosses one edge: odd on every
  // one of the eleven attempts, so no crossing at all.
  const VectorRecord open[3] = {P(0, 0), P(8, 0), P(4, 8)};
  EXPECT_EQ(FindScanCrossings(r, 3.0f, open, 3, PolygonKind::Face, c), 0);
}

TEST(ScanPolygon, PlaneIsDrawnRowByRow) {
  // z = x over a square of two triangles. Every scan line lies 0.1 Y step above its row, so the
  // top grid line (Y 4) is not reached; the others hold z / Z step at every centre. Cells on the
  // shared diagonal are an end cell of both spans and take the crossing's height (x + 0.1).
  MemoryRelief r = MakeRelief(5, 5, 1, 1, 0.01f);
  const VectorRecord a[4] = {P(0, 0, 0), P(4, 0, 4), P(4, 4, 4), P(0, 0, 0)};
  const VectorRecord b[4] = {P(0, 0, 0), P(4, 4, 4), P(0, 4, 0), P(0, 0, 0)};
  ScanPolygon(r, a, 4, PolygonKind::Triangle);
  ScanPolygon(r, b, 4, PolygonKind::Triangle);
  for (uint32_t k = 0; k < 4; ++k) {
    std::vector<int16_t> expect = {0, 100, 200, 300, 400};
    expect[k] = int16_t(100 * k + 10);
    EXPECT_EQ(RowOf(r, k), expect) << "row " << k;
  }
  EXPECT_EQ(RowOf(r, 4), std::vector<int16_t>(5, E));
}

TEST(ScanPolygon, HighestSurfaceKeptInEitherOrder) {
  const VectorRecord low[4] = {P(-1, -1, 1), P(6, -1, 1), P(-1, 6, 1), P(-1, -1, 1)};
  const VectorRecord high[4] = {P(0.5f, 0.5f, 2), P(3.5f, 0.5f, 2), P(0.5f, 3.5f, 2),
                                P(0.5f, 0.5f, 2)};
  MemoryRelief first = MakeRelief(5, 5);
  MemoryRelief second = MakeRelief(5, 5);
  ScanPolygon(first, low, 4, PolygonKind::Triangle);
  ScanPolygon(first, high, 4, PolygonKind::Triangle);
  ScanPolygon(second, high, 4, PolygonKind::Triangle);
  ScanPolygon(second, low, 4, PolygonKind::Triangle);
  for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(RowOf(first, k), RowOf(second, k)) << k;
  EXPECT_EQ(first.At(1, 1), 2);
  EXPECT_EQ(first.At(4, 0), 1);
}

TEST(ScanPolygon, FacesOutsideOrBrokenDrawNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<VectorRecord> points;
  };
  const std::vector<Case> cases = {
      {"below the grid", {P(0, -9), P(4, -9), P(2, -5), P(0, -9)}},
      {"above the grid", {P(0, 19), P(4, 19), P(2, 25), P(0, 19)}},
      {"left of the grid", {P(-9, 0), P(-5, 0), P(-7, 4), P(-9, 0)}},
      {"NaN Y", {P(0, 0), P(4, nan), P(2, 4), P(0, 0)}},
      {"infinite Y", {P(0, -inf), P(4, inf), P(2, 4), P(0, -inf)}},
  };
  for (const Case& c : cases) {
    MemoryRelief r = MakeRelief(5, 5);
    ScanPolygon(r, c.points.data(), int(c.points.size()), PolygonKind::Triangle);
    for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(RowOf(r, k), std::vector<int16_t>(5, E)) << c.what;
  }
}

TEST(ScanPolygon, TallFaceIsClippedToTheRows) {
  // A face reaching far beyond the grid in Y: one line per grid row, each row written once.
  MemoryRelief r = MakeRelief(3, 4);
  const VectorRecord face[5] = {P(-1, -1e6f, 5), P(3, -1e6f, 5), P(3, 1e6f, 5), P(-1, 1e6f, 5),
                                P(-1, -1e6f, 5)};
  ScanPolygon(r, face, 5, PolygonKind::Face);
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(RowOf(r, k), std::vector<int16_t>(3, 5)) << k;
}

}  // namespace
}  // namespace rg

namespace rg {
namespace {

// The double-precision fast paths must give exactly the relief of the extended computation:
// random triangles and faces, many of them with vertices on grid lines, cell centres and
// half-cells (where the rounding decisions are closest), over grids with odd origins and steps.
TEST(ScanPolygon, FastPathsMatchTheExtendedComputation) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  struct Grid {
    uint16_t cols, rows;
    float xs, ys, zs, xo, yo, zo;
  };
  const Grid grids[] = {{40, 30, 1, 1, 0.01f, 0, 0, 0},
                        {64, 48, 0.05f, 0.05f, 0.0005f, -12.35f, 7.1f, -3.0f},
                        {33, 57, 0.3f, 0.001f, 0.1f, 9999.5f, -9999.9f, 999.0f},
                        // a regular fine mesh, as a tessellated terrain gives it
                        {60, 60, 0.05f, 0.05f, 0.001f, 0, 0, 0},
                        // far origin: row positions not exact in double
                        {40, 40, 0.013f, 0.013f, 0.01f, 1.0e7f, 3.0e7f, 0}};
  for (const Grid& gr : grids) {
    MemoryRelief fast = MakeRelief(gr.cols, gr.rows, gr.xs, gr.ys, gr.zs, gr.xo, gr.yo, gr.zo);
    MemoryRelief exact = MakeRelief(gr.cols, gr.rows, gr.xs, gr.ys, gr.zs, gr.xo, gr.yo, gr.zo);
    auto coordinate = [&](float origin, float step, uint16_t count) {
      // a grid position, a cell edge, a point 0.1 step above a line, or anywhere
      const float at = float(int(unit(rng) * (count + 4)) - 2);
      switch (rng() % 4) {
        case 0: return origin + at * step;
        case 1: return origin + (at + 0.5f) * step;
        case 2: return origin + (at + 0.1f) * step;
        default: return origin + (unit(rng) * (count + 4) - 2) * step;
      }
    };
    for (int n = 0; n < 4000; ++n) {
      VectorRecord p[5];
      const int corners = n % 2 == 0 ? 3 : 4;
      for (int i = 0; i < corners; ++i)
        p[i] = P(coordinate(gr.xo, gr.xs, gr.cols), coordinate(gr.yo, gr.ys, gr.rows),
                 gr.zo + (unit(rng) * 600 - 100) * gr.zs * (rng() % 3 == 0 ? 100 : 1));
      if (n % 10 == 4) {
        // half a square cell of a regular mesh: a 45-degree edge, whose crossings often lie
        // exactly half way between two singles
        const float side = gr.xs * float(1 + rng() % 5) * (rng() % 2 ? 1.0f : 1.0f / 3);
        p[1] = P(p[0].x + side, p[0].y + side, p[1].z);
        p[2] = P(p[0].x + side, p[0].y, p[2].z);
      }
      p[corners] = p[0];
      const PolygonKind kind = corners == 3 ? PolygonKind::Triangle : PolygonKind::Face;
      FaceScanExtendedOnly = false;
      ScanPolygon(fast, p, corners + 1, kind);
      FaceScanExtendedOnly = true;
      ScanPolygon(exact, p, corners + 1, kind);
      FaceScanExtendedOnly = false;
    }
    for (uint32_t k = 0; k < gr.rows; ++k)
      ASSERT_EQ(RowOf(fast, k), RowOf(exact, k)) << "row " << k;
  }
}

// Crossings of 45-degree edges of a fine regular mesh: the exact crossing often lies half way
// between two singles, where only the extended computation decides. Both ways must give the
// same points, bit for bit.
TEST(FindScanCrossings, DiagonalEdgesMatchTheExtendedComputation) {
  MemoryRelief r = MakeRelief(800, 800, 0.05f, 0.05f, 0.001f);
  auto bits = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  for (int i = 0; i < 300; ++i) {
    const float x0 = 100.0f * float(i) / 707.0f, x1 = 100.0f * float(i + 1) / 707.0f;
    const float y0 = 100.0f * float(i / 3) / 707.0f, y1 = 100.0f * float(i / 3 + 1) / 707.0f;
    const VectorRecord tri[4] = {P(x0, y0, 5.1f + 0.01f * i), P(x1, y1, 5.3f), P(x0, y1, 4.9f),
                                 P(x0, y0, 5.1f + 0.01f * i)};
    for (float y = y1 + 0.005f; y > y0 - 0.01f; y -= 0.0125f) {
      VectorRecord fast[MaxScanCrossings], exact[MaxScanCrossings];
      FaceScanExtendedOnly = false;
      const int n = FindScanCrossings(r, y, tri, 4, PolygonKind::Triangle, fast);
      FaceScanExtendedOnly = true;
      const int m = FindScanCrossings(r, y, tri, 4, PolygonKind::Triangle, exact);
      FaceScanExtendedOnly = false;
      ASSERT_EQ(n, m) << i << " " << y;
      for (int k = 0; k < n; ++k) {
        ASSERT_EQ(bits(fast[k].x), bits(exact[k].x)) << i << " " << y << " " << k;
        ASSERT_EQ(bits(fast[k].y), bits(exact[k].y)) << i << " " << y << " " << k;
        ASSERT_EQ(bits(fast[k].z), bits(exact[k].z)) << i << " " << y << " " << k;
      }
    }
  }
}

}  // namespace
}  // namespace rg

#include "mesh_test_util.h"

namespace rg {
namespace {

// The worker count a test sets goes back to the process's own in TearDown, whatever assertion
// ended the test.
class FaceFile : public meshtest::ScratchDir {
 protected:
  void TearDown() override {
    SetWorkerCount(0);
    meshtest::ScratchDir::TearDown();
  }
};

// Groups of the face layout: a group starts only at a code-11 record (records before it are
// passed over, so a face stored without its code 11 is not drawn) and takes the four records
// after it; a group cut short by the end of the file is still drawn with what it has.
TEST_F(FaceFile, GroupsStartAtCode11) {
  auto face = [](uint8_t firstCode, float x0, float x1, float z) {
    return std::vector<VectorRecord>{{firstCode, x0, 0.5f, z},
                                     {DrawTo3D, x1, 0.5f, z},
                                     {DrawTo3D, x1, 3.5f, z},
                                     {DrawTo3D, x0, 3.5f, z},
                                     {DrawTo3D, x0, 0.5f, z}};
  };
  std::vector<VectorRecord> records = {{DrawTo3D, 9, 9, 9}};                 // stray record
  for (const auto& r : face(MoveTo, 0.5f, 3.5f, 5)) records.push_back(r);    // drawn
  for (const auto& r : face(DrawTo3D, 4.5f, 7.5f, 6)) records.push_back(r);  // no code 11
  // cut short: code 11 and two more records, an open path over columns 8..12
  records.push_back({MoveTo, 8, 0, 7});
  records.push_back({DrawTo3D, 10, 4, 7});
  records.push_back({DrawTo3D, 12, 0, 7});
  std::string bytes;
  for (const VectorRecord& r : records) {
    uint8_t b[13];
    PackVectorRecord(r, b);
    bytes.append(reinterpret_cast<const char*>(b), 13);
  }
  meshtest::WriteFile(VectorWorkFile2, bytes);

  MemoryRelief relief = MakeRelief(14, 5);
  ScanFaceFile(relief);
  // cell 4 is the right end cell of the first face (3.5 rounds to 4); the face without code 11
  // would have raised it to 6
  EXPECT_EQ(RowOf(relief, 2), (std::vector<int16_t>{5, 5, 5, 5, 5, E, E, E, E, 7, 7, 7, E, E}));
  EXPECT_EQ(relief.At(6, 1), E);
}

}  // namespace
}  // namespace rg

namespace rg {
namespace {

// The triangle file is read in chunks of 5000 records, which do not hold whole triangles: every
// triangle, the ones across a chunk boundary included, must draw as ScanPolygon draws it; one
// or two records left at the end are no triangle.
TEST_F(FaceFile, TrianglesAcrossChunks) {
  // each triangle in a 3 x 3 block of its own, so each one shows in the relief
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> jitter(0.0f, 0.4f), height(0.0f, 50.0f);
  std::vector<VectorRecord> records;
  for (int i = 0; i < 3400; ++i) {
    const float x = float(3 * (i % 66)), y = float(3 * (i / 66));
    records.push_back(P(x + jitter(rng), y + jitter(rng), height(rng)));
    records.push_back(P(x + 2.6f - jitter(rng), y + jitter(rng), height(rng)));
    records.push_back(P(x + jitter(rng), y + 2.6f - jitter(rng), height(rng)));
  }
  records.push_back(P(0, 0, 99));
  records.push_back(P(190, 150, 99));
  std::string bytes;
  for (const VectorRecord& r : records) {
    uint8_t b[13];
    PackVectorRecord(r, b);
    bytes.append(reinterpret_cast<const char*>(b), 13);
  }
  meshtest::WriteFile(VectorWorkFile2, bytes);
  MemoryRelief direct = MakeRelief(200, 160, 1, 1, 0.01f);
  for (size_t i = 0; i + 3 <= records.size(); i += 3) {
    const VectorRecord tri[4] = {records[i], records[i + 1], records[i + 2], records[i]};
    ScanPolygon(direct, tri, 4, PolygonKind::Triangle);
  }
  // drawn face by face (one worker) or in bands of rows (several)
  for (int workers : {1, 2, 3, 8}) {
    SetWorkerCount(workers);
    MemoryRelief fromFile = MakeRelief(200, 160, 1, 1, 0.01f);
    ScanTriangleFile(fromFile);
    for (uint32_t k = 0; k < 160; ++k)
      ASSERT_EQ(RowOf(fromFile, k), RowOf(direct, k)) << k << " with " << workers << " workers";
  }
  EXPECT_EQ(ResultState, 0);
}

}  // namespace
}  // namespace rg

namespace rg {
namespace {

// ---- the fast paths' bounds: each fallback is reached, and each bound is needed -------------

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Restores the switches whatever a test does.
struct BoundSwitch {
  explicit BoundSwitch(FaceScanBound b) { FaceScanWeakenedBound = b; }
  ~BoundSwitch() {
    FaceScanWeakenedBound = FaceScanBound::None;
    FaceScanExtendedOnly = false;
  }
};

// The value of f under the extended computation, under the fast paths with their bounds, and
// under the fast paths with one bound weakened.
template <class F>
auto ThreeWays(FaceScanBound weakened, F f) {
  BoundSwitch s(FaceScanBound::None);
  FaceScanExtendedOnly = true;
  auto exact = f();
  FaceScanExtendedOnly = false;
  auto fast = f();
  FaceScanWeakenedBound = weakened;
  auto weak = f();
  return std::make_tuple(exact, fast, weak);
}

// Y step 49/64: 1 / step is inexact in double and (k + 0.5) * step is a single, so the quotient
// of such a Y is exactly a half in extended precision, a tie that rounds to the even row, while
// the double quotient lands a little off it.
TEST(FaceScanBounds, RowOfAHalfRow) {
  MemoryRelief r = MakeRelief(4, 8, 1, 0.765625f);
  const float y = 1.5f * 0.765625f;  // row 1.5: the even row is 2
  ResetFaceScanFallbacks();
  auto [exact, fast, weak] = ThreeWays(FaceScanBound::Row, [&] { return ScanRowOf(r, y); });
  EXPECT_EQ(exact, 2);
  EXPECT_EQ(fast, 2);
  EXPECT_GT(FaceScanFallbackTotals().row, 0u);
  EXPECT_EQ(weak, 1) << "the double quotient alone picks the other row";
}

// The same tie for a height: Z step 49/64, z = 1.5 Z steps rounds to the even 2.
TEST(FaceScanBounds, HeightOfAHalfStep) {
  auto cellAfterRaise = [] {
    MemoryRelief r = MakeRelief(2, 1, 1, 1, 0.765625f);
    RaiseCell(r, 0, 1.5f * 0.765625f);
    return r.Row(0)[0];
  };
  ResetFaceScanFallbacks();
  auto [exact, fast, weak] = ThreeWays(FaceScanBound::Height, cellAfterRaise);
  EXPECT_EQ(exact, 2);
  EXPECT_EQ(fast, 2);
  EXPECT_GT(FaceScanFallbackTotals().height, 0u);
  EXPECT_EQ(weak, 1);
}

// A column position whose extended quotient lies exactly half way between two singles (X step
// 49/64; x - X origin is exact and holds 31 bits): the tie goes to the even single, the double
// quotient to the other one.
TEST(FaceScanBounds, ColumnHalfWayBetweenSingles) {
  MemoryRelief r = MakeRelief(8, 1, 0.765625f, 1, 1, -0x1.1ae0d8p-9f);
  const float x = 0x1.21539p+0f;
  ResetFaceScanFallbacks();
  auto [exact, fast, weak] = ThreeWays(FaceScanBound::Column, [&] { return ScanColumnOf(r, x); });
  EXPECT_EQ(Bits(exact), Bits(0x1.7a9e0cp+0f));
  EXPECT_EQ(Bits(fast), Bits(exact));
  EXPECT_GT(FaceScanFallbackTotals().column, 0u);
  EXPECT_EQ(Bits(weak), Bits(0x1.7a9e0ap+0f));
}

// An edge from Y = -2^60 to Y = 1 and the line Y = 0.5: in double both differences round to
// 2^60, so |y - P.y| and |Q.y - P.y| look equal (t = 1, no crossing); in extended they differ
// and t = 1 - 2^-61 < 1 is a crossing. Only the slack of the t test sends it to the extended
// computation. Without it the line crosses one edge on each of its eleven attempts: none.
TEST(FaceScanBounds, CrossingOfAnEdgeFromFarAway) {
  MemoryRelief r = MakeRelief(8, 8);
  const VectorRecord tri[4] = {P(0, -0x1p60f, 0), P(4, 1, 2), P(8, -1, 0), P(0, -0x1p60f, 0)};
  auto crossings = [&] {
    VectorRecord c[MaxScanCrossings];
    return FindScanCrossings(r, 0.5f, tri, 4, PolygonKind::Triangle, c);
  };
  ResetFaceScanFallbacks();
  auto [exact, fast, weak] = ThreeWays(FaceScanBound::CrossingT, crossings);
  EXPECT_EQ(exact, 2);
  EXPECT_EQ(fast, 2);
  EXPECT_GT(FaceScanFallbackTotals().crossingRange, 0u);
  EXPECT_EQ(weak, 0);
}

// An edge whose extended crossing lies exactly half way between two singles (t = 35/49, Y step
// 49/64 so 1 / (Q.y - P.y) is inexact in double): the tie goes to the even single, the double
// value alone to the other one. The third edge closes the pair of crossings.
TEST(FaceScanBounds, CrossingHalfWayBetweenSingles) {
  MemoryRelief r = MakeRelief(8, 8);
  const VectorRecord tri[4] = {P(-0x1.a8b044p-3f, 0), P(-0x1.2501eap+1f, 0.765625f),
                               P(5, 0.765625f), P(-0x1.a8b044p-3f, 0)};
  auto firstX = [&] {
    VectorRecord c[MaxScanCrossings];
    return FindScanCrossings(r, 35.0f / 64, tri, 4, PolygonKind::Triangle, c) == 2 ? Bits(c[0].x)
                                                                                   : 0u;
  };
  ResetFaceScanFallbacks();
  auto [exact, fast, weak] = ThreeWays(FaceScanBound::Crossing, firstX);
  EXPECT_EQ(exact, Bits(-0x1.b1bfe4p+0f));
  EXPECT_EQ(fast, exact);
  EXPECT_GT(FaceScanFallbackTotals().crossingValue, 0u);
  EXPECT_EQ(weak, Bits(-0x1.b1bfe2p+0f));
}

// A first scan line whose snapped grid line Y origin + Y step * k is not exact in double:
// Y origin 2^25 (singles 4 apart there) and Y step * 59 = 2 + 2^-28, just above the half way
// point between two singles. Extended precision keeps the excess and rounds up to 2^25 + 4 (the
// line then selects the top row); the sum in double drops it and rounds the tie down to 2^25
// (row 0). A top above the grid snaps to the top row.
TEST(FaceScanBounds, SnappedLineNotExactInDouble) {
  MemoryRelief r = MakeRelief(8, 60, 1, 0x1.15b1e6p-5f, 1, 0, 0x1p25f);
  const VectorRecord tri[4] = {P(-1, 0x1p25f - 100, 5), P(9, 0x1p25f - 100, 5),
                               P(4, 0x1p25f + 100, 5), P(-1, 0x1p25f - 100, 5)};
  auto edgeRows = [&] {
    for (size_t i = 0; i < size_t(r.columns) * r.rows; ++i) r.cells[i] = E;
    ScanPolygon(r, tri, 4, PolygonKind::Triangle);
    return std::make_pair(RowOf(r, 0), RowOf(r, 59));
  };
  ResetFaceScanFallbacks();
  auto [exact, fast, weak] = ThreeWays(FaceScanBound::RangeExactness, edgeRows);
  const std::vector<int16_t> empty(8, E);
  EXPECT_EQ(exact.first, empty);
  EXPECT_NE(exact.second, empty);
  EXPECT_EQ(fast, exact);
  EXPECT_GT(FaceScanFallbackTotals().range, 0u);
  EXPECT_NE(weak.first, empty);
}

// The same on a whole mesh: 45-degree edges of a fine regular mesh meet many such halves.
TEST(FaceScanBounds, DiagonalEdgesReachTheFallback) {
  MemoryRelief r = MakeRelief(800, 800, 0.05f, 0.05f, 0.001f);
  ResetFaceScanFallbacks();
  for (int i = 0; i < 300; ++i) {
    const float x0 = 100.0f * float(i) / 707.0f, x1 = 100.0f * float(i + 1) / 707.0f;
    const float y0 = 100.0f * float(i / 3) / 707.0f, y1 = 100.0f * float(i / 3 + 1) / 707.0f;
    const VectorRecord tri[4] = {P(x0, y0, 5.1f), P(x1, y1, 5.3f), P(x0, y1, 4.9f),
                                 P(x0, y0, 5.1f)};
    ScanPolygon(r, tri, 4, PolygonKind::Triangle);
  }
  EXPECT_GT(FaceScanFallbackTotals().crossingValue, 0u);
}

}  // namespace
}  // namespace rg
