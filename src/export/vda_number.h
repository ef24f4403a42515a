#pragma once
// Number format of the VDA-FS text (internal to the patch export).
#include <string>

namespace rg {

// Non-finite values never reach a file: infinities become the largest float of their sign, NaN
// becomes 0 (only a header with absurd steps can produce either).
float FiniteValue(float v);

// The 16-character scientific form of a coefficient: sign or blank, d.ddddddd, E, sign, four
// exponent digits. FormatVdaNumberTo writes the 16 characters at out (no terminating 0).
void FormatVdaNumberTo(char* out, float value);
std::string FormatVdaNumber(float value);

}  // namespace rg
