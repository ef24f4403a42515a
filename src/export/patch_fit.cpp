// The fit of one block of the patch export: tessellation tables, the two-pass evaluation of a
// control net (four columns per step where the lanes give the scalar results bit for bit), the
// deviations per region and the corrections. The "cannot fit" shortcuts are in patch_bounds.cpp.
#include "export/patch_fit.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace rg {

namespace {

// Weights of the damping (the factor 1/6 folded in): -5/6, 3, -1.5, 1/3 and mirrored.
constexpr long double kMinusFiveSixths = -5.0L / 6.0L;
constexpr long double kOneThird = 1.0L / 3.0L;

// float(z + (i - z) / 4) through double. The extended form computes i - z, the quarter and the
// sum in 64-bit significands and rounds once to single. With neither |z| nor |i| more than 2^20
// times the other, both are multiples of the smaller one's float ulp, 2^(e - 23), and below
// 2^(e + 21): i - z spans at most 21 + 1 + 23 = 45 bits and the sum z + (i - z) / 4 (multiples of
// 2^(e - 25), below 2^(e + 22)) at most 47, so the double form is exact at every step and rounds
// once, like the extended form: the two agree bit for bit. (With a zero operand the result is
// 0.75 z or i / 4, exact too; doubles have no underflow for float operands.) Beyond the ratio the
// double difference may round where the extended one does not; see DampingRatioBoundIsNeeded.
inline bool QuarterStepFast(float z, float i, float& out) {
  const float a = std::fabs(z), b = std::fabs(i);
  const float ratio = PatchWeakening & kWeakenQuarterStep ? 0x1p60f : 1048576.0f;
  if (!(a == 0.0f || b == 0.0f || (a <= b * ratio && b <= a * ratio))) return false;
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

// Vectors of four single-precision lanes; every lane does exactly the scalar operations, so the
// vector form changes nothing in the results.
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
  const long double c56 = kMinusFiveSixths, c13 = kOneThird;
  for (int32_t k = from; k < to; ++k) {
    const long double a = quads[4 * k], b = quads[4 * k + 1], c = quads[4 * k + 2],
                      d = quads[4 * k + 3];
    i1[k] = float(c56 * a + 3.0L * b + -1.5L * c + c13 * d);
    i2[k] = float(c13 * a + -1.5L * b + 3.0L * c + c56 * d);
  }
}

// z + (i - z) / 4 in extended precision, stored as float.
inline float QuarterStep(float z, float i) {
  float out;
  if (QuarterStepFast(z, i, out)) return out;
  ++FitCounts().quarterStepExtended;
  return float(z + ((long double)i - z) / 4.0L);
}

// i[k] := z[k] + (i[k] - z[k]) / 4 for k = 1 .. dc - 1, as QuarterStep does it, four columns at a
// time where every lane meets the condition for the exact double form.
void QuarterSteps(const float* z, float* i, int32_t dc) {
  typedef double D4 __attribute__((vector_size(32)));
  typedef int32_t I4v __attribute__((vector_size(16)));
  const Lanes<4>::U absBits = Lanes<4>::U{} + 0x7FFFFFFFu;
  const V4 limit = SplatV<V4>(PatchWeakening & kWeakenQuarterStep ? 0x1p60f : 1048576.0f),
           largest = SplatV<V4>(FLT_MAX), zero = SplatV<V4>(0.0f);
  int32_t k = 1;
  for (; k + 4 <= dc; k += 4) {
    const V4 zv = LoadV<V4>(z + k), iv = LoadV<V4>(i + k);
    const V4 a = AndBits(zv, absBits), b = AndBits(iv, absBits);
    const I4v ok = ((a == zero) | (b == zero) | ((a <= b * limit) & (b <= a * limit))) &
                   (a <= largest) & (b <= largest);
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
    const V4 zb = LoadV<V4>(w + 16) * Z0 + LoadV<V4>(w + 20) * Z1 + LoadV<V4>(w + 24) * Z2 +
                  LoadV<V4>(w + 28) * Z3;
    V4 za = Z0;  // point a - 1 = 0 is the first control value itself
    if (ix[k - 1] > 1)
      za = LoadV<V4>(w) * Z0 + LoadV<V4>(w + 4) * Z1 + LoadV<V4>(w + 8) * Z2 +
           LoadV<V4>(w + 12) * Z3;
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

// Per-row weights of the second pass for span dr, each value repeated over four lanes: for row t
// the weights of polyline points a - 1 and a (A0..A3, B0..B3) and the ratio R between them.
void FillRowTable(PatchFitter& f, int32_t dr) {
  constexpr int W = 4;
  std::vector<float>& table = f.rowTable;
  int32_t& span = f.rowTableSpan;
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
inline V4 SecondPassGroup(const float* c0, const float* c1, const float* c2, const float* c3,
                          int32_t k, V4 A0, V4 A1, V4 A2, V4 A3, V4 B0, V4 B1, V4 B2, V4 B3, V4 R,
                          bool firstPoint) {
  const V4 C0 = LoadV<V4>(c0 + k), C1 = LoadV<V4>(c1 + k), C2 = LoadV<V4>(c2 + k),
           C3 = LoadV<V4>(c3 + k);
  const V4 zb = B0 * C0 + B1 * C1 + B2 * C2 + B3 * C3;
  const V4 za = firstPoint ? C0 : A0 * C0 + A1 * C1 + A2 * C2 + A3 * C3;
  return za + R * (zb - za);
}

// Rows t = 1..dr of the second pass and, with dev, the deviations of every region, row by row,
// four columns at a time. (An eight-lane form that went down the rows of a column group was
// measured at no gain on whole exports and removed.)
void EvaluateRowsByRow(PatchFitter& f, int32_t dc, int32_t dr, RegionDeviation* dev) {
  const float* c0 = f.col0.data();
  const float* c1 = f.col1.data();
  const float* c2 = f.col2.data();
  const float* c3 = f.col3.data();
  const SpanLookup& ly = LookupFor(f, 1, dr);
  const int32_t* iy = f.lookupIndex.data() + ly.start;
  FillRowTable(f, dr);
  const float* table = f.rowTable.data();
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
        B0 = LoadV<V4>(w + 16), B1 = LoadV<V4>(w + 20), B2 = LoadV<V4>(w + 24),
        B3 = LoadV<V4>(w + 28);
        R = LoadV<V4>(w + 32);
      }
      if (!dev) {
        if (t > 0)
          for (int32_t k = 1; k < dc; k += 4)
            StoreV(e + k, SecondPassGroup(c0, c1, c2, c3, k, A0, A1, A2, A3, B0, B1, B2, B3, R,
                                          firstPoint));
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
// The two-pass evaluation; with dev, also the deviations of each region.
void EvaluateRows(PatchFitter& f, int32_t dc, int32_t dr, RegionDeviation* dev) {
  EvaluateColumns(f, dc);
  EvaluateRowsByRow(f, dc, dr, dev);
}

}  // namespace

uint32_t PatchWeakening = 0;

PatchFitCounts& FitCounts() {
  thread_local PatchFitCounts counts;
  return counts;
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

void PrepareFitter(PatchFitter& f, const PatchRelief& relief, float tolerance,
                   std::shared_ptr<SpanModelCache> models) {
  f.relief = relief;
  f.tolerance = tolerance;
  f.corrections = 0;
  f.rowTable.assign(size_t(kEvalStride) * 9 * 4, 0.0f);
  f.rowTableSpan = -1;
  f.colTable.assign(size_t(kEvalStride) * 36, 0.0f);
  f.scratch.assign(size_t(kEvalStride) * 2, 0.0f);
  f.colTableSpan = -1;
  f.certificate.assign(
      std::max<size_t>(size_t(kEvalStride) * 4, size_t(8) * (kModelSpan + 1) * (kModelSpan - 1)),
      0.0);
  f.models = models ? std::move(models) : std::make_shared<SpanModelCache>();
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

int32_t TessellateBezier(const float cx[4], const float cz[4], int32_t n, float* outX,
                         float* outZ) {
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
  if (!needNet) {
    if (dc >= 5) {
      ++FitCounts().firstRowTests;
      if (FirstRowCannotFit(f, dc)) {
        ++FitCounts().firstRowSettled;
        return false;
      }
    }
    if (BlockCannotFit(f, dc, dr)) {
      ++FitCounts().blockSettled;
      return false;
    }
  }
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

}  // namespace rg
