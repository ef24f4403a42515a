#pragma once
// Number format of the VDA-FS text (internal to the patch export).
#include <cstdint>
#include <string>

namespace rg {

// Non-finite values never reach a file: infinities become the largest float of their sign, NaN
// becomes 0 (only a header with absurd steps can produce either).
float FiniteValue(float v);

// The 16-character scientific form of a coefficient: sign or blank, d.ddddddd, E, sign, four
// exponent digits. FormatVdaNumberTo writes the 16 characters at out (no terminating 0).
void FormatVdaNumberTo(char* out, float value);
std::string FormatVdaNumber(float value);

// The same in two steps: the digits (exact integer arithmetic, the costly part, done where the
// patches are fitted) and their 16 characters (cheap, done by the writer). Eight bytes.
struct VdaDigits {
  uint32_t digits = 0;   // kind 1: the eight significant digits; kind 2: the bits of the float
  int16_t exponent = 0;  // kind 1: decimal exponent of the first digit
  uint8_t kind = 0;      // 0 zero, 1 digits, 2 formatted from the float by the library
  uint8_t negative = 0;
};
static_assert(sizeof(VdaDigits) == 8);
VdaDigits VdaDigitsOf(float value);
void WriteVdaDigits(const VdaDigits& d, char* out);
// The last seven decimal digits of n with leading zeros (the line counter of the text).
void PutSevenDigits(char* out, uint32_t n);

}  // namespace rg
