#include "mesh/face_scan.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include "display/display.h"
#include "platform/globals.h"

namespace rg {

bool FaceScanExtendedOnly = false;

namespace {

// The header values the scan works with, taken once per call. A grid without cells, or with
// steps or origins that are not finite positive numbers, is not drawn into.
struct ScanGrid {
  MemoryRelief* relief = nullptr;
  int32_t columns = 0;
  int32_t rows = 0;
  // kept as stored (single); every use widens them to extended, which is exact
  float xOrigin = 0, yOrigin = 0, zOrigin = 0;
  float xStep = 1, yStep = 1, zStep = 1;
  float yStepSingle = 1;
  float shift = 0.05f;  // Y step / 20: a scan line that meets a vertex moves down by it
  // 1 / step in double: the fast paths multiply by these (their bounds allow for it)
  double xStepInverse = 1, yStepInverse = 1, zStepInverse = 1;
  bool usable = false;
  // Scan range of a triangle without extended arithmetic (TriangleRange): the margin, the
  // limits beyond which the highest vertex snaps to an edge row (as floats: a top at or above
  // snapAbove lies above grid top + Y step, one at or below snapBelow below Y origin - Y step),
  // those rows, and the lowest end line and the grid top, exact in double (rangeFast false when
  // one of them is not).
  float margin = 0;
  float snapAbove = 0, snapBelow = 0;
  int32_t rowAbove = 0, rowBelow = 0;
  double lowestEnd = 0, gridTop = 0;
  float lowestEndSingle = 0;
  bool rangeFast = false;
};

bool PositiveFinite(float v) { return std::isfinite(v) && v > 0.0f; }

void PrepareRange(ScanGrid& g);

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
  g.yStepSingle = h.yStep;
  g.shift = (float)((long double)h.yStep / 20.0L);
  g.xStepInverse = 1.0 / (double)h.xStep;
  g.yStepInverse = 1.0 / (double)h.yStep;
  g.zStepInverse = 1.0 / (double)h.zStep;
  g.usable = !relief.Empty() && PositiveFinite(h.xStep) && PositiveFinite(h.yStep) &&
             PositiveFinite(h.zStep) && std::isfinite(h.xOrigin) && std::isfinite(h.yOrigin) &&
             std::isfinite(h.zOrigin);
  if (g.usable) PrepareRange(g);
  return g;
}

// Rounding to the nearest integer, halves to even, without a library call per cell: adding and
// removing 1.5 * 2^23 (single, for |v| < 2^22) or 1.5 * 2^63 (extended, for |v| < 2^62) leaves
// exactly the rounded value under the default rounding mode, as std::nearbyint gives it.
static_assert(FLT_EVAL_METHOD == 0, "single and double arithmetic must not be carried out wider");
inline float RoundSmall(float v) {
  const float magic = 12582912.0f;
  return (v + magic) - magic;
}
inline long double RoundExtended(long double v) {
  const long double magic = 0x1.8p63L;
  return (v + magic) - magic;
}

// Fast paths. The values of this scan are defined by extended-precision arithmetic. Most of them
// are computed here in double precision together with a bound on how far the double result can
// lie from the extended one; when every value within the bound rounds to the same single (or the
// same integer), that is the extended result too. Otherwise, and for values out of range, the
// extended computation runs. FaceScanExtendedOnly turns the fast paths off.
constexpr double Unit = 0x1p-53;  // relative rounding error of one double operation

inline double RoundDouble(double v) {  // halves to even, |v| < 2^51
  const double magic = 0x1.8p52;
  return (v + magic) - magic;
}

inline bool SameBits(float a, float b) {
  uint32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y;
}

// The single that every value within e of d rounds to.
inline bool SingleWithin(double d, double e, float& out) {
  if (!(std::fabs(d) < 1e30 && e < 1e30)) return false;
  const float lo = (float)(d - e), hi = (float)(d + e);
  if (!SameBits(lo, hi)) return false;
  out = lo;
  return true;
}

// The grid row nearest to y: Round((y - Y origin) / Y step), limited to 0..rows - 1, a quotient
// that is not finite giving row 0 (the rule of the in-memory relief's row selection).
[[gnu::cold, gnu::noinline]] int32_t NearestRowExtended(const ScanGrid& g, float y) {
  long double q = ((long double)y - g.yOrigin) / g.yStep;
  if (!std::isfinite(q)) return 0;
  if (q < -1.0L) q = -1.0L;
  if (q > (long double)g.rows) q = g.rows;
  long double k = RoundExtended(q);
  if (k >= (long double)g.rows) k = g.rows - 1;
  if (k < 0) k = 0;
  return (int32_t)(double)k;
}

inline __attribute__((always_inline)) int32_t NearestRow(const ScanGrid& g, float y) {
  if (!FaceScanExtendedOnly) {
    const double q = ((double)y - (double)g.yOrigin) * g.yStepInverse;
    if (q > -1.0 && q < (double)g.rows) {
      const double e = 8 * Unit * std::fabs(q);
      const double k = RoundDouble(q - e);
      if (k == RoundDouble(q + e)) {
        if (k >= (double)g.rows) return g.rows - 1;
        return k < 0 ? 0 : (int32_t)k;
      }
    }
  }
  return NearestRowExtended(g, y);
}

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
  g.margin = (float)(0.1L * g.yStep);
  g.snapAbove = SingleAbove(gridTop + g.yStep);
  g.snapBelow = SingleBelow((long double)g.yOrigin - g.yStep);
  g.rowAbove = NearestRow(g, (float)gridTop);
  g.rowBelow = NearestRow(g, g.yOrigin);
  const long double lowestEnd = (long double)g.yOrigin - g.margin;
  g.lowestEnd = (double)lowestEnd;
  g.gridTop = (double)gridTop;
  g.lowestEndSingle = (float)lowestEnd;
  g.rangeFast = (long double)g.lowestEnd == lowestEnd && (long double)g.gridTop == gridTop &&
                std::isfinite(g.gridTop) && std::isfinite(g.lowestEnd);
}

// SelectRowForY, done here once per scan line.
void SelectRow(const ScanGrid& g, float y) {
  MemoryRelief& r = *g.relief;
  int32_t k = NearestRow(g, y);
  r.currentRowIndex = uint16_t(k);
  r.currentRow = r.Row(uint32_t(k));
}

// Height units of z, rounded and limited to -32768..32767; false for NaN.
inline __attribute__((always_inline)) bool HeightOf(const ScanGrid& g, float z, int32_t& h) {
  if (!FaceScanExtendedOnly) {
    const double v = ((double)z - (double)g.zOrigin) * g.zStepInverse;
    if (std::fabs(v) < 1e300) {
      const double e = 8 * Unit * std::fabs(v);
      auto limited = [](double x) { return x > 32767.0 ? 32767.0 : (x < -32768.0 ? -32768.0 : x); };
      const double lo = RoundDouble(limited(v - e));
      if (lo == RoundDouble(limited(v + e))) {
        h = (int32_t)lo;
        return true;
      }
    }
  }
  long double v = ((long double)z - g.zOrigin) / g.zStep;
  if (std::isnan(v)) return false;
  // limiting before or after rounding gives the same
  if (v > 32767.0L) v = 32767.0L;
  if (v < -32768.0L) v = -32768.0L;
  // through double: a direct conversion of an x87 value switches the rounding mode twice
  h = (int32_t)(double)RoundExtended(v);
  return true;
}

// The empty marker -32767 is never written since only a higher value replaces a cell.
inline __attribute__((always_inline)) void Raise(const ScanGrid& g, int32_t column, float z) {
  int16_t* row = g.relief->currentRow;
  if (row == nullptr || column < 0 || column >= g.columns) return;
  int32_t h;
  if (HeightOf(g, z, h) && h > row[column]) row[column] = (int16_t)h;
}

// Raise for a column known to lie on the row.
inline __attribute__((always_inline)) void RaiseIn(const ScanGrid& g, int16_t* row, int32_t column,
                                                  float z) {
  int32_t h;
  if (HeightOf(g, z, h) && h > row[column]) row[column] = (int16_t)h;
}

// (x - X origin) / X step as a single.
inline __attribute__((always_inline)) float ColumnOf(const ScanGrid& g, float x) {
  if (!FaceScanExtendedOnly) {
    const double d = ((double)x - (double)g.xOrigin) * g.xStepInverse;
    float out;
    if (SingleWithin(d, 8 * Unit * std::fabs(d), out)) return out;
  }
  return (float)(((long double)x - g.xOrigin) / g.xStep);
}

// The height units at the centre of column i on the span, in extended precision.
[[gnu::cold, gnu::noinline]] float HeightAtExtended(const ScanGrid& g, int32_t i, float xLow,
                                                   float xHigh, float zLow, float zHigh) {
  const long double zl = zLow, dz = (long double)zHigh - zl;
  const long double xl = xLow, dx = (long double)xHigh - xl;
  const long double x = (long double)g.xOrigin + (long double)i * g.xStep;
  return (float)((zl + dz * (x - xl) / dx - g.zOrigin) / g.zStep);
}

void Span(const ScanGrid& g, float xLow, float xHigh, float zLow, float zHigh) {
  int16_t* row = g.relief->currentRow;
  if (row == nullptr) return;
  const float a = ColumnOf(g, xLow);
  const float b = ColumnOf(g, xHigh);
  if (std::isnan(a) || std::isnan(b)) return;
  const float columns = (float)g.columns;

  // Positions far outside the row round to far outside it: they are brought near first so the
  // rounding stays exact.
  auto near = [columns](float v) { return v < -2.0f ? -2.0f : (v > columns + 2.0f ? columns + 2.0f : v); };
  int32_t first;
  const float fr = RoundSmall(near(a));
  if (fr < 0.0f)
    first = 0;
  else if (fr >= columns)
    return;
  else
    first = (int32_t)fr;

  int32_t last;
  const float lr = RoundSmall(near(b));
  if (lr >= columns)
    last = g.columns - 1;
  else if (lr < 0.0f)
    return;
  else
    last = (int32_t)lr;

  if (first == last) {
    Raise(g, first, zLow);
    return;
  }
  // Ends whose cell centre lies outside the span take the height of their end.
  if ((float)first < a) {
    Raise(g, first, zLow);
    if (last <= first) return;
    ++first;
  }
  if ((float)last > b) {
    Raise(g, last, zHigh);
    if (last <= first) return;
    --last;
  }

  // Cells first..last have their centres inside the span: linear height along the span,
  // evaluated at the two end cells, then one addition per cell. In double first: i * X step is
  // exact in both precisions; the bound covers every rounding of the terms, the interpolation
  // term taken at its largest.
  const double zld = zLow, dzd = (double)zHigh - zld, xld = xLow, dxd = (double)xHigh - xld;
  const double inverseDx = 1.0 / dxd;
  const double slope = std::fabs(dzd * inverseDx);
  const double fixedSize = std::fabs(zld) + slope * std::fabs(xld) + std::fabs((double)g.zOrigin);
  auto heightAt = [&](int32_t i) -> float {
    if (!FaceScanExtendedOnly) {
      const double x = (double)g.xOrigin + (double)i * (double)g.xStep;
      const double v = (zld + dzd * (x - xld) * inverseDx - (double)g.zOrigin) * g.zStepInverse;
      const double size = fixedSize + slope * std::fabs(x);
      float out;
      if (SingleWithin(v, 16 * Unit * (size * g.zStepInverse + std::fabs(v)), out)) return out;
    }
    return HeightAtExtended(g, i, xLow, xHigh, zLow, zHigh);
  };
  float value = heightAt(first);
  float step = 0.0f;  // one cell: no step
  if (last > first) {
    const float valueLast = heightAt(last);
    const double stepd = ((double)valueLast - value) / (double)(last - first);
    if (FaceScanExtendedOnly || !SingleWithin(stepd, 4 * Unit * std::fabs(stepd), step))
      step = (float)(((long double)valueLast - value) / (long double)(last - first));
  }
  for (int32_t i = first; i <= last; ++i) {
    // rounded heights above 32767 are skipped; anything at or below the empty marker can never
    // be higher than a cell
    if (value < 32767.5f && value > -40000.0f) {
      int32_t h = (int32_t)RoundSmall(value);
      if (h > row[i]) row[i] = (int16_t)h;
    }
    value = value + step;
  }
}

// Two lanes of SingleWithin at once (SSE2; the same operations as the scalar form, lane by lane).
inline __attribute__((always_inline)) bool SingleWithin2(__m128d d, __m128d e, float& out0,
                                                         float& out1) {
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  const __m128d limit = _mm_set1_pd(1e30);
  const __m128d inRange =
      _mm_and_pd(_mm_cmplt_pd(_mm_and_pd(d, magnitude), limit), _mm_cmplt_pd(e, limit));
  const __m128 lo = _mm_cvtpd_ps(_mm_sub_pd(d, e));
  const __m128 hi = _mm_cvtpd_ps(_mm_add_pd(d, e));
  const __m128i same = _mm_cmpeq_epi32(_mm_castps_si128(lo), _mm_castps_si128(hi));
  if (_mm_movemask_pd(inRange) != 3 || (_mm_movemask_ps(_mm_castsi128_ps(same)) & 3) != 3)
    return false;
  out0 = _mm_cvtss_f32(lo);
  out1 = _mm_cvtss_f32(_mm_shuffle_ps(lo, lo, 1));
  return true;
}

inline __m128d Magnitude2(__m128d v) {
  return _mm_and_pd(v, _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll)));
}

// 1 / n for short spans (exact for 1, 2 and 4).
constexpr int ReciprocalCount = 64;
struct ReciprocalTable {
  double of[ReciprocalCount];
  constexpr ReciprocalTable() : of() {
    for (int n = 1; n < ReciprocalCount; ++n) of[n] = 1.0 / n;
  }
};
constexpr ReciprocalTable Reciprocals;

// Span in the fast arithmetic with the paired values (the two ends' columns, the two end cells'
// heights) computed side by side; any pair that is not certain goes the way of Span.
inline __attribute__((always_inline)) void SpanFast(const ScanGrid& g, float xLow, float xHigh,
                                                   float zLow, float zHigh) {
  int16_t* row = g.relief->currentRow;
  if (row == nullptr) return;
  float a, b;
  {
    const __m128d d = _mm_mul_pd(
        _mm_sub_pd(_mm_set_pd((double)xHigh, (double)xLow), _mm_set1_pd((double)g.xOrigin)),
        _mm_set1_pd(g.xStepInverse));
    if (!SingleWithin2(d, _mm_mul_pd(_mm_set1_pd(8 * Unit), Magnitude2(d)), a, b)) {
      a = ColumnOf(g, xLow);
      b = ColumnOf(g, xHigh);
    }
  }
  if (std::isnan(a) || std::isnan(b)) return;
  const float columns = (float)g.columns;
  auto near = [columns](float v) { return v < -2.0f ? -2.0f : (v > columns + 2.0f ? columns + 2.0f : v); };
  int32_t first;
  const float fr = RoundSmall(near(a));
  if (fr < 0.0f)
    first = 0;
  else if (fr >= columns)
    return;
  else
    first = (int32_t)fr;
  int32_t last;
  const float lr = RoundSmall(near(b));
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

  const double zld = zLow, dzd = (double)zHigh - zld, xld = xLow, dxd = (double)xHigh - xld;
  const double inverseDx = 1.0 / dxd;
  const double slope = std::fabs(dzd * inverseDx);
  const double fixedSize = std::fabs(zld) + slope * std::fabs(xld) + std::fabs((double)g.zOrigin);
  auto heightAt = [&](int32_t i) -> float {
    const double x = (double)g.xOrigin + (double)i * (double)g.xStep;
    const double v = (zld + dzd * (x - xld) * inverseDx - (double)g.zOrigin) * g.zStepInverse;
    const double size = fixedSize + slope * std::fabs(x);
    float out;
    if (SingleWithin(v, 16 * Unit * (size * g.zStepInverse + std::fabs(v)), out)) return out;
    return HeightAtExtended(g, i, xLow, xHigh, zLow, zHigh);
  };
  float value, step = 0.0f;
  if (last > first) {
    float valueLast;
    const __m128d x = _mm_add_pd(
        _mm_set1_pd((double)g.xOrigin),
        _mm_mul_pd(_mm_set_pd((double)last, (double)first), _mm_set1_pd((double)g.xStep)));
    const __m128d zInverse = _mm_set1_pd(g.zStepInverse);
    const __m128d v = _mm_mul_pd(
        _mm_sub_pd(_mm_add_pd(_mm_set1_pd(zld),
                              _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(dzd),
                                                    _mm_sub_pd(x, _mm_set1_pd(xld))),
                                         _mm_set1_pd(inverseDx))),
                   _mm_set1_pd((double)g.zOrigin)),
        zInverse);
    const __m128d size =
        _mm_add_pd(_mm_set1_pd(fixedSize), _mm_mul_pd(_mm_set1_pd(slope), Magnitude2(x)));
    const __m128d bound = _mm_mul_pd(
        _mm_set1_pd(16 * Unit), _mm_add_pd(_mm_mul_pd(size, zInverse), Magnitude2(v)));
    if (!SingleWithin2(v, bound, value, valueLast)) {
      value = heightAt(first);
      valueLast = heightAt(last);
    }
    // a short span multiplies by a table reciprocal: with its rounding the double quotient is
    // still within 1.5 units of the exact one, inside the bound
    const int32_t cells = last - first;
    const double difference = (double)valueLast - value;
    const double stepd = cells < ReciprocalCount ? difference * Reciprocals.of[cells]
                                                 : difference / (double)cells;
    if (!SingleWithin(stepd, 4 * Unit * std::fabs(stepd), step))
      step = (float)(((long double)valueLast - value) / (long double)cells);
  } else {
    value = heightAt(first);
  }
  for (int32_t i = first; i <= last; ++i) {
    if (value < 32767.5f && value > -40000.0f) {
      int32_t h = (int32_t)RoundSmall(value);
      if (h > row[i]) row[i] = (int16_t)h;
    }
    value = value + step;
  }
}

// The crossing of the line y with the edge P to Q: t = (y - P.y) / (Q.y - P.y), a crossing when
// 0 <= t < 1. t is negative when the signs differ and at least 1 when |y - P.y| >= |Q.y - P.y|:
// such edges are passed without the division (the quotient could not change that).
[[gnu::cold, gnu::noinline]] bool EdgeCrossingExtended(const VectorRecord& P,
                                                      const VectorRecord& Q, float y,
                                                      VectorRecord& c) {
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

// What the fast path needs of an edge, taken once per polygon.
struct EdgeTerms {
  double inverseDy;  // 1 / (Q.y - P.y)
  double ex, ez;     // Q.x - P.x, Q.z - P.z
  double boundX, boundZ;  // error bounds of the crossing's X and Z
};

void EdgeInverses(const VectorRecord* p, int n, EdgeTerms* terms) {
  for (int e = 0; e + 1 < n; ++e) {
    const VectorRecord& P = p[e];
    const VectorRecord& Q = p[e + 1];
    EdgeTerms& t = terms[e];
    t.inverseDy = 1.0 / ((double)Q.y - P.y);
    t.ex = (double)Q.x - P.x;
    t.ez = (double)Q.z - P.z;
    t.boundX = 16 * Unit * (std::fabs((double)P.x) + std::fabs(t.ex));
    t.boundZ = 16 * Unit * (std::fabs((double)P.z) + std::fabs(t.ez));
  }
}

inline __attribute__((always_inline)) bool EdgeCrossingFast(const VectorRecord& P,
                                                             const VectorRecord& Q,
                                                             const EdgeTerms& terms, float y,
                                                             VectorRecord& c) {
  if (Q.y == P.y) return false;
  const double dp = (double)y - P.y, dy = (double)Q.y - P.y;
  // the signs of the differences are exact in any precision
  if (dp != 0.0 && ((dp < 0.0) != (dy < 0.0))) return false;
  const double adp = std::fabs(dp), ady = std::fabs(dy);
  if (adp >= ady * (1 + 8 * Unit)) return false;                     // t >= 1 for certain
  if (!(adp <= ady * (1 - 8 * Unit))) return EdgeCrossingExtended(P, Q, y, c);  // too close
  // now t < 1 in either precision
  const double t = dp * terms.inverseDy;
  float x, z;
  if (!SingleWithin((double)P.x + terms.ex * t, terms.boundX, x) ||
      !SingleWithin((double)P.z + terms.ez * t, terms.boundZ, z))
    return EdgeCrossingExtended(P, Q, y, c);
  c.code = DrawTo3D;
  c.x = x;
  c.y = y;
  c.z = z;
  return true;
}

bool EdgeCrossing(const VectorRecord& P, const VectorRecord& Q, const EdgeTerms& terms, float y,
                  VectorRecord& c) {
  if (FaceScanExtendedOnly) return EdgeCrossingExtended(P, Q, y, c);
  return EdgeCrossingFast(P, Q, terms, y, c);
}

int Crossings(const ScanGrid& g, float y, const VectorRecord* p, int n, PolygonKind kind,
              const EdgeTerms* terms, VectorRecord* out) {
  const float shift = g.shift;
  const bool triangle = kind == PolygonKind::Triangle;
  for (int attempt = 0; attempt <= 10; ++attempt) {
    int count = 0;
    bool meet = p[0].y == y;
    for (int e = 0; e + 1 < n; ++e) {
      const VectorRecord& P = p[e];
      const VectorRecord& Q = p[e + 1];
      if (Q.y == y) meet = true;
      if (count < MaxScanCrossings && EdgeCrossing(P, Q, terms[e], y, out[count])) ++count;
      if (meet) break;
      if (triangle && count == 2) break;
    }
    if (!meet && count % 2 == 0) return count;
    y = y - shift;
  }
  return 0;
}

void Polygon(const ScanGrid& g, const VectorRecord* p, int n, PolygonKind kind) {
  if (!g.usable || n < 2) return;
  float top = p[0].y, bottom = p[0].y;
  for (int i = 0; i < n; ++i) {
    if (std::isnan(p[i].y)) return;
    if (p[i].y > top) top = p[i].y;
    if (p[i].y < bottom) bottom = p[i].y;
  }
  const long double gridTop = g.yOrigin + (long double)g.rows * g.yStep;

  // The first line lies 0.1 Y step above the grid line nearest to the highest vertex. A top far
  // outside the grid snaps to the grid's edge row either way; it is brought near first so the
  // row index is never computed from a huge or infinite number.
  long double snapFrom = top;
  if (snapFrom > gridTop + g.yStep) snapFrom = gridTop;
  if (snapFrom < (long double)g.yOrigin - g.yStep) snapFrom = g.yOrigin;
  const float margin = (float)(0.1L * g.yStep);
  const long double snapped =
      (long double)g.yOrigin + (long double)g.yStep * NearestRow(g, (float)snapFrom);  // SnapYToGrid
  const float startY = (float)((long double)(float)snapped + margin);
  long double end = (long double)bottom - margin;
  if (end < (long double)g.yOrigin - margin)
    end = (long double)g.yOrigin - margin;
  else if (end > gridTop)
    end = startY;
  const float endY = (float)end;

  VectorRecord crossing[MaxScanCrossings];
  EdgeTerms terms[MaxPolygonPoints];
  EdgeInverses(p, n, terms);
  float y = startY;
  // Each line belongs to one grid row; the bound only guards against a step lost in rounding.
  int32_t linesLeft = g.rows + 2;
  do {
    const int count = Crossings(g, y, p, n, kind, terms, crossing);
    if (count >= 2) {
      SelectRow(g, y);
      if (kind == PolygonKind::Triangle) {
        if (crossing[0].x < crossing[1].x)
          Span(g, crossing[0].x, crossing[1].x, crossing[0].z, crossing[1].z);
        else
          Span(g, crossing[1].x, crossing[0].x, crossing[1].z, crossing[0].z);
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
        Span(g, crossing[0].x, crossing[1].x, crossing[0].z, crossing[1].z);
        if (count > 3) Span(g, crossing[2].x, crossing[3].x, crossing[2].z, crossing[3].z);
      }
    }
    y = y - g.yStepSingle;
  } while (y >= endY && --linesLeft > 0);
}

// An edge of a triangle as the fast crossing needs it, with the terms of EdgeCrossingFast taken
// once per triangle.
struct TriangleEdge {
  __m128d origin, delta, bound;  // (P.x, P.z), (Q.x - P.x, Q.z - P.z), their error bounds
  double py, inverseDy, beyond, inside;  // |Q.y - P.y| * (1 + 8u), * (1 - 8u)
  bool flat, falling;                     // Q.y == P.y, Q.y < P.y
};

inline __attribute__((always_inline)) void TriangleEdges(const VectorRecord* p,
                                                        TriangleEdge* edges) {
  for (int e = 0; e < 3; ++e) {
    const VectorRecord& P = p[e];
    const VectorRecord& Q = p[e + 1];
    TriangleEdge& t = edges[e];
    const double dy = (double)Q.y - P.y, ex = (double)Q.x - P.x, ez = (double)Q.z - P.z;
    t.origin = _mm_set_pd((double)P.z, (double)P.x);
    t.delta = _mm_set_pd(ez, ex);
    t.bound = _mm_set_pd(16 * Unit * (std::fabs((double)P.z) + std::fabs(ez)),
                         16 * Unit * (std::fabs((double)P.x) + std::fabs(ex)));
    t.py = P.y;
    t.inverseDy = 1.0 / dy;
    t.beyond = std::fabs(dy) * (1 + 8 * Unit);
    t.inside = std::fabs(dy) * (1 - 8 * Unit);
    t.flat = Q.y == P.y;
    t.falling = Q.y < P.y;
  }
}

// EdgeCrossingFast for a line that meets neither end of the edge.
inline __attribute__((always_inline)) bool TriangleEdgeCrossing(const VectorRecord& P,
                                                                const VectorRecord& Q,
                                                                const TriangleEdge& t, float y,
                                                                float& x, float& z) {
  if (t.flat || (y < P.y) != t.falling) return false;
  const double dp = (double)y - t.py;
  const double adp = std::fabs(dp);
  if (adp >= t.beyond) return false;
  if (adp <= t.inside) {
    const __m128d d = _mm_add_pd(t.origin, _mm_mul_pd(t.delta, _mm_set1_pd(dp * t.inverseDy)));
    if (SingleWithin2(d, t.bound, x, z)) return true;
  }
  VectorRecord c;
  if (!EdgeCrossingExtended(P, Q, y, c)) return false;
  x = c.x;
  z = c.z;
  return true;
}

// a + b when it is exact in double (then the extended sum is the same number).
inline bool ExactSum(double a, double b, double& sum) {
  sum = a + b;
  const double bb = sum - a;
  return (a - (sum - bb)) + (b - bb) == 0.0;
}

// The scan range of Polygon in double, used when every sum in it is exact.
inline bool TriangleRange(const ScanGrid& g, float top, float bottom, float& startY,
                          float& endY) {
  if (!g.rangeFast) return false;
  int32_t k;
  if (top >= g.snapAbove)
    k = g.rowAbove;
  else if (top <= g.snapBelow)
    k = g.rowBelow;
  else
    k = NearestRow(g, top);
  double snapped, start, end;
  // Y step * k is exact: 24 by 14 bits
  if (!ExactSum((double)g.yOrigin, (double)g.yStep * (double)k, snapped)) return false;
  if (!ExactSum((double)(float)snapped, (double)g.margin, start)) return false;
  if (!ExactSum((double)bottom, -(double)g.margin, end)) return false;
  startY = (float)start;
  if (end < g.lowestEnd)
    endY = g.lowestEndSingle;
  else if (end > g.gridTop)
    endY = startY;
  else
    endY = (float)end;
  return true;
}

// Crossings of a triangle's line: a vertex on the line is always met before the walk can stop
// (two crossings need the second edge, whose end is the third vertex), so it is tested first.
// shiftedY, if given, takes the line the crossings were found on.
inline __attribute__((always_inline)) int TriangleCrossings(const ScanGrid& g, float y,
                                                            const VectorRecord* p,
                                                            const TriangleEdge* edges, float* x,
                                                            float* z, float* shiftedY = nullptr) {
  for (int attempt = 0; attempt <= 10; ++attempt) {
    if (p[0].y != y && p[1].y != y && p[2].y != y) {
      int count = TriangleEdgeCrossing(p[0], p[1], edges[0], y, x[0], z[0]) ? 1 : 0;
      if (TriangleEdgeCrossing(p[1], p[2], edges[1], y, x[count], z[count])) ++count;
      if (count < 2 && TriangleEdgeCrossing(p[2], p[3], edges[2], y, x[count], z[count])) ++count;
      if (count != 1) {
        if (shiftedY != nullptr) *shiftedY = y;
        return count;
      }
    }
    y = y - g.shift;
  }
  return 0;
}

// Polygon for a triangle (4 points, closed) in the fast arithmetic.
void Triangle(const ScanGrid& g, const VectorRecord* p) {
  if (!g.usable) return;
  const float y0 = p[0].y, y1 = p[1].y, y2 = p[2].y;
  if (std::isnan(y0) || std::isnan(y1) || std::isnan(y2)) return;
  const float top = std::max(y0, std::max(y1, y2));
  const float bottom = std::min(y0, std::min(y1, y2));
  float startY, endY;
  if (!TriangleRange(g, top, bottom, startY, endY)) {
    Polygon(g, p, 4, PolygonKind::Triangle);
    return;
  }
  TriangleEdge edges[3];
  TriangleEdges(p, edges);
  float x[3], z[3];
  float y = startY;
  int32_t linesLeft = g.rows + 2;
  do {
    if (TriangleCrossings(g, y, p, edges, x, z) == 2) {
      SelectRow(g, y);
      if (x[0] < x[1])
        SpanFast(g, x[0], x[1], z[0], z[1]);
      else
        SpanFast(g, x[1], x[0], z[1], z[0]);
    }
    y = y - g.yStepSingle;
  } while (y >= endY && --linesLeft > 0);
}

void DrawPolygon(const ScanGrid& g, const VectorRecord* p, int n, PolygonKind kind) {
  if (kind == PolygonKind::Triangle && n == 4 && p[3].y == p[0].y && !FaceScanExtendedOnly)
    Triangle(g, p);
  else
    Polygon(g, p, n, kind);
}

}  // namespace

void ScanPolygon(MemoryRelief& relief, const VectorRecord* points, int pointCount,
                 PolygonKind kind) {
  if (pointCount > MaxPolygonPoints) pointCount = MaxPolygonPoints;
  DrawPolygon(MakeGrid(relief), points, pointCount, kind);
}

int FindScanCrossings(const MemoryRelief& relief, float y, const VectorRecord* points,
                      int pointCount, PolygonKind kind, VectorRecord crossings[MaxScanCrossings]) {
  if (pointCount > MaxPolygonPoints) pointCount = MaxPolygonPoints;
  if (pointCount < 2) return 0;
  if (kind == PolygonKind::Triangle && pointCount == 4 && points[3].y == points[0].y &&
      !FaceScanExtendedOnly && !std::isnan(points[0].y)) {
    TriangleEdge edges[3];
    TriangleEdges(points, edges);
    float x[3], z[3];
    const int count = TriangleCrossings(MakeGrid(relief), y, points, edges, x, z, &y);
    for (int i = 0; i < count; ++i) crossings[i] = VectorRecord{DrawTo3D, x[i], y, z[i]};
    return count;
  }
  EdgeTerms terms[MaxPolygonPoints];
  EdgeInverses(points, pointCount, terms);
  return Crossings(MakeGrid(relief), y, points, pointCount, kind, terms, crossings);
}

void DrawHeightSpan(MemoryRelief& relief, float xLow, float xHigh, float zLow, float zHigh) {
  ScanGrid g = MakeGrid(relief);
  if (g.usable) Span(g, xLow, xHigh, zLow, zHigh);
}

void RaiseCell(MemoryRelief& relief, int32_t column, float z) {
  ScanGrid g = MakeGrid(relief);
  if (g.usable) Raise(g, column, z);
}

// A 13-byte record: code, then X, Y, Z as little-endian singles.
inline VectorRecord RecordAt(const uint8_t* p) {
  VectorRecord r;
  r.code = p[0];
  uint32_t bits[3];
  for (int k = 0; k < 3; ++k)
    bits[k] = uint32_t(p[1 + 4 * k]) | uint32_t(p[2 + 4 * k]) << 8 | uint32_t(p[3 + 4 * k]) << 16 |
              uint32_t(p[4 + 4 * k]) << 24;
  std::memcpy(&r.x, &bits[0], 4);
  std::memcpy(&r.y, &bits[1], 4);
  std::memcpy(&r.z, &bits[2], 4);
  return r;
}

void ScanTriangleFile(MemoryRelief& relief) {
  const ScanGrid g = MakeGrid(relief);
  VectorReadPass pass;
  if (BeginVectorRead(pass, MeshWorkFileName)) {
    StartProgress(VectorFileRecordCount(MeshWorkFileName));
    // Triangles are taken three records at a time across the 5000-record chunks; one or two
    // records left at the end are no triangle.
    VectorRecord poly[4];
    int held = 0;
    int32_t done = 0;
    bool stop = false;
    while (!stop && NextVectorChunk(pass)) {
      const uint8_t* bytes = pass.count > 0 ? VectorChunkRecordBytes(pass, 0) : nullptr;
      for (uint16_t i = 0; i < pass.count && !stop; ++i) {
        poly[held++] = RecordAt(bytes + size_t(i) * 13);
        if (held < 3) continue;
        held = 0;
        poly[3] = poly[0];
        done += 3;
        ReportProgress(done);
        DrawPolygon(g, poly, 4, PolygonKind::Triangle);
        if (PollAbort()) {
          ResultState = 1;
          stop = true;
        }
      }
    }
  }
  EndVectorRead(pass);
}

void ScanFaceFile(MemoryRelief& relief) {
  const ScanGrid g = MakeGrid(relief);
  VectorReadPass pass;
  if (BeginVectorRead(pass, MeshWorkFileName)) {
    StartProgress(VectorFileRecordCount(MeshWorkFileName));
    // A group starts at a code-11 record (records before it are passed over) and takes the four
    // records after it, whatever their codes.
    VectorRecord group[MaxPolygonPoints];
    int held = 0;
    int32_t done = 0;
    while (NextVectorChunk(pass)) {
      for (uint16_t i = 0; i < pass.count; ++i) {
        VectorRecord r = VectorChunkRecord(pass, i);
        if (held == 0 && r.code != MoveTo) continue;
        group[held++] = r;
        if (held < MaxPolygonPoints) continue;
        done += held;
        ReportProgress(done);
        Polygon(g, group, held, PolygonKind::Face);
        held = 0;
      }
    }
    // The file ended inside a group: what there is of it is still scanned.
    if (held > 0) {
      done += held;
      ReportProgress(done);
      if (held >= 2) Polygon(g, group, held, PolygonKind::Face);
    }
  }
  EndVectorRead(pass);
}

}  // namespace rg
