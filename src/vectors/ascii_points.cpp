#include "vectors/ascii_points.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/display.h"
#include "files/channels.h"
#include "files/messages.h"
#include "files/workfiles.h"
#include "platform/globals.h"
#include "vectors/rasterise.h"
#include "vectors/vector_file.h"

namespace rg {

AsciiPointState AsciiReader;

namespace {

constexpr int MaxLineLength = 255;

struct NumberCharTable {
  bool is[256] = {};
  constexpr NumberCharTable() {
    for (int c = '0'; c <= '9'; ++c) is[c] = true;
    is[int('+')] = is[int('-')] = is[int('.')] = is[int('E')] = true;
  }
};
constexpr NumberCharTable NumberChars;

inline bool IsNumberChar(char c) { return NumberChars.is[uint8_t(c)]; }

// Powers of ten and their rounded reciprocals as doubles.
const double Pow10D[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                           1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
const double InvPow10D[23] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                              1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
                              1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};

// The single-precision value of the extended value of mantissa * 10^exponent, from a double
// product that lies within 2 units of its last place of the exact value. Rounding the exact
// value to extended and then to single precision gives the same float as rounding that double
// whenever the double is more than 4 units away from a float midpoint (the exact and extended
// values then lie on its side of the midpoint too). Near a midpoint, and outside the normal float
// range, false is returned and the caller goes the extended way.
inline bool FloatViaDouble(uint64_t mantissa, int64_t exponent, float& value) {
  if (mantissa >= (uint64_t(1) << 53) || exponent < -22 || exponent > 22) return false;
  const double m = double(mantissa);
  const double d = exponent >= 0 ? m * Pow10D[exponent] : m * InvPow10D[-exponent];
  if (!(d >= 0x1p-125 && d < 0x1p127)) return false;
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  const int64_t below = int64_t(bits & ((uint64_t(1) << 29) - 1));  // bits a float drops
  const int64_t half = int64_t(1) << 28;
  if (below >= half - 4 && below <= half + 4) return false;
  value = float(d);
  return true;
}

// Powers of ten exact in the 64-bit mantissa of an extended value (5^27 < 2^64).
const long double ExactPow10[28] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,
                                    1e7L,  1e8L,  1e9L,  1e10L, 1e11L, 1e12L, 1e13L,
                                    1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L,
                                    1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};

// Converts s[0..n) if it is a decimal number: optional sign, digits with an optional fraction
// (at least one digit in all), optional exponent "E" with optional sign and digits. The value
// is the correctly rounded extended value, then rounded to single precision.
bool ConvertRun(const char* s, size_t n, float& value) {
  size_t i = 0;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint64_t mantissa = 0;
  int significant = 0;   // digits taken into the mantissa (leading zeros skipped)
  int64_t exponent = 0;  // decimal exponent of the mantissa
  bool exact = true;     // false: too many digits for the fast path
  int digits = 0;
  for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
    if (mantissa == 0 && s[i] == '0') continue;
    if (significant < 19) {
      mantissa = mantissa * 10 + uint64_t(s[i] - '0');
      ++significant;
    } else {
      ++exponent;
      if (s[i] != '0') exact = false;
    }
  }
  if (i < n && s[i] == '.') {
    ++i;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
      if (mantissa == 0 && s[i] == '0') {
        --exponent;
        continue;
      }
      if (significant < 19) {
        mantissa = mantissa * 10 + uint64_t(s[i] - '0');
        ++significant;
        --exponent;
      } else if (s[i] != '0') {
        exact = false;
      }
    }
  }
  if (digits == 0) return false;
  if (i < n && s[i] == 'E') {
    ++i;
    bool expNegative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    if (i >= n || s[i] < '0' || s[i] > '9') return false;
    int64_t e = 0;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i)
      if (e < 100000000) e = e * 10 + (s[i] - '0');
    exponent += expNegative ? -e : e;
  }
  if (i != n) return false;

  long double v;
  if (exact && mantissa != 0 && FloatViaDouble(mantissa, exponent, value)) {
    if (negative) value = -value;
    return true;
  }
  if (mantissa == 0) {
    v = 0.0L;
  } else if (exact && exponent >= -27 && exponent <= 27) {
    v = (long double)mantissa;
    v = exponent >= 0 ? v * ExactPow10[exponent] : v / ExactPow10[-exponent];
  } else {
    // Rare: more than 19 significant digits or a large exponent.
    std::string text(s, n);
    for (char& c : text)
      if (c == 'E') c = 'e';
    v = std::strtold(text.c_str(), nullptr);  // takes the sign itself
    negative = false;
  }
  if (negative) v = -v;
  value = float(v);
  return true;
}

// ParseAsciiNumber on line[start..len): advances start past the run and its separator.
[[gnu::always_inline]] inline bool ParseNumberAt(const char* line, size_t len, size_t& start,
                                                 float& value) {
  value = 0.0f;
  if (start >= len) return false;
  size_t pos = start;
  while (pos + 1 < len && !IsNumberChar(line[pos])) ++pos;

  // Common form first: [sign] digits [. digits] with at most 18 digits, ending the run. The
  // character at line[len] is readable and no digit (the line end, or a string's terminator),
  // so the digit loops need no bound.
  {
    const char* p = line + pos;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    uint64_t mantissa = 0;
    const char* first = p;
    for (; uint8_t(*p - '0') < 10; ++p) mantissa = mantissa * 10 + uint8_t(*p - '0');
    size_t digits = size_t(p - first), fraction = 0;
    if (*p == '.' && p < line + len) {
      const char* f = ++p;
      for (; uint8_t(*p - '0') < 10; ++p) mantissa = mantissa * 10 + uint8_t(*p - '0');
      fraction = size_t(p - f);
      digits += fraction;
    }
    const size_t i = size_t(p - line);
    if (digits > 0 && digits <= 18 && (i >= len || !IsNumberChar(*p))) {
      float v;
      if (mantissa == 0 || FloatViaDouble(mantissa, -int64_t(fraction), v)) {
        if (mantissa == 0) v = 0.0f;
        value = negative ? -v : v;
        start = i < len ? i + 1 : len;
        return true;
      }
    }
  }

  size_t end = pos;
  while (end < len && IsNumberChar(line[end])) ++end;
  bool ok = end > pos && ConvertRun(line + pos, end - pos, value);
  if (!ok) value = 0.0f;
  start = end < len ? end + 1 : len;  // the character after the run goes too
  return ok;
}

bool ParsePointAt(const char* line, size_t len, size_t& start) {
  AsciiPointState& st = AsciiReader;
  int i = 1;
  for (;;) {
    while (start < len && line[start] == ' ') ++start;
    if (start >= len) break;
    const char c = line[start];
    if (c == 'M') {
      st.newPolyline = true;
      start = start + 3 < len ? start + 3 : len;
    } else if (c == 'N') {
      if (len - start >= 6 && std::memcmp(line + start, "NEWROW", 6) == 0) {
        st.newPolyline = true;
        start += 6;
      } else {
        start += 1;
      }
    } else {
      float v;
      if (!ParseNumberAt(line, len, start, v)) break;
      if (i == 1)
        st.x = v;
      else if (i == 2)
        st.y = v;
      else
        st.z = v;
      ++i;
    }
    if (start >= len || i > 3) break;
  }
  const bool point = i > 3;
  if (!point && !st.newPolyline) st.unreadableLine = true;
  return point;
}

// Line reader for point lists: a line ends at LF; a CR right before it belongs to the line end;
// character 26 ends the file. Lines are cut to 255 characters and the rest is skipped. The text
// is taken from the file in large blocks.
struct PointLineReader {
  TextFile* file = nullptr;
  std::vector<char> buffer = std::vector<char>(1 << 16);
  size_t pos = 0;
  size_t len = 0;
  bool ended = false;      // no more text
  bool endOfText = false;  // a character 26 was met: the text ends at it

  // Next block; a character 26 in it cuts the block there and ends the text.
  bool Refill() {
    pos = 0;
    len = 0;
    if (ended || endOfText) {
      ended = true;
      return false;
    }
    // A read error is the file services' failure (state and journal), and ends the text.
    int32_t n = ReadRecordsLong(*file, buffer.data(), int32_t(buffer.size()));
    len = n > 0 ? size_t(n) : 0;
    if (const void* eof = std::memchr(buffer.data(), 26, len)) {
      len = size_t(static_cast<const char*>(eof) - buffer.data());
      endOfText = true;
    }
    if (len == 0) ended = true;
    return len > 0;
  }
  bool AtEnd() { return pos >= len && !Refill(); }
  void ReadLine(std::string& line) {
    line.clear();
    bool lastWasCr = false;
    size_t taken = 0;  // characters of the line, cut or not
    for (;;) {
      if (pos >= len && !Refill()) break;
      const char* start = buffer.data() + pos;
      const size_t avail = len - pos;
      const char* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
      const size_t take = lf ? size_t(lf - start) : avail;
      if (take > 0) {
        const size_t room = MaxLineLength - std::min<size_t>(line.size(), MaxLineLength);
        line.append(start, std::min(take, room));
        taken += take;
        lastWasCr = start[take - 1] == '\r';
      }
      pos += take;
      if (lf) {
        ++pos;
        break;
      }
    }
    // Only a CR that was the last character before the line end is part of "CR LF".
    if (lastWasCr && taken <= size_t(MaxLineLength)) line.pop_back();
  }
  // The same line as ReadLine gives; a line that lies whole in the buffer is not copied (its
  // LF then follows it, so data[size] is readable and no digit).
  void ReadLineView(const char*& data, size_t& size, std::string& scratch) {
    if (pos < len) {
      const char* start = buffer.data() + pos;
      const char* lf = static_cast<const char*>(std::memchr(start, '\n', len - pos));
      if (lf) {
        const size_t take = size_t(lf - start);
        if (take <= size_t(MaxLineLength)) {
          size = take > 0 && start[take - 1] == '\r' ? take - 1 : take;
          data = start;
          pos += take + 1;
          return;
        }
      }
    }
    ReadLine(scratch);
    data = scratch.data();
    size = scratch.size();
  }
};

// |a - b| <= 0.001 with the difference and the comparison in extended precision. Away from the
// tolerance a double difference decides alike; close to it the extended one is taken.
inline bool WithinTolerance(float a, float b) {
  const double d = std::fabs(double(a) - double(b));
  if (d < 0.0009) return true;
  if (d > 0.0011 || d != d) return false;
  return std::fabs((long double)a - b) <= 0.001L;
}

}  // namespace

bool ParseAsciiNumber(std::string& line, float& value) {
  size_t start = 0;
  bool ok = ParseNumberAt(line.data(), line.size(), start, value);
  line.erase(0, start);
  return ok;
}

bool ParseAsciiPointLine(std::string& line) {
  size_t start = 0;
  bool point = ParsePointAt(line.data(), line.size(), start);
  line.erase(0, start);
  return point;
}

int16_t AsciiDirectionRule(float directionValue) {
  long double r = std::nearbyint((long double)directionValue);
  int64_t i = INT64_MIN;  // NaN and values beyond 64 bits: integer indefinite, low bits 0
  if (r >= -9223372036854775808.0L && r < 9223372036854775808.0L) i = int64_t(r);
  return int16_t(uint16_t(uint64_t(i)));
}

void ReadAsciiPointFile(const std::string& sourcePath, const std::string& vectorFile, int16_t rule,
                        int32_t& recordCount) {
  recordCount = 0;
  AsciiPointState& st = AsciiReader;
  st = AsciiPointState{};
  bool cancelled = false;
  const int32_t size = FileByteSize(sourcePath);
  if (size >= 2) {
    TextFile text;
    BindFile(text, sourcePath);
    if (!OpenTextFile(text)) return;  // no message; the text service set its code

    VectorWriter writer;
    BeginVectorWrite(writer, vectorFile);
    StartProgress(size);
    float lastX = 0.0f, lastY = 0.0f;
    int32_t readPosition = 0;
    PointLineReader reader;
    reader.file = &text;
    std::string scratch;
    scratch.reserve(MaxLineLength + 1);
    for (;;) {
      const char* line = nullptr;
      size_t lineSize = 0;
      reader.ReadLineView(line, lineSize, scratch);
      readPosition = int32_t(uint32_t(readPosition) + uint32_t(lineSize) + 2u);
      ReportProgress(readPosition);
      size_t start = 0;
      if (ParsePointAt(line, lineSize, start)) {
        const float x = st.x, y = st.y, z = st.z;
        if (st.newPolyline) {
          AppendVectorRecord(writer, VectorRecord{MoveTo, x, y, 0.0f});
          AppendVectorRecord(writer, VectorRecord{DrawTo3D, x, y, z});
          lastX = x;
          lastY = y;
          st.newPolyline = false;
        } else if (WithinTolerance(x, lastX) && WithinTolerance(y, lastY)) {
          // Same place as the last written point: dropped, whatever its Z.
        } else {
          bool join = false, split = false;
          switch (rule) {
            case 1: join = true; break;
            case 2: (x >= lastX ? join : split) = true; break;
            case 3: (x <= lastX ? join : split) = true; break;
            case 4: (y >= lastY ? join : split) = true; break;
            case 5: (y <= lastY ? join : split) = true; break;
            default: break;  // no record
          }
          if (split) AppendVectorRecord(writer, VectorRecord{MoveTo, x, y, 0.0f});
          if (join || split) AppendVectorRecord(writer, VectorRecord{DrawTo3D, x, y, z});
          lastX = x;
          lastY = y;
        }
      }
      if (PollAbort()) {
        cancelled = true;
        break;
      }
      if (reader.AtEnd()) break;
    }
    recordCount = EndVectorWrite(writer);
    CloseFileRecord(text);
  }
  if (recordCount < 1) ShowMessageNumber(42);
  if (cancelled) recordCount = 0;
  if (st.unreadableLine)
    ShowMessageText(FetchMessage(1505, -29) + "\r\n" + FetchMessage(2463, -39));
}

void ImportAsciiPoints(const std::string& sourcePath, float stepX, float stepY,
                       float directionValue) {
  int32_t count = 0;
  const int16_t stateAtStart = ResultState;
  ReadAsciiPointFile(sourcePath, VectorWorkFile2, AsciiDirectionRule(directionValue), count);
  // A file that failed on the way (a read error, a full disk) fails the import; only a source
  // that cannot be opened at all counts, as a list read to its end does, as holding no point.
  if (ResultState != stateAtStart && ResultState != 0 && ResultState != StateOpenTextFailed) return;
  if (count < 1) {
    ResultState = StateNoPoints;
    return;
  }
  std::string directory, extension, namePart;
  SplitPath(sourcePath, directory, 255, extension, 255, namePart, 255);
  RasteriseVectorFile(VectorWorkFile2, "Import ASCII " + namePart + extension, stepX, stepY,
                      KeepHigher);
}

}  // namespace rg
