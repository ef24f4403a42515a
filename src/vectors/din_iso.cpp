#include "vectors/din_iso.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "display/display.h"
#include "display/notes.h"
#include "files/channels.h"
#include "files/messages.h"
#include "files/workfiles.h"
#include "platform/globals.h"
#include "vectors/flatten.h"
#include "vectors/rasterise.h"

namespace rg {

DinIsoReaderState DinIsoReader;

namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;
constexpr long double kTwoPi = 2.0L * kPi;
constexpr int kMaxLine = 255;

inline bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

inline bool IsWordLetter(char c) {
  switch (c) {
    case 'A':
    case 'B':
    case 'C':
    case 'F':
    case 'G':
    case 'I':
    case 'J':
    case 'K':
    case 'R':
    case 'S':
    case 'T':
    case 'X':
    case 'Y':
    case 'Z': return true;
    default: return false;
  }
}

inline bool IsCommentStart(char c) { return c == '(' || c == ';' || c == '[' || c == '{'; }

// Character kinds for the word search: 1 a word letter, 2 the start of a comment, 0 anything
// else (removed).
struct WordSearchKinds {
  uint8_t kind[256] = {};
  WordSearchKinds() {
    for (int c = 0; c < 256; ++c) {
      if (IsWordLetter(static_cast<char>(c)))
        kind[c] = 1;
      else if (IsCommentStart(static_cast<char>(c)))
        kind[c] = 2;
    }
  }
};
const WordSearchKinds kWordSearch;

// Powers of ten held exactly: up to 10^22 in a double, up to 10^27 in a long double
// (10^27 = 2^27 * 5^27, 5^27 < 2^64).
struct PowersOfTen {
  double exactDouble[23];
  long double exactExtended[28];
  PowersOfTen() {
    exactDouble[0] = 1.0;
    for (int k = 1; k < 23; ++k) exactDouble[k] = exactDouble[k - 1] * 10.0;
    exactExtended[0] = 1.0L;
    for (int k = 1; k < 28; ++k) exactExtended[k] = exactExtended[k - 1] * 10.0L;
  }
};
const PowersOfTen kPow10;

// True when d (positive) lies exactly halfway between two single-precision values, or outside
// their normal range: there the shorter rounding may not stand for the extended one.
bool NeedsExtendedRounding(double d) {
  if (!(d >= 1.17549435082228750797e-38 && d <= 3.40282346638528859812e+38)) return d != 0.0;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return (bits & ((uint64_t(1) << 29) - 1)) == (uint64_t(1) << 28);
}

// Decimal text (optional sign, digits, optional fraction; at least one digit; nothing else)
// converted in extended precision and stored in single precision (infinite when too large).
// Mantissa and power of ten are exact on the short paths, so each division rounds correctly:
// a double quotient that is not a single-precision midpoint rounds to the same single as the
// extended one; otherwise the extended division decides, and texts of more than 19
// significant digits or 27 decimals go through strtold.
bool DecimalToSingle(const char* text, size_t length, float& out) {
  size_t p = 0;
  bool negative = false;
  if (p < length && (text[p] == '+' || text[p] == '-')) {
    negative = text[p] == '-';
    ++p;
  }
  uint64_t mantissa = 0;
  int significant = 0;
  int decimals = 0;
  int digits = 0;
  bool seenPoint = false;
  bool exact = true;
  for (; p < length; ++p) {
    char c = text[p];
    if (c == '.') {
      if (seenPoint) return false;
      seenPoint = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    ++digits;
    if (seenPoint) ++decimals;
    if (significant == 0 && c == '0') continue;
    if (++significant > 19)
      exact = false;
    else
      mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
  }
  if (digits == 0) return false;
  if (exact && decimals <= 22 && mantissa < (uint64_t(1) << 53)) {
    const double d = static_cast<double>(mantissa) / kPow10.exactDouble[decimals];
    if (!NeedsExtendedRounding(d)) {
      const float f = static_cast<float>(d);
      out = negative ? -f : f;
      return true;
    }
  }
  long double v;
  if (exact && decimals <= 27) {
    v = static_cast<long double>(mantissa) / kPow10.exactExtended[decimals];
    if (negative) v = -v;
  } else {
    std::string copy(text, length);
    v = std::strtold(copy.c_str(), nullptr);
  }
  out = static_cast<float>(v);
  return true;
}

// Round half to even. A float beyond the 64-bit range is a multiple of a large power of two,
// so its low bits (all that the tool records keep) are 0.
int64_t RoundToolNumber(float v) {
  long double r = std::nearbyint(static_cast<long double>(v));
  if (!(std::fabs(r) < 9.2e18L)) return 0;
  return static_cast<int64_t>(r);
}

void AppendRaw(const VectorRecord& record) {
  DinIsoReader.appended++;
  AppendVectorRecord(DinIsoReader.writer, record);
}

void AppendRawBytes(const uint8_t* bytes) {
  DinIsoReader.appended++;
  AppendVectorRecordBytes(DinIsoReader.writer, bytes);
}

void AppendIntRecord(uint8_t code, float x, float y, int32_t z) {
  uint8_t bytes[VectorRecordSize];
  PackVectorRecord(VectorRecord{code, x, y, 0.0f}, bytes);
  SetVectorRecordIntZ(bytes, z);
  AppendRawBytes(bytes);
}

// Text records: length byte 11, ten characters, a zero byte.
void AppendTextRecord(uint8_t code, const std::string& name, size_t from) {
  uint8_t bytes[VectorRecordSize];
  std::memset(bytes, 0, sizeof bytes);
  bytes[0] = code;
  bytes[1] = 11;
  for (size_t k = 0; k < 10; ++k)
    bytes[2 + k] = from + k < name.size() ? static_cast<uint8_t>(name[from + k]) : ' ';
  bytes[12] = 0;
  AppendRawBytes(bytes);
}

// Angle of (px, py) about the centre, in [0, 2pi], measured with the arc's radius r.
long double AngleAbout(long double px, long double py, long double cx, long double cy,
                       long double r) {
  long double q = (px - cx) / r;
  long double angle;
  if (q >= 1.0L)
    angle = 0.0L;
  else if (q <= -1.0L)
    angle = kPi;
  else
    angle = std::acos(q);
  if (py < cy) angle = kTwoPi - angle;
  return angle;
}

// A G word only looks at the characters after its letter; it reads no number, so it neither
// sets nor clears the motion flag (a line of G words alone moves nothing).
void HandleGWord(std::string_view line, size_t& p) {
  DinIsoReaderState& s = DinIsoReader;
  const size_t n = line.size() - p;  // characters left, the G included
  if (n == 1) {
    s.motionMode = MotionNone;
    p = line.size();
    return;
  }
  const char c1 = line[p + 1];
  if (c1 == '0') {
    if (n == 2) {
      s.motionMode = MotionRapid;
      p = line.size();
      return;
    }
    const char c2 = line[p + 2];
    if (c2 < '0' || c2 > '9')
      s.motionMode = MotionRapid;
    else if (c2 <= '3')
      s.motionMode = static_cast<uint8_t>(MotionRapid + (c2 - '0'));
    // G04 to G09: no change
    p += 1;
    return;
  }
  if (c1 >= '1' && c1 <= '3') {
    if (n == 2 || !IsNumberChar(line[p + 2]))
      s.motionMode = static_cast<uint8_t>(MotionLinear + (c1 - '1'));
    // G10 to G39, G1.5 and the like: no change
  }
  p += 1;
}

// The number of the word whose letter stands at letterPos. runEnd receives the end of the run
// of number characters that was read (letterPos + 1 when none was).
[[gnu::always_inline]] inline bool ParseNumberRun(std::string_view line, size_t letterPos,
                                                  float& value, size_t& runEnd) {
  runEnd = letterPos + 1;
  value = 0.0f;
  const size_t length = line.size();
  size_t q = letterPos + 1;
  if (q >= length) return false;
  while (q + 1 < length && !IsNumberChar(line[q])) ++q;
  const char* const text = line.data();
  // One pass over the run: sign, whole digits, point, decimals. Up to seven digits are
  // converted here (the mantissa below 2^24, at most seven decimals): such a quotient lies too
  // far from a single-precision midpoint for the extended rounding to differ from the
  // correctly rounded single. Longer runs take the general conversion.
  size_t p = q;
  const bool negative = text[p] == '-';
  if (p < length && (text[p] == '-' || text[p] == '+')) ++p;
  uint32_t mantissa = 0;
  size_t digitsFrom = p;
  while (p < length && static_cast<unsigned>(text[p] - '0') <= 9u) {
    mantissa = mantissa * 10u + static_cast<uint32_t>(text[p] - '0');
    if (++p - digitsFrom > 7) break;
  }
  size_t decimals = 0;
  bool shortRun = p - digitsFrom <= 7;
  if (shortRun && p < length && text[p] == '.') {
    const size_t wholeDigits = p - digitsFrom;
    const size_t from = ++p;
    while (p < length && static_cast<unsigned>(text[p] - '0') <= 9u) {
      mantissa = mantissa * 10u + static_cast<uint32_t>(text[p] - '0');
      if (++p - from + wholeDigits > 7) break;
    }
    decimals = p - from;
    shortRun = wholeDigits + decimals <= 7 && (wholeDigits + decimals > 0);
  } else if (p == digitsFrom) {
    shortRun = false;  // no digit: a lone sign or point, or not a number at all
  }
  if (shortRun && (p >= length || !IsNumberChar(text[p]))) {
    // The quotient is never a single-precision midpoint (that would take 25 significant
    // bits) and lies at least 2^-24 / 10^7 of its size from one; the double product with the
    // rounded reciprocal is within 2^-52 of its size, so it rounds to the same single.
    static constexpr double kInversePow10[8] = {1e0, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7};
    const float f = static_cast<float>(static_cast<double>(mantissa) * kInversePow10[decimals]);
    value = negative ? -f : f;
    runEnd = p;
    return true;
  }
  size_t end = q;
  while (end < length && IsNumberChar(line[end])) ++end;
  if (end == q) return false;
  float stored;
  if (!DecimalToSingle(line.data() + q, end - q, stored)) return false;
  if (std::isinf(stored)) return false;  // does not fit a single-precision value
  value = stored;
  runEnd = end;
  return true;
}

// Reads the word's number into value; on failure stops the read. When the number stands right
// after the letter, p moves to its last character: the word search would only remove those
// characters (number characters are neither word letters nor comment starts).
bool WordNumber(std::string_view line, size_t& p, float& value) {
  size_t runEnd;
  if (ParseNumberRun(line, p, value, runEnd)) {
    DinIsoReader.motion = true;
    if (runEnd > p + 1 && IsNumberChar(line[p + 1])) p = runEnd - 1;
    return true;
  }
  DinIsoReader.stop = DinIsoStopNumber;
  DinIsoReader.motion = false;
  SetImportNote(NcWordNote(line.data(), line.size(), p));
  return false;
}

void ActOnMotion() {
  DinIsoReaderState& s = DinIsoReader;
  switch (s.motionMode) {
    case MotionRapid:
      // A rapid move before X and Y are both known would stretch the extent to -10000.
      if (s.x > DinIsoUnset && s.y > DinIsoUnset) {
        if (s.toolChangePending) AppendToolBlock();
        AppendNcRecord(MoveTo, s.x, s.y, 0.0f);
      }
      break;
    case MotionLinear:
      if (s.x > DinIsoUnset && s.y > DinIsoUnset && s.z > DinIsoUnset) {
        if (s.toolChangePending) AppendToolBlock();
        AppendNcRecord(DrawTo3D, s.x, s.y, -s.z);
        s.drawn = true;
      }
      break;
    case MotionClockwise:
    case MotionCounterClockwise: {
      // Like a rapid move, an arc to a point whose X or Y is still unset would reach to -10000.
      if (!(s.x > DinIsoUnset && s.y > DinIsoUnset)) break;
      const bool ccw = s.motionMode == MotionCounterClockwise;
      if (s.centreWords)
        AppendArcByCentre(ccw, s.x, s.y, s.i, s.j);
      else
        AppendArcByRadius(ccw, s.r, s.x, s.y);
      s.drawn = true;
      break;
    }
    default: break;
  }
}

}  // namespace

void ResetDinIsoReader() {
  DinIsoReaderState& s = DinIsoReader;
  s.x = s.y = s.z = DinIsoUnset;
  s.i = s.j = s.r = 0.0f;
  s.centreWords = true;
  s.f = s.s = s.t = 0.0f;
  s.toolChangePending = false;
  s.toolBlockOpen = false;
  s.motionMode = MotionLinear;
  s.kAsked = false;
  s.stop = DinIsoStopNone;
  s.drawn = false;
  s.motion = false;
  s.lastRecord = VectorRecord{MoveTo, 0.0f, 0.0f, 0.0f};
  s.appended = 0;
  s.failedState = 0;
}

bool ParseDinIsoNumber(std::string_view line, size_t letterPos, float& value) {
  size_t runEnd;
  return ParseNumberRun(line, letterPos, value, runEnd);
}

void HandleDinIsoLine(std::string_view raw) {
  DinIsoReaderState& s = DinIsoReader;
  size_t p = 0;
  while (p < raw.size()) {
    const unsigned char c = static_cast<unsigned char>(raw[p]);
    if (c >= 33 && c <= 125) break;
    ++p;
  }
  if (p >= raw.size()) return;
  const char first = raw[p];
  const char upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 32) : first;
  if (upper < 'A' || upper > 'Z') return;

  // Words are read from the remaining text; p is its front.
  const std::string_view line = raw;
  const size_t length = line.size();
  s.motion = false;
  while (p < length) {
    while (p < length) {
      const uint8_t kind = kWordSearch.kind[static_cast<unsigned char>(line[p])];
      if (kind == 1) break;
      if (kind == 2)
        p = length;
      else
        ++p;
    }
    if (p >= length) break;
    float value = 0.0f;
    switch (line[p]) {
      case 'X':
        WordNumber(line, p, value);
        s.x = value;
        break;
      case 'A':
      case 'B':
      case 'C':
      case 'Y':
        WordNumber(line, p, value);
        s.y = value;
        break;
      case 'Z':
        WordNumber(line, p, value);
        s.z = value;
        break;
      case 'I':
        WordNumber(line, p, value);
        s.i = value;
        s.centreWords = true;
        break;
      case 'J':
        WordNumber(line, p, value);
        s.j = value;
        s.centreWords = true;
        break;
      case 'R':
        WordNumber(line, p, value);
        s.r = value;
        s.centreWords = false;
        break;
      case 'F':
        WordNumber(line, p, value);
        if (value > 30.0f) value = static_cast<float>(value / 1000.0L);
        s.f = value;
        break;
      case 'S':
        WordNumber(line, p, value);
        s.s = value;
        break;
      case 'T':
        WordNumber(line, p, value);
        s.t = value == 0.0f ? 1.0f : value;
        s.toolChangePending = true;
        break;
      case 'K':
        WordNumber(line, p, value);
        s.motion = false;
        if (!s.kAsked) {
          s.kAsked = true;
          std::string question = FetchMessage(2323, -39) + "\r\n" + FetchMessage(15, -39);
          if (!AskQuestion(question)) {
            s.stop = DinIsoStopRefused;
            s.motion = false;
            p = length;
            continue;
          }
        }
        break;
      case 'G': HandleGWord(line, p); continue;  // the letter is already behind p
      default: break;
    }
    ++p;  // remove the letter; its digits go with the next word search
  }
  if (s.motion) ActOnMotion();
}

void AppendNcRecord(uint8_t code, float x, float y, float z) {
  VectorRecord& last = DinIsoReader.lastRecord;
  if (code == last.code && x == last.x && y == last.y && z == last.z) return;
  VectorRecord record{code, x, y, z};
  AppendRaw(record);
  last = record;
}

void AppendArcByCentre(bool counterclockwise, float endX, float endY, float centreX,
                       float centreY) {
  DinIsoReaderState& s = DinIsoReader;
  const long double dx = static_cast<long double>(endX) - centreX;
  const long double dy = static_cast<long double>(endY) - centreY;
  const long double r = std::sqrt(dx * dx + dy * dy);
  if (!(r >= 0.001L)) return;
  const float storedRadius = static_cast<float>(r);
  if (std::isinf(storedRadius)) return;  // a radius beyond single precision cannot be drawn

  const long double a0 = AngleAbout(s.lastRecord.x, s.lastRecord.y, centreX, centreY, r);
  const long double a1 = AngleAbout(endX, endY, centreX, centreY, r);
  long double sweep = counterclockwise ? a1 - a0 + kTwoPi : a1 - a0 - kTwoPi;
  while (sweep > kTwoPi) sweep -= kTwoPi;
  while (sweep < -kTwoPi) sweep += kTwoPi;

  AppendRaw(VectorRecord{Arc, storedRadius, static_cast<float>(a0), static_cast<float>(sweep)});
  s.lastRecord.code = Arc;
  s.lastRecord.x = endX;
  s.lastRecord.y = endY;
}

void AppendArcByRadius(bool counterclockwise, float radius, float endX, float endY) {
  const VectorRecord& last = DinIsoReader.lastRecord;
  const long double midX = (static_cast<long double>(last.x) + endX) / 2.0L;
  const long double midY = (static_cast<long double>(last.y) + endY) / 2.0L;
  const long double hx = endX - midX;
  const long double hy = endY - midY;
  const long double h2 = hx * hx + hy * hy;
  const long double r2 = static_cast<long double>(radius) * radius;
  if (h2 > r2) return;  // the radius cannot span the chord
  long double o = std::sqrt(r2 - h2);
  if ((!counterclockwise && radius >= 0.0f) || (counterclockwise && radius < 0.0f)) o = -o;
  long double centreX = midX;
  long double centreY = midY;
  const long double h = std::sqrt(h2);
  if (h > 0.0L) {
    centreX = midX + o * (-hy) / h;
    centreY = midY + o * hx / h;
  }
  AppendArcByCentre(counterclockwise, endX, endY, static_cast<float>(centreX),
                    static_cast<float>(centreY));
}

void AppendToolBlock() {
  DinIsoReaderState& s = DinIsoReader;
  std::string namePart, extension;
  PathPart(s.sourcePath, 'N', namePart);
  PathPart(s.sourcePath, 'E', extension);
  std::string name = "DIN/ISO " + namePart + extension;
  if (name.size() > 40) name.resize(40);
  const int64_t tool = RoundToolNumber(s.t);
  const uint16_t toolBits = static_cast<uint16_t>(tool);

  if (s.toolBlockOpen) AppendRaw(VectorRecord{BlockEnd, 0.0f, 0.0f, 0.0f});
  AppendIntRecord(ExtentLow, 0.0f, 0.0f, 1);
  AppendRaw(VectorRecord{ExtentHigh, 0.0f, 0.0f, 0.0f});
  AppendRaw(VectorRecord{6, 1.0f, 0.0f, 0.0f});
  AppendIntRecord(7, 1.0f, 0.0f, toolBits);
  AppendRaw(VectorRecord{150, 3.0f, 0.0f, 0.0f});
  AppendIntRecord(151, 0.0f, 0.0f, LayerColour(static_cast<int16_t>((tool - 1) % 26)));
  AppendTextRecord(152, name, 0);
  AppendTextRecord(153, name, 10);
  AppendRaw(VectorRecord{154, 0.0f, 0.0f, 0.0f});
  AppendRaw(VectorRecord{155, 80.0f, 0.0f, s.f});
  AppendRaw(VectorRecord{ToolDepth, s.f, 0.0f, 0.0f});
  AppendRaw(VectorRecord{157, s.s, 0.0f, static_cast<float>(toolBits)});
  s.toolBlockOpen = true;
  s.toolChangePending = false;
}

void BeginProgramText(ProgramTextReader& reader, TextFile& file) {
  reader.file = &file;
  reader.block.assign(1 << 16, 0);
  reader.position = reader.length = 0;
  reader.exhausted = false;
  reader.failed = false;
}

bool ProgramTextEnded(ProgramTextReader& reader) {
  if (reader.position >= reader.length) {
    if (reader.exhausted || !reader.file) return true;
    int32_t got =
        BlockRead(*reader.file, reader.block.data(), static_cast<int32_t>(reader.block.size()));
    // A read error ends the text, as a failure of the file services (state and journal).
    if (CheckIoError() != 0) {
      ResultState = StateTransferFailed;
      reader.failed = true;
      got = 0;
    }
    reader.position = 0;
    reader.length = got > 0 ? static_cast<size_t>(got) : 0;
    // Ctrl-Z ends the text: the block is cut there and nothing further is read.
    if (const void* eof = std::memchr(reader.block.data(), 26, reader.length)) {
      reader.length = static_cast<size_t>(static_cast<const char*>(eof) - reader.block.data());
      reader.exhausted = true;
    }
    if (reader.length == 0) {
      reader.exhausted = true;
      return true;
    }
  }
  return false;
}

size_t ReadProgramLine(ProgramTextReader& reader, char* out) {
  size_t n = 0;
#if defined(__SSE2__)
  // Sixteen characters at a time while they lie in the block and fit the line: copied up to
  // the first LF or CR (the store may write past the line's end, within the 255 characters).
  if (!ProgramTextEnded(reader)) {
    const char* p = reader.block.data() + reader.position;
    const char* const end = reader.block.data() + reader.length;
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    while (end - p >= 16 && n + 16 <= static_cast<size_t>(kMaxLine)) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), v);
      const int stops =
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
      if (stops == 0) {
        n += 16;
        p += 16;
        continue;
      }
      const int first = __builtin_ctz(static_cast<unsigned>(stops));
      n += static_cast<size_t>(first);
      p += first;
      if (*p == '\n') {
        reader.position = static_cast<size_t>(p + 1 - reader.block.data());
        return n;
      }
      ++p;  // a CR is dropped
    }
    reader.position = static_cast<size_t>(p - reader.block.data());
  }
#endif
  while (n < static_cast<size_t>(kMaxLine) && !ProgramTextEnded(reader)) {
    // Copy up to the line feed, the end of the block, a Ctrl-Z or the length limit.
    const char* p = reader.block.data() + reader.position;
    const char* end = reader.block.data() + reader.length;
    while (p < end && n < static_cast<size_t>(kMaxLine)) {
      const char c = *p;
      if (c == '\n') {
        reader.position = static_cast<size_t>(p + 1 - reader.block.data());
        return n;
      }
      if (c == 26) break;
      ++p;
      if (c != '\r') out[n++] = c;
    }
    reader.position = static_cast<size_t>(p - reader.block.data());
  }
  return n;
}

void ReadDinIsoProgram(const std::string& sourcePath, const std::string& target) {
  DinIsoReaderState& s = DinIsoReader;
  ResetDinIsoReader();
  s.sourcePath = sourcePath;
  FlattenedPointCount = 0;
  s.writer = VectorWriter{};
  const int16_t stateAtStart = ResultState;

  if (BeginVectorWrite(s.writer, VectorWorkFile2)) {
    TextFile text;
    BindFile(text, sourcePath);
    if (!OpenTextFile(text)) {
      EndVectorWrite(s.writer);
      // An earlier run's target must not pass for this program.
      CreateEmptyFile(target);
      return;
    }
    ShowStatusLine(1, FetchMessage(663, 39), 261, 274);
    StartProgress(FileByteSize(sourcePath));

    int64_t readPosition = 0;  // a program may pass 2 GiB
    int64_t lineNumber = 0;    // for the note of a stopped read
    char line[kMaxLine];
    ProgramTextReader program;
    BeginProgramText(program, text);
    while (s.stop == DinIsoStopNone && !ProgramTextEnded(program)) {
      const size_t length = ReadProgramLine(program, line);
      readPosition += static_cast<int64_t>(length) + 2;
      ReportProgress(static_cast<int32_t>(std::min<int64_t>(readPosition, INT32_MAX)));
      ++lineNumber;
      HandleDinIsoLine(std::string_view(line, length));
      if (s.stop == DinIsoStopNone && s.writer.totalWritten < s.appended - s.writer.buffered)
        s.stop = DinIsoStopWrite;
      if (PollAbort()) break;
    }

    // A program that could not be read to its end is not drawn in part.
    if (s.stop == DinIsoStopNone && program.failed) s.stop = DinIsoStopFile;
    if (s.stop == DinIsoStopNone) {
      if (s.toolBlockOpen) AppendRaw(VectorRecord{BlockEnd, 0.0f, 0.0f, 0.0f});
      FlushVectorWriter(s.writer);
      if (s.writer.totalWritten < s.appended) s.stop = DinIsoStopWrite;
    }
    if (s.stop == DinIsoStopNumber) SetImportNoteLine(lineNumber);
    if (s.stop == DinIsoStopNumber) ShowMessageNumber(58);
    if (s.stop == DinIsoStopWrite) ShowMessageNumber(8);
    if (s.stop != DinIsoStopNone) s.writer.buffered = 0;  // held records are not written

    CloseFileRecord(text);
    EndVectorWrite(s.writer);
    RestoreMenuBar();
  } else {
    EndVectorWrite(s.writer);
  }
  // A program that could not be read, or whose tool path could not be written (a full disk), is
  // a failure of the files, not a program that drew nothing.
  if (s.stop == DinIsoStopFile || s.stop == DinIsoStopWrite)
    s.failedState = ResultState != 0 ? ResultState : StateTransferFailed;
  else if (ResultState != stateAtStart && ResultState != 0)
    s.failedState = ResultState;

  if (s.stop != DinIsoStopNone || s.failedState != 0) {
    // A stopped read leaves nothing to draw, not the file of an earlier run.
    CreateEmptyFile(target);
    return;
  }
  if (s.drawn) {
    const int16_t stateBefore = ResultState;
    FlattenVectorFile(VectorWorkFile2, target);
    // A full disk under the flattening.
    if (ResultState != stateBefore && ResultState != 0) s.failedState = ResultState;
    CountLayerRecords();
    RedrawDisplay("", 2);
  } else {
    CreateEmptyFile(target);
    ShowMessageText(FetchMessage(1451, -39) + "\r\n" + FetchMessage(1452, -39));
  }
}

void ImportDinIsoProgram(const std::string& sourcePath, float stepX, float stepY) {
  ReadDinIsoProgram(sourcePath, VectorWorkFile1);
  // A file that failed under the read or the flattening (a read error, a full disk) fails the
  // import: that is not a program that drew nothing.
  if (DinIsoReader.failedState != 0) {
    ResultState = DinIsoReader.failedState;
    return;
  }
  // A flattened program without any point (only tool blocks) draws nothing either.
  if (RecordCount(VectorWorkFile1) < 1 || FlattenedPointCount < 1) {
    ResultState = StateNoVectors;
    return;
  }
  std::string namePart, extension;
  PathPart(sourcePath, 'N', namePart);
  PathPart(sourcePath, 'E', extension);
  RasteriseVectorFile(VectorWorkFile1, "DIN/ISO-Zeilen " + namePart + extension, stepX, stepY,
                      KeepLower);
}

}  // namespace rg
