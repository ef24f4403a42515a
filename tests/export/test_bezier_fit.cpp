// Fit kernels of the patch export: the fast evaluation against a straightforward one built from
// the single curve operations, the corrections of the fit, and the halving order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "export/patch_files.h"

namespace rg {
namespace {

// A relief in memory for the kernels: rows top first.
struct Grid {
  int32_t columns, rows;
  std::vector<int16_t> cells;
  std::vector<const int16_t*> table;
  Grid(int32_t c, int32_t r, int16_t fill = 0) : columns(c), rows(r), cells(size_t(c) * r, fill) {
    for (int32_t k = 0; k < r; ++k) table.push_back(cells.data() + size_t(k) * c);
  }
  int16_t& at(int32_t c, int32_t r) { return cells[size_t(r) * columns + c]; }
  PatchRelief relief(float xs = 0.1f, float ys = 0.1f, float zs = 0.01f) const {
    PatchRelief p;
    p.rows = table.data();
    p.columns = columns;
    p.rowCount = rows;
    p.yRows = rows;
    p.xStep = xs;
    p.yStep = ys;
    p.zStep = zs;
    return p;
  }
};

// Damping as written: every sum in extended precision, each result stored as a float.
void ReferenceDamp(float z0, float& z1, float& z2, float z3) {
  const long double w56 = -5.0L / 6.0L, w13 = 1.0L / 3.0L;
  const float i1 = float(w56 * z0 + 3.0L * z1 + -1.5L * z2 + w13 * z3);
  const float i2 = float(w13 * z0 + -1.5L * z1 + 3.0L * z2 + w56 * z3);
  const float n1 = float(z1 + ((long double)i1 - z1) / 4.0L);
  const float n2 = float(z2 + ((long double)i2 - z2) / 4.0L);
  z1 = n1;
  z2 = n2;
}

// The evaluation done curve by curve: damp, tessellate the whole curve, walk the polyline.
std::vector<float> ReferenceEvaluate(const BezierNet& net, int32_t dc, int32_t dr, float xStep,
                                     float yStep) {
  std::vector<float> E(size_t(kEvalStride) * kEvalStride, 0.0f);
  auto at = [&](int32_t t, int32_t k) -> float& { return E[size_t(t) * kEvalStride + k]; };
  float px[kMaxCurvePoints], pz[kMaxCurvePoints];
  for (int i = 0; i < 4; ++i) {
    float cx[4], cz[4];
    for (int j = 0; j < 4; ++j) {
      cx[j] = net[4 * i + j].x;
      cz[j] = net[4 * i + j].z;
    }
    ReferenceDamp(cz[0], cz[1], cz[2], cz[3]);
    TessellateBezier(cx, cz, 2 * dc, px, pz);
    int32_t index = 1;
    at(i, 0) = net[4 * i].z;
    for (int32_t k = 1; k < dc; ++k)
      at(i, k) = PolylineLookup(px, pz, 2 * dc, float(k) * xStep, index);
    at(i, dc) = net[4 * i + 3].z;
  }
  for (int32_t k = 0; k <= dc; ++k) {
    float cx[4] = {net[0].y, net[4].y, net[8].y, net[12].y};
    float cz[4] = {at(0, k), at(1, k), at(2, k), at(3, k)};
    ReferenceDamp(cz[0], cz[1], cz[2], cz[3]);
    TessellateBezier(cx, cz, 2 * dr, px, pz);
    int32_t index = 1;
    for (int32_t t = 1; t <= dr; ++t)
      at(t, k) = PolylineLookup(px, pz, 2 * dr, float(t) * yStep, index);
  }
  return E;
}

// The fit written out plainly, region scan in order and all.
// extendedDeviation: the other reading of the deviation, E - h * Z step formed in extended
// precision and rounded once (the export rounds h * Z step to single, then subtracts in single).
bool ReferenceFit(const Grid& g, const PatchRelief& rel, float tol, int32_t c0, int32_t r0,
                  int32_t c1, int32_t r1, BezierNet& net, bool extendedDeviation = false) {
  const int32_t dc = c1 - c0, dr = r1 - r0;
  auto u = NetOffsets(dc), v = NetOffsets(dr);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      net[4 * i + j] = NetPoint{10, float(u[j]) * rel.xStep, float(v[i]) * rel.yStep,
                                float(g.table[r0 + v[i]][c0 + u[j]]) * rel.zStep};
  if (dc < 4 && dr < 4) return true;
  for (int counter = 0;; ++counter) {
    std::vector<float> E = ReferenceEvaluate(net, dc, dr, rel.xStep, rel.yStep);
    float kept[4][2] = {};
    for (int32_t t = 0; t <= dr; ++t) {
      const int b = t < std::max(dr / 6, 1) ? 0 : t < dr / 2 ? 1 : t < 5 * dr / 6 ? 2 : 3;
      for (int32_t k = 1; k < dc; ++k) {
        const int s = k < dc / 2 ? 0 : 1;
        const float e = E[size_t(t) * kEvalStride + k];
        const int16_t h = g.table[r0 + t][c0 + k];
        const float d = extendedDeviation ? float((long double)e - (long double)h * rel.zStep)
                                          : e - float(h) * rel.zStep;
        if (std::fabs(d) > std::fabs(kept[b][s])) kept[b][s] = d;
      }
    }
    bool ok = true;
    for (auto& b : kept)
      for (float d : b)
        if (std::fabs(d) > tol) ok = false;
    if (ok) return true;
    if (counter == 20) return false;
    for (int b = 0; b < 4; ++b) {
      net[4 * b + 1].z -= kept[b][0] / 2.0f;
      net[4 * b + 2].z -= kept[b][1] / 2.0f;
    }
  }
}

TEST(BezierFit, NetOffsetsRoundToNearest) {
  struct Case {
    int32_t d;
    std::array<int32_t, 4> off;
  };
  for (const Case& c :
       {Case{1, {0, 0, 1, 1}}, Case{2, {0, 1, 1, 2}}, Case{4, {0, 1, 3, 4}}, Case{5, {0, 2, 3, 5}},
        Case{11, {0, 4, 7, 11}}, Case{200, {0, 67, 133, 200}}})
    EXPECT_EQ(NetOffsets(c.d), c.off) << c.d;
}

// The damping takes shortcuts where doubles give the extended result; over values of every
// scale, sign and ratio it must agree bit for bit.
TEST(BezierFit, DampingMatchesExtendedPrecision) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> expo(-40, 40), pick(0, 5);
  std::uniform_real_distribution<float> mant(-2.0f, 2.0f);
  for (int n = 0; n < 400000; ++n) {
    float z[4];
    const int e = expo(rng);
    for (float& v : z) {
      switch (pick(rng)) {
        case 0: v = 0.0f; break;
        case 1: v = std::ldexp(mant(rng), expo(rng)); break;     // any ratio
        case 2: v = float(int(mant(rng) * 100)) * 0.01f; break;  // heights times a step
        default: v = std::ldexp(mant(rng), e); break;            // same scale
      }
    }
    float a1 = z[1], a2 = z[2], b1 = z[1], b2 = z[2];
    DampControlValues(z[0], a1, a2, z[3]);
    ReferenceDamp(z[0], b1, b2, z[3]);
    ASSERT_EQ(std::memcmp(&a1, &b1, 4), 0) << z[0] << " " << z[1] << " " << z[2] << " " << z[3];
    ASSERT_EQ(std::memcmp(&a2, &b2, 4), 0) << z[0] << " " << z[1] << " " << z[2] << " " << z[3];
  }
}

TEST(BezierFit, DampingKeepsCubicsAndMovesOthers) {
  // Values of a line are the cubic's own control values: nothing moves.
  float z1 = 1.0f, z2 = 2.0f;
  DampControlValues(0.0f, z1, z2, 3.0f);
  EXPECT_EQ(z1, 1.0f);
  EXPECT_EQ(z2, 2.0f);
  // 0, 1, 0, 0: I1 = 3, I2 = -1.5; a quarter of the way there.
  z1 = 1.0f;
  z2 = 0.0f;
  DampControlValues(0.0f, z1, z2, 0.0f);
  EXPECT_FLOAT_EQ(z1, 1.5f);
  EXPECT_FLOAT_EQ(z2, -0.375f);
}

TEST(BezierFit, TessellationEndsAndLookupExtrapolates) {
  const float cx[4] = {0.0f, 1.0f, 2.0f, 3.0f}, cz[4] = {0.0f, 2.0f, 4.0f, 6.0f};
  float px[kMaxCurvePoints], pz[kMaxCurvePoints];
  EXPECT_EQ(TessellateBezier(cx, cz, 6, px, pz), 7);
  EXPECT_EQ(px[0], 0.0f);
  EXPECT_EQ(px[6], 3.0f);
  EXPECT_FLOAT_EQ(px[3], 1.5f);
  // More than 503 points are never made.
  std::vector<float> bx(1000), bz(1000);
  EXPECT_EQ(TessellateBezier(cx, cz, 900, bx.data(), bz.data()), kMaxCurvePoints);
  int32_t index = 1;
  EXPECT_FLOAT_EQ(PolylineLookup(px, pz, 6, 0.25f, index), 0.5f);
  EXPECT_FLOAT_EQ(PolylineLookup(px, pz, 6, 4.0f, index), 8.0f);  // beyond the end: last segment
  EXPECT_EQ(index, 6);
  // The index only moves forward: a smaller X afterwards interpolates on the last segment.
  EXPECT_FLOAT_EQ(PolylineLookup(px, pz, 6, 0.25f, index), 0.5f);
}

// The evaluation with its tables against the plain one, bit for bit, on random nets; spans
// cover the smallest, the unevenly split and the largest, and a negative step.
TEST(BezierFit, FastEvaluationMatchesCurveByCurveEvaluation) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> z(-3.0f, 3.0f);
  Grid g(2, 2);
  const int32_t spans[][2] = {{1, 4},   {4, 1},  {2, 5},   {4, 4},     {5, 7},
                              {11, 11}, {17, 3}, {64, 99}, {199, 200}, {200, 200}};
  for (float ys : {0.1f, 0.37f, -0.25f}) {
    PatchFitter f;
    PrepareFitter(f, g.relief(0.05f, ys, 0.01f), 0.1f);
    for (auto& s : spans) {
      const int32_t dc = s[0], dr = s[1];
      auto u = NetOffsets(dc), v = NetOffsets(dr);
      for (int rep = 0; rep < 3; ++rep) {
        for (int i = 0; i < 4; ++i)
          for (int j = 0; j < 4; ++j)
            f.net[4 * i + j] = NetPoint{10, float(u[j]) * 0.05f, float(v[i]) * ys, z(rng)};
        EvaluateNet(f, dc, dr);
        const std::vector<float> ref = ReferenceEvaluate(f.net, dc, dr, 0.05f, ys);
        for (int32_t t = 0; t <= dr; ++t)
          for (int32_t k = 1; k < dc; ++k) {
            const size_t at = size_t(t) * kEvalStride + k;
            ASSERT_EQ(std::memcmp(&f.eval[at], &ref[at], 4), 0)
                << "span " << dc << "x" << dr << " t " << t << " k " << k << ": " << f.eval[at]
                << " vs " << ref[at];
          }
      }
    }
  }
}

// Whole fits against the plain fit: result and the corrected net. Small integer heights with a
// Z step of 1 give many deviations of equal size, so the rule "first of the largest" matters.
TEST(BezierFit, FitMatchesPlainFitIncludingTies) {
  std::mt19937 rng(11);
  Grid g(60, 50);
  std::uniform_int_distribution<int> h(-2, 2);
  for (auto& c : g.cells) c = int16_t(h(rng));
  const PatchRelief rel = g.relief(1.0f, 1.0f, 1.0f);
  for (float tol : {0.5f, 1.0f, 2.5f}) {
    PatchFitter f;
    PrepareFitter(f, rel, tol);
    // {0, 10, 59, 11}: one row high, where the band
    // ends are not increasing (band 3 is row 1 alone).
    const int32_t blocks[][4] = {{0, 0, 6, 6},   {3, 2, 9, 14},  {0, 0, 59, 49},
                                 {10, 5, 14, 8}, {7, 7, 20, 11}, {0, 10, 59, 11}};
    for (auto& b : blocks) {
      BezierNet ref;
      const bool refOk = ReferenceFit(g, rel, tol, b[0], b[1], b[2], b[3], ref);
      ASSERT_EQ(FitPatch(f, b[0], b[1], b[2], b[3]), refOk)
          << b[0] << "," << b[1] << " tol " << tol;
      for (int k = 0; k < 16; ++k) ASSERT_EQ(std::memcmp(&f.net[k].z, &ref[k].z, 4), 0) << k;
    }
  }
}

TEST(BezierFit, EqualDeviationsInLaterRowsKeepTheFirst) {
  // The net starts flat at 0, so the first deviations are exactly -3 (row 0) and +3 (row 1),
  // both in column 1 of the first region (one lane of the vector pass, so a lane that took
  // equal values would keep the later one): the first decides the direction of the correction.
  Grid g(13, 13);
  g.at(1, 0) = 3;
  g.at(1, 1) = -3;
  const PatchRelief rel = g.relief(1.0f, 1.0f, 1.0f);
  PatchFitter f;
  PrepareFitter(f, rel, 1.0f);
  BezierNet ref;
  EXPECT_EQ(FitPatch(f, 0, 0, 12, 12), ReferenceFit(g, rel, 1.0f, 0, 0, 12, 12, ref));
  for (int k = 0; k < 16; ++k) EXPECT_EQ(f.net[k].z, ref[k].z) << k;
  PrepareFitter(f, rel, 100.0f);  // sanity: the same block is fine with a loose tolerance
  EXPECT_TRUE(FitPatch(f, 0, 0, 12, 12));
}

// A fit whose failed net is not needed may be settled early by the first-row test. It must
// never turn a fitting block into a failing one: smooth rows with grooves of about the
// tolerance, where both answers occur, against the plain fit.
TEST(BezierFit, EarlyFailureAgreesWithThePlainFit) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int early = 0, fitted = 0, failed = 0;
  for (int round = 0; round < 60; ++round) {
    const int32_t cols = 20 + int32_t(rng() % 100), rows = 18 + int32_t(rng() % 30);
    Grid g(cols, rows);
    const double tilt = unit(rng) * 40, bend = unit(rng) * 0.02;
    const float tol = float(0.5 + unit(rng) * 8);
    const int grooves = int(rng() % 3);
    std::vector<std::array<double, 3>> groove;  // column, width, depth (height units)
    for (int n = 0; n < grooves; ++n)
      groove.push_back({unit(rng) * cols, 1 + unit(rng) * 4, (unit(rng) * 5 - 1) * tol});
    for (int32_t r = 0; r < rows; ++r)
      for (int32_t c = 0; c < cols; ++c) {
        double v = tilt * c * 0.1 + bend * (c - cols / 2.0) * (c - cols / 2.0) + 3 * r;
        for (auto& gr : groove)
          if (std::fabs(c - gr[0]) <= gr[1]) v -= gr[2];
        g.at(c, r) = int16_t(std::lround(v));
      }
    const PatchRelief rel = g.relief(1.0f, 1.0f, 1.0f);
    PatchFitter f;
    PrepareFitter(f, rel, tol);
    const int32_t c0 = int32_t(rng() % 4), r0 = int32_t(rng() % 4);
    const int32_t c1 = cols - 1 - int32_t(rng() % 3),
                  r1 = std::min(rows - 1, r0 + 16 + int32_t(rng() % 12));
    BezierNet ref;
    const bool expected = ReferenceFit(g, rel, tol, c0, r0, c1, r1, ref);
    const bool got = FitPatch(f, c0, r0, c1, r1, false);
    ASSERT_EQ(got, expected) << "round " << round;
    if (!got && f.corrections == 0) ++early;
    (expected ? fitted : failed)++;
  }
  EXPECT_GT(early, 5);       // the test reaches the early answer...
  EXPECT_GT(fitted, 5);      // ...and blocks that fit
  EXPECT_GT(failed, early);  // ...and failures it leaves to the corrections
}

// The whole-block test settles small and middle blocks from a linear model of the evaluation.
// Blocks of all shapes up to the model's limit, bumpy at about the tolerance (so that both
// answers occur and many blocks sit near the border), at uneven steps, against the plain fit.
TEST(BezierFit, WholeBlockTestAgreesWithThePlainFit) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int early = 0, fitted = 0, failed = 0;
  for (int round = 0; round < 400; ++round) {
    const int32_t dc = 3 + int32_t(rng() % 30), dr = 3 + int32_t(rng() % 30);
    Grid g(dc + 3, dr + 3);
    const float xs = float(0.05 + unit(rng)), ys = float(0.05 + unit(rng)),
                zs = float(0.001 + unit(rng) * 0.02);
    const double tilt = unit(rng) * 200, bumps = unit(rng) * 3, wave = 0.2 + unit(rng);
    const float tol = float((0.05 + unit(rng)) * zs * 20);
    for (int32_t r = 0; r < g.rows; ++r)
      for (int32_t c = 0; c < g.columns; ++c) {
        double v = tilt * (c + 0.5 * r) / dc +
                   bumps * tol / zs * std::sin(wave * c) * std::cos(wave * 1.3 * r);
        g.at(c, r) = int16_t(std::lround(v + (rng() % 3) * 0.3 * tol / zs));
      }
    const PatchRelief rel = g.relief(xs, ys, zs);
    PatchFitter f;
    PrepareFitter(f, rel, tol);
    const int32_t c0 = int32_t(rng() % 3), r0 = int32_t(rng() % 3);
    BezierNet ref;
    const bool expected = ReferenceFit(g, rel, tol, c0, r0, c0 + dc, r0 + dr, ref);
    const bool got = FitPatch(f, c0, r0, c0 + dc, r0 + dr, false);
    ASSERT_EQ(got, expected) << "round " << round << " spans " << dc << " x " << dr;
    if (!got && f.corrections == 0) ++early;
    (expected ? fitted : failed)++;
  }
  EXPECT_GT(early, 50);
  EXPECT_GT(fitted, 50);
  EXPECT_GT(failed, early);  // near the border the corrections still decide
}

// Near the border: a tilted plane with a checkerboard of +-1 height unit, whose best fit
// deviates by about one unit everywhere, at tolerances swept across that unit.
TEST(BezierFit, WholeBlockTestAgreesAcrossTheBorder) {
  const int32_t shapes[][2] = {{5, 5},  {6, 3},  {8, 11}, {13, 12}, {25, 25},
                               {4, 40}, {50, 7}, {3, 20}, {20, 2}};
  int early = 0, fitted = 0;
  for (const auto& shape : shapes) {
    const int32_t dc = shape[0], dr = shape[1];
    Grid g(dc + 1, dr + 1);
    for (int32_t r = 0; r <= dr; ++r)
      for (int32_t c = 0; c <= dc; ++c)
        g.at(c, r) = int16_t(3 * c - 2 * r + ((c + r) % 2 ? 1 : -1));
    const PatchRelief rel = g.relief(0.3f, 0.7f, 0.01f);
    for (int step = 0; step < 30; ++step) {
      const float tol = 0.004f + 0.0005f * float(step);
      PatchFitter f;
      PrepareFitter(f, rel, tol);
      BezierNet ref;
      const bool expected = ReferenceFit(g, rel, tol, 0, 0, dc, dr, ref);
      const bool got = FitPatch(f, 0, 0, dc, dr, false);
      ASSERT_EQ(got, expected) << dc << " x " << dr << " tolerance " << tol;
      if (!got && f.corrections == 0) ++early;
      if (got) ++fitted;
    }
  }
  EXPECT_GT(early, 20);
  EXPECT_GT(fitted, 20);
}

// The deviation d := E - h * Z step is single-precision arithmetic: h * Z step rounded to single,
// then a single subtraction. A 20 x 4 relief of h = 10 c^2 at Z step 0.001 exported with
// tolerance 0.01: blocks of 4 x 1 cells, each fitted once and written with its net; the file
// is the one of that reading and not the one of the extended reading.
TEST(BezierFit, DeviationIsASinglePrecisionDifference) {
  Grid g(20, 4);
  for (int32_t r = 0; r < 4; ++r)
    for (int32_t c = 0; c < 20; ++c) g.at(c, r) = int16_t(10 * c * c);
  const PatchRelief rel = g.relief(0.1f, 0.1f, 0.001f);
  PatchOutput out;
  out.format = 4;
  WritePatchFile(rel, 0.01f, out, 6);
  auto expected = [&](bool extended) {
    PatchOutput e;
    e.format = 4;
    e.bytes.resize(16);
    for (int32_t r0 = 0; r0 < 3; ++r0)
      for (int32_t c0 = 0; c0 < 19; c0 += 4) {
        BezierNet net;
        ReferenceFit(g, rel, 0.01f, c0, r0, std::min(c0 + 4, 19), r0 + 1, net, extended);
        EmitPatch(e, rel, c0, r0, net);
      }
    const float first = float(e.patchNumber);
    std::memcpy(e.bytes.data(), &first, 4);
    return e.bytes;
  };
  const std::vector<uint8_t> single = expected(false), extended = expected(true);
  EXPECT_EQ(out.bytes, single);
  EXPECT_NE(out.bytes, extended);
}

TEST(BezierFit, PlaneWithSpansOfThreeFitsWithoutCorrection) {
  Grid g(31, 31);
  for (int32_t r = 0; r < 31; ++r)
    for (int32_t c = 0; c < 31; ++c) g.at(c, r) = int16_t(7 * c - 3 * r + 100);
  PatchFitter f;
  PrepareFitter(f, g.relief(0.1f, 0.1f, 0.01f), 0.001f);
  ASSERT_TRUE(FitPatch(f, 0, 0, 30, 24));
  EXPECT_EQ(f.corrections, 0);
  // Points of the net lie on the relief.
  EXPECT_FLOAT_EQ(f.net[5].z, float(g.at(10, 8)) * 0.01f);
}

TEST(BezierFit, SmallBlockKeepsItsNetOnTheRelief) {
  Grid g(8, 8);
  g.at(1, 1) = 5000;  // would never fit
  PatchFitter f;
  PrepareFitter(f, g.relief(), 0.001f);
  EXPECT_TRUE(FitPatch(f, 0, 0, 3, 3));
  EXPECT_EQ(f.corrections, 0);
  EXPECT_EQ(f.net[5].z, 5000 * 0.01f);
  EXPECT_EQ(f.net[5].x, 0.1f);
  EXPECT_EQ(f.net[15].code, 10);
}

TEST(BezierFit, HopelessBlockStopsAfterTwentyCorrections) {
  Grid g(21, 21);
  g.at(10, 9) = 3000;
  PatchFitter f;
  PrepareFitter(f, g.relief(), 0.01f);
  EXPECT_FALSE(FitPatch(f, 0, 0, 20, 20));
  EXPECT_EQ(f.corrections, 20);
  for (int i = 0; i < 4; ++i) {  // first and last columns keep their heights
    EXPECT_EQ(f.net[4 * i].z, 0.0f);
    EXPECT_EQ(f.net[4 * i + 3].z, 0.0f);
  }
}

// Geometry of the patches written, read back from the binary layout: corner columns and rows.
struct Piece {
  int32_t c0, r0, c1, r1;
  bool operator==(const Piece&) const = default;
};
std::vector<Piece> PiecesOf(const std::vector<uint8_t>& bytes, int32_t rows) {
  auto flt = [&](size_t at) {
    float v;
    std::memcpy(&v, &bytes[at], 4);
    return v;
  };
  std::vector<Piece> out;
  for (size_t p = 16; p + 208 <= bytes.size(); p += 208) {
    // x record p = 0..3 is (a(p,0..3)); a(0,0) is the first corner, the sum over p the far one.
    const float x0 = flt(p + 16), y0 = flt(p + 16 + 4 * 16);
    float x1 = 0, y1 = 0;
    for (int k = 0; k < 4; ++k) x1 += flt(p + 16 + 16 * k);      // a(k, 0).x
    for (int k = 0; k < 4; ++k) y1 += flt(p + 16 + 64 + 4 * k);  // a(0, k).y
    out.push_back({int32_t(std::lround(x0)), rows - 1 - int32_t(std::lround(y0)),
                   int32_t(std::lround(x1)), rows - 1 - int32_t(std::lround(y1))});
  }
  return out;
}

std::vector<uint8_t> Export(const Grid& g, float tol, int32_t divisor, uint8_t format = 4) {
  PatchOutput out;
  out.format = format;
  WritePatchFile(g.relief(1.0f, 1.0f, 1.0f), tol, out, divisor);
  return out.bytes;
}

TEST(BezierFit, HalvingOrderAroundASpike) {
  // One block of 12 x 12 cells; the spike lies inside the bottom half and the bottom-right
  // quadrant, and on the edge between the halves of that quadrant.
  Grid g(13, 13);
  g.at(9, 9) = 100;
  const std::vector<uint8_t> bytes = Export(g, 0.5f, 1);
  const std::vector<Piece> expected = {{0, 0, 12, 6}, {0, 6, 6, 12}, {6, 6, 9, 12}, {9, 6, 12, 12}};
  EXPECT_EQ(PiecesOf(bytes, 13), expected);
}

TEST(BezierFit, UnsplittableBlockIsWrittenOnceWithItsCorrectedNet) {
  Grid g(5, 5);
  g.at(2, 2) = 100;
  PatchOutput out;
  out.format = 4;
  WritePatchFile(g.relief(1.0f, 1.0f, 1.0f), 0.5f, out, 1);
  ASSERT_EQ(out.bytes.size(), 16u + 208u);
  float first;
  std::memcpy(&first, out.bytes.data(), 4);
  EXPECT_EQ(first, 2.0f);
  // The patch written is the one of the net after twenty corrections.
  PatchFitter f;
  PrepareFitter(f, g.relief(1.0f, 1.0f, 1.0f), 0.5f);
  EXPECT_FALSE(FitPatch(f, 0, 0, 4, 4));
  EXPECT_EQ(f.corrections, 20);
  bool moved = false;  // inner points moved by the corrections, away from the relief's 0
  for (int k : {1, 2, 5, 6, 9, 10, 13, 14}) moved = moved || f.net[k].z != 0.0f;
  EXPECT_TRUE(moved);
  PatchOutput one;
  one.format = 4;
  EmitPatch(one, f.relief, 0, 0, f.net);
  EXPECT_TRUE(std::equal(one.bytes.begin(), one.bytes.end(), out.bytes.begin() + 16));
}

TEST(BezierFit, BlockLayouts) {
  // 7 columns: blocks 2 wide, never split sideways, even on a rough relief.
  Grid rough(7, 100);
  std::mt19937 rng(3);
  for (auto& c : rough.cells) c = int16_t(rng() % 200);
  for (const Piece& p : PiecesOf(Export(rough, 0.5f, 6), 100)) {
    EXPECT_EQ(p.c1 - p.c0, 2);
    EXPECT_EQ(p.c0 % 2, 0);
  }
  // 1500 columns: spans capped at 200, starts 0, 200, ..., 1400, the last 99 wide.
  Grid wide(1500, 2);
  const std::vector<Piece> pieces = PiecesOf(Export(wide, 0.5f, 6), 2);
  ASSERT_EQ(pieces.size(), 8u);
  for (size_t k = 0; k < 8; ++k)
    EXPECT_EQ(pieces[k], (Piece{int32_t(200 * k), 0, k < 7 ? int32_t(200 * k + 200) : 1499, 1}));
  // Fewer than two rows or columns: no block.
  EXPECT_EQ(Export(Grid(1, 50), 0.5f, 6).size(), 16u);
  EXPECT_EQ(Export(Grid(50, 1), 0.5f, 6).size(), 16u);
}

}  // namespace
}  // namespace rg
