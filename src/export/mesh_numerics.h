#pragma once
// Numerics of the mesh export. The stored meshes were computed with every expression in extended
// precision and each named value stored back as single precision. The *Extended functions do
// exactly that; Lerp and Slope compute in double and return the same single-precision value:
// the double result is the exact value rounded once, and it takes the extended path whenever that
// rounding could decide the single-precision result differently (an inexact difference, or a
// double lying exactly halfway between two floats).
#include <cmath>
#include <cstdint>
#include <cstring>

namespace rg::meshnum {

// True if a - b is exact in double (the rounding error of the subtraction is 0).
inline bool ExactDifference(double a, double b, double& d) {
  d = a - b;
  const double bb = d - a;
  const double err = (a - (d - bb)) + (-b - bb);
  return err == 0;
}

// A double that is the once-rounded value of an exact sum: its single-precision rounding equals
// the exact value's unless the double lies exactly halfway between two floats.
inline bool OnceRoundedToFloat(double d, float& out) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  const uint32_t e = uint32_t(bits >> 52) & 0x7FF;
  if (d != 0 && (e < 1023 - 125 || e > 1023 + 126)) return false;  // outside the normal floats
  if ((bits & 0x1FFFFFFFull) == 0x10000000ull) return false;       // a rounding midpoint
  out = float(d);
  return true;
}

// ---- interpolation of the flatness test ----------------------------------------------------

// L := k * s + h (k a row or column offset below 2^14, s single, h a height).
inline float LerpExtended(uint32_t k, float s, float h) {
  return float((long double)k * s + (long double)h);
}
inline float Lerp(uint32_t k, float s, float h) {
  float out;
  // k * s is exact in double (14 + 24 bits); the sum rounds once.
  if (OnceRoundedToFloat(double(k) * double(s) + double(h), out)) return out;
  return LerpExtended(k, s, h);
}

// Slope (b - a) / n of two single values over n steps.
inline float SlopeExtended(float b, float a, uint32_t n) {
  return float(((long double)b - a) / (long double)n);
}
inline float Slope(float b, float a, uint32_t n) {
  double d;
  float out;
  if (ExactDifference(b, a, d) && OnceRoundedToFloat(d / double(n), out)) return out;
  return SlopeExtended(b, a, n);
}

// ---- normals --------------------------------------------------------------------------------

// Sine of an edge slope from the edge's end points: dz / sqrt(dz^2 + d^2). An edge of length 0
// (coordinates that coincide in single precision) gives 0 instead of 0 / 0. A level edge gives 0
// without the square root.
inline float EdgeSine(float zHi, float zLo, float pHi, float pLo) {
  if (zHi == zLo) return 0.0f;
  const long double dz = (long double)zHi - zLo, d = (long double)pHi - pLo;
  const long double len = std::sqrt(dz * dz + d * d);
  if (len == 0) return 0.0f;
  return float(dz / len);
}

// nz := sqrt(1 - nx^2 - ny^2) when that is above 0, else 0 (1 for a level piece).
inline float NormalZ(float nx, float ny) {
  if (nx == 0 && ny == 0) return 1.0f;
  const long double q = 1.0L - (long double)nx * nx - (long double)ny * ny;
  return q > 0 ? float(std::sqrt(q)) : 0.0f;
}

}  // namespace rg::meshnum
