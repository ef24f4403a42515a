// Face scan: triangles and four-cornered faces drawn into the in-memory relief by scan lines,
// keeping the highest surface. One concern, kept in one file on purpose: each fast path of the
// scan stands next to the derivation of its bound and its exact fallback, and splitting them
// apart would separate a shortcut from the argument that makes it safe.
#include "mesh/face_scan.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "display/display.h"
#include "platform/globals.h"
#include "platform/little_endian.h"
#include "platform/rounding.h"
#include "platform/workers.h"

namespace rg {

bool FaceScanExtendedOnly = false;
FaceScanBound FaceScanWeakenedBound = FaceScanBound::None;

namespace {

// ---- fallback counters ----------------------------------------------------------------------
//
// Each fast path below counts the times it hands over to the extended computation. The counts
// are kept per thread (no sharing in the hot loops) and added to the totals when a thread
// finishes its part of a scan.

thread_local FaceScanFallbacks LocalFallbacks;
std::atomic<uint64_t> TotalRow{0}, TotalHeight{0}, TotalColumn{0}, TotalCrossingRange{0},
    TotalCrossingValue{0}, TotalRange{0};

void FlushFallbacks() {
  FaceScanFallbacks& l = LocalFallbacks;
  auto add = [](std::atomic<uint64_t>& total, uint64_t& local) {
    if (local != 0) total.fetch_add(local, std::memory_order_relaxed);
    local = 0;
  };
  add(TotalRow, l.row);
  add(TotalHeight, l.height);
  add(TotalColumn, l.column);
  add(TotalCrossingRange, l.crossingRange);
  add(TotalCrossingValue, l.crossingValue);
  add(TotalRange, l.range);
}

// ---- rounding -------------------------------------------------------------------------------
//
// Rounding to the nearest integer, halves to even, goes through the magic numbers of
// platform/rounding.h: exact below their limits, and each a non-decreasing function of v.
static_assert(FLT_EVAL_METHOD == 0, "single and double arithmetic must not be carried out wider");

// ---- the fast paths and their bounds --------------------------------------------------------
//
// The values of the scan are defined by extended-precision arithmetic on single-precision
// inputs: each operation rounded to a 64-bit significand (unit roundoff U = 2^-64), each stored
// value then rounded to single. The quotients of rows, columns and end-cell heights and the edge
// crossings are computed here in double precision (unit roundoff u = 2^-53) together with a
// bound e on the distance between the double result d and the extended result; when every
// number in [d - e, d + e] rounds to the same single or integer, so does the extended result,
// since rounding is non-decreasing. Otherwise the extended computation runs and counts a
// fallback. The scan range is taken in double when its sums are exact (FastScanRange). The
// span heights have no such path: the running value and its step are extended values whose
// every addition counts, and the extended additions cost little.
//
// No double operation below leaves the normal range: the inputs are singles (magnitudes
// 2^-149 .. 2^128, differences of singles at least 2^-149 apart or 0), and the results are
// tested against 1e30 before they are used, so every relative bound holds as written.
constexpr double Unit = 0x1p-53;

// Slack factors of the bounds. A test weakens one of them to 0 through FaceScanWeakenedBound
// to show that it is needed.
constexpr double QuotientSlack = 8 * Unit;   // (a - b) / s: see QuotientWithin
constexpr double CrossingTSlack = 8 * Unit;  // t of an edge crossing against 0 and 1
constexpr double CrossingSlack = 16 * Unit;  // X and Z of an edge crossing

inline bool SameBits(float a, float b) {
  uint32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y;
}

// The single that every value within e of d rounds to. fl(d - e) and fl(d + e) may fall up to
// u |d +- e| inside [d - e, d + e]; the callers' bounds allow for that.
inline bool SingleWithin(double d, double e, float& out) {
  if (!(std::fabs(d) < 1e30 && e < 1e30)) return false;
  const float lo = (float)(d - e), hi = (float)(d + e);
  if (!SameBits(lo, hi)) return false;
  out = lo;
  return true;
}

// The header values the scan works with, taken once per call. A grid without cells, or with
// steps or origins that are not finite positive numbers, is not drawn into.
struct ScanGrid {
  MemoryRelief* relief = nullptr;
  int32_t columns = 0;
  int32_t rows = 0;
  // kept as stored (single); every use widens them to extended, which is exact
  float xOrigin = 0, yOrigin = 0, zOrigin = 0;
  float xStep = 1, yStep = 1, zStep = 1;
  float shift = 0.05f;  // Y step / 20: a scan line that meets a vertex moves down by it
  float margin = 0.1f;  // 0.1 Y step: the first line lies that far above its grid line
  // 1 / step in double: the fast quotients multiply by these (QuotientWithin allows for it)
  double xStepInverse = 1, yStepInverse = 1, zStepInverse = 1;
  // the bounds' slack factors (a weakened one is 0)
  double rowSlack = QuotientSlack, heightSlack = QuotientSlack, columnSlack = QuotientSlack;
  double crossingTSlack = CrossingTSlack, crossingSlack = CrossingSlack;
  bool rangeChecked = true;  // false: the exactness test of FastScanRange is skipped
  bool fast = true;          // false: FaceScanExtendedOnly
  bool usable = false;
  // What the fast scan range needs (FastScanRange): the limits beyond which the highest vertex
  // snaps to an edge row (as singles: a top at or above snapAbove lies above grid top + Y step,
  // one at or below snapBelow below Y origin - Y step), those rows, and the lowest end line and
  // the grid top, exact in double (rangeFast false when one of them is not).
  float snapAbove = 0, snapBelow = 0;
  int32_t rowAbove = 0, rowBelow = 0;
  double lowestEnd = 0, gridTop = 0;
  float lowestEndSingle = 0;
  bool rangeFast = false;
};

bool PositiveFinite(float v) { return std::isfinite(v) && v > 0.0f; }

// QuotientWithin: the extended quotient q = fl(fl(a - b) / s) of singles a, b and a positive
// single s, from the double d = fl(fl(a - b) * fl(1 / s)).
//   Bounded: |d - q|.
//   By: d carries three double roundings, |d - x| <= 3.0001 u |x| for the exact x = (a - b) / s;
//   q carries two extended ones, |q - x| <= 2.0001 U |x| = 0.0010 u |x|. So |d - q| <= 3.002 u |x|
//   <= 3.003 u |d|.
//   Why 8 u |d| suffices: e = 8 u |d| is exact (a power of two times d); fl(d - e) and fl(d + e)
//   lie at most u (1 + 8u) |d| further in, so they still enclose q with 8 - 1.0001 - 3.003 > 3.9
//   u |d| to spare.
// Used for the row of a scan line (NearestRow), the columns of a span's ends (ColumnOf) and the
// height of an end cell (HeightOf), each with its own slack factor.

// ---- rows -----------------------------------------------------------------------------------

// The grid row nearest to y: Round((y - Y origin) / Y step), limited to 0..rows - 1, a quotient
// that is not finite giving row 0 (the rule of the in-memory relief's row selection).
[[gnu::cold, gnu::noinline]] int32_t NearestRowExtended(const ScanGrid& g, float y) {
  long double q = ((long double)y - g.yOrigin) / g.yStep;
  if (!std::isfinite(q)) return 0;
  if (q < -1.0L) q = -1.0L;
  if (q > (long double)g.rows) q = g.rows;
  const int64_t k = RoundExtendedToInt64(q);
  if (k >= g.rows) return g.rows - 1;
  return k < 0 ? 0 : int32_t(k);
}

// Fast path: QuotientWithin with slack rowSlack. Limiting q to -1..rows before rounding and the
// row to 0..rows - 1 after it is the same as rounding and then limiting to 0..rows - 1 (the
// limits are integers and rounding is non-decreasing), so a q strictly inside (-1, rows) needs
// only the rounding.
inline __attribute__((always_inline)) int32_t NearestRow(const ScanGrid& g, float y) {
  if (g.fast) {
    const double q = ((double)y - (double)g.yOrigin) * g.yStepInverse;
    if (q > -1.0 && q < (double)g.rows) {
      const double e = g.rowSlack * std::fabs(q);
      const double k = RoundDoubleSmall(q - e);
      if (k == RoundDoubleSmall(q + e)) {
        if (k >= (double)g.rows) return g.rows - 1;
        return k < 0 ? 0 : (int32_t)k;
      }
    }
    ++LocalFallbacks.row;
  }
  return NearestRowExtended(g, y);
}

// ---- scan range -----------------------------------------------------------------------------

// The smallest single above v and the largest below v.
float SingleAbove(long double v) {
  float f = (float)v;
  if ((long double)f <= v) f = std::nextafter(f, INFINITY);
  return f;
}
float SingleBelow(long double v) {
  float f = (float)v;
  if ((long double)f >= v) f = std::nextafter(f, -INFINITY);
  return f;
}

void PrepareRange(ScanGrid& g) {
  const long double gridTop = g.yOrigin + (long double)g.rows * g.yStep;
  g.snapAbove = SingleAbove(gridTop + g.yStep);
  g.snapBelow = SingleBelow((long double)g.yOrigin - g.yStep);
  g.rowAbove = NearestRowExtended(g, (float)gridTop);
  g.rowBelow = NearestRowExtended(g, g.yOrigin);
  const long double lowestEnd = (long double)g.yOrigin - g.margin;
  g.lowestEnd = (double)lowestEnd;
  g.gridTop = (double)gridTop;
  g.lowestEndSingle = (float)lowestEnd;
  g.rangeFast = ((long double)g.lowestEnd == lowestEnd && (long double)g.gridTop == gridTop &&
                 std::isfinite(g.gridTop) && std::isfinite(g.lowestEnd)) ||
                !g.rangeChecked;
}

ScanGrid MakeGrid(const MemoryRelief& relief) {
  ScanGrid g;
  g.relief = const_cast<MemoryRelief*>(&relief);
  const ReliefHeader& h = relief.header;
  g.columns = relief.columns;
  g.rows = relief.rows;
  g.xOrigin = h.xOrigin;
  g.yOrigin = h.yOrigin;
  g.zOrigin = h.zOrigin;
  g.xStep = h.xStep;
  g.yStep = h.yStep;
  g.zStep = h.zStep;
  g.shift = (float)((long double)h.yStep / 20.0L);
  g.margin = (float)(0.1L * h.yStep);
  g.xStepInverse = 1.0 / (double)h.xStep;
  g.yStepInverse = 1.0 / (double)h.yStep;
  g.zStepInverse = 1.0 / (double)h.zStep;
  g.fast = !FaceScanExtendedOnly;
  switch (FaceScanWeakenedBound) {
    case FaceScanBound::None: break;
    case FaceScanBound::Row: g.rowSlack = 0; break;
    case FaceScanBound::Height: g.heightSlack = 0; break;
    case FaceScanBound::Column: g.columnSlack = 0; break;
    case FaceScanBound::CrossingT: g.crossingTSlack = 0; break;
    case FaceScanBound::Crossing: g.crossingSlack = 0; break;
    case FaceScanBound::RangeExactness: g.rangeChecked = false; break;
  }
  g.usable = !relief.Empty() && PositiveFinite(h.xStep) && PositiveFinite(h.yStep) &&
             PositiveFinite(h.zStep) && std::isfinite(h.xOrigin) && std::isfinite(h.yOrigin) &&
             std::isfinite(h.zOrigin);
  if (g.usable) PrepareRange(g);
  return g;
}

// The scan lines of a polygon: Start Y, then one Y step lower each, while not below End Y.
struct ScanLines {
  float startY, endY;
};

// The range as defined, in extended precision. The first line lies 0.1 Y step above the grid
// line nearest to the highest vertex (SnapYToGrid). A top far outside the grid snaps to the
// grid's edge row either way; it is brought near first so the row index is never computed from
// a huge or infinite number.
[[gnu::cold, gnu::noinline]] ScanLines ExtendedScanRange(const ScanGrid& g, float top,
                                                         float bottom) {
  const long double gridTop = g.yOrigin + (long double)g.rows * g.yStep;
  long double snapFrom = top;
  if (snapFrom > gridTop + g.yStep) snapFrom = gridTop;
  if (snapFrom < (long double)g.yOrigin - g.yStep) snapFrom = g.yOrigin;
  const long double snapped =
      (long double)g.yOrigin + (long double)g.yStep * NearestRowExtended(g, (float)snapFrom);
  ScanLines lines;
  lines.startY = (float)((long double)(float)snapped + g.margin);
  long double end = (long double)bottom - g.margin;
  if (end < (long double)g.yOrigin - g.margin)
    end = (long double)g.yOrigin - g.margin;
  else if (end > gridTop)
    end = lines.startY;
  lines.endY = (float)end;
  return lines;
}

// a + b when it is exact in double (then the extended sum is the same number).
inline bool ExactSum(double a, double b, double& sum) {
  sum = a + b;
  const double bb = sum - a;
  return (a - (sum - bb)) + (b - bb) == 0.0;
}

// The same range in double: no bound, an exactness test. Every sum of the extended range is
// taken in double and kept only when it is exact (the two-sum error term is 0), so it is the
// exact sum, as the extended sum is too: 64 bits hold any sum that 53 bits hold. Y step * k is
// exact in both (24 by 15 bits). The comparisons with the grid's top and lowest end line use
// those values, exact in double (rangeFast). The snap limits are singles with the same meaning
// as the extended comparisons: top > grid top + Y step exactly when top >= snapAbove.
inline bool FastScanRange(const ScanGrid& g, float top, float bottom, ScanLines& lines) {
  if (!g.rangeFast) return false;
  int32_t k;
  if (top >= g.snapAbove)
    k = g.rowAbove;
  else if (top <= g.snapBelow)
    k = g.rowBelow;
  else
    k = NearestRow(g, top);
  double snapped, start, end;
  const bool exact = ExactSum((double)g.yOrigin, (double)g.yStep * (double)k, snapped) &
                     ExactSum((double)(float)snapped, (double)g.margin, start) &
                     ExactSum((double)bottom, -(double)g.margin, end);
  if (!exact && g.rangeChecked) return false;
  lines.startY = (float)start;
  if (end < g.lowestEnd)
    lines.endY = g.lowestEndSingle;
  else if (end > g.gridTop)
    lines.endY = lines.startY;
  else
    lines.endY = (float)end;
  return true;
}

inline ScanLines ScanRange(const ScanGrid& g, float top, float bottom) {
  ScanLines lines;
  if (g.fast) {
    if (FastScanRange(g, top, bottom, lines)) return lines;
    ++LocalFallbacks.range;
  }
  return ExtendedScanRange(g, top, bottom);
}

// ---- cells ----------------------------------------------------------------------------------

// Height units of z, rounded and limited to -32768..32767; false for NaN.
[[gnu::cold, gnu::noinline]] bool HeightOfExtended(const ScanGrid& g, float z, int32_t& h) {
  long double v = ((long double)z - g.zOrigin) / g.zStep;
  if (std::isnan(v)) return false;
  // limiting before or after rounding gives the same
  if (v > 32767.0L) v = 32767.0L;
  if (v < -32768.0L) v = -32768.0L;
  h = (int32_t)RoundExtendedToInt64(v);
  return true;
}

// Fast path: QuotientWithin with slack heightSlack; the limiting is non-decreasing and keeps
// integers, so it can come before the rounding of both ends.
inline __attribute__((always_inline)) bool HeightOf(const ScanGrid& g, float z, int32_t& h) {
  if (g.fast) {
    const double v = ((double)z - (double)g.zOrigin) * g.zStepInverse;
    if (std::fabs(v) < 1e30) {
      const double e = g.heightSlack * std::fabs(v);
      auto limited = [](double x) { return x > 32767.0 ? 32767.0 : (x < -32768.0 ? -32768.0 : x); };
      const double lo = RoundDoubleSmall(limited(v - e));
      if (lo == RoundDoubleSmall(limited(v + e))) {
        h = (int32_t)lo;
        return true;
      }
    }
    ++LocalFallbacks.height;
  }
  return HeightOfExtended(g, z, h);
}

// RaiseCell for a column known to lie on the row. The empty marker -32767 is never written
// since only a higher value replaces a cell.
inline __attribute__((always_inline)) void RaiseIn(const ScanGrid& g, int16_t* row, int32_t column,
                                                   float z) {
  int32_t h;
  if (HeightOf(g, z, h) && h > row[column]) row[column] = (int16_t)h;
}

// ---- spans ----------------------------------------------------------------------------------

[[gnu::cold, gnu::noinline]] float ColumnOfExtended(const ScanGrid& g, float x) {
  return (float)(((long double)x - g.xOrigin) / g.xStep);
}

// (x - X origin) / X step as a single. Fast path: QuotientWithin with slack columnSlack.
inline __attribute__((always_inline)) float ColumnOf(const ScanGrid& g, float x) {
  if (g.fast) {
    const double d = ((double)x - (double)g.xOrigin) * g.xStepInverse;
    float out;
    if (SingleWithin(d, g.columnSlack * std::fabs(d), out)) return out;
    ++LocalFallbacks.column;
  }
  return ColumnOfExtended(g, x);
}

// The span's height in height units at the centre of column i, in extended precision.
struct SpanLine {
  long double zl, dz, xl, dx;
};
inline long double HeightAt(const ScanGrid& g, const SpanLine& s, int32_t i) {
  const long double x = (long double)g.xOrigin + (long double)i * g.xStep;
  return (s.zl + s.dz * (x - s.xl) / s.dx - g.zOrigin) / g.zStep;
}

void Span(const ScanGrid& g, int16_t* row, float xLow, float xHigh, float zLow, float zHigh) {
  if (row == nullptr) return;
  const float a = ColumnOf(g, xLow);
  const float b = ColumnOf(g, xHigh);
  if (std::isnan(a) || std::isnan(b)) return;
  const float columns = (float)g.columns;

  // Positions far outside the row round to far outside it: they are brought near first so the
  // rounding stays exact.
  auto near = [columns](float v) {
    return v < -2.0f ? -2.0f : (v > columns + 2.0f ? columns + 2.0f : v);
  };
  int32_t first;
  const float fr = RoundFloatSmall(near(a));
  if (fr < 0.0f)
    first = 0;
  else if (fr >= columns)
    return;
  else
    first = (int32_t)fr;

  int32_t last;
  const float lr = RoundFloatSmall(near(b));
  if (lr >= columns)
    last = g.columns - 1;
  else if (lr < 0.0f)
    return;
  else
    last = (int32_t)lr;

  if (first == last) {
    RaiseIn(g, row, first, zLow);
    return;
  }
  // Ends whose cell centre lies outside the span take the height of their end.
  if ((float)first < a) {
    RaiseIn(g, row, first, zLow);
    if (last <= first) return;
    ++first;
  }
  if ((float)last > b) {
    RaiseIn(g, row, last, zHigh);
    if (last <= first) return;
    --last;
  }

  // Cells first..last have their centres inside the span: the linear height along the span in
  // extended precision at the first cell (A) and the last, the step B between them, then one
  // extended addition per cell. i * X step is exact (14 by 24 bits).
  const SpanLine s{zLow, (long double)zHigh - zLow, xLow, (long double)xHigh - xLow};
  long double value = HeightAt(g, s, first);
  long double step = 0.0L;  // one cell: no step
  if (last > first) step = (HeightAt(g, s, last) - value) / (long double)(last - first);
  for (int32_t i = first; i <= last; ++i) {
    // rounded heights above 32767 are skipped (below 32767.5 is exactly a rounded value of at
    // most 32767, a half rounding to the even 32768); anything at or below the empty marker can
    // never be higher than a cell; NaN fails both
    if (value < 32767.5L && value > -40000.0L) {
      const int32_t h = (int32_t)RoundExtendedToInt64(value);
      if (h > row[i]) row[i] = (int16_t)h;
    }
    value = value + step;
  }
}

// ---- crossings ------------------------------------------------------------------------------

// The crossing of the line y with the edge P to Q: t = (y - P.y) / (Q.y - P.y), a crossing when
// 0 <= t < 1. t is negative when the signs differ and at least 1 when |y - P.y| >= |Q.y - P.y|:
// such edges are passed without the division (the quotient could not change that).
[[gnu::cold, gnu::noinline]] bool EdgeCrossingExtended(const VectorRecord& P, const VectorRecord& Q,
                                                       float y, VectorRecord& c) {
  const long double dy = (long double)Q.y - P.y;
  const long double dp = (long double)y - P.y;
  if (dy == 0.0L || (dp != 0.0L && ((dp < 0.0L) != (dy < 0.0L))) || std::fabs(dp) >= std::fabs(dy))
    return false;
  const long double t = dp / dy;
  if (!(t >= 0.0L && t < 1.0L)) return false;
  c.code = DrawTo3D;
  c.x = (float)(P.x + ((long double)Q.x - P.x) * t);
  c.y = y;
  c.z = (float)(P.z + ((long double)Q.z - P.z) * t);
  return true;
}

// What the fast crossing needs of an edge, taken once per polygon.
//
// The t test. Bounded: the double differences dp = fl(y - P.y), dy = fl(Q.y - P.y) against the
// exact ones (relative error u each; their signs are exact in any precision).
//   beyond = fl(|dy| (1 + s)), s = 8u: |dp| >= beyond gives exactly |y - P.y| > |Q.y - P.y|
//   (|y - P.y| (1 + u) >= |dy| (1 + 8u)(1 - u) >= |Q.y - P.y| (1 - u)^2 (1 + 8u) > |Q.y - P.y|
//   (1 + u)), so the extended differences compare the same way and the extended t >= 1.
//   inside = fl(|dy| (1 - s)): |dp| <= inside gives |y - P.y| <= |Q.y - P.y| (1 + u)^2 (1 - 8u)
//   / (1 - u) < |Q.y - P.y| (1 - 4.9u), so the extended quotient, three roundings of U = u / 2048
//   off, is below 1 - 4.8u and stays below 1.
//   Either bound needs s > 3u (2u of the differences, 1u of the product); 8u leaves room.
//   Between the two the extended crossing decides.
// The values. Bounded: |xd - xe| for xd = fl(P.x + fl(ex fl(dp fl(1 / dy)))), ex = fl(Q.x - P.x),
// and the extended xe = P.x + (Q.x - P.x) t.
//   By: t in double carries four roundings (dp, dy, the reciprocal, the product): 4.0001 u t.
//   The product with ex adds two (ex and the product): |ex t| 6.001 u. The sum adds u |xd|
//   <= u (|P.x| + |ex|) with t < 1. The extended value is within 6 U (|P.x| + |ex|). Together
//   |xd - xe| <= 7.01 u (|P.x| + |ex|) (the same for Z).
//   Why 16u suffices: bound = fl(16u fl(|P.x| + |ex|)) >= 15.99 u (|P.x| + |ex|); with the
//   outward rounding of SingleWithin (u (1 + 16u)(|P.x| + |ex|)) the ends still enclose xe with
//   more than 7.9u (|P.x| + |ex|) to spare.
struct EdgeTerms {
  double py, inverseDy;   // P.y, 1 / (Q.y - P.y)
  double beyond, inside;  // |Q.y - P.y| (1 + s), |Q.y - P.y| (1 - s)
  double ex, ez;          // Q.x - P.x, Q.z - P.z
  double boundX, boundZ;  // error bounds of the crossing's X and Z
  bool flat, falling;     // Q.y == P.y, Q.y < P.y
};

void EdgeInverses(const ScanGrid& g, const VectorRecord* p, int n, EdgeTerms* terms) {
  for (int e = 0; e + 1 < n; ++e) {
    const VectorRecord& P = p[e];
    const VectorRecord& Q = p[e + 1];
    EdgeTerms& t = terms[e];
    const double dy = (double)Q.y - P.y;
    t.py = P.y;
    t.inverseDy = 1.0 / dy;
    t.beyond = std::fabs(dy) * (1 + g.crossingTSlack);
    t.inside = std::fabs(dy) * (1 - g.crossingTSlack);
    t.ex = (double)Q.x - P.x;
    t.ez = (double)Q.z - P.z;
    t.boundX = g.crossingSlack * (std::fabs((double)P.x) + std::fabs(t.ex));
    t.boundZ = g.crossingSlack * (std::fabs((double)P.z) + std::fabs(t.ez));
    t.flat = Q.y == P.y;
    t.falling = Q.y < P.y;
  }
}

inline __attribute__((always_inline)) bool EdgeCrossingFast(const VectorRecord& P,
                                                            const VectorRecord& Q,
                                                            const EdgeTerms& terms, float y,
                                                            VectorRecord& c) {
  // t < 0 or no edge: the signs are exact (y == P.y gives t = 0, a crossing)
  if (terms.flat || (y != P.y && (y < P.y) != terms.falling)) return false;
  const double dp = (double)y - terms.py;
  const double adp = std::fabs(dp);
  if (adp >= terms.beyond) return false;  // t >= 1 for certain
  if (adp <= terms.inside) {              // t < 1 for certain
    const double t = dp * terms.inverseDy;
    float x, z;
    if (SingleWithin((double)P.x + terms.ex * t, terms.boundX, x) &&
        SingleWithin((double)P.z + terms.ez * t, terms.boundZ, z)) {
      c.code = DrawTo3D;
      c.x = x;
      c.y = y;
      c.z = z;
      return true;
    }
    ++LocalFallbacks.crossingValue;
  } else {
    ++LocalFallbacks.crossingRange;
  }
  return EdgeCrossingExtended(P, Q, y, c);
}

inline __attribute__((always_inline)) bool EdgeCrossing(const ScanGrid& g, const VectorRecord& P,
                                                        const VectorRecord& Q,
                                                        const EdgeTerms& terms, float y,
                                                        VectorRecord& c) {
  if (!g.fast) return EdgeCrossingExtended(P, Q, y, c);
  return EdgeCrossingFast(P, Q, terms, y, c);
}

// FindScanCrossings on prepared edges.
int Crossings(const ScanGrid& g, float y, const VectorRecord* p, int n, PolygonKind kind,
              const EdgeTerms* terms, VectorRecord* out) {
  const bool triangle = kind == PolygonKind::Triangle;
  for (int attempt = 0; attempt <= 10; ++attempt) {
    int count = 0;
    bool meet = p[0].y == y;
    for (int e = 0; e + 1 < n; ++e) {
      const VectorRecord& P = p[e];
      const VectorRecord& Q = p[e + 1];
      if (Q.y == y) meet = true;
      if (count < MaxScanCrossings && EdgeCrossing(g, P, Q, terms[e], y, out[count])) ++count;
      if (meet) break;
      if (triangle && count == 2) break;
    }
    if (!meet && count % 2 == 0) return count;
    y = y - g.shift;
  }
  return 0;
}

// ---- polygons -------------------------------------------------------------------------------

// Rows low..high of the grid: a polygon draws only its lines whose rows lie there.
struct RowBand {
  int32_t low, high;
};

// The polygon's extent in Y; false when a Y is NaN (the polygon describes no place).
inline bool YExtent(const VectorRecord* p, int n, float& top, float& bottom) {
  top = p[0].y;
  bottom = p[0].y;
  for (int i = 0; i < n; ++i) {
    if (std::isnan(p[i].y)) return false;
    if (p[i].y > top) top = p[i].y;
    if (p[i].y < bottom) bottom = p[i].y;
  }
  return true;
}

// The rows the lines of a polygon can select: every line but the first is at or above End Y,
// none is above Start Y, and the nearest row does not rise as Y falls.
inline bool RowsOf(const ScanGrid& g, const VectorRecord* p, int n, RowBand& rows) {
  float top, bottom;
  if (!g.usable || n < 2 || !YExtent(p, n, top, bottom)) return false;
  const ScanLines lines = ScanRange(g, top, bottom);
  rows.high = NearestRow(g, lines.startY);
  rows.low = NearestRow(g, std::min(lines.startY, lines.endY));
  return true;
}

// ScanPolygon for the lines whose rows lie in band. lastRow, if given, receives the last row a
// span was drawn on.
void DrawPolygon(const ScanGrid& g, const VectorRecord* p, int n, PolygonKind kind, RowBand band,
                 int32_t* lastRow = nullptr) {
  float top, bottom;
  if (!g.usable || n < 2 || !YExtent(p, n, top, bottom)) return;
  const ScanLines lines = ScanRange(g, top, bottom);
  const bool wholeGrid = band.low <= 0 && band.high >= g.rows - 1;

  VectorRecord crossing[MaxScanCrossings];
  EdgeTerms terms[MaxPolygonPoints];
  EdgeInverses(g, p, n, terms);
  float y = lines.startY;
  // Each line belongs to one grid row; the bound only guards against a step lost in rounding.
  int32_t linesLeft = g.rows + 2;
  do {
    int32_t k = -1;
    bool inBand = true;
    if (!wholeGrid) {
      k = NearestRow(g, y);
      if (k < band.low) break;  // the lines below select no higher row
      inBand = k <= band.high;
    }
    if (inBand) {
      const int count = Crossings(g, y, p, n, kind, terms, crossing);
      if (count >= 2) {
        if (k < 0) k = NearestRow(g, y);  // SelectRowForY with the unshifted line
        if (lastRow != nullptr) *lastRow = k;
        int16_t* row = g.relief->Row(uint32_t(k));
        if (kind == PolygonKind::Triangle) {
          if (crossing[0].x < crossing[1].x)
            Span(g, row, crossing[0].x, crossing[1].x, crossing[0].z, crossing[1].z);
          else
            Span(g, row, crossing[1].x, crossing[0].x, crossing[1].z, crossing[0].z);
        } else {
          // ascending X; a tie keeps its place after the earlier one
          for (int i = 1; i < count; ++i) {
            VectorRecord c = crossing[i];
            int j = i;
            while (j > 0 && crossing[j - 1].x > c.x) {
              crossing[j] = crossing[j - 1];
              --j;
            }
            crossing[j] = c;
          }
          Span(g, row, crossing[0].x, crossing[1].x, crossing[0].z, crossing[1].z);
          if (count > 3) Span(g, row, crossing[2].x, crossing[3].x, crossing[2].z, crossing[3].z);
        }
      }
    }
    y = y - g.yStep;
  } while (y >= lines.endY && --linesLeft > 0);
}

RowBand WholeGrid(const ScanGrid& g) { return RowBand{0, g.rows - 1}; }

// ---- file scans -----------------------------------------------------------------------------
//
// With one worker the file is drawn face by face as it is read. With more, faces are gathered
// in batches; the main thread reads them and makes every progress report and cancel poll in
// order, then the workers draw the batch in bands of rows, each band the lines of every face
// that fall on its rows. A cell keeps the highest height drawn into it, whatever the order, and
// each cell belongs to one band, so the cells come out as the one-worker scan leaves them.

constexpr int BatchPolygons = 1 << 18;  // 20 MB of points

struct PolygonBatch {
  // storage left uninitialised (a batch is filled before it is read)
  template <class T>
  struct Free {
    void operator()(T* p) const { ::operator delete(p); }
  };
  template <class T>
  static std::unique_ptr<T[], Free<T>> Raw(size_t n) {
    return std::unique_ptr<T[], Free<T>>(static_cast<T*>(::operator new(n * sizeof(T))));
  }
  std::unique_ptr<VectorRecord[], Free<VectorRecord>> points =
      Raw<VectorRecord>(size_t(BatchPolygons) * MaxPolygonPoints);
  std::unique_ptr<uint8_t[], Free<uint8_t>> counts = Raw<uint8_t>(BatchPolygons);
  std::unique_ptr<RowBand[], Free<RowBand>> rows =
      Raw<RowBand>(BatchPolygons);  // rows of its lines
  int size = 0;

  VectorRecord* Slot(int i) { return points.get() + size_t(i) * MaxPolygonPoints; }
};

// The workers draw a batch in two passes: the rows each polygon's lines can reach, then bands
// of rows, each drawing the lines of every polygon that reaches it. A mesh file often runs
// along Y, so a batch covers a strip of the grid: the bands divide that strip.
void DrawBatch(const ScanGrid& g, PolygonBatch& batch, PolygonKind kind) {
  if (batch.size == 0) return;
  const int workers = WorkerCount();
  const int chunks = std::max(1, std::min(4 * workers, batch.size / 1024));
  const int perChunk = (batch.size + chunks - 1) / chunks;
  std::vector<RowBand> reach(size_t(chunks), RowBand{g.rows, -1});
  ParallelFor(chunks, [&](int64_t c) {
    const int end = std::min(batch.size, int(c + 1) * perChunk);
    RowBand r{g.rows, -1};
    for (int i = int(c) * perChunk; i < end; ++i) {
      RowBand& rows = batch.rows[size_t(i)];
      if (!RowsOf(g, batch.Slot(i), batch.counts[i], rows)) {
        rows = RowBand{g.rows, -1};  // draws nothing
        continue;
      }
      r.low = std::min(r.low, rows.low);
      r.high = std::max(r.high, rows.high);
    }
    reach[size_t(c)] = r;
    FlushFallbacks();
  });
  RowBand strip{g.rows, -1};
  for (const RowBand& r : reach) {
    strip.low = std::min(strip.low, r.low);
    strip.high = std::max(strip.high, r.high);
  }
  if (strip.low <= strip.high) {
    // Two bands per worker (uneven meshes even out), none under 8 rows.
    const int32_t height = strip.high - strip.low + 1;
    const int32_t bandRows = std::max<int32_t>(8, (height + 2 * workers - 1) / (2 * workers));
    const int32_t bands = (height + bandRows - 1) / bandRows;
    ParallelFor(bands, [&](int64_t b) {
      const int32_t low = strip.low + int32_t(b) * bandRows;
      const RowBand band{low, std::min(strip.high, low + bandRows - 1)};
      for (int i = 0; i < batch.size; ++i) {
        const RowBand rows = batch.rows[size_t(i)];
        if (rows.high >= band.low && rows.low <= band.high)
          DrawPolygon(g, batch.Slot(i), batch.counts[i], kind, band);
      }
      FlushFallbacks();
    });
  }
  batch.size = 0;
}

// A 13-byte record: code, then X, Y, Z as little-endian singles.
inline void ReadRecord(const uint8_t* p, VectorRecord& r) {
  r.code = p[0];
  r.x = GetF32(p + 1);
  r.y = GetF32(p + 5);
  r.z = GetF32(p + 9);
}

}  // namespace

FaceScanFallbacks FaceScanFallbackTotals() {
  FlushFallbacks();
  FaceScanFallbacks f;
  f.row = TotalRow.load();
  f.height = TotalHeight.load();
  f.column = TotalColumn.load();
  f.crossingRange = TotalCrossingRange.load();
  f.crossingValue = TotalCrossingValue.load();
  f.range = TotalRange.load();
  return f;
}

void ResetFaceScanFallbacks() {
  FlushFallbacks();
  for (auto* t : {&TotalRow, &TotalHeight, &TotalColumn, &TotalCrossingRange, &TotalCrossingValue,
                  &TotalRange})
    t->store(0);
}

int32_t ScanRowOf(const MemoryRelief& relief, float y) {
  const ScanGrid g = MakeGrid(relief);
  const int32_t k = g.usable ? NearestRow(g, y) : 0;
  FlushFallbacks();
  return k;
}

float ScanColumnOf(const MemoryRelief& relief, float x) {
  const ScanGrid g = MakeGrid(relief);
  const float a = g.usable ? ColumnOf(g, x) : 0.0f;
  FlushFallbacks();
  return a;
}

void ScanPolygon(MemoryRelief& relief, const VectorRecord* points, int pointCount,
                 PolygonKind kind) {
  if (pointCount > MaxPolygonPoints) pointCount = MaxPolygonPoints;
  const ScanGrid g = MakeGrid(relief);
  int32_t lastRow = -1;
  DrawPolygon(g, points, pointCount, kind, WholeGrid(g), &lastRow);
  if (lastRow >= 0) {  // the row SelectRowForY left current
    relief.currentRowIndex = uint16_t(lastRow);
    relief.currentRow = relief.Row(uint32_t(lastRow));
  }
  FlushFallbacks();
}

int FindScanCrossings(const MemoryRelief& relief, float y, const VectorRecord* points,
                      int pointCount, PolygonKind kind, VectorRecord crossings[MaxScanCrossings]) {
  if (pointCount > MaxPolygonPoints) pointCount = MaxPolygonPoints;
  if (pointCount < 2) return 0;
  const ScanGrid g = MakeGrid(relief);
  EdgeTerms terms[MaxPolygonPoints];
  EdgeInverses(g, points, pointCount, terms);
  const int count = Crossings(g, y, points, pointCount, kind, terms, crossings);
  FlushFallbacks();
  return count;
}

void DrawHeightSpan(MemoryRelief& relief, float xLow, float xHigh, float zLow, float zHigh) {
  const ScanGrid g = MakeGrid(relief);
  if (g.usable) Span(g, relief.currentRow, xLow, xHigh, zLow, zHigh);
  FlushFallbacks();
}

void RaiseCell(MemoryRelief& relief, int32_t column, float z) {
  const ScanGrid g = MakeGrid(relief);
  if (g.usable && relief.currentRow != nullptr && column >= 0 && column < g.columns)
    RaiseIn(g, relief.currentRow, column, z);
  FlushFallbacks();
}

void ScanTriangleFile(MemoryRelief& relief) {
  const ScanGrid g = MakeGrid(relief);
  const bool batched = g.usable && WorkerCount() > 1;
  PolygonBatch* batch = batched ? new PolygonBatch : nullptr;
  VectorReadPass pass;
  if (BeginVectorRead(pass, VectorWorkFile2)) {
    StartProgress(VectorFileRecordCount(VectorWorkFile2));
    // Triangles are taken three records at a time across the 5000-record chunks; one or two
    // records left at the end are no triangle.
    VectorRecord single[4];
    int held = 0;
    int32_t done = 0;
    bool stop = false;
    while (!stop && NextVectorChunk(pass)) {
      const uint8_t* bytes = pass.count > 0 ? VectorChunkRecordBytes(pass, 0) : nullptr;
      for (uint16_t i = 0; i < pass.count && !stop; ++i) {
        // batched: read straight into the batch, drawn with it (a cancel still draws the
        // triangles up to the one polled)
        VectorRecord* poly = batched ? batch->Slot(batch->size) : single;
        ReadRecord(bytes + size_t(i) * 13, poly[held++]);
        if (held < 3) continue;
        held = 0;
        poly[3] = poly[0];
        done += 3;
        ReportProgress(done);
        if (batched)
          batch->counts[batch->size++] = 4;
        else
          DrawPolygon(g, poly, 4, PolygonKind::Triangle, WholeGrid(g));
        if (PollAbort()) {
          ResultState = StateAborted;
          stop = true;
        }
        if (batched && (stop || batch->size == BatchPolygons))
          DrawBatch(g, *batch, PolygonKind::Triangle);
      }
    }
    if (batched) DrawBatch(g, *batch, PolygonKind::Triangle);
  }
  EndVectorRead(pass);
  delete batch;
  FlushFallbacks();
}

void ScanFaceFile(MemoryRelief& relief) {
  const ScanGrid g = MakeGrid(relief);
  const bool batched = g.usable && WorkerCount() > 1;
  PolygonBatch* batch = batched ? new PolygonBatch : nullptr;
  auto draw = [&](const VectorRecord* group, int held) {
    if (batched) {
      std::copy(group, group + held, batch->Slot(batch->size));
      batch->counts[batch->size++] = uint8_t(held);
      if (batch->size == BatchPolygons) DrawBatch(g, *batch, PolygonKind::Face);
    } else {
      DrawPolygon(g, group, held, PolygonKind::Face, WholeGrid(g));
    }
  };
  VectorReadPass pass;
  if (BeginVectorRead(pass, VectorWorkFile2)) {
    StartProgress(VectorFileRecordCount(VectorWorkFile2));
    // A group starts at a code-11 record (records before it are passed over) and takes the four
    // records after it, whatever their codes.
    VectorRecord group[MaxPolygonPoints];
    int held = 0;
    int32_t done = 0;
    while (NextVectorChunk(pass)) {
      const uint8_t* bytes = pass.count > 0 ? VectorChunkRecordBytes(pass, 0) : nullptr;
      for (uint16_t i = 0; i < pass.count; ++i) {
        VectorRecord r;
        ReadRecord(bytes + size_t(i) * 13, r);
        if (held == 0 && r.code != MoveTo) continue;
        group[held++] = r;
        if (held < MaxPolygonPoints) continue;
        done += held;
        ReportProgress(done);
        draw(group, held);
        held = 0;
      }
    }
    // The file ended inside a group: what there is of it is still scanned.
    if (held > 0) {
      done += held;
      ReportProgress(done);
      if (held >= 2) draw(group, held);
    }
    if (batched) DrawBatch(g, *batch, PolygonKind::Face);
  }
  EndVectorRead(pass);
  delete batch;
  FlushFallbacks();
}

}  // namespace rg
