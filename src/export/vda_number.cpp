// The 16-character number of the VDA-FS text: sign or blank, d.ddddddd, "E", exponent sign, four
// exponent digits; eight significant digits rounded half to even from the exact binary value.
#include "export/vda_number.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

namespace rg {

// Non-finite values never reach a file: infinities are written as the largest float of their
// sign, NaN as 0 (only a header with absurd steps can produce either).
float FiniteValue(float v) {
  if (std::isnan(v)) return 0.0f;
  if (std::isinf(v)) return v > 0 ? FLT_MAX : -FLT_MAX;
  return v;
}

namespace {

// "00" .. "99".
struct DigitPairs {
  char text[200];
  constexpr DigitPairs() : text{} {
    for (int k = 0; k < 100; ++k) {
      text[2 * k] = char('0' + k / 10);
      text[2 * k + 1] = char('0' + k % 10);
    }
  }
};
constexpr DigitPairs kPairs;

inline void PutTwoDigits(char* out, uint32_t n) { std::memcpy(out, kPairs.text + 2 * n, 2); }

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

}  // namespace

VdaDigits VdaDigitsOf(float value) {
  VdaDigits d{};
  value = FiniteValue(value);
  if (value == 0.0f) return d;  // kind 0
  d.negative = value < 0;
  uint32_t digits;
  int exp;
  if (EightDigits(std::fabs(value), digits, exp)) {
    d.kind = 1;
    d.digits = digits;
    d.exponent = int16_t(exp);
  } else {
    d.kind = 2;
    std::memcpy(&d.digits, &value, 4);
  }
  return d;
}

void WriteVdaDigits(const VdaDigits& d, char* out) {
  if (d.kind == 0) {
    std::memcpy(out, " 0.0000000E+0000", 16);
    return;
  }
  out[0] = d.negative ? '-' : ' ';
  int exp = d.exponent;
  if (d.kind == 1) {
    const uint32_t rest = d.digits % 10000000u;  // the seven digits after the point
    out[1] = char('0' + d.digits / 10000000u);
    out[2] = '.';
    PutTwoDigits(out + 3, rest / 100000u);
    PutTwoDigits(out + 5, rest / 1000u % 100u);
    PutTwoDigits(out + 7, rest / 10u % 100u);
    out[9] = char('0' + rest % 10u);
    out[10] = 'E';
    out[11] = exp < 0 ? '-' : '+';
  } else {
    // Outside the range of the integer form (none of the finite floats a relief gives): the
    // library's shortest-free scientific form with seven digits after the point.
    float value;
    std::memcpy(&value, &d.digits, 4);
    char buf[32];
    const auto res =
        std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific, 7);
    std::memcpy(out + 1, buf, 9);  // d.ddddddd, then E and the exponent sign
    out[10] = 'E';
    out[11] = buf[10];
    exp = 0;
    for (const char* q = buf + 11; q < res.ptr; ++q) exp = exp * 10 + (*q - '0');
  }
  const uint32_t a = uint32_t(exp < 0 ? -exp : exp) % 10000u;
  PutTwoDigits(out + 12, a / 100u);
  PutTwoDigits(out + 14, a % 100u);
}

void PutSevenDigits(char* out, uint32_t n) {
  n %= 10000000u;
  out[0] = char('0' + n / 1000000u);
  PutTwoDigits(out + 1, n / 10000u % 100u);
  PutTwoDigits(out + 3, n / 100u % 100u);
  PutTwoDigits(out + 5, n % 100u);
}

void FormatVdaNumberTo(char* out, float value) { WriteVdaDigits(VdaDigitsOf(value), out); }

std::string FormatVdaNumber(float value) {
  char buf[16];
  FormatVdaNumberTo(buf, value);
  return std::string(buf, 16);
}

}  // namespace rg
