#include "vectors/flatten.h"

#include <cmath>

#include "display/display.h"

namespace rg {

FlattenState Flattening;
int32_t FlattenedPointCount = 0;

namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;

const VectorRecord kStartRecord{0, FlattenStartCoordinate, FlattenStartCoordinate, 0.0f};

// Distance of two records in X and Y, in extended precision (NaN for non-finite input).
long double PlanarDistance(const VectorRecord& a, const VectorRecord& b) {
  long double dx = static_cast<long double>(a.x) - b.x;
  long double dy = static_cast<long double>(a.y) - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

// PlanarDistance(a, b) <= tolerance (or <, when strict), in extended precision. A double sum of
// squares lies within a few units of 2^-52 of its size of the extended one, so away from the
// tolerance (outside 0.0009 .. 0.0011) it decides alike; near it, and for NaN, the extended
// distance is taken.
bool CloseTo(const VectorRecord& a, const VectorRecord& b, bool strict) {
  const double dx = double(a.x) - double(b.x);
  const double dy = double(a.y) - double(b.y);
  const double d2 = dx * dx + dy * dy;
  if (d2 < 0.0009 * 0.0009) return true;
  if (d2 > 0.0011 * 0.0011) return false;
  const long double d = PlanarDistance(a, b);
  const long double t = static_cast<long double>(FlattenTolerance);
  return strict ? d < t : d <= t;
}

void WriteOut(const VectorRecord& record) {
  if (Flattening.output) AppendVectorRecord(*Flattening.output, record);
}

// Pen numbers are folded into 0..14 (the sign of a negative pen survives the modulo).
float FoldPenNumber(float x) {
  if (!std::isfinite(x)) return 0.0f;
  float folded = static_cast<float>(std::fmod(std::nearbyint(static_cast<double>(x)), 15.0));
  return folded + 0.0f;  // no negative zero
}

bool IsCopiedUnchanged(uint8_t code) {
  switch (code) {
    case 1:
    case 5:
    case 6:
    case 7:
    case 9:
    case 22: return true;
    default: return code >= 150 && code <= 157;
  }
}

}  // namespace

void EmitMerged(const VectorRecord& record) {
  FlattenState& s = Flattening;
  bool repeat = record.code == s.lastWritten.code && CloseTo(record, s.lastWritten, false) &&
                record.z == s.lastWritten.z;
  if (!repeat) {
    WriteOut(record);
    s.lastWritten = record;
    if (record.code >= DrawTo2D && record.code <= DrawTo3D) ++s.pointsWritten;
  }
  s.current = record;
  s.havePosition = true;
}

void FlushPendingMove(float z) {
  FlattenState& s = Flattening;
  if (!s.moveHeld) return;
  if (CloseTo(s.heldMove, s.lastWritten, true) && s.heldMove.z == z)
    return;  // the pen is already there: the move stays held
  s.moveHeld = false;
  EmitMerged(s.heldMove);
}

void FlattenArc(const VectorRecord& record) {
  FlattenState& s = Flattening;
  if (s.moveHeld) FlushPendingMove(s.heldMove.z);

  // An arc before any move or point starts where the program reader measured it from.
  VectorRecord start = s.havePosition ? s.current : VectorRecord{0, 0.0f, 0.0f, 0.0f};
  const float r = record.x;
  const float a0 = record.y;
  const float sweep = record.z;
  const long double centreX = start.x - r * std::cos(static_cast<long double>(a0));
  const long double centreY = start.y - r * std::sin(static_cast<long double>(a0));

  VectorRecord points[FlattenArcMaxPoints];
  int count = 0;
  auto addPoint = [&](long double angle) {
    points[count++] = VectorRecord{DrawTo3D, static_cast<float>(centreX + r * std::cos(angle)),
                                   static_cast<float>(centreY + r * std::sin(angle)), start.z};
  };

  // One point every 15 degrees; the count and the angle are kept in single precision.
  const float density = static_cast<float>(12.0L / kPi);
  const float n = static_cast<float>(std::fabs(sweep) * density);
  if (n > 2.0f) {
    // Round(n) - 1 intermediate points, never more than the array holds (a sweep beyond
    // a full turn only comes from a damaged file).
    int between = n > static_cast<float>(FlattenArcMaxPoints)
                      ? FlattenArcMaxPoints - 1
                      : static_cast<int>(std::nearbyint(n)) - 1;
    if (between > FlattenArcMaxPoints - 1) between = FlattenArcMaxPoints - 1;
    float step = static_cast<float>(1.0L / density);
    if (sweep < 0.0f) step = -step;
    float angle = a0;
    for (int k = 0; k < between; ++k) {
      angle = angle + step;
      addPoint(angle);
    }
  } else if (n > 1.5f) {
    addPoint(static_cast<long double>(a0) + static_cast<long double>(sweep) / 2.0L);
  }
  addPoint(static_cast<long double>(a0) + sweep);

  for (int k = 0; k < count; ++k) EmitMerged(points[k]);
}

void FlattenVectorFile(const std::string& source, const std::string& target) {
  VectorReadPass input;
  VectorWriter output;
  BeginVectorRead(input, source, 0);
  BeginVectorWrite(output, target, /*ownBuffer=*/true);

  Flattening = FlattenState{};
  Flattening.output = &output;

  if (input.channel != 0) {
    while (NextVectorChunk(input)) {
      for (uint16_t i = 0; i < input.count; ++i) {
        const uint8_t* bytes = VectorChunkRecordBytes(input, i);
        const uint8_t code = bytes[0];
        if (IsCopiedUnchanged(code)) {
          AppendVectorRecordBytes(output, bytes);  // may carry integers or text
          continue;
        }
        switch (code) {
          case DrawTo2D:
          case DrawTo3D: {
            VectorRecord r = UnpackVectorRecord(bytes);
            FlushPendingMove(r.z);
            EmitMerged(r);
            break;
          }
          case MoveTo:
            Flattening.heldMove = UnpackVectorRecord(bytes);
            Flattening.moveHeld = true;
            break;
          case Arc: FlattenArc(UnpackVectorRecord(bytes)); break;
          case PenChange: {
            VectorRecord r = UnpackVectorRecord(bytes);
            r.x = FoldPenNumber(r.x);
            AppendVectorRecord(output, r);
            Flattening.lastWritten = kStartRecord;
            break;
          }
          default: break;  // unknown and reserved kinds are dropped
        }
      }
      if (PollAbort()) break;
    }
  }
  // A move still held here is not written.
  EndVectorWrite(output);
  EndVectorRead(input);
  FlattenedPointCount = Flattening.pointsWritten;
  Flattening.output = nullptr;
}

}  // namespace rg
