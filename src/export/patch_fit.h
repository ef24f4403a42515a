#pragma once
// Internal to the patch export: the fit of one block (control net, two-pass evaluation, up to 20
// corrections) and the tests that settle a block as "cannot fit" without the corrections. Used by
// patch_files.cpp, the tests and the benchmarks; the job driver sees only bezier_patches.h.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace rg {

// One point of a 4 x 4 control net: code byte (always 10) and x, y, z.
struct NetPoint {
  uint8_t code = 10;
  float x = 0, y = 0, z = 0;
};
using BezierNet =
    std::array<NetPoint, 16>;  // P(4i + j): i along the grid rows, j along the columns

// Longest span of a block and the size of the evaluation buffer (201 x 201 floats).
constexpr int kMaxPatchSpan = 200;
constexpr int kEvalStride = kMaxPatchSpan + 1;
// A tessellated curve has at most this many points.
constexpr int kMaxCurvePoints = 503;
// Largest span of either side for which the whole-block test is used.
constexpr int kModelSpan = 64;

// Heights and steps of the relief being fitted; rows[r] is file row r (r = 0 is the highest Y).
struct PatchRelief {
  const int16_t* const* rows = nullptr;
  int32_t columns = 0;
  int32_t rowCount = 0;
  int32_t yRows = 0;  // row count that places the rows in Y (the header's)
  float xStep = 1, yStep = 1, zStep = 1;
  float xOrigin = 0, yOrigin = 0, zOrigin = 0;
};

// Lookup table of one axis and one span d: for each m = 1..d the polyline index found for
// X = m * step and the interpolation ratio at it. Filled on first use.
struct SpanLookup {
  bool ready = false;
  int32_t start = 0;  // offset of entry m = 1 in PatchFitter::lookupIndex / lookupRatio
};

// How often each shortcut of the fit was tried, settled a block or fell back, per thread, so that
// tests can show that their inputs reach every path. Plain counters, cheap enough to keep in
// every build.
struct PatchFitCounts {
  int64_t firstRowTests = 0, firstRowSettled = 0;  // FirstRowCannotFit: calls, blocks settled
  int64_t blockTests = 0, blockSettled = 0;  // BlockCannotFit: certificates formed, blocks settled
  int64_t blockGrowthRefused = 0;            // certificates refused by the growth bound (1e35)
  int64_t quarterStepExtended = 0;           // damping steps that took the extended form
};
PatchFitCounts& FitCounts();  // of the calling thread

// Test-only weakening of the bounds (0 in every export): each bit drops one allowance, so that a
// test can show that the allowance changes results. Set it before the fits start.
enum PatchBoundWeakening : uint32_t {
  kWeakenFirstRowRounding = 1u << 0,  // 2^-18 and 2^-40 terms of the first-row test
  kWeakenBlockRounding = 1u << 1,     // 2^-16 evaluation rounding of the whole-block test
  kWeakenBlockSums = 1u << 2,         // 2^-36 rounding of the certificate's own sums
  kWeakenTolerance = 1u << 3,         // the 2^-20 widening of the tolerance in both tests
  kWeakenGrowth = 1u << 4,            // the 1e35 bound on the growth of the corrected nets
  kWeakenQuarterStep = 1u << 5,       // the 2^20 ratio that lets the damping step use doubles
};
extern uint32_t PatchWeakening;

// Linear model of the evaluation for one span pair (dc, dr), both at most kModelSpan: the
// whole-block test's tables, built on first use by whichever fitter needs it first.
struct SpanModel {
  std::atomic<int8_t> state{0};  // 0 not built, 1 usable, -1 not usable; set last, with release
  bool frozen = false;           // some of the eight inner points are never corrected
  double inverseNorm = 0, inverseSlack = 0, freeAbsMax = 0, fixedAbsMax = 0, growth = 0;
  std::vector<double> cells;
};
// The models of one export, shared by its fitters (read without a lock once built; built under
// the mutex). The span pairs of one export are few; all models together stay below 64 MB.
struct SpanModelCache {
  std::mutex mutex;
  std::unique_ptr<SpanModel[]> models{new SpanModel[size_t(kModelSpan + 1) * (kModelSpan + 1)]};
  size_t used = 0;  // doubles of all models built
};

// Working storage of one fit (one thread). Everything is allocated by PrepareFitter, once.
struct PatchFitter {
  PatchRelief relief;
  float tolerance = 0;
  BezierNet net;
  int corrections = 0;         // corrections made by the last FitPatch
  std::vector<float> eval;     // evaluation buffer E[t][k], kEvalStride x kEvalStride
  std::vector<float> heights;  // h(c0 + k, r0 + t) * Z step of the block being fitted
  // Tessellation weights for n = 2d: weights[weightStart[d] + 4a + w], a = 0..n.
  std::vector<float> weights;
  std::vector<int32_t> weightStart;
  // Polyline lookups per axis (0 = X, 1 = Y) and span.
  std::array<std::vector<SpanLookup>, 2> spans;
  std::vector<int32_t> lookupIndex;
  std::vector<float> lookupRatio;
  // Second-pass control values per column (z0, damped z1, damped z2, z3); first-pass values,
  // four per column (one per net row).
  std::vector<float> col0, col1, col2, col3;
  std::vector<float> firstPass;
  // Second-pass weights per row for one span, repeated over the four lanes of a step.
  std::vector<float> rowTable;
  int32_t rowTableSpan = -1;
  std::vector<float> colTable;  // first-pass weights per column, four lanes
  std::vector<float> scratch;   // inner control values of the columns before damping
  int32_t colTableSpan = -1;
  std::vector<double> certificate;         // scratch of the "cannot fit" tests
  std::shared_ptr<SpanModelCache> models;  // shared by the fitters of one export
};

// Sets up the fitter for a relief (allocations happen here and nowhere in the fit but in the
// span models). Fitters of one export share models; without one the fitter gets its own.
void PrepareFitter(PatchFitter& f, const PatchRelief& relief, float tolerance,
                   std::shared_ptr<SpanModelCache> models = nullptr);

// Net offsets 0, round(d / 3), round(d / 3 * 2), d.
std::array<int32_t, 4> NetOffsets(int32_t d);

// Replaces z1 and z2 by the damped values (a quarter of the way towards the control values
// of the cubic through z0..z3 at 0, 1/3, 2/3, 1).
void DampControlValues(float z0, float& z1, float& z2, float z3);

// Points 0..n of the planar cubic with control points (cx[i], cz[i]); n is cut to 502.
// Returns the number of points written (n + 1).
int32_t TessellateBezier(const float cx[4], const float cz[4], int32_t n, float* outX, float* outZ);

// Value at X along a polyline of n + 1 points; index starts at 1 for a fresh curve and is
// carried from one lookup to the next.
float PolylineLookup(const float* xs, const float* zs, int32_t n, float X, int32_t& index);

// Fills E[t][k], t = 0..dr, k = 1..dc - 1 (the columns the fit reads) from f.net.
void EvaluateNet(PatchFitter& f, int32_t dc, int32_t dr);

// Builds the net of block (c0, r0, c1, r1) and corrects it up to 20 times; true when every
// region of the block lies within the tolerance. The net is left in f.net.
bool FitPatch(PatchFitter& f, int32_t c0, int32_t r0, int32_t c1, int32_t r1);
// needNet false: the caller does not use the net of a failed fit, so a block that provably
// cannot fit may be answered without the corrections (same answer, net left unspecified).
bool FitPatch(PatchFitter& f, int32_t c0, int32_t r0, int32_t c1, int32_t r1, bool needNet);

// ---- shared by the fit and the "cannot fit" tests (patch_fit.cpp, patch_bounds.cpp) ----------

// Curve weights of point a of the tessellation of span d (n = 2d).
inline const float* WeightsFor(const PatchFitter& f, int32_t d, int32_t a) {
  return f.weights.data() + f.weightStart[d] + 4 * a;
}
// Index and ratio of every lookup m = 1..d of one axis and span (filled on first use).
const SpanLookup& LookupFor(PatchFitter& f, int axis, int32_t d);

// The tests of patch_bounds.cpp, on the net and heights FitPatch has set up: true only when no
// correction whatsoever can make the block fit.
bool FirstRowCannotFit(PatchFitter& f, int32_t dc);
bool BlockCannotFit(PatchFitter& f, int32_t dc, int32_t dr);

}  // namespace rg
