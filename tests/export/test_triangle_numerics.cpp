// The double-precision interpolation of the mesh export must give the very single-precision
// values of the extended-precision computation, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "export/mesh_numerics.h"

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
      if (Bits(meshnum::Lerp(k, slope, h)) != Bits(meshnum::LerpExtended(k, slope, h))) ++mismatches;
    }
    const float a = RandomFloat(rng, -40, 17), b = (i & 1) ? RandomFloat(rng, -40, 17) : float(height(rng));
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
      {2, -1.5f, 3.0f},                    // exactly 0
  };
  for (const Case& c : lerps) {
    SCOPED_TRACE(::testing::Message() << c.k << " " << c.s << " " << c.h);
    EXPECT_EQ(Bits(meshnum::Lerp(c.k, c.s, c.h)), Bits(meshnum::LerpExtended(c.k, c.s, c.h)));
  }
  struct SlopeCase {
    float b, a;
    uint32_t n;
  } slopes[] = {
      {32767.0f, 0x1p-37f, 3},      // difference not exact in double
      {1.0f, -0x1p-24f, 1},         // 1 + 2^-24: halfway
      {3.0f, 3.0f, 7},              // level: +0
      {-5.0f, 65530.0f, 16383},
      {0x1p-30f, -0x1p-30f, 2},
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
  EXPECT_EQ(Bits(meshnum::NormalZ(0.6f, 0.0f)), Bits(float(std::sqrt(1.0L - (long double)0.6f * 0.6f))));
}

}  // namespace
}  // namespace rg
