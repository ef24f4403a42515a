#pragma once
// Rounding to an integer without a library call. Adding and taking away 1.5 * 2^(p - 1), where p
// is the significand width of the type, leaves v rounded to an integer in the current rounding
// mode (to nearest, halves to even, as std::nearbyint gives it) as long as |v| < 2^(p - 2): the
// sum lies in [2^(p - 1), 2^p), where the significand has no fraction bits. Its significand then
// holds the integer itself, offset by the magic number, so it can also be read out directly.
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>

namespace rg {

static_assert(std::numeric_limits<long double>::digits == 64,
              "long double must be the x87 extended type with a 64-bit significand");

constexpr float FloatRoundingMagic = 0x1.8p23f;           // 1.5 * 2^23
constexpr double DoubleRoundingMagic = 0x1.8p52;          // 1.5 * 2^52
constexpr long double ExtendedRoundingMagic = 0x1.8p63L;  // 1.5 * 2^63

// Magnitudes below these round exactly through the magic numbers.
constexpr float FloatRoundingLimit = 0x1p22f;
constexpr double DoubleRoundingLimit = 0x1p51;
constexpr long double ExtendedRoundingLimit = 0x1p62L;

// v rounded, |v| < 2^22 (single and double arithmetic must not be carried out wider).
inline float RoundFloatSmall(float v) { return (v + FloatRoundingMagic) - FloatRoundingMagic; }
// v rounded, |v| < 2^51.
inline double RoundDoubleSmall(double v) { return (v + DoubleRoundingMagic) - DoubleRoundingMagic; }
// v rounded, |v| < 2^62.
inline long double RoundExtendedSmall(long double v) {
  return (v + ExtendedRoundingMagic) - ExtendedRoundingMagic;
}

// The integer that shifted = v + DoubleRoundingMagic (|v| < 2^51) holds in its significand.
inline int64_t ShiftedDoubleInteger(double shifted) {
  uint64_t bits;
  std::memcpy(&bits, &shifted, sizeof bits);
  return int64_t(bits - 0x4338000000000000ull);  // the bits of DoubleRoundingMagic
}

// v rounded to a 64-bit integer, |v| < 2^62, read from the significand of v + ExtendedRoundingMagic
// (x87 extended: the significand in bytes 0..7). Spares the library call and the control-word
// switch of a conversion.
inline int64_t RoundExtendedToInt64(long double v) {
  const long double sum = v + ExtendedRoundingMagic;
  uint64_t significand;
  std::memcpy(&significand, &sum, sizeof significand);
  return int64_t(significand - 0xC000000000000000ull);  // the significand of ExtendedRoundingMagic
}

}  // namespace rg
