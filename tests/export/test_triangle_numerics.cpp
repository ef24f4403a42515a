// The double-precision interpolation of the mesh export must give the very single-precision
// values of the extended-precision computation, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "export/mesh_numerics.h"
#include "export/triangle_mesh.h"

namespace rg {
namespace {

uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// A float with a random mantissa and an exponent in [lo, hi], random sign.
float RandomFloat(std::mt19937& rng, int lo, int hi) {
  std::uniform_int_distribution<int> e(lo, hi);
  float m = 1.0f + float(rng() & 0x7FFFFF) * 0x1p-23f;
  float v = std::ldexp(m, e(rng));
  return (rng() & 1) ? -v : v;
}

TEST(MeshNumerics, LerpAndSlopeMatchExtendedPrecisionBitForBit) {
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> height(-32768, 32767), offset(0, 16384), steps(1, 16383);
  uint64_t mismatches = 0;
  for (int i = 0; i < 1000000; ++i) {
    // Slopes as the flatness test forms them: height differences over a step count ...
    const float s = meshnum::Slope(float(height(rng)), float(height(rng)), uint32_t(steps(rng)));
    // ... and arbitrary ones, tiny to large, where the sum needs more bits than a double has.
    const float t = RandomFloat(rng, -45, 17);
    const uint32_t k = uint32_t(offset(rng));
    const float h = float(height(rng));
    for (float slope : {s, t}) {
      if (Bits(meshnum::Lerp(k, slope, h)) != Bits(meshnum::LerpExtended(k, slope, h)))
        ++mismatches;
    }
    const float a = RandomFloat(rng, -40, 17),
                b = (i & 1) ? RandomFloat(rng, -40, 17) : float(height(rng));
    const uint32_t n = uint32_t(steps(rng));
    if (Bits(meshnum::Slope(b, a, n)) != Bits(meshnum::SlopeExtended(b, a, n))) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(MeshNumerics, RoundingMidpointsAndExactZeros) {
  struct Case {
    uint32_t k;
    float s, h;
  } lerps[] = {
      {1, 0x1p-24f, 1.0f},                 // 1 + 2^-24: halfway, ties to even 1
      {3, 0x1p-24f, 1.0f},                 // 1 + 3 * 2^-24: halfway, ties up
      {1, 0x1.000002p-24f, 1.0f},          // just above halfway
      {16383, 0x1.fffffep-38f, 32767.0f},  // a sum of 54 significant bits
      // 1 + 2^-24 + 2^-58 (4765 * 3605429 = 2^34 + 1): the double rounds to the halfway point
      // 1 + 2^-24, the extended sum holds it exactly and rounds up.
      {4765, std::ldexp(3605429.0f, -58), 1.0f},
      {7, -0x1.8p-20f, -32768.0f},
      {5, 0.0f, -3.0f},
      {0, 123.25f, 0.0f},
      {2, -1.5f, 3.0f},  // exactly 0
  };
  for (const Case& c : lerps) {
    SCOPED_TRACE(::testing::Message() << c.k << " " << c.s << " " << c.h);
    EXPECT_EQ(Bits(meshnum::Lerp(c.k, c.s, c.h)), Bits(meshnum::LerpExtended(c.k, c.s, c.h)));
  }
  struct SlopeCase {
    float b, a;
    uint32_t n;
  } slopes[] = {
      {32767.0f, 0x1p-37f, 3},  // difference not exact in double
      {1.0f, -0x1p-24f, 1},     // 1 + 2^-24: halfway
      {3.0f, 3.0f, 7},          // level: +0
      {-5.0f, 65530.0f, 16383}, {0x1p-30f, -0x1p-30f, 2},
  };
  for (const SlopeCase& c : slopes) {
    SCOPED_TRACE(::testing::Message() << c.b << " " << c.a << " " << c.n);
    EXPECT_EQ(Bits(meshnum::Slope(c.b, c.a, c.n)), Bits(meshnum::SlopeExtended(c.b, c.a, c.n)));
  }
  // Normals of level and zero-length edges.
  EXPECT_EQ(Bits(meshnum::EdgeSine(5.0f, 5.0f, 1.0f, 0.0f)), Bits(0.0f));
  EXPECT_EQ(Bits(meshnum::EdgeSine(5.0f, 2.0f, 1.0f, 1.0f)), Bits(1.0f));
  EXPECT_EQ(Bits(meshnum::EdgeSine(2.0f, 5.0f, 4.0f, 0.0f)), Bits(-0.6f));
  EXPECT_EQ(meshnum::NormalZ(0.0f, 0.0f), 1.0f);
  EXPECT_EQ(meshnum::NormalZ(1.0f, 0.5f), 0.0f);
  EXPECT_EQ(Bits(meshnum::NormalZ(0.6f, 0.0f)),
            Bits(float(std::sqrt(1.0L - (long double)0.6f * 0.6f))));
}

// The flatness rule computed plainly, point by point in extended precision: the oracle for the
// screened test of the exporter.
bool FlatOracle(const MemoryRelief& m, float tolU, uint32_t c0, uint32_t r0, uint32_t c1,
                uint32_t r1) {
  const uint32_t dc = c1 - c0, dr = r1 - r0;
  if (dc <= 1 && dr <= 1) return true;
  const long double hA = m.At(c0, r0), hB = m.At(c1, r0), hC = m.At(c0, r1), hD = m.At(c1, r1);
  const float sL = float((hC - hA) / dr), sR = float((hD - hB) / dr);
  for (uint32_t r = r0 + 1; r < r1; ++r) {
    const float L = float((long double)(r - r0) * sL + hA);
    const float R = float((long double)(r - r0) * sR + hB);
    const float sRow = float(((long double)R - L) / dc);
    for (uint32_t c = c0 + 1; c < c1; ++c) {
      const float v = float((long double)(c - c0) * sRow + L);
      if (std::fabs((long double)v - m.At(c, r)) > (long double)tolU) return false;
    }
  }
  return true;
}

TEST(MeshNumerics, ScreenedFlatnessTestAgreesWithThePlainRule) {
  std::mt19937 rng(77);
  uint64_t checked = 0, flat = 0;
  for (int trial = 0; trial < 300; ++trial) {
    // Smooth surfaces with small noise, so many blocks sit near the tolerance.
    const uint16_t cols = uint16_t(20 + rng() % 60), rows = uint16_t(20 + rng() % 60);
    MemoryRelief m;
    m.columns = cols;
    m.rows = rows;
    m.cells = std::make_unique<int16_t[]>(size_t(cols) * rows);
    const double base = double(int(rng() % 60000) - 30000), ax = (rng() % 2001) / 100.0 - 10,
                 ay = (rng() % 2001) / 100.0 - 10, noise = double(rng() % 6);
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < cols; ++c) {
        double v = base + ax * c + ay * r +
                   (noise > 0 ? double(rng() % uint32_t(2 * noise + 1)) - noise : 0);
        m.At(c, r) = int16_t(std::max(-32768.0, std::min(32767.0, std::nearbyint(v))));
      }
    const float tols[] = {0.0f, 0.5f, 1.0f, 2.0f, 3.0f, 4.5f, 1e-7f, 100.0f, std::nanf(""), -1.0f};
    for (int b = 0; b < 40; ++b) {
      const uint32_t c0 = rng() % (cols - 1), r0 = rng() % (rows - 1);
      const uint32_t c1 = c0 + 1 + rng() % (cols - 1 - c0), r1 = r0 + 1 + rng() % (rows - 1 - r0);
      for (float t : tols) {
        const bool want = FlatOracle(m, t, c0, r0, c1, r1);
        ASSERT_EQ(IsBlockFlat(m, t, c0, r0, c1, r1), want)
            << "block " << c0 << "," << r0 << "-" << c1 << "," << r1 << " tol " << t;
        ++checked;
        flat += want;
      }
    }
  }
  // Both answers occur often enough for the comparison to mean something.
  EXPECT_GT(flat, checked / 10);
  EXPECT_LT(flat, checked * 9 / 10);
}

}  // namespace
}  // namespace rg
