#include "display/text.h"

#include <cmath>
#include <cstdio>

namespace rg {

namespace {

// value in fixed notation with exactly `decimals` decimals, right-aligned in `width` (growing).
// The last decimal is rounded half away from zero on the exact binary value.
std::string Fixed(float value, int decimals, int width) {
  std::string digits;
  bool negative = false;
  if (std::isnan(value)) {
    digits = "NAN";
  } else if (std::isinf(value)) {
    digits = value < 0 ? "-INF" : "INF";
  } else {
    negative = value < 0.0f;
    long double m = std::fabs(static_cast<long double>(value));
    // Exact for decimals up to 17 (24-bit mantissa times 5^d in 64 bits); the scale factor is a
    // power of ten built exactly.
    int d = decimals > 17 ? 17 : decimals;
    long double scale = 1.0L;
    for (int i = 0; i < d; ++i) scale *= 10.0L;
    m *= scale;
    long double r = m < 4611686018427387904.0L ? std::floor(m + 0.5L) : m;
    char buf[80];
    std::snprintf(buf, sizeof buf, "%.0Lf", r);
    digits = buf;
    if (static_cast<int>(digits.size()) <= d)
      digits.insert(0, static_cast<size_t>(d + 1 - digits.size()), '0');
    if (d > 0) digits.insert(digits.size() - static_cast<size_t>(d), ".");
    if (decimals > d) digits.append(static_cast<size_t>(decimals - d), '0');
    if (negative) digits.insert(0, "-");
  }
  if (static_cast<int>(digits.size()) < width)
    digits.insert(0, static_cast<size_t>(width) - digits.size(), ' ');
  return digits;
}

std::string Aligned(long long value, int16_t width) {
  std::string s = std::to_string(value);
  if (width > 0 && static_cast<int>(s.size()) < width)
    s.insert(0, static_cast<size_t>(width) - s.size(), ' ');
  if (s.size() > 10) s.resize(10);
  return s;
}

std::string TwoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v % 100);
  return buf;
}

}  // namespace

std::string ProductCaption() {
  std::string s =
      std::string(ProductWord) + " - " + "CAD/CAM system for engraving and milling machines";
  if (s.size() > 255) s.resize(255);
  return s;
}

std::string DateTimeText(const LocalDateTime& when) {
  return TwoDigits(when.day) + "." + TwoDigits(when.month) + "." + TwoDigits(when.year % 100) +
         "  " + TwoDigits(when.hour) + ":" + TwoDigits(when.minute) + " h ";
}

std::string DateTimeText() { return DateTimeText(LocalNow()); }

std::string FormatFixed(uint8_t width, uint8_t decimals, float value) {
  std::string text;
  if (decimals >= width) {
    text = Fixed(value, decimals, 10);
    if (decimals > width && decimals == 3) {
      // Trailing zeros of the three decimals, judged at fixed places of the 10-character text.
      if (text.size() >= 10 && text[9] == '0') {
        text.erase(9, 1);
        if (text.size() >= 9 && text[8] == '0') {
          text.erase(8, 1);
          if (text.size() >= 8 && text[7] == '0') text.resize(6);
        }
      }
    }
    size_t first = text.find_first_not_of(' ');
    text = first == std::string::npos ? std::string() : text.substr(first);
  } else {
    text = Fixed(value, decimals, width);
    if (width == 8 && text.size() > 8) text.resize(8);
  }
  if (text.size() > 20) text.resize(20);
  return text;
}

std::string FormatShortInt(int32_t value, int16_t width) {
  int16_t low = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu));
  return Aligned(low, width);
}

std::string FormatInt(int32_t value, int16_t width) { return Aligned(value, width); }

}  // namespace rg
