#include "export/bezier_patches.h"

#include "display/display.h"
#include "display/notes.h"
#include "display/text.h"
#include "files/channels.h"
#include "files/messages.h"
#include "platform/globals.h"
#include "platform/platform.h"
#include "relief/memory_relief.h"
#include "relief/relief_file.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

// The eight-lane row pass is inlined into a function built for those lanes; the warning about
// passing such vectors between functions built without them does not apply.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace rg {

namespace {

constexpr long double kFiveSixths = -5.0L / 6.0L;
constexpr long double kOneThird = 1.0L / 3.0L;
constexpr size_t kFlushSize = 1 << 16;
constexpr int kCellDoubles = 48;  // doubles per cell of a span model
constexpr size_t kModelPool = size_t(8) << 20;  // doubles of all span models of one export

// float(z + (i - z) / 4): exact in double when neither value is more than 2^20 times the other
// (the result then needs fewer than 53 bits), so it equals the extended result.
inline bool QuarterStepFast(float z, float i, float& out) {
  const float a = std::fabs(z), b = std::fabs(i);
  if (!(a == 0.0f || b == 0.0f || (a <= b * 1048576.0f && b <= a * 1048576.0f))) return false;
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  out = float(double(z) + (double(i) - double(z)) * 0.25);
  return true;
}

// Curve weights (1-t)^3, 3t(1-t)^2, 3t^2(1-t), t^3 at t = a / n, single precision.
inline void CurveWeights(int32_t a, int32_t n, float w[4]) {
  const float t = float(a) / float(n);
  const float s = 1.0f - t;
  w[0] = s * s * s;
  w[1] = 3.0f * t * s * s;
  w[2] = 3.0f * t * t * s;
  w[3] = t * t * t;
}

inline float Dot4(const float* w, float z0, float z1, float z2, float z3) {
  return w[0] * z0 + w[1] * z1 + w[2] * z2 + w[3] * z3;
}

const float* WeightsFor(const PatchFitter& f, int32_t d, int32_t a) {
  return f.weights.data() + f.weightStart[d] + 4 * a;
}

// Walks the polyline of one axis and span once, exactly as the lookups on a curve do, and keeps
// index and ratio per m = 1..d. The first coordinates of the curve do not depend on the heights,
// so every curve of that span and axis finds the same index and ratio.
const SpanLookup& LookupFor(PatchFitter& f, int axis, int32_t d) {
  SpanLookup& s = f.spans[axis][d];
  if (s.ready) return s;
  const float step = axis == 0 ? f.relief.xStep : f.relief.yStep;
  const std::array<int32_t, 4> off = NetOffsets(d);
  float c[4];
  for (int j = 0; j < 4; ++j) c[j] = float(off[j]) * step;
  const int32_t n = 2 * d;
  float xs[kMaxCurvePoints];
  xs[0] = c[0];
  for (int32_t a = 1; a <= n; ++a) xs[a] = Dot4(WeightsFor(f, d, a), c[0], c[1], c[2], c[3]);
  int32_t index = 1;
  for (int32_t m = 1; m <= d; ++m) {
    const float X = float(m) * step;
    while (index < n && xs[index] < X) ++index;
    f.lookupIndex[s.start + m - 1] = index;
    f.lookupRatio[s.start + m - 1] = (X - xs[index - 1]) / (xs[index] - xs[index - 1]);
  }
  s.ready = true;
  return s;
}

// Largest deviation per region, the first one found of that magnitude.
// With a stop level, the evaluation ends after the first band that holds a deviation above it
// (the last evaluation of a fit only decides whether the block fits).
struct RegionDeviation {
  float kept[4][2];
  float magnitude[4][2];
  float stopAbove = -1.0f;
  bool Exceeds(int b) const {
    return stopAbove >= 0.0f && (magnitude[b][0] > stopAbove || magnitude[b][1] > stopAbove);
  }
};

// Vectors of W single-precision lanes; every lane does exactly the scalar operations, so the
// width changes nothing in the results.
#define RG_ALWAYS_INLINE inline __attribute__((always_inline))

template <int W>
struct Lanes {
  typedef float F __attribute__((vector_size(4 * W)));
  typedef int32_t I __attribute__((vector_size(4 * W)));
  typedef uint32_t U __attribute__((vector_size(4 * W)));
};
typedef Lanes<4>::F V4;

template <class F>
RG_ALWAYS_INLINE F LoadV(const float* p) {
  F v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class F>
RG_ALWAYS_INLINE void StoreV(float* p, F v) {
  std::memcpy(p, &v, sizeof v);
}
template <class F>
RG_ALWAYS_INLINE F SplatV(float x) {
  F v;
  for (size_t l = 0; l < sizeof(F) / 4; ++l) v[l] = x;
  return v;
}
template <class F, class U>
RG_ALWAYS_INLINE F AndBits(F v, U mask) {
  U u;
  std::memcpy(&u, &v, sizeof u);
  u &= mask;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// Control values I1, I2 of the cubic through four values, summed in extended precision.
// Columns are done in one loop so that the extended constants stay loaded.
void ExtendedControlValues(const float* quads, int32_t from, int32_t to, float* i1, float* i2) {
  const long double c56 = kFiveSixths, c13 = kOneThird;
  for (int32_t k = from; k < to; ++k) {
    const long double a = quads[4 * k], b = quads[4 * k + 1], c = quads[4 * k + 2], d = quads[4 * k + 3];
    i1[k] = float(c56 * a + 3.0L * b + -1.5L * c + c13 * d);
    i2[k] = float(c13 * a + -1.5L * b + 3.0L * c + c56 * d);
  }
}

// z + (i - z) / 4 in extended precision, stored as float.
inline float QuarterStep(float z, float i) {
  float out;
  if (QuarterStepFast(z, i, out)) return out;
  return float(z + ((long double)i - z) / 4.0L);
}

// i[k] := z[k] + (i[k] - z[k]) / 4 for k = 1 .. dc - 1, as QuarterStep does it, four columns at a
// time where every lane meets the condition for the exact double form.
void QuarterSteps(const float* z, float* i, int32_t dc) {
  typedef double D4 __attribute__((vector_size(32)));
  typedef int32_t I4v __attribute__((vector_size(16)));
  const Lanes<4>::U absBits = Lanes<4>::U{} + 0x7FFFFFFFu;
  const V4 limit = SplatV<V4>(1048576.0f), largest = SplatV<V4>(FLT_MAX), zero = SplatV<V4>(0.0f);
  int32_t k = 1;
  for (; k + 4 <= dc; k += 4) {
    const V4 zv = LoadV<V4>(z + k), iv = LoadV<V4>(i + k);
    const V4 a = AndBits(zv, absBits), b = AndBits(iv, absBits);
    const I4v ok = ((a == zero) | (b == zero) | ((a <= b * limit) & (b <= a * limit))) & (a <= largest) & (b <= largest);
    if ((ok[0] & ok[1] & ok[2] & ok[3]) == 0) {
      for (int l = 0; l < 4; ++l) i[k + l] = QuarterStep(z[k + l], i[k + l]);
      continue;
    }
    const D4 zd = __builtin_convertvector(zv, D4), id = __builtin_convertvector(iv, D4);
    StoreV(i + k, __builtin_convertvector(zd + (id - zd) * 0.25, V4));
  }
  for (; k < dc; ++k) i[k] = QuarterStep(z[k], i[k]);
}

// First pass and the damped column control values of the second pass.
void EvaluateColumns(PatchFitter& f, int32_t dc) {
  const BezierNet& net = f.net;
  // The four net rows along the columns, one row per lane. firstPass holds, per column k, the
  // four row values.
  const SpanLookup& lx = LookupFor(f, 0, dc);
  const int32_t* ix = f.lookupIndex.data() + lx.start;
  const float* rx = f.lookupRatio.data() + lx.start;
  float zr[4][4], i1[4], i2[4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) zr[i][j] = net[4 * i + j].z;
  ExtendedControlValues(&zr[0][0], 0, 4, i1, i2);  // the four rows damped as in DampControlValues
  for (int i = 0; i < 4; ++i) {
    zr[i][1] = QuarterStep(zr[i][1], i1[i]);
    zr[i][2] = QuarterStep(zr[i][2], i2[i]);
  }
  const V4 Z0{zr[0][0], zr[1][0], zr[2][0], zr[3][0]}, Z1{zr[0][1], zr[1][1], zr[2][1], zr[3][1]},
      Z2{zr[0][2], zr[1][2], zr[2][2], zr[3][2]}, Z3{zr[0][3], zr[1][3], zr[2][3], zr[3][3]};
  float* fp = f.firstPass.data();
  // Weights and ratio per column, repeated over the four lanes (filled once per span).
  if (f.colTableSpan != dc) {
    for (int32_t k = 1; k < dc; ++k) {
      const int32_t a = ix[k - 1];
      const float* wa = WeightsFor(f, dc, a - 1);
      const float* wb = WeightsFor(f, dc, a);
      float* w = f.colTable.data() + size_t(k) * 36;
      for (int l = 0; l < 4; ++l) {
        for (int j = 0; j < 4; ++j) {
          w[4 * j + l] = wa[j];
          w[16 + 4 * j + l] = wb[j];
        }
        w[32 + l] = rx[k - 1];
      }
    }
    f.colTableSpan = dc;
  }
  for (int32_t k = 1; k < dc; ++k) {
    const float* w = f.colTable.data() + size_t(k) * 36;
    const V4 zb = LoadV<V4>(w + 16) * Z0 + LoadV<V4>(w + 20) * Z1 + LoadV<V4>(w + 24) * Z2 + LoadV<V4>(w + 28) * Z3;
    V4 za = Z0;  // point a - 1 = 0 is the first control value itself
    if (ix[k - 1] > 1)
      za = LoadV<V4>(w) * Z0 + LoadV<V4>(w + 4) * Z1 + LoadV<V4>(w + 8) * Z2 + LoadV<V4>(w + 12) * Z3;
    StoreV(fp + 4 * k, za + LoadV<V4>(w + 32) * (zb - za));
  }
  // Second pass control values: one curve per column through the four first-pass values,
  // damped. Only the interior columns are evaluated; the fit reads no others.
  float* c0 = f.col0.data();
  float* c1 = f.col1.data();
  float* c2 = f.col2.data();
  float* c3 = f.col3.data();
  float* e0 = f.eval.data();
  ExtendedControlValues(fp, 1, dc, c1, c2);  // I1, I2 of every column
  float* z1 = f.scratch.data();
  float* z2 = z1 + kEvalStride;
  for (int32_t k = 1; k < dc; ++k) {
    e0[k] = c0[k] = fp[4 * k];  // row 0 keeps the first-pass value
    z1[k] = fp[4 * k + 1];
    z2[k] = fp[4 * k + 2];
    c3[k] = fp[4 * k + 3];
  }
  QuarterSteps(z1, c1, dc);
  QuarterSteps(z2, c2, dc);
}

// Per-row weights of the second pass for span dr, each value repeated over W lanes: for row t
// the weights of polyline points a - 1 and a (A0..A3, B0..B3) and the ratio R between them.
void FillRowTable(PatchFitter& f, int32_t dr, int W) {
  std::vector<float>& table = W == 4 ? f.rowTable4 : f.rowTable;
  int32_t& span = W == 4 ? f.rowTable4Span : f.rowTableSpan;
  if (span == dr) return;
  const SpanLookup& ly = LookupFor(f, 1, dr);
  for (int32_t t = 1; t <= dr; ++t) {
    const int32_t pa = f.lookupIndex[ly.start + t - 1];
    const float* wa = WeightsFor(f, dr, pa - 1);
    const float* wb = WeightsFor(f, dr, pa);
    float* row = table.data() + size_t(t) * 9 * W;
    for (int l = 0; l < W; ++l) {
      for (int j = 0; j < 4; ++j) {
        row[j * W + l] = wa[j];
        row[(4 + j) * W + l] = wb[j];
      }
      row[8 * W + l] = f.lookupRatio[ly.start + t - 1];
    }
  }
  span = dr;
}

// Lane-wise a > m ? a : m (a NaN never wins).
template <class F>
RG_ALWAYS_INLINE F MaxLanes(F a, F m) {
#if defined(__x86_64__) || defined(__i386__)
  if constexpr (sizeof(F) == 16) return (F)_mm_max_ps((__m128)a, (__m128)m);
#endif
  typedef uint32_t U __attribute__((vector_size(sizeof(F))));
  const U larger = (U)(a > m);
  U ua, um;
  std::memcpy(&ua, &a, sizeof ua);
  std::memcpy(&um, &m, sizeof um);
  const U r = (ua & larger) | (um & ~larger);
  F v;
  std::memcpy(&v, &r, sizeof v);
  return v;
}

// Region result kept as (largest magnitude, position t << 8 | k of its first occurrence).
struct RegionFirst {
  float value = 0.0f;
  int32_t position = INT32_MAX;
};

// Rows t = 1..dr of the second pass and, with dev, the deviations of every region. Work goes
// by groups of W columns over k = 1 .. dc - 1, rounded up to whole groups (every buffer row has
// room up to index 200; lanes beyond dc - 1 are masked out of the deviations), and within a
// group down the rows of a band. A lane takes a new value only when it is strictly larger, so
// it keeps its first occurrence (one column, rows in order); between lanes and groups the
// smaller position wins a tie, which is the first one a scan in row order meets.
template <int W>
RG_ALWAYS_INLINE void EvaluateRowsOf(PatchFitter& f, int32_t dc, int32_t dr, RegionDeviation* dev) {
  typedef typename Lanes<W>::F F;
  typedef typename Lanes<W>::I I;
  typedef typename Lanes<W>::U U;
  const float* c0 = f.col0.data();
  const float* c1 = f.col1.data();
  const float* c2 = f.col2.data();
  const float* c3 = f.col3.data();
  FillRowTable(f, dr, W);
  const SpanLookup& ly = LookupFor(f, 1, dr);
  const int32_t* iy = f.lookupIndex.data() + ly.start;
  // Rows 1 .. firstEnd - 1 interpolate from the first control value itself (point 0).
  int32_t firstEnd = 1;
  while (firstEnd <= dr && iy[firstEnd - 1] == 1) ++firstEnd;
  const float* table = f.rowTable.data();
  float* eval = f.eval.data();
  const float* heights = f.heights.data();
  const int32_t half = dc / 2;
  const int32_t bandEnd[4] = {std::max(std::min(dr / 6, dr), 1), dr / 2, 5 * dr / 6, dr + 1};
  I lanes;
  for (int l = 0; l < W; ++l) lanes[l] = l;
  const U absBits = U{} + 0x7FFFFFFFu;

  // One column group over rows [from, to): values into the buffer, the deviations of the lanes
  // in mask into region. Two running maxima (alternate rows) keep the dependency chains short;
  // positions are kept as row numbers per lane.
  auto rows = [&](int32_t k, int32_t from, int32_t to, U mask, RegionFirst* region) __attribute__((always_inline)) {
    const F C0 = LoadV<F>(c0 + k), C1 = LoadV<F>(c1 + k), C2 = LoadV<F>(c2 + k), C3 = LoadV<F>(c3 + k);
    F accA = SplatV<F>(0.0f), accB = accA, rowA = accA, rowB = accA;
    F rowT = SplatV<F>(float(from));
    const F one = SplatV<F>(1.0f);
    float* e = eval + size_t(from) * kEvalStride + k;
    const float* h = heights + size_t(from) * kEvalStride + k;
    const float* w = table + size_t(from) * 9 * W;
    const U bits = absBits & mask;
    auto take = [&](F v, const float* hr, F& acc, F& row) __attribute__((always_inline)) {
      const F a = AndBits(v - LoadV<F>(hr), bits);
      const I larger = a > acc;
      acc = MaxLanes(a, acc);
      U ur, ut;
      std::memcpy(&ur, &row, sizeof ur);
      std::memcpy(&ut, &rowT, sizeof ut);
      const U r = (ut & (U)larger) | (ur & ~(U)larger);
      std::memcpy(&row, &r, sizeof row);
    };
    auto value = [&](const float* wr, bool fromFirst) __attribute__((always_inline)) {
      const F zb = LoadV<F>(wr + 4 * W) * C0 + LoadV<F>(wr + 5 * W) * C1 + LoadV<F>(wr + 6 * W) * C2 +
                   LoadV<F>(wr + 7 * W) * C3;
      const F za = fromFirst ? C0
                             : LoadV<F>(wr) * C0 + LoadV<F>(wr + W) * C1 + LoadV<F>(wr + 2 * W) * C2 +
                                   LoadV<F>(wr + 3 * W) * C3;
      return za + LoadV<F>(wr + 8 * W) * (zb - za);
    };
    int32_t t = from;
    if (t == 0 && t < to) {  // row 0 holds the first-pass values
      take(LoadV<F>(e), h, accA, rowA);
      ++t, e += kEvalStride, h += kEvalStride, w += 9 * W, rowT += one;
    }
    for (; t < to && t < firstEnd; ++t, e += kEvalStride, h += kEvalStride, w += 9 * W, rowT += one) {
      const F v = value(w, true);
      StoreV(e, v);
      take(v, h, accA, rowA);
    }
    for (; t + 1 < to; t += 2, e += 2 * kEvalStride, h += 2 * kEvalStride, w += 18 * W) {
      const F v0 = value(w, false), v1 = value(w + 9 * W, false);
      StoreV(e, v0);
      StoreV(e + kEvalStride, v1);
      take(v0, h, accA, rowA);
      rowT += one;
      take(v1, h + kEvalStride, accB, rowB);
      rowT += one;
    }
    if (t < to) {
      const F v = value(w, false);
      StoreV(e, v);
      take(v, h, accA, rowA);
    }
    if (!region) return;
    for (const F* acc : {&accA, &accB}) {
      const F& row = acc == &accA ? rowA : rowB;
      for (int l = 0; l < W; ++l) {
        const float m = (*acc)[l];
        const int32_t position = (int32_t(row[l]) << 8) | (k + l);
        if (m > region->value || (m == region->value && m > 0.0f && position < region->position)) {
          region->value = m;
          region->position = position;
        }
      }
    }
  };

  int32_t tb = 0;
  for (int b = 0; b < 4; ++b) {
    // A band never starts before the end of the one above: for a block one row high the ends
    // are 1, 0, 0, 2, and band 3 is row 1 alone.
    const int32_t te = std::max(tb, std::min(bandEnd[b], dr + 1));
    RegionFirst first, second;
    for (int32_t k = 1; k < dc; k += W) {
      const I kk = lanes + k;
      const U inFirst = (U)(kk < half), inSecond = (U)((kk >= half) & (kk < dc));
      bool anyFirst = false, anySecond = false;
      for (int l = 0; l < W; ++l) {
        anyFirst = anyFirst || inFirst[l] != 0;
        anySecond = anySecond || inSecond[l] != 0;
      }
      if (!dev) {
        rows(k, tb, te, inFirst, nullptr);
        continue;
      }
      if (anyFirst) rows(k, tb, te, inFirst, &first);
      if (anySecond) rows(k, tb, te, inSecond, &second);
    }
    if (dev) {
      for (int s = 0; s < 2; ++s) {
        const RegionFirst& region = s == 0 ? first : second;
        if (region.value > 0.0f) {
          const size_t at = size_t(region.position >> 8) * kEvalStride + size_t(region.position & 0xFF);
          dev->kept[b][s] = eval[at] - heights[at];
          dev->magnitude[b][s] = region.value;
        }
      }
    }
    if (dev && dev->Exceeds(b)) return;
    tb = te;
  }
}

typedef Lanes<4>::I I4;
typedef Lanes<4>::U U4;

inline V4 AbsV(V4 v) { return AndBits(v, U4{} + 0x7FFFFFFFu); }

inline V4 MaskV(V4 v, I4 mask) {
  U4 u;
  std::memcpy(&u, &v, sizeof u);
  u &= (U4)mask;
  std::memcpy(&v, &u, sizeof v);
  return v;
}
inline V4 SelectV(I4 mask, V4 a, V4 b) {
  U4 ua, ub;
  std::memcpy(&ua, &a, sizeof ua);
  std::memcpy(&ub, &b, sizeof ub);
  const U4 r = (ua & (U4)mask) | (ub & ~(U4)mask);
  V4 v;
  std::memcpy(&v, &r, sizeof v);
  return v;
}
inline I4 SelectI(I4 mask, I4 a, I4 b) { return (a & mask) | (b & ~mask); }

// Running largest deviation of one region, per lane, with the position (t << 8 | k) of its
// first occurrence in that lane. A lane takes a new value only when it is strictly larger, so
// the smallest position among the lanes holding the overall largest is the first one a scan in
// order meets.
struct LaneMax {
  V4 value{0, 0, 0, 0};
  I4 position{0, 0, 0, 0};
  void Take(V4 a, I4 pos) {
    const I4 larger = a > value;
    value = SelectV(larger, a, value);
    position = SelectI(larger, pos, position);
  }
  // Region result: kept deviation (signed) and its magnitude; both stay 0 when nothing exceeded 0.
  void Finish(const PatchFitter& f, float& kept, float& magnitude) const {
    float v[4];
    int32_t p[4];
    std::memcpy(v, &value, sizeof v);
    std::memcpy(p, &position, sizeof p);
    const float m01 = v[1] > v[0] ? v[1] : v[0], m23 = v[3] > v[2] ? v[3] : v[2];
    const float m = m23 > m01 ? m23 : m01;
    if (!(m > 0.0f)) return;
    int32_t pos = INT32_MAX;
    for (int l = 0; l < 4; ++l)
      if (v[l] == m && p[l] < pos) pos = p[l];
    const size_t at = size_t(pos >> 8) * kEvalStride + size_t(pos & 0xFF);
    kept = f.eval[at] - f.heights[at];
    magnitude = m;
  }
};

// Rows of the second pass are computed four columns at a time over k = 1 .. dc - 1, rounded up
// to whole groups of four: every buffer row has room up to index 200, and the lanes beyond
// dc - 1 are masked out of the deviations.
inline V4 SecondPassGroup(const float* c0, const float* c1, const float* c2, const float* c3, int32_t k,
                          V4 A0, V4 A1, V4 A2, V4 A3, V4 B0, V4 B1, V4 B2, V4 B3, V4 R, bool firstPoint) {
  const V4 C0 = LoadV<V4>(c0 + k), C1 = LoadV<V4>(c1 + k), C2 = LoadV<V4>(c2 + k), C3 = LoadV<V4>(c3 + k);
  const V4 zb = B0 * C0 + B1 * C1 + B2 * C2 + B3 * C3;
  const V4 za = firstPoint ? C0 : A0 * C0 + A1 * C1 + A2 * C2 + A3 * C3;
  return za + R * (zb - za);
}

// Rows t = 1..dr of the second pass and, with dev, the deviations of every region, row by row,
// four columns at a time (the form that suits narrow blocks).
void EvaluateRowsByRow(PatchFitter& f, int32_t dc, int32_t dr, RegionDeviation* dev) {
  const float* c0 = f.col0.data();
  const float* c1 = f.col1.data();
  const float* c2 = f.col2.data();
  const float* c3 = f.col3.data();
  const SpanLookup& ly = LookupFor(f, 1, dr);
  const int32_t* iy = f.lookupIndex.data() + ly.start;
  FillRowTable(f, dr, 4);
  const float* table = f.rowTable4.data();
  const int32_t half = dc / 2;
  const int32_t bandEnd[4] = {std::max(dr / 6, 1), dr / 2, 5 * dr / 6, dr + 1};
  const I4 lanes{0, 1, 2, 3};
  int32_t t = 0;
  for (int b = 0; b < 4; ++b) {
    LaneMax first, second;
    for (; t < bandEnd[b] && t <= dr; ++t) {
      float* e = f.eval.data() + size_t(t) * kEvalStride;
      const float* h = f.heights.data() + size_t(t) * kEvalStride;
      V4 A0{}, A1{}, A2{}, A3{}, B0{}, B1{}, B2{}, B3{}, R{};
      bool firstPoint = false;
      if (t > 0) {
        firstPoint = iy[t - 1] == 1;
        const float* w = table + size_t(t) * 36;  // weights already repeated over the lanes
        A0 = LoadV<V4>(w), A1 = LoadV<V4>(w + 4), A2 = LoadV<V4>(w + 8), A3 = LoadV<V4>(w + 12);
        B0 = LoadV<V4>(w + 16), B1 = LoadV<V4>(w + 20), B2 = LoadV<V4>(w + 24), B3 = LoadV<V4>(w + 28);
        R = LoadV<V4>(w + 32);
      }
      if (!dev) {
        if (t > 0)
          for (int32_t k = 1; k < dc; k += 4)
            StoreV(e + k, SecondPassGroup(c0, c1, c2, c3, k, A0, A1, A2, A3, B0, B1, B2, B3, R, firstPoint));
        continue;
      }
      const I4 rowPos = I4{t << 8, t << 8, t << 8, t << 8} + lanes;
      auto group = [&](int32_t k) {
        V4 v;
        if (t > 0) {
          v = SecondPassGroup(c0, c1, c2, c3, k, A0, A1, A2, A3, B0, B1, B2, B3, R, firstPoint);
          StoreV(e + k, v);
        } else {
          v = LoadV<V4>(e + k);
        }
        return AbsV(v - LoadV<V4>(h + k));
      };
      // Groups wholly in the first half, the group across the halves (masked), groups of the
      // second half, the last group masked at dc.
      int32_t k = 1;
      for (; k + 4 <= half; k += 4) first.Take(group(k), rowPos + k);
      if (k < half) {
        const I4 kk = lanes + k;
        const V4 a = group(k);
        first.Take(MaskV(a, kk < half), rowPos + k);
        second.Take(MaskV(a, (kk >= half) & (kk < dc)), rowPos + k);
        k += 4;
      }
      for (; k + 4 <= dc; k += 4) second.Take(group(k), rowPos + k);
      if (k < dc) second.Take(MaskV(group(k), (lanes + k) < dc), rowPos + k);
    }
    if (dev) {
      first.Finish(f, dev->kept[b][0], dev->magnitude[b][0]);
      second.Finish(f, dev->kept[b][1], dev->magnitude[b][1]);
      if (dev->Exceeds(b)) return;
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
__attribute__((target("avx"))) void EvaluateRowsWide(PatchFitter& f, int32_t dc, int32_t dr, RegionDeviation* dev) {
  EvaluateRowsOf<8>(f, dc, dr, dev);
}
#pragma GCC diagnostic pop
bool WideLanesAvailable() { return __builtin_cpu_supports("avx"); }
#else
void EvaluateRowsWide(PatchFitter& f, int32_t dc, int32_t dr, RegionDeviation* dev) {
  EvaluateRowsOf<8>(f, dc, dr, dev);
}
bool WideLanesAvailable() { return false; }
#endif

// The two-pass evaluation; with dev, also the deviations of each region.
void EvaluateRows(PatchFitter& f, int32_t dc, int32_t dr, RegionDeviation* dev) {
  EvaluateColumns(f, dc);
  // Wide blocks go down the rows of a group of eight columns; narrow ones (and every block where
  // the processor has no eight-lane steps) row by row.
  if (f.wide && dc > 48)
    EvaluateRowsWide(f, dc, dr, dev);
  else
    EvaluateRowsByRow(f, dc, dr, dev);
}

// Non-finite values never reach a file: infinities are written as the largest float of their
// sign, NaN as 0 (only a header with absurd steps can produce either).
inline float FiniteValue(float v) {
  if (std::isnan(v)) return 0.0f;
  if (std::isinf(v)) return v > 0 ? FLT_MAX : -FLT_MAX;
  return v;
}

// 16 characters at out.
__extension__ typedef unsigned __int128 U128;

struct PowersOfTen {
  U128 p[39];
  constexpr PowersOfTen() : p{} {
    p[0] = 1;
    for (int k = 1; k < 39; ++k) p[k] = p[k - 1] * 10;
  }
};
constexpr PowersOfTen kTen;

// The eight significant digits of a positive float a, rounded half to even, as an integer
// 10^7 <= digits < 10^8 and the decimal exponent of the first digit. Exact integer arithmetic;
// false for values outside the range it covers (the caller then formats through the library).
bool EightDigits(float a, uint32_t& digits, int& exponent) {
  uint32_t bits;
  std::memcpy(&bits, &a, 4);
  const int be = int(bits >> 23) & 0xFF;
  uint32_t m = bits & 0x7FFFFF;
  int q = -149;
  if (be != 0) {
    m |= 0x800000;
    q = be - 150;
  }
  if (m == 0 || be == 0xFF) return false;
  // a = m * 2^q; floor(log2 a) gives the decimal exponent within one.
  const int log2a = q + 31 - __builtin_clz(m);
  int e = int(std::floor(log2a * 0.30102999566398120));
  for (int tries = 0; tries < 3; ++tries) {
    const int p = e - 7;  // quotient a / 10^p has eight digits before the point
    U128 quotient, remainder, divisor;
    if (p >= 0) {
      if (p > 38 || q > 100 || q < -100) return false;
      U128 num = m, den = kTen.p[p];
      if (q >= 0) {
        num <<= q;
      } else {
        if (-q > 8) return false;  // a value of eight digits before the point has q >= 0 anyway
        den <<= -q;
      }
      quotient = num / den;
      remainder = num % den;
      divisor = den;
    } else {
      if (-p > 31) return false;
      U128 num = U128(m) * kTen.p[-p];
      if (q >= 0) {
        if (q > 60) return false;
        num <<= q;
        quotient = num;
        remainder = 0;
        divisor = 1;
      } else {
        const int shift = -q;
        if (shift >= 127) return false;
        divisor = U128(1) << shift;
        quotient = num >> shift;
        remainder = num & (divisor - 1);
      }
    }
    if (quotient < 10000000u) {
      --e;
      continue;
    }
    if (quotient >= 100000000u) {
      ++e;
      continue;
    }
    uint32_t n = uint32_t(quotient);
    const U128 twice = remainder * 2;
    if (twice > divisor || (twice == divisor && (n & 1u))) ++n;
    if (n == 100000000u) {  // 9.99999995 and up: one more digit place
      n = 10000000u;
      ++e;
    }
    digits = n;
    exponent = e;
    return true;
  }
  return false;
}

// 16 characters at out.
void FormatVdaNumberTo(char* out, float value) {
  value = FiniteValue(value);
  if (value == 0.0f) {
    std::memcpy(out, " 0.0000000E+0000", 16);
    return;
  }
  out[0] = value < 0 ? '-' : ' ';
  uint32_t digits;
  int exp;
  if (EightDigits(std::fabs(value), digits, exp)) {
    for (int i = 9; i >= 3; --i) {
      out[i] = char('0' + digits % 10);
      digits /= 10;
    }
    out[1] = char('0' + digits);
    out[2] = '.';
    out[10] = 'E';
    out[11] = exp < 0 ? '-' : '+';
  } else {
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific, 7);
    std::memcpy(out + 1, buf, 9);  // d.ddddddd, then E and the exponent sign
    out[10] = 'E';
    out[11] = buf[10];
    exp = 0;
    for (const char* q = buf + 11; q < res.ptr; ++q) exp = exp * 10 + (*q - '0');
  }
  int a = exp < 0 ? -exp : exp;
  for (int i = 15; i >= 12; --i) {
    out[i] = char('0' + a % 10);
    a /= 10;
  }
}

void PutFloatLE(std::vector<uint8_t>& bytes, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  const uint8_t le[4] = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
  const size_t at = bytes.size();
  bytes.resize(at + 4);
  std::memcpy(bytes.data() + at, le, 4);
}

void FlushIfFull(PatchOutput& out) {
  if (out.flush && out.bytes.size() >= kFlushSize) {
    out.flush(out.context, out.bytes.data(), out.bytes.size());
    out.bytes.clear();
  }
}

void PutRecord(PatchOutput& out, float a, float b, float c, float d) {
  PutFloatLE(out.bytes, FiniteValue(a));
  PutFloatLE(out.bytes, FiniteValue(b));
  PutFloatLE(out.bytes, FiniteValue(c));
  PutFloatLE(out.bytes, FiniteValue(d));
}

// Bezier-to-power matrix.
constexpr int kM[4][4] = {{1, 0, 0, 0}, {-3, 3, 0, 0}, {3, -6, 3, 0}, {-1, 3, -3, 1}};

}  // namespace

void PrepareFitter(PatchFitter& f, const PatchRelief& relief, float tolerance) {
  f.relief = relief;
  f.tolerance = tolerance;
  f.corrections = 0;
  f.wide = WideLanesAvailable();
  f.rowTable.assign(size_t(kEvalStride) * 9 * 8, 0.0f);
  f.rowTable4.assign(size_t(kEvalStride) * 9 * 4, 0.0f);
  f.rowTable4Span = -1;
  f.colTable.assign(size_t(kEvalStride) * 36, 0.0f);
  f.scratch.assign(size_t(kEvalStride) * 2, 0.0f);
  f.colTableSpan = -1;
  f.certificate.assign(std::max<size_t>(size_t(kEvalStride) * 4, size_t(8) * (kModelSpan + 1) * (kModelSpan - 1)), 0.0);
  f.models.assign(size_t(kModelSpan + 1) * (kModelSpan + 1), PatchFitter::SpanModel{});
  f.model.clear();
  f.model.reserve(size_t(1) << 20);
  f.rowTableSpan = -1;
  f.eval.assign(size_t(kEvalStride) * kEvalStride, 0.0f);
  f.heights.assign(size_t(kEvalStride) * kEvalStride, 0.0f);
  f.weightStart.assign(kMaxPatchSpan + 1, 0);
  size_t total = 0;
  for (int32_t d = 1; d <= kMaxPatchSpan; ++d) {
    f.weightStart[d] = int32_t(total);
    total += size_t(4) * size_t(2 * d + 1);
  }
  f.weights.assign(total, 0.0f);
  for (int32_t d = 1; d <= kMaxPatchSpan; ++d) {
    const int32_t n = 2 * d;
    float* w = f.weights.data() + f.weightStart[d];
    w[0] = 1.0f;  // point 0 is the first control point itself
    for (int32_t a = 1; a <= n; ++a) CurveWeights(a, n, w + 4 * a);
  }
  int32_t start = 0;
  for (int axis = 0; axis < 2; ++axis) {
    f.spans[axis].assign(kMaxPatchSpan + 1, SpanLookup{});
    for (int32_t d = 1; d <= kMaxPatchSpan; ++d) {
      f.spans[axis][d].start = start;
      start += d;
    }
  }
  f.lookupIndex.assign(size_t(start), 0);
  f.lookupRatio.assign(size_t(start), 0.0f);
  for (auto* v : {&f.col0, &f.col1, &f.col2, &f.col3}) v->assign(kEvalStride, 0.0f);
  f.firstPass.assign(size_t(4) * kEvalStride, 0.0f);
}

std::array<int32_t, 4> NetOffsets(int32_t d) {
  // d / 3 and d / 3 * 2 are never halfway between two integers: rounding is exact in integers.
  return {0, (d + 1) / 3, (2 * d + 1) / 3, d};
}

void DampControlValues(float z0, float& z1, float& z2, float z3) {
  const float quad[4] = {z0, z1, z2, z3};
  float i1, i2;
  ExtendedControlValues(quad, 0, 1, &i1, &i2);
  z1 = QuarterStep(z1, i1);
  z2 = QuarterStep(z2, i2);
}

int32_t TessellateBezier(const float cx[4], const float cz[4], int32_t n, float* outX, float* outZ) {
  n = std::clamp(n, 0, kMaxCurvePoints - 1);
  outX[0] = cx[0];
  outZ[0] = cz[0];
  float w[4];
  for (int32_t a = 1; a <= n; ++a) {
    CurveWeights(a, n, w);
    outX[a] = Dot4(w, cx[0], cx[1], cx[2], cx[3]);
    outZ[a] = Dot4(w, cz[0], cz[1], cz[2], cz[3]);
  }
  return n + 1;
}

float PolylineLookup(const float* xs, const float* zs, int32_t n, float X, int32_t& index) {
  while (index < n && xs[index] < X) ++index;
  const float ratio = (X - xs[index - 1]) / (xs[index] - xs[index - 1]);
  return zs[index - 1] + ratio * (zs[index] - zs[index - 1]);
}

void EvaluateNet(PatchFitter& f, int32_t dc, int32_t dr) { EvaluateRows(f, dc, dr, nullptr); }

namespace {

// A block's first row is evaluated from net row 0 alone: E[0][k] = (1 - r) P(a - 1) + r P(a),
// with P the points of the damped curve through z0, u, v, z3, where z0 and z3 are relief heights
// that no correction changes and u, v the damped inner values. If no pair (u, v) whatsoever puts
// three of these values within the tolerance of the relief, no net can fit the block, whatever
// the corrections do. The test takes three columns k - s, k, k + s, eliminates u and v with the
// cross product of their coefficients, and allows for every rounding of the single-precision
// evaluation (at most 2^-20 of the sum of the magnitudes, taken as 2^-18 here), bounding u and
// v by two of the three columns.
bool FirstRowCannotFit(PatchFitter& f, int32_t dc) {
  const PatchRelief& rel = f.relief;
  if (!(rel.xStep > 0.0f) || !std::isfinite(rel.xStep)) return false;
  const double z0 = f.net[0].z, z3 = f.net[3].z;
  if (!(std::fabs(z0) < 1e30 && std::fabs(z3) < 1e30)) return false;
  const SpanLookup& lx = LookupFor(f, 0, dc);
  const int32_t* ix = f.lookupIndex.data() + lx.start;
  const float* rx = f.lookupRatio.data() + lx.start;
  const float* h = f.heights.data();  // row 0
  double* A = f.certificate.data();
  double* B = A + kEvalStride;
  double* C = B + kEvalStride;
  double* H = C + kEvalStride;
  for (int32_t k = 1; k < dc; ++k) {
    const double r = rx[k - 1];
    if (!(r >= 0.0 && r <= 1.0) || !(std::fabs(h[k]) < 1e30f)) return false;
    const int32_t a = ix[k - 1];
    const float* wb = WeightsFor(f, dc, a);
    double wa0 = 1, wa1 = 0, wa2 = 0, wa3 = 0;
    if (a > 1) {
      const float* wa = WeightsFor(f, dc, a - 1);
      wa0 = wa[0], wa1 = wa[1], wa2 = wa[2], wa3 = wa[3];
    }
    A[k] = (1 - r) * wa1 + r * wb[1];
    B[k] = (1 - r) * wa2 + r * wb[2];
    C[k] = (1 - r) * (wa0 * z0 + wa3 * z3) + r * (wb[0] * z0 + wb[3] * z3);
    H[k] = h[k];
  }
  const double tol = double(f.tolerance) * (1.0 + 0x1p-20);  // the float difference may round down
  const double eps = 0x1p-18, tiny = 0x1p-40;
  const double s0 = std::fabs(z0) + std::fabs(z3);
  for (int32_t s : {1, 2, 4, 8, 16, 32, 64}) {
    for (int32_t k = 1 + s; k + s < dc; ++k) {
      const int32_t k1 = k - s, k3 = k + s;
      const double l1 = A[k] * B[k3] - A[k3] * B[k], l2 = A[k3] * B[k1] - A[k1] * B[k3],
                   l3 = A[k1] * B[k] - A[k] * B[k1];
      const double L = std::fabs(l1) + std::fabs(l2) + std::fabs(l3);
      const double g = l1 * (C[k1] - H[k1]) + l2 * (C[k] - H[k]) + l3 * (C[k3] - H[k3]);
      if (!(std::fabs(g) > L * tol)) continue;
      // Columns k1 and k3 bound u and v: det = -l2.
      const double det = std::fabs(l2);
      if (!(det > 0.0)) continue;
      const double n = std::max(std::fabs(A[k3]) + std::fabs(B[k3]), std::fabs(A[k1]) + std::fabs(B[k1])) / det;
      if (!(2.0 * n * eps <= 0.5)) continue;
      const double spread = std::fabs(H[k1] - C[k1]) + std::fabs(H[k3] - C[k3]);
      const double sMax = 2.0 * (s0 + n * (spread + 2.0 * tol));
      const double residual = tiny * (std::fabs(l1) * (std::fabs(A[k1]) + std::fabs(B[k1])) +
                                      std::fabs(l2) * (std::fabs(A[k]) + std::fabs(B[k])) +
                                      std::fabs(l3) * (std::fabs(A[k3]) + std::fabs(B[k3])));
      const double rounding = tiny * (std::fabs(l1) * (std::fabs(C[k1]) + std::fabs(H[k1])) +
                                      std::fabs(l2) * (std::fabs(C[k]) + std::fabs(H[k])) +
                                      std::fabs(l3) * (std::fabs(C[k3]) + std::fabs(H[k3])));
      if (std::fabs(g) > L * tol + (L * eps + residual) * sMax + rounding) return true;
    }
  }
  return false;
}

// The evaluation is linear in the 16 net heights; only its rounding is not. For small blocks
// the exact linear map G (cell values from net heights) and its absolute counterpart Ga (the
// same sums over absolute weights, which bound every rounding of the single-precision
// evaluation: |E - G z| <= 2^-16 Ga |z|, far above the few dozen roundings it goes through)
// are built once per span pair. Cells are t = 0 .. dr, k = 1 .. dc - 1, row by row; per cell
// 16 values of G, 16 of Ga and 8 of Q, an orthonormal basis of the columns of G that belong
// to the eight corrected net points.
constexpr int kFreePoint[8] = {1, 2, 5, 6, 9, 10, 13, 14};
constexpr int kFixedPoint[8] = {0, 3, 4, 7, 8, 11, 12, 15};
constexpr double kModelRounding = 0x1p-16;

struct Linear {
  double g[16], a[16];
};

Linear UnitLinear(int m) {
  Linear l{};
  l.g[m] = l.a[m] = 1.0;
  return l;
}

Linear Dot4Linear(const float* w, const Linear* c) {
  Linear r{};
  for (int j = 0; j < 4; ++j)
    for (int m = 0; m < 16; ++m) {
      r.g[m] += double(w[j]) * c[j].g[m];
      r.a[m] += std::fabs(double(w[j])) * c[j].a[m];
    }
  return r;
}

// za + R (zb - za), its rounding bounded through za + |R| (|zb| + |za|).
Linear LerpLinear(const Linear& za, const Linear& zb, double R) {
  Linear r;
  for (int m = 0; m < 16; ++m) {
    r.g[m] = za.g[m] + R * (zb.g[m] - za.g[m]);
    r.a[m] = za.a[m] + std::fabs(R) * (zb.a[m] + za.a[m]);
  }
  return r;
}

void DampLinear(Linear* c) {
  Linear i1, i2;
  for (int m = 0; m < 16; ++m) {
    i1.g[m] = -5.0 / 6.0 * c[0].g[m] + 3.0 * c[1].g[m] - 1.5 * c[2].g[m] + 1.0 / 3.0 * c[3].g[m];
    i1.a[m] = 5.0 / 6.0 * c[0].a[m] + 3.0 * c[1].a[m] + 1.5 * c[2].a[m] + 1.0 / 3.0 * c[3].a[m];
    i2.g[m] = 1.0 / 3.0 * c[0].g[m] - 1.5 * c[1].g[m] + 3.0 * c[2].g[m] - 5.0 / 6.0 * c[3].g[m];
    i2.a[m] = 1.0 / 3.0 * c[0].a[m] + 1.5 * c[1].a[m] + 3.0 * c[2].a[m] + 5.0 / 6.0 * c[3].a[m];
  }
  for (int m = 0; m < 16; ++m) {
    c[1].g[m] += (i1.g[m] - c[1].g[m]) / 4.0;
    c[1].a[m] += (i1.a[m] + c[1].a[m]) / 4.0;
    c[2].g[m] += (i2.g[m] - c[2].g[m]) / 4.0;
    c[2].a[m] += (i2.a[m] + c[2].a[m]) / 4.0;
  }
}

// One curve of a pass at polyline lookup (index a, ratio R) of span d.
Linear CurveLinear(const PatchFitter& f, int32_t d, int32_t a, double R, const Linear* c) {
  const Linear za = a > 1 ? Dot4Linear(WeightsFor(f, d, a - 1), c) : c[0];
  return LerpLinear(za, Dot4Linear(WeightsFor(f, d, a), c), R);
}

PatchFitter::SpanModel& ModelFor(PatchFitter& f, int32_t dc, int32_t dr) {
  PatchFitter::SpanModel& sm = f.models[size_t(dr) * (kModelSpan + 1) + size_t(dc)];
  if (sm.state != 0) return sm;
  sm.state = -1;
  const int32_t cells = (dr + 1) * (dc - 1);
  if (f.model.size() + size_t(cells) * kCellDoubles > kModelPool) return sm;
  sm.start = f.model.size();
  f.model.resize(sm.start + size_t(cells) * kCellDoubles);
  const SpanLookup& lx = LookupFor(f, 0, dc);
  const SpanLookup& ly = LookupFor(f, 1, dr);
  Linear fp[4][kModelSpan + 1];
  for (int i = 0; i < 4; ++i) {
    Linear z[4];
    for (int j = 0; j < 4; ++j) z[j] = UnitLinear(4 * i + j);
    DampLinear(z);
    for (int32_t k = 1; k < dc; ++k)
      fp[i][k] = CurveLinear(f, dc, f.lookupIndex[lx.start + k - 1], f.lookupRatio[lx.start + k - 1], z);
  }
  double* cell = f.model.data() + sm.start;
  for (int32_t k = 1; k < dc; ++k) {
    Linear c[4] = {fp[0][k], fp[1][k], fp[2][k], fp[3][k]};
    DampLinear(c);
    for (int32_t t = 0; t <= dr; ++t) {
      const Linear e = t == 0 ? c[0]
                              : CurveLinear(f, dr, f.lookupIndex[ly.start + t - 1],
                                            f.lookupRatio[ly.start + t - 1], c);
      double* p = cell + size_t(t * (dc - 1) + k - 1) * kCellDoubles;
      for (int m = 0; m < 16; ++m) {
        if (!std::isfinite(e.g[m]) || !std::isfinite(e.a[m])) return sm;
        p[m] = e.g[m];
        p[16 + m] = e.a[m];
      }
    }
  }
  // Net points of an empty region are never corrected: they count as fixed.
  const int32_t half = dc / 2;
  const int32_t bandEnd[4] = {std::max(dr / 6, 1), dr / 2, 5 * dr / 6, dr + 1};
  int act[8], nAct = 0;
  bool frozen[8];
  for (int m = 0; m < 8; ++m) {
    const int band = m / 2;
    const int32_t bandStart = band == 0 ? 0 : std::min(bandEnd[band - 1], dr + 1);
    const bool rows = std::min(bandEnd[band], dr + 1) > bandStart;
    const bool cols = m % 2 == 0 ? half > 1 : half < dc;
    frozen[m] = !(rows && cols);
    if (!frozen[m]) act[nAct++] = m;
  }
  // Q R of the corrected columns (Gram-Schmidt, twice), then P = R^-1 Q^T, the left inverse.
  double R[8][8] = {};
  for (int m = 0; m < 8; ++m) {
    double norm0 = 0;
    for (int32_t c = 0; c < cells; ++c) {
      double* p = cell + size_t(c) * kCellDoubles;
      p[32 + m] = m < nAct ? p[kFreePoint[act[m]]] : 0.0;
      norm0 += p[32 + m] * p[32 + m];
    }
    if (m >= nAct) continue;
    for (int pass = 0; pass < 2; ++pass)
      for (int l = 0; l < m; ++l) {
        double dot = 0;
        for (int32_t c = 0; c < cells; ++c) dot += cell[c * kCellDoubles + 32 + l] * cell[c * kCellDoubles + 32 + m];
        R[l][m] += dot;
        for (int32_t c = 0; c < cells; ++c) cell[c * kCellDoubles + 32 + m] -= dot * cell[c * kCellDoubles + 32 + l];
      }
    double norm = 0;
    for (int32_t c = 0; c < cells; ++c) norm += cell[c * kCellDoubles + 32 + m] * cell[c * kCellDoubles + 32 + m];
    norm = std::sqrt(norm);
    if (!(norm > 1e-6 * std::sqrt(norm0))) return sm;  // the corrected points are not all independent
    R[m][m] = norm;
    for (int32_t c = 0; c < cells; ++c) cell[c * kCellDoubles + 32 + m] /= norm;
  }
  double* P = f.certificate.data();  // nAct x cells
  for (int m = nAct - 1; m >= 0; --m)
    for (int32_t c = 0; c < cells; ++c) {
      double v = cell[c * kCellDoubles + 32 + m];
      for (int l = m + 1; l < nAct; ++l) v -= R[m][l] * P[l * cells + c];
      P[m * cells + c] = v / R[m][m];
    }
  double inverseNorm = 0, slack = 0, freeAbs = 0, growth = 0;
  for (int m = 0; m < nAct; ++m) {
    double row = 0, off = 0;
    for (int32_t c = 0; c < cells; ++c) row += std::fabs(P[m * cells + c]);
    for (int l = 0; l < nAct; ++l) {
      double s = 0;
      for (int32_t c = 0; c < cells; ++c) s += P[m * cells + c] * cell[c * kCellDoubles + kFreePoint[act[l]]];
      off += std::fabs(s - (l == m ? 1.0 : 0.0));
    }
    inverseNorm = std::max(inverseNorm, row);
    slack = std::max(slack, off);
  }
  for (int32_t c = 0; c < cells; ++c) {
    const double* p = cell + size_t(c) * kCellDoubles;
    double sf = 0, sa = 0;
    for (int m = 0; m < nAct; ++m) sf += p[16 + kFreePoint[act[m]]];
    for (int m = 0; m < 16; ++m) sa += p[16 + m];
    freeAbs = std::max(freeAbs, sf);
    growth = std::max(growth, sa);
  }
  if (!std::isfinite(inverseNorm) || !std::isfinite(slack)) return sm;
  // The test's layout per cell: G and Ga of the fixed points, G of the corrected points, Q, the
  // sums of Ga over the corrected and over the fixed points (uncorrected ones included), and G
  // of the uncorrected free points (0 for the others).
  for (int32_t c = 0; c < cells; ++c) {
    double* p = cell + size_t(c) * kCellDoubles;
    double v[40];
    std::memcpy(v, p, sizeof v);
    double sf = 0, sx = 0;
    for (int m = 0; m < 8; ++m) {
      p[m] = v[kFixedPoint[m]];
      p[8 + m] = v[16 + kFixedPoint[m]];
      p[16 + m] = m < nAct ? v[kFreePoint[act[m]]] : 0.0;
      p[24 + m] = v[32 + m];
      sx += v[16 + kFixedPoint[m]];
      if (frozen[m]) sx += v[16 + kFreePoint[m]];
      else sf += v[16 + kFreePoint[m]];
      p[40 + m] = frozen[m] ? v[kFreePoint[m]] : 0.0;
    }
    p[32] = sf;
    p[33] = sx;
    sm.fixedAbsMax = std::max(sm.fixedAbsMax, sx);
  }
  sm.frozen = nAct < 8;
  sm.inverseNorm = inverseNorm;
  sm.inverseSlack = slack;
  sm.freeAbsMax = freeAbs;
  sm.growth = growth;
  sm.state = 1;
  return sm;
}

// Sum of eight products in two lanes (the order of the sums is free here: the test allows for
// their rounding).
typedef double D2 __attribute__((vector_size(16)));
inline double Dot8(const double* a, const double* b) {
  D2 a0, a1, a2, a3, b0, b1, b2, b3;
  std::memcpy(&a0, a, 16), std::memcpy(&a1, a + 2, 16), std::memcpy(&a2, a + 4, 16), std::memcpy(&a3, a + 6, 16);
  std::memcpy(&b0, b, 16), std::memcpy(&b1, b + 2, 16), std::memcpy(&b2, b + 4, 16), std::memcpy(&b3, b + 6, 16);
  const D2 s = (a0 * b0 + a1 * b1) + (a2 * b2 + a3 * b3);
  return s[0] + s[1];
}

// Eight running sums in two-lane registers: acc += a[0..7] * s.
struct Acc8 {
  D2 l0{}, l1{}, l2{}, l3{};
  void Add(const double* a, double s) {
    const D2 sv = {s, s};
    D2 v0, v1, v2, v3;
    std::memcpy(&v0, a, 16), std::memcpy(&v1, a + 2, 16), std::memcpy(&v2, a + 4, 16), std::memcpy(&v3, a + 6, 16);
    l0 += v0 * sv, l1 += v1 * sv, l2 += v2 * sv, l3 += v3 * sv;
  }
  void Store(double* out) const {
    std::memcpy(out, &l0, 16), std::memcpy(out + 2, &l1, 16), std::memcpy(out + 4, &l2, 16), std::memcpy(out + 6, &l3, 16);
  }
};

// No net whatsoever puts every cell of the block within the tolerance: a dual certificate.
// With y orthogonal to the free columns of G (the residual of r = h - G_fixed z_fixed after
// projection onto them), y.r = y.(h - G z) + (G_free^T y).z_free for every net z, and a
// fitted net has |h - G z| <= tol + 2^-16 Ga |z| at every cell, its free heights bounded
// through the left inverse P. If |y.r| exceeds what that allows, no correction can succeed.
// The corrections stay finite (checked by a bound on their growth), so no cell turns NaN and
// drops out of the test.
bool BlockCannotFit(PatchFitter& f, int32_t dc, int32_t dr) {
  if (dc < 3 || dc > kModelSpan || dr > kModelSpan) return false;
  const PatchFitter::SpanModel& sm = ModelFor(f, dc, dr);
  if (sm.state != 1) return false;
  const int32_t cells = (dr + 1) * (dc - 1);
  const double* cell = f.model.data() + sm.start;
  double zx[8], zMax = 0;
  for (int m = 0; m < 8; ++m) zx[m] = f.net[kFixedPoint[m]].z;
  for (const NetPoint& p : f.net) zMax = std::max(zMax, double(std::fabs(p.z)));
  if (!(zMax < 1e30)) return false;
  const double tol = double(f.tolerance) * (1.0 + 0x1p-20);
  const double gamma = kModelRounding;
  double* r = f.certificate.data();
  // Ga |z_fixed| of a cell is bounded through the largest fixed height.
  double hMax = 0, fixedMax = 0, zFixedMax = 0;
  double qr[8], zFrozen[8];
  Acc8 qrAcc;
  for (int m = 0; m < 8; ++m) {
    zFrozen[m] = f.net[kFreePoint[m]].z;
    zFixedMax = std::max(zFixedMax, std::fabs(zx[m]));
    if (sm.frozen) zFixedMax = std::max(zFixedMax, std::fabs(zFrozen[m]));
  }
  const double aFixedMax = sm.fixedAbsMax * zFixedMax;
  for (int32_t t = 0, c = 0; t <= dr; ++t)
    for (int32_t k = 1; k < dc; ++k, ++c) {
      const double* p = cell + size_t(c) * kCellDoubles;
      const double h = f.heights[size_t(t) * kEvalStride + k];
      if (!(std::fabs(h) < 1e30)) return false;
      const double gz = sm.frozen ? Dot8(p, zx) + Dot8(p + 40, zFrozen) : Dot8(p, zx);
      const double rc = h - gz;
      r[c] = rc;
      hMax = std::max(hMax, std::fabs(h));
      fixedMax = std::max(fixedMax, std::fabs(h) + std::fabs(gz));
      qrAcc.Add(p + 24, rc);
    }
  qrAcc.Store(qr);
  // Every net the corrections reach stays far from overflow.
  double grown = zMax;
  for (int i = 0; i < 20; ++i) grown = (grown + (sm.growth * (1 + gamma) * grown + hMax) / 2) * (1 + 0x1p-20);
  if (!(sm.growth * grown < 1e35)) return false;
  double num = 0, s1 = 0, sFree = 0, sFixed = 0, rounding = 0, w[8];
  Acc8 wAcc;
  for (int32_t c = 0; c < cells; ++c) {
    const double* p = cell + size_t(c) * kCellDoubles;
    const double y = r[c] - Dot8(p + 24, qr);
    wAcc.Add(p + 16, y);
    const double ay = std::fabs(y);
    num += y * r[c];
    s1 += ay;
    sFree += ay * p[32];
    const double az = p[33] * zFixedMax;
    sFixed += ay * az;
    rounding += ay * (std::fabs(r[c]) + az);
  }
  rounding += s1 * fixedMax;
  wAcc.Store(w);
  const double denom = 1.0 - sm.inverseNorm * gamma * sm.freeAbsMax - sm.inverseSlack;
  if (!(denom >= 0.5)) return false;
  const double zFree = sm.inverseNorm * (fixedMax + tol + gamma * aFixedMax) / denom;
  double wSum = 0;
  for (double v : w) wSum += std::fabs(v);
  const double allowed = s1 * tol + gamma * (sFree * zFree + sFixed) + wSum * zFree + 0x1p-36 * (rounding + sFree * zFree);
  return std::fabs(num) > allowed;
}

}  // namespace

bool FitPatch(PatchFitter& f, int32_t c0, int32_t r0, int32_t c1, int32_t r1) {
  return FitPatch(f, c0, r0, c1, r1, true);
}

bool FitPatch(PatchFitter& f, int32_t c0, int32_t r0, int32_t c1, int32_t r1, bool needNet) {
  const PatchRelief& rel = f.relief;
  const int32_t dc = c1 - c0, dr = r1 - r0;
  const std::array<int32_t, 4> u = NetOffsets(dc), v = NetOffsets(dr);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      NetPoint& p = f.net[4 * i + j];
      p.code = 10;
      p.x = float(u[j]) * rel.xStep;
      p.y = float(v[i]) * rel.yStep;
      p.z = float(rel.rows[r0 + v[i]][c0 + u[j]]) * rel.zStep;
    }
  }
  f.corrections = 0;
  if (dc < 4 && dr < 4) return true;

  for (int32_t t = 0; t <= dr; ++t) {
    const int16_t* src = rel.rows[r0 + t] + c0;
    float* h = f.heights.data() + size_t(t) * kEvalStride;
    int32_t k = 1;
    for (; k + 4 <= dc; k += 4) {  // four at a time: the same conversion and product per cell
      const V4 v{float(src[k]), float(src[k + 1]), float(src[k + 2]), float(src[k + 3])};
      StoreV(h + k, v * SplatV<V4>(rel.zStep));
    }
    for (; k < dc; ++k) h[k] = float(src[k]) * rel.zStep;
  }
  // When the caller has no use for the net of a failed fit, a block whose first row no net can
  // follow is settled without the evaluations.
  if (!needNet && ((dc >= 5 && FirstRowCannotFit(f, dc)) || BlockCannotFit(f, dc, dr))) return false;
  for (int counter = 0;; ++counter) {
    RegionDeviation dev{};
    if (counter == 20) dev.stopAbove = f.tolerance;
    EvaluateRows(f, dc, dr, &dev);
    bool fitted = true;
    for (int b = 0; b < 4; ++b)
      for (int s = 0; s < 2; ++s)
        if (!(std::fabs(dev.kept[b][s]) <= f.tolerance)) fitted = false;
    if (fitted) return true;
    if (counter == 20) return false;
    for (int b = 0; b < 4; ++b) {
      f.net[4 * b + 1].z = f.net[4 * b + 1].z - dev.kept[b][0] / 2.0f;
      f.net[4 * b + 2].z = f.net[4 * b + 2].z - dev.kept[b][1] / 2.0f;
    }
    f.corrections = counter + 1;
  }
}

void BezierToPower(const BezierNet& net, float coef[3][4][4]) {
  for (int p = 0; p < 4; ++p) {
    for (int q = 0; q < 4; ++q) {
      long double sx = 0.0L, sy = 0.0L, sz = 0.0L;
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          const int m = kM[p][j] * kM[q][i];
          if (m == 0) continue;
          const NetPoint& pt = net[4 * i + j];
          sx += (long double)m * pt.x;
          sy += (long double)m * pt.y;
          sz += (long double)m * pt.z;
        }
      }
      coef[0][p][q] = float(sx);
      coef[1][p][q] = float(sy);
      coef[2][p][q] = float(sz);
    }
  }
}

std::string FormatVdaNumber(float value) {
  char buf[16];
  FormatVdaNumberTo(buf, value);
  return std::string(buf, 16);
}

void WriteVdaLine(PatchOutput& out, const std::string& content) { WriteVdaLine(out, content.data(), content.size()); }

void WriteVdaLine(PatchOutput& out, const char* content, size_t size) {
  // Columns 1..71 content, 72 blank, 73..79 the line counter, 80 "0". The counter keeps its
  // last seven digits so that a line never grows beyond 80 characters.
  char line[82];
  std::memset(line, ' ', 72);
  std::memcpy(line, content, std::min<size_t>(size, 71));
  uint32_t n = uint32_t(out.lineCounter) % 10000000u;
  for (int i = 78; i >= 72; --i) {
    line[i] = char('0' + n % 10);
    n /= 10;
  }
  line[79] = '0';
  line[80] = '\r';
  line[81] = '\n';
  const size_t at = out.bytes.size();
  out.bytes.resize(at + 82);
  std::memcpy(out.bytes.data() + at, line, 82);
  ++out.lineCounter;
  out.pending.clear();
  FlushIfFull(out);
}

void AppendVdaNumber(PatchOutput& out, float value, bool last) {
  char text[17];
  FormatVdaNumberTo(text, value);
  size_t len = 16;
  if (!last) text[len++] = ',';
  if (out.pending.size() + len > 70) WriteVdaLine(out, out.pending);
  out.pending.append(text, len);
}

void EmitPatch(PatchOutput& out, const PatchRelief& relief, int32_t c0, int32_t r0, const BezierNet& net) {
  BezierNet world = net;
  const long double cx = (long double)c0 * relief.xStep;
  const long double ry = (long double)(relief.yRows - 1 - r0) * relief.yStep;
  for (NetPoint& p : world) {
    p.x = float(cx + p.x + relief.xOrigin);
    p.y = float(ry - p.y + relief.yOrigin);
    p.z = float((long double)p.z + relief.zOrigin);
  }
  ++out.patchCount;
  float coef[3][4][4];
  BezierToPower(world, coef);
  if (out.format == 2) {
    // "S" and the patch number in at least seven digits, then the entity header.
    static const char kSurf[] = "  = SURF / 1,1,0.,1.,0.,1.,4,4,";
    char line[64];
    char digits[12];
    uint32_t n = uint32_t(out.patchNumber);
    int count = 0;
    do {
      digits[count++] = char('0' + n % 10);
      n /= 10;
    } while (n > 0);
    while (count < 7) digits[count++] = '0';
    size_t len = 0;
    line[len++] = 'S';
    while (count > 0) line[len++] = digits[--count];
    std::memcpy(line + len, kSurf, sizeof kSurf - 1);
    len += sizeof kSurf - 1;
    ++out.patchNumber;
    WriteVdaLine(out, line, len);
    for (int c = 0; c < 3; ++c)
      for (int p = 0; p < 4; ++p)
        for (int q = 0; q < 4; ++q) AppendVdaNumber(out, coef[c][p][q], c == 2 && p == 3 && q == 3);
    if (!out.pending.empty()) WriteVdaLine(out, out.pending);
  } else if (out.format == 4) {
    PutRecord(out, 1.0f, 1.0f, 1.0f, 0.0f);
    for (int c = 0; c < 3; ++c)
      for (int p = 0; p < 4; ++p) PutRecord(out, coef[c][p][0], coef[c][p][1], coef[c][p][2], coef[c][p][3]);
    ++out.patchNumber;
    FlushIfFull(out);
  }
}

namespace {

// Try a piece: fit it and write it when it fits.
bool TryPiece(PatchFitter& f, PatchOutput& out, int32_t c0, int32_t r0, int32_t c1, int32_t r1) {
  if (!FitPatch(f, c0, r0, c1, r1, false)) return false;
  EmitPatch(out, f.relief, c0, r0, f.net);
  return true;
}

}  // namespace

void SubdividePatch(PatchFitter& f, PatchOutput& out, int32_t c0, int32_t r0, int32_t c1, int32_t r1) {
  c1 = std::min(c1, f.relief.columns - 1);
  r1 = std::min(r1, f.relief.rowCount - 1);
  const int32_t hc = (c1 - c0 + 1) / 2, hr = (r1 - r0 + 1) / 2;  // halves rounded up
  // The net of a failed fit is written only when the block is too small to halve.
  if (FitPatch(f, c0, r0, c1, r1, hc <= 2 && hr <= 2)) {
    EmitPatch(out, f.relief, c0, r0, f.net);
    return;
  }
  const int32_t cm = c0 + hc, rm = r0 + hr;
  if (hc > 2 && hr > 2) {
    if (TryPiece(f, out, c0, r0, c1, rm)) {          // top
      if (!TryPiece(f, out, c0, rm, c1, r1)) {       // bottom
        SubdividePatch(f, out, c0, rm, cm, r1);
        SubdividePatch(f, out, cm, rm, c1, r1);
      }
      return;
    }
    if (TryPiece(f, out, c0, r0, cm, r1)) {          // left
      if (!TryPiece(f, out, cm, r0, c1, r1)) {       // right
        SubdividePatch(f, out, cm, r0, c1, rm);
        SubdividePatch(f, out, cm, rm, c1, r1);
      }
      return;
    }
    if (TryPiece(f, out, c0, rm, c1, r1)) {          // bottom
      SubdividePatch(f, out, c0, r0, cm, rm);
      SubdividePatch(f, out, cm, r0, c1, rm);
      return;
    }
    if (TryPiece(f, out, cm, r0, c1, r1)) {          // right
      SubdividePatch(f, out, c0, r0, cm, rm);
      SubdividePatch(f, out, c0, rm, cm, r1);
      return;
    }
    SubdividePatch(f, out, c0, r0, cm, rm);
    SubdividePatch(f, out, cm, r0, c1, rm);
    SubdividePatch(f, out, c0, rm, cm, r1);
    SubdividePatch(f, out, cm, rm, c1, r1);
  } else if (hc > 2) {
    SubdividePatch(f, out, c0, r0, cm, r1);
    SubdividePatch(f, out, cm, r0, c1, r1);
  } else if (hr > 2) {
    SubdividePatch(f, out, c0, r0, c1, rm);
    SubdividePatch(f, out, c0, rm, c1, r1);
  } else {
    // Too small to halve: written with the net its failed fit left.
    EmitPatch(out, f.relief, c0, r0, f.net);
  }
}

void WritePatchFile(PatchFitter& f, PatchOutput& out, int32_t divisor) {
  if (out.format == 2) {
    WriteVdaLine(out, "VDADAT    = HEADER / 3");
    WriteVdaLine(out, std::string(70, '*'));
    WriteVdaLine(out, "VDAFS Version      : 2.0");
    WriteVdaLine(out, std::string(70, '*'));
  } else if (out.format == 4) {
    PutRecord(out, 0.0f, 0.0f, 0.0f, 0.0f);
  }
  const int32_t columns = f.relief.columns, rows = f.relief.rowCount;
  if (divisor < 1) divisor = 1;  // the driver passes 6; a divisor below 1 would divide by zero
  auto ceilDiv = [divisor](int32_t a) { return a / divisor + (a % divisor > 0 ? 1 : 0); };
  const int32_t w = std::min(ceilDiv(columns), kMaxPatchSpan);
  const int32_t hgt = std::min(ceilDiv(rows), kMaxPatchSpan);

  TakeMenuBar();
  int32_t done = 0;
  StartProgress(rows * columns);
  if (columns >= 2 && rows >= 2 && w > 0 && hgt > 0) {
    bool cancelled = false;
    for (int32_t r0 = 0; r0 < rows - 1 && !cancelled; r0 += hgt) {
      for (int32_t c0 = 0; c0 < columns - 1; c0 += w) {
        SubdividePatch(f, out, c0, r0, c0 + w, r0 + hgt);
        ShowStatusText(1, 2, FormatInt(out.patchCount, 0) + " Faces", false, 274, 261);
        done += w * hgt;
        ReportProgress(done);
        if (PollAbort()) {
          cancelled = true;
          break;
        }
      }
      if (!cancelled) done = (r0 + hgt) * columns;
    }
  }
  if (out.format == 2) WriteVdaLine(out, "VDADAT    = END");
  if (out.flush && !out.bytes.empty()) {
    out.flush(out.context, out.bytes.data(), out.bytes.size());
    out.bytes.clear();
  } else if (!out.flush && out.format == 4 && out.bytes.size() >= 16) {
    // Record 0 := (patch number, 0, 0, 0): the number of patches plus one.
    const float first = float(out.patchNumber);
    uint32_t bits;
    std::memcpy(&bits, &first, 4);
    for (int i = 0; i < 4; ++i) out.bytes[i] = uint8_t(bits >> (8 * i));
  }
}

namespace {

void WriteToFile(void* context, const uint8_t* data, size_t size) {
  WriteRecordsLong(*static_cast<FileRecord*>(context), data, int32_t(size));
}

}  // namespace

PatchRelief PatchReliefFromMemory(const MemoryRelief& relief, std::vector<const int16_t*>& rowTable) {
  PatchRelief r;
  rowTable.resize(relief.Empty() ? 0 : relief.rows);
  for (size_t k = 0; k < rowTable.size(); ++k) rowTable[k] = relief.Row(uint32_t(k));
  r.rows = rowTable.data();
  r.columns = relief.Empty() ? 0 : relief.columns;
  r.rowCount = int32_t(rowTable.size());
  r.yRows = relief.header.rowCount;
  auto step = [](float s) { return (s == 0.0f || !std::isfinite(s)) ? 1.0f : s; };
  r.xStep = step(relief.header.xStep);
  r.yStep = step(relief.header.yStep);
  r.zStep = step(relief.header.zStep);
  r.xOrigin = relief.header.xOrigin;
  r.yOrigin = relief.header.yOrigin;
  r.zOrigin = relief.header.zOrigin;
  if (!std::isfinite(r.xOrigin) || !std::isfinite(r.yOrigin) || !std::isfinite(r.zOrigin))
    r.xOrigin = r.yOrigin = r.zOrigin = 0.0f;
  return r;
}

void ExportBezierPatches(const std::string& reliefFile, const std::string& targetPath, int32_t divisor,
                         float tolerance, uint8_t format, uint8_t headerVariant) {
  (void)headerVariant;  // 0 is the only header there is
  if (!ReliefExists(reliefFile)) {
    ShowMessageNumber(42);
    return;
  }
  MemoryRelief relief;
  LoadWholeRelief(ReliefWorkFileName, relief);
  FileRecord file;
  BindFile(file, targetPath);
  CreateRecordFile(file, 1);

  std::vector<const int16_t*> rowTable;
  PatchFitter fitter;
  PrepareFitter(fitter, PatchReliefFromMemory(relief, rowTable), tolerance);
  PatchOutput out;
  out.format = format;
  out.flush = WriteToFile;
  out.context = &file;
  out.bytes.reserve(kFlushSize + 4096);
  WritePatchFile(fitter, out, divisor);
  SetExportCount(out.patchNumber - 1);
  if (format == 4) {
    // Record 0 is known only now: (patch number, 0, 0, 0).
    PutRecord(out, float(out.patchNumber), 0.0f, 0.0f, 0.0f);
    SeekFile(file, 0);
    WriteRecordsLong(file, out.bytes.data(), 16);
    out.bytes.clear();
  }
  fitter = PatchFitter{};
  FreeMemoryRelief(relief);
  CloseFileRecord(file);
  if (ExportPauseHeld()) Pause(500);
  RestoreMenuBar();
}

}  // namespace rg
