// The shortcuts of the patch fit: every fallback and "cannot fit" path is reached by inputs
// built to be hard, agrees with the plain fit there, and each allowance of the bounds is needed:
// with it dropped (a test-only switch), a test gives the wrong answer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "export/patch_fit.h"

namespace rg {
namespace {

struct Weakened {  // sets the test-only switch for one scope
  explicit Weakened(uint32_t bits) { PatchWeakening = bits; }
  ~Weakened() { PatchWeakening = 0; }
};

struct Block {
  int32_t dc, dr;
  std::vector<int16_t> cells;
  std::vector<const int16_t*> rows;
  PatchRelief relief;
  Block(int32_t c, int32_t r, float xs, float ys, float zs)
      : dc(c), dr(r), cells(size_t(c + 1) * (r + 1), 0) {
    for (int32_t k = 0; k <= r; ++k) rows.push_back(cells.data() + size_t(k) * (c + 1));
    relief.rows = rows.data();
    relief.columns = c + 1;
    relief.rowCount = relief.yRows = r + 1;
    relief.xStep = xs;
    relief.yStep = ys;
    relief.zStep = zs;
  }
  int16_t& at(int32_t c, int32_t r) { return cells[size_t(r) * (dc + 1) + c]; }
};

// Near-tolerance blocks: waves and a checkerboard of about the tolerance over a tilt, at uneven
// steps; some on a high base where the heights' own rounding is largest. Every shortcut is
// entered, and with needNet false (shortcuts allowed) the answer is the plain fit's.
TEST(PatchBounds, EveryShortcutIsReachedAndAgreesWithThePlainFit) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const PatchFitCounts before = FitCounts();
  int fitted = 0, failed = 0;
  for (int round = 0; round < 1500; ++round) {
    const bool high = round % 2 == 0;
    Block b(5 + int32_t(rng() % 40), 3 + int32_t(rng() % 40), float(0.05 + unit(rng)),
            float(0.05 + unit(rng)),
            high ? float(0.05 + unit(rng) * 0.2) : float(0.001 + unit(rng) * 0.02));
    const double base = high ? 25000 + unit(rng) * 5000 : unit(rng) * 100;
    const double amp = unit(rng) * 3, wave = 0.2 + unit(rng);
    for (int32_t r = 0; r <= b.dr; ++r)
      for (int32_t c = 0; c <= b.dc; ++c)
        b.at(c, r) =
            int16_t(std::lround(base + amp * std::sin(wave * c) * std::cos(wave * 1.3 * r) +
                                ((c + r) % 2 ? 0.3 : -0.3) * amp + c * 0.7 - r * 0.4));
    const float tol = float(b.relief.zStep * (0.3 + unit(rng) * 1.5));
    PatchFitter f;
    PrepareFitter(f, b.relief, tol);
    const bool plain = FitPatch(f, 0, 0, b.dc, b.dr, true);
    ASSERT_EQ(FitPatch(f, 0, 0, b.dc, b.dr, false), plain) << "round " << round;
    (plain ? fitted : failed)++;
  }
  // A net near 10^28 (a header with an absurd Z step): the certificate refuses to answer.
  Block huge(20, 20, 0.1f, 0.1f, 1e25f);
  for (int32_t r = 0; r <= 20; ++r)
    for (int32_t c = 0; c <= 20; ++c) huge.at(c, r) = int16_t((c * 37 + r * 91) % 2000);
  PatchFitter f;
  PrepareFitter(f, huge.relief, 0.01f);
  const bool plain = FitPatch(f, 0, 0, 20, 20, true);
  EXPECT_EQ(FitPatch(f, 0, 0, 20, 20, false), plain);

  const PatchFitCounts& now = FitCounts();
  EXPECT_GT(fitted, 100);
  EXPECT_GT(failed, 100);
  EXPECT_GT(now.firstRowTests - before.firstRowTests, 1000);
  EXPECT_GT(now.firstRowSettled - before.firstRowSettled, 10);
  EXPECT_GT(now.blockTests - before.blockTests, 100);
  EXPECT_GT(now.blockSettled - before.blockSettled, 10);
  EXPECT_GT(now.blockGrowthRefused - before.blockGrowthRefused, 0);
  EXPECT_GT(now.quarterStepExtended - before.quarterStepExtended, 0);
}

// A net whose own evaluation is the relief: it fits with deviation 0 at every cell, so no
// "cannot fit" test may say otherwise. Large heights and a tiny tolerance make the rounding of
// the single-precision evaluation the whole difference between the evaluation and its exact
// linear model; the rounding allowances (2^-18 in the first-row test, 2^-16 in the whole-block
// test) are what keeps the tests from declaring such a block hopeless.
TEST(PatchBounds, RoundingAllowancesAreNeeded) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  int rowWrong = 0, blockWrong = 0;
  std::vector<int16_t> cells(size_t(70) * 70, 0);
  std::vector<const int16_t*> rows;
  for (int r = 0; r < 70; ++r) rows.push_back(cells.data() + 70 * r);
  for (int n = 0; n < 300; ++n) {
    const int32_t dc = 5 + int32_t(rng() % 40), dr = 3 + int32_t(rng() % 40);
    PatchRelief rel;
    rel.rows = rows.data();
    rel.columns = rel.rowCount = rel.yRows = 70;
    rel.xStep = 0.1f + 0.5f * std::fabs(u(rng));
    rel.yStep = 0.1f + 0.5f * std::fabs(u(rng));
    rel.zStep = 0.01f;
    const float scale = std::ldexp(1.0f, int(rng() % 20));
    PatchFitter f;
    PrepareFitter(f, rel, 1e-7f * scale);
    const auto cu = NetOffsets(dc), rv = NetOffsets(dr);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        f.net[4 * i + j] = NetPoint{10, float(cu[j]) * rel.xStep, float(rv[i]) * rel.yStep,
                                    scale * (3.0f + u(rng))};
    EvaluateNet(f, dc, dr);
    for (int32_t t = 0; t <= dr; ++t)
      for (int32_t k = 1; k < dc; ++k)
        f.heights[size_t(t) * kEvalStride + k] = f.eval[size_t(t) * kEvalStride + k];
    ASSERT_FALSE(FirstRowCannotFit(f, dc)) << n;
    ASSERT_FALSE(BlockCannotFit(f, dc, dr)) << n;
    {
      Weakened w(kWeakenFirstRowRounding);
      rowWrong += FirstRowCannotFit(f, dc);
    }
    {
      Weakened w(kWeakenBlockRounding);
      blockWrong += BlockCannotFit(f, dc, dr);
    }
  }
  EXPECT_GT(rowWrong, 100);
  EXPECT_GT(blockWrong, 0);
}

// The damping step z + (i - z) / 4 takes doubles only while neither value is more than 2^20
// times the other. Beyond, i - z may round in double where the extended difference is exact:
// here 0.75 z lies halfway between two floats and i = -5/6 * 2^-58 tips the exact result below
// the midpoint; double loses i and rounds the midpoint to even.
TEST(PatchBounds, DampingRatioBoundIsNeeded) {
  const float z0 = 0x1p-58f, z1 = 1.0f + 0x1p-23f, z2 = 2.0f * z1, z3 = 0.0f;
  float a1 = z1, a2 = z2;
  const int64_t extended = FitCounts().quarterStepExtended;
  DampControlValues(z0, a1, a2, z3);
  EXPECT_EQ(FitCounts().quarterStepExtended - extended, 1);
  const float exact =
      float(z1 + ((long double)float(-5.0L / 6.0L * z0 + 3.0L * z1 - 1.5L * z2) - z1) / 4.0L);
  EXPECT_EQ(a1, exact);
  EXPECT_EQ(a1, 0.75f + 0x1p-24f);
  Weakened w(kWeakenQuarterStep);
  float b1 = z1, b2 = z2;
  DampControlValues(z0, b1, b2, z3);
  EXPECT_NE(b1, a1);
}

}  // namespace
}  // namespace rg
