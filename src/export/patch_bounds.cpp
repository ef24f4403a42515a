// The "cannot fit" tests of the patch fit. A block whose failed net nobody writes (it will be
// halved) may be answered "not fitted" without its 21 evaluations when it is proven that no
// correction can make it fit; the answer is then the one the corrections would have given, and no
// byte of the output changes. Two proofs: the first row alone (FirstRowCannotFit) and, for blocks
// up to kModelSpan, a dual certificate over a linear model of the whole evaluation
// (BlockCannotFit). Each allows for every rounding of the single-precision evaluation it stands
// for; the derivations of the allowances are next to them.
#include "export/patch_fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace rg {

namespace {

constexpr int kCellDoubles = 48;                // doubles per cell of a span model
constexpr size_t kModelPool = size_t(8) << 20;  // doubles of all span models of one export

// The evaluation is linear in the 16 net heights; only its rounding is not. For small blocks
// the exact linear map G (cell values from net heights) and its absolute counterpart Ga (the
// same sums over absolute weights) are built once per span pair. Cells are t = 0 .. dr,
// k = 1 .. dc - 1, row by row; per cell 16 values of G, 16 of Ga and 8 of Q, an orthonormal basis
// of the columns of G that belong to the eight corrected net points.
//
// kModelRounding, the bound |E - G z| <= 2^-16 Ga |z| on the single-precision evaluation E:
// a cell value goes through, on its longest path, the damping of the first pass (I rounded to
// single, then the quarter step: 2 roundings), a four-term tessellation point (4 products, 3
// sums: 7), the polyline interpolation za + R (zb - za) (3), and the same three stages again in
// the second pass (2 + 7 + 3): 24 roundings of relative size at most u = 2^-24, each relative
// to a partial sum whose magnitude Ga |z| bounds, because Ga is built from the absolute value of
// every weight of every stage (DampLinear, Dot4Linear and LerpLinear add magnitudes). Their
// sum is at most 24 u (1 + 24 u) < 2^-19.4, so 2^-16 holds with a factor above 10 to spare,
// which also covers that G uses the damping constants and the weights in double where the
// evaluation uses -5/6 and 1/3 in extended precision (a difference of 2^-53 relative). The
// weights, ratios and lookup indices G is built from are the evaluation's own single-precision
// tables, so G is the evaluation's exact linear map, not an approximation of the curves.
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

// Builds the model of span pair (dc, dr) into sm; answers its state (1 usable, -1 not).
int8_t BuildModel(PatchFitter& f, SpanModel& sm, int32_t dc, int32_t dr) {
  const int32_t cells = (dr + 1) * (dc - 1);
  if (f.models->used + size_t(cells) * kCellDoubles > kModelPool) return -1;
  f.models->used += size_t(cells) * kCellDoubles;
  sm.cells.assign(size_t(cells) * kCellDoubles, 0.0);
  const SpanLookup& lx = LookupFor(f, 0, dc);
  const SpanLookup& ly = LookupFor(f, 1, dr);
  Linear fp[4][kModelSpan + 1];
  for (int i = 0; i < 4; ++i) {
    Linear z[4];
    for (int j = 0; j < 4; ++j) z[j] = UnitLinear(4 * i + j);
    DampLinear(z);
    for (int32_t k = 1; k < dc; ++k)
      fp[i][k] =
          CurveLinear(f, dc, f.lookupIndex[lx.start + k - 1], f.lookupRatio[lx.start + k - 1], z);
  }
  double* cell = sm.cells.data();
  for (int32_t k = 1; k < dc; ++k) {
    Linear c[4] = {fp[0][k], fp[1][k], fp[2][k], fp[3][k]};
    DampLinear(c);
    for (int32_t t = 0; t <= dr; ++t) {
      const Linear e = t == 0 ? c[0]
                              : CurveLinear(f, dr, f.lookupIndex[ly.start + t - 1],
                                            f.lookupRatio[ly.start + t - 1], c);
      double* p = cell + size_t(t * (dc - 1) + k - 1) * kCellDoubles;
      for (int m = 0; m < 16; ++m) {
        if (!std::isfinite(e.g[m]) || !std::isfinite(e.a[m])) return -1;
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
        for (int32_t c = 0; c < cells; ++c)
          dot += cell[c * kCellDoubles + 32 + l] * cell[c * kCellDoubles + 32 + m];
        R[l][m] += dot;
        for (int32_t c = 0; c < cells; ++c)
          cell[c * kCellDoubles + 32 + m] -= dot * cell[c * kCellDoubles + 32 + l];
      }
    double norm = 0;
    for (int32_t c = 0; c < cells; ++c)
      norm += cell[c * kCellDoubles + 32 + m] * cell[c * kCellDoubles + 32 + m];
    norm = std::sqrt(norm);
    if (!(norm > 1e-6 * std::sqrt(norm0)))
      return -1;  // the corrected points are not all independent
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
      for (int32_t c = 0; c < cells; ++c)
        s += P[m * cells + c] * cell[c * kCellDoubles + kFreePoint[act[l]]];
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
  if (!std::isfinite(inverseNorm) || !std::isfinite(slack)) return -1;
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
      if (frozen[m])
        sx += v[16 + kFreePoint[m]];
      else
        sf += v[16 + kFreePoint[m]];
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
  return 1;
}

// The model of span pair (dc, dr), built by the first fitter that asks for it.
const SpanModel& ModelFor(PatchFitter& f, int32_t dc, int32_t dr) {
  SpanModel& sm = f.models->models[size_t(dr) * (kModelSpan + 1) + size_t(dc)];
  if (sm.state.load(std::memory_order_acquire) != 0) return sm;
  std::lock_guard<std::mutex> lock(f.models->mutex);
  if (sm.state.load(std::memory_order_relaxed) == 0)
    sm.state.store(BuildModel(f, sm, dc, dr), std::memory_order_release);
  return sm;
}

// Sum of eight products in two lanes (the order of the sums is free here: the test allows for
// their rounding).
typedef double D2 __attribute__((vector_size(16)));
inline double Dot8(const double* a, const double* b) {
  D2 a0, a1, a2, a3, b0, b1, b2, b3;
  std::memcpy(&a0, a, 16), std::memcpy(&a1, a + 2, 16), std::memcpy(&a2, a + 4, 16),
      std::memcpy(&a3, a + 6, 16);
  std::memcpy(&b0, b, 16), std::memcpy(&b1, b + 2, 16), std::memcpy(&b2, b + 4, 16),
      std::memcpy(&b3, b + 6, 16);
  const D2 s = (a0 * b0 + a1 * b1) + (a2 * b2 + a3 * b3);
  return s[0] + s[1];
}

// Eight running sums in two-lane registers: acc += a[0..7] * s.
struct Acc8 {
  D2 l0{}, l1{}, l2{}, l3{};
  void Add(const double* a, double s) {
    const D2 sv = {s, s};
    D2 v0, v1, v2, v3;
    std::memcpy(&v0, a, 16), std::memcpy(&v1, a + 2, 16), std::memcpy(&v2, a + 4, 16),
        std::memcpy(&v3, a + 6, 16);
    l0 += v0 * sv, l1 += v1 * sv, l2 += v2 * sv, l3 += v3 * sv;
  }
  void Store(double* out) const {
    std::memcpy(out, &l0, 16), std::memcpy(out + 2, &l1, 16), std::memcpy(out + 4, &l2, 16),
        std::memcpy(out + 6, &l3, 16);
  }
};

}  // namespace

// A block's first row is evaluated from net row 0 alone: E[0][k] = (1 - r) P(a - 1) + r P(a),
// with P the points of the damped curve through z0, u, v, z3, where z0 and z3 are relief heights
// that no correction changes and u, v the damped inner values. Exactly, E[0][k] = A_k u + B_k v
// + C_k with A, B, C from the float weights and ratios the evaluation itself uses. The test takes
// three columns k - s, k, k + s; l = (l1, l2, l3), the cross product of their A and B, is
// orthogonal to both, so g = sum l_i (C_i - H_i) = sum l_i (E_i - H_i) whatever u and v are. A
// net that fits has |E_i - H_i| <= tol at all three, hence |g| <= L tol + sum |l_i| rho_i, with
// L = sum |l_i| and rho_i the rounding of the single-precision evaluation at column i. So when
// |g| exceeds that, no pair (u, v) whatsoever, and so no correction, makes the block fit.
//
// The allowances, next to where they are used below:
// - tol * (1 + 2^-20): the fit compares d = fl(E - H) with tol; round to nearest gives
//   |E - H| <= tol / (1 - 2^-24) < tol (1 + 2^-23) whenever |d| <= tol.
// - eps = 2^-18 on rho_i: the damping's rounding falls on u and v only, which are free, so what
//   is left is a four-term tessellation point (7 roundings) and the interpolation (3): 10
//   roundings of at most 2^-24 relative to 2 (|z0| + |z3| + |u| + |v|), the weights being at most
//   1 and the interpolation adding |za| + |R| (|zb| + |za|) <= 2 max. 10 * 2^-24 < 2^-20.6; 2^-18
//   leaves a factor 6. sMax bounds 2 (|z0| + |z3| + |u| + |v|) for any fitting net: columns k1 and
//   k3 alone fix u and v through the 2 x 2 system of determinant -l2, so |u| + |v| <= n (|H - C| +
//   tol + rho) at both, with n the norm of its inverse; rho depends on |u| + |v| again, and
//   2 n eps <= 1/2 makes that circle converge to at most twice the bound without it (the 2 in
//   sMax).
// - tiny = 2^-40 of the magnitudes: the double arithmetic of A, B, C, l and g (under a dozen
//   operations of 2^-53 each on terms of those magnitudes, < 2^-49).
// - 1e30: heights and end values below it keep every product above finite in double and far
//   from the float range of the evaluation (weights at most 3 in the damping, at most 1 after).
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
  const double tol =
      double(f.tolerance) * (PatchWeakening & kWeakenTolerance ? 1.0 : 1.0 + 0x1p-20);
  const double eps = PatchWeakening & kWeakenFirstRowRounding ? 0.0 : 0x1p-18;
  const double tiny = PatchWeakening & kWeakenFirstRowRounding ? 0.0 : 0x1p-40;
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
      const double n =
          std::max(std::fabs(A[k3]) + std::fabs(B[k3]), std::fabs(A[k1]) + std::fabs(B[k1])) / det;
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

// No net whatsoever puts every cell of the block within the tolerance: a dual certificate.
// With y orthogonal to the free columns of G (the residual of r = h - G_fixed z_fixed after
// projection onto them), y.r = y.(h - G z) + (G_free^T y).z_free for every net z, and a
// fitted net has |h - G z| <= tol + 2^-16 Ga |z| at every cell, its free heights bounded
// through the left inverse P. If |y.r| exceeds what that allows, no correction can succeed.
//
// The allowances, next to where they are used below:
// - tol * (1 + 2^-20): as in the first-row test, |d| <= tol in single gives |E - h| < tol (1 +
//   2^-23).
// - gamma = 2^-16 (kModelRounding, derived above) times Ga |z|, split into the fixed points
//   (sFixed, aFixedMax) and the free ones (sFree zFree).
// - zFree bounds the free heights of any fitting net: P (the left inverse of G_free) maps the
//   cell values back, |z_free| <= |P| (|h| + |G_fixed z_fixed| + tol + gamma Ga |z|); the last
//   term holds z_free again, and denom = 1 - |P| gamma freeAbsMax - slack >= 1/2 bounds the
//   circle at twice its first term (slack: how far P G_free is from the identity in double).
// - wSum zFree: y is orthogonal to the free columns only up to the double rounding of the
//   projection; w = G_free^T y measures what is left and is charged at the largest free height.
// - 2^-36 of (rounding + sFree zFree): the certificate's own double sums over at most 65 x 63 =
//   4095 cells, each term formed in a few operations: n 2^-53 with n < 2^12.1 is below 2^-40.9 of
//   the sum of the magnitudes; 2^-36 leaves a factor 29.
// - 1e35 on the growth: each correction moves an inner point by half a kept deviation, at most
//   (growth (1 + gamma) max|z| + max|h|) / 2, so after 20 corrections every net height is below
//   `grown` (the 1 + 2^-20 per step covers the float subtraction) and every evaluation below
//   growth * grown < 1e35, far below the float limit 3.4e38. No evaluation of the fit overflows,
//   so no deviation turns infinite or NaN; a NaN never wins the "strictly greater" comparison of
//   the regions and would silently drop a cell out of the fit, a case the certificate could not
//   speak for. Beyond the bound the test answers nothing.
// - 1e30 on the heights and the net: every product and sum of the test stays finite in double.
bool BlockCannotFit(PatchFitter& f, int32_t dc, int32_t dr) {
  if (dc < 3 || dc > kModelSpan || dr > kModelSpan) return false;
  const SpanModel& sm = ModelFor(f, dc, dr);
  if (sm.state.load(std::memory_order_relaxed) != 1) return false;
  const int32_t cells = (dr + 1) * (dc - 1);
  const double* cell = sm.cells.data();
  double zx[8], zMax = 0;
  for (int m = 0; m < 8; ++m) zx[m] = f.net[kFixedPoint[m]].z;
  for (const NetPoint& p : f.net) zMax = std::max(zMax, double(std::fabs(p.z)));
  if (!(zMax < 1e30)) return false;
  const double tol =
      double(f.tolerance) * (PatchWeakening & kWeakenTolerance ? 1.0 : 1.0 + 0x1p-20);
  const double gamma = PatchWeakening & kWeakenBlockRounding ? 0.0 : kModelRounding;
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
  for (int i = 0; i < 20; ++i)
    grown = (grown + (sm.growth * (1 + gamma) * grown + hMax) / 2) * (1 + 0x1p-20);
  ++FitCounts().blockTests;
  if (!(sm.growth * grown < 1e35) && !(PatchWeakening & kWeakenGrowth)) {
    ++FitCounts().blockGrowthRefused;
    return false;
  }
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
  const double allowed =
      s1 * tol + gamma * (sFree * zFree + sFixed) + wSum * zFree +
      (PatchWeakening & kWeakenBlockSums ? 0.0 : 0x1p-36) * (rounding + sFree * zFree);
  return std::fabs(num) > allowed;
}

}  // namespace rg
