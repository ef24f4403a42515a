#include "vectors/rasterise.h"

#include <cmath>
#include <cstdlib>

#include "display/display.h"
#include "files/channels.h"
#include "files/messages.h"
#include "files/workfiles.h"
#include "platform/globals.h"
#include "platform/rounding.h"
#include "vectors/relief_definition.h"

namespace rg {

RasterPen RasterState;

int32_t RoundLow32(long double v) {
  if (v > -ExtendedRoundingLimit && v < ExtendedRoundingLimit)
    return int32_t(uint32_t(uint64_t(RoundExtendedToInt64(v))));
  long double r = std::nearbyint(v);
  int64_t i = INT64_MIN;  // integer indefinite for NaN and out-of-range values
  if (r >= -9223372036854775808.0L && r < 9223372036854775808.0L) i = int64_t(r);
  return int32_t(uint32_t(uint64_t(i)));
}

// RoundLow32((a - b) / divisor) with the subtraction and division in extended precision. A
// double estimate from the divisor's reciprocal lies within 2^-50 of its size of the extended
// quotient; when it is below 2^28 and more than 2^-18 away from a half, both round to the same
// integer, so the estimate decides. Otherwise the extended quotient is taken.
inline int32_t RoundQuotient(float a, float b, float divisor, double reciprocal) {
  const double q = (double(a) - double(b)) * reciprocal;
  if (q > -268435456.0 && q < 268435456.0) {
    const double shifted = q + DoubleRoundingMagic;  // rounds q to an integer
    const double off = q - (shifted - DoubleRoundingMagic);
    if (off < 0.5 - 0x1p-18 && off > -0.5 + 0x1p-18)
      return int32_t(uint32_t(uint64_t(ShiftedDoubleInteger(shifted))));
  }
  return RoundLow32(((long double)a - b) / divisor);
}

void BeginRasterDrawing(MemoryRelief& relief, uint8_t keepRule) {
  RasterState = RasterPen{};
  RasterState.relief = &relief;
  RasterState.keepRule = keepRule;
  RasterState.currentRowCells = relief.Empty() ? nullptr : relief.Row(0);
}

void EndRasterDrawing() { RasterState = RasterPen{}; }

namespace {

inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

inline void SelectRow(RasterPen& pen, int32_t row) {
  if (row != pen.currentRow) {
    pen.currentRow = row;
    pen.currentRowCells = pen.relief->Row(uint32_t(row));
  }
}

inline void KeepCell(const RasterPen& pen, int32_t column, int32_t height) {
  int16_t& cell = pen.currentRowCells[column];
  if (pen.keepRule == KeepHigher) {
    if (height > cell) cell = int16_t(height);
  } else if (pen.keepRule == KeepLower) {
    if (cell == EmptyCell || height < cell) cell = int16_t(height);
  }
}

// The points between two ends: k * ratio + last for k = s, 2s, ... in extended precision. A
// ratio is a single-precision float of magnitude 0 or at least 1 / 32768 (an integer over at
// most 32767 steps), so its lowest mantissa bit is worth 2^-38 or more, and k * ratio + last
// (below 2^17 in magnitude) is exact in the 64-bit mantissa: the extended value is an exact
// multiple of 2^-40. Held as an integer count of 2^-40 it grows by exactly ratio * 2^40 a step,
// and rounding half to even of that integer gives the same cell, row and height.
constexpr int kFixBits = 40;
constexpr int64_t kFixHalf = int64_t(1) << (kFixBits - 1);

// ratio * 2^40 as an integer, or false when it is not one or could leave the 64-bit range
// over the steps (then the extended loop runs).
inline bool FixedRatio(float ratio, int32_t steps, int64_t& fixed) {
  const double scaled = double(ratio) * 0x1p40;  // exact: a power of two
  if (!(std::fabs(scaled) * std::abs(steps) < 0x1p61)) return false;
  fixed = int64_t(scaled);
  return double(fixed) == scaled;
}

// Half to even: with q the floor, adding half - 1 + (q & 1) before the floor moves a fraction
// above one half, and exactly one half of an odd q, up to the next integer.
inline int32_t RoundFixed(int64_t v) {
  return int32_t((v + (kFixHalf - 1) + ((v >> kFixBits) & 1)) >> kFixBits);
}

// The cell keeps the higher (or the lower, an empty cell taking any) of its height and h. Written
// back every time (a select rather than a branch: which cells take the new height follows the
// data and would be mispredicted).
template <uint8_t Rule>
inline void KeepCell(int16_t& cell, int32_t h) {
  const int32_t old = cell;
  bool take;
  if constexpr (Rule == KeepHigher)
    take = h > old;
  else
    take = (old == EmptyCell) | (h < old);
  cell = int16_t(take ? h : old);
}

template <uint8_t Rule>
void DrawBetweenFixed(RasterPen& pen, int32_t steps, int64_t fx, int64_t fy, int64_t fz,
                      int32_t lastColumnIndex, int32_t lastRowIndex) {
  const int32_t s = steps > 0 ? 1 : -1;
  if (s < 0) {
    fx = -fx;
    fy = -fy;
    fz = -fz;
  }
  int64_t vx = int64_t(pen.lastColumn) * (int64_t(1) << kFixBits) + fx;
  int64_t vy = int64_t(pen.lastRow) * (int64_t(1) << kFixBits) + fy;
  int64_t vz = int64_t(pen.lastHeight) * (int64_t(1) << kFixBits) + fz;
  int16_t* cells = pen.currentRowCells;
  int32_t currentRow = pen.currentRow;
  if (fy == 0 && (fx == (int64_t(1) << kFixBits) || fx == -(int64_t(1) << kFixBits))) {
    // Along a row: every point lies on the last row, one column further each step.
    if (pen.lastRow != currentRow) {
      currentRow = pen.lastRow;
      cells = pen.relief->Row(uint32_t(currentRow));
    }
    const int32_t dc = fx > 0 ? 1 : -1;
    int32_t c = pen.lastColumn + dc;
    for (int32_t k = s; k != steps; k += s, c += dc, vz += fz) {
      KeepCell<Rule>(cells[c], Clamp(RoundFixed(vz), -32767, 32767));
    }
    pen.currentRow = currentRow;
    pen.currentRowCells = cells;
    return;
  }
  for (int32_t k = s; k != steps; k += s, vx += fx, vy += fy, vz += fz) {
    const int32_t r = Clamp(RoundFixed(vy), 0, lastRowIndex);
    if (r != currentRow) {
      currentRow = r;
      cells = pen.relief->Row(uint32_t(r));
    }
    const int32_t c = Clamp(RoundFixed(vx), 0, lastColumnIndex);
    KeepCell<Rule>(cells[c], Clamp(RoundFixed(vz), -32767, 32767));
  }
  pen.currentRow = currentRow;
  pen.currentRowCells = cells;
}

// One pen step on a pen of a relief that holds cells; the last column and row index are the
// relief's.
[[gnu::always_inline]] inline void DrawPenTo(RasterPen& pen, uint8_t code, int32_t column,
                                             int32_t row, int32_t height, int32_t lastColumnIndex,
                                             int32_t lastRowIndex) {
  column = Clamp(column, 0, lastColumnIndex);
  row = Clamp(row, 0, lastRowIndex);
  height = Clamp(height, -32767, 32767);
  if (pen.currentRowCells == nullptr)
    pen.currentRowCells = pen.relief->Row(uint32_t(pen.currentRow));

  const int32_t dx = column - pen.lastColumn;
  const int32_t dy = row - pen.lastRow;
  // On a tie the row difference counts. Held in 16 bits with its sign (the grid keeps it in
  // range).
  const int16_t steps = int16_t(std::abs(dx) > std::abs(dy) ? dx : dy);
  if (pen.lastCode != MoveTo && std::abs(int32_t(steps)) >= 2) {
    const int32_t s = steps > 0 ? 1 : -1;
    // An integer of magnitude below 2^17 over one below 2^15, both exact as floats: the
    // correctly rounded single quotient is the extended quotient stored as single (such a
    // quotient lies too far from a single-precision midpoint for the double rounding to
    // matter). One of the two axis ratios is exactly 1 or -1.
    const auto ratio = [steps](int32_t delta) {
      if (delta == steps) return 1.0f;  // the major axis
      return delta == 0 ? 0.0f : float(delta) / float(steps);
    };
    const float rx = ratio(dx);
    const float ry = ratio(dy);
    const float rz = ratio(height - pen.lastHeight);
    int64_t fx, fy, fz;
    const bool known = pen.keepRule == KeepHigher || pen.keepRule == KeepLower;
    if (known && FixedRatio(rx, steps, fx) && FixedRatio(ry, steps, fy) &&
        FixedRatio(rz, steps, fz) && std::abs(pen.lastHeight) < 65536) {
      if (pen.keepRule == KeepHigher)
        DrawBetweenFixed<KeepHigher>(pen, steps, fx, fy, fz, lastColumnIndex, lastRowIndex);
      else
        DrawBetweenFixed<KeepLower>(pen, steps, fx, fy, fz, lastColumnIndex, lastRowIndex);
    } else {
      for (int32_t k = s; k != steps; k += s) {
        // The cells in between lie between the two clamped end points; the clamps only
        // guard against rounding at the border.
        int32_t r = Clamp(RoundLow32((long double)k * ry + pen.lastRow), 0, lastRowIndex);
        SelectRow(pen, r);
        int32_t c = Clamp(RoundLow32((long double)k * rx + pen.lastColumn), 0, lastColumnIndex);
        int32_t h = Clamp(RoundLow32((long double)k * rz + pen.lastHeight), -32767, 32767);
        KeepCell(pen, c, h);
      }
    }
  }
  SelectRow(pen, row);
  KeepCell(pen, column, height);
  pen.lastCode = code;
  pen.lastColumn = column;
  pen.lastRow = row;
  pen.lastHeight = height;
}

}  // namespace

void DrawToCell(uint8_t code, int32_t column, int32_t row, int32_t height) {
  RasterPen& pen = RasterState;
  if (pen.relief == nullptr || pen.relief->Empty()) return;
  DrawPenTo(pen, code, column, row, height, int32_t(pen.relief->columns) - 1,
            int32_t(pen.relief->rows) - 1);
}

void RasteriseVectorFile(const std::string& vectorFile, const std::string& title, float stepX,
                         float stepY, uint8_t keepRule) {
  VectorRecord lowest, highest;
  ScanVectorExtent(vectorFile, lowest, highest);
  bool cancelled = false;
  const VectorWindow savedWindow = XYWindow;
  BackupRelief();
  ResultState = 0;
  SetXYWindow(lowest.x, lowest.y, highest.x, highest.y);

  // No DrawTo3D record leaves the Z extent inverted: the Z range is 0, at the highest depth a
  // ToolDepth gave, or at 0 when there was none.
  if (!(lowest.z <= highest.z)) {
    if (highest.z > -10000.0f)
      lowest.z = highest.z;
    else
      lowest.z = highest.z = 0.0f;
  }
  const float zRange = float(((long double)highest.z - lowest.z) * 1.1L);

  DefineReliefFromExtent(lowest.z, zRange, stepX, stepY);
  // No free channel leaves no relief work file without a failure code; the old relief must not
  // be lost in the backup then either.
  if (ResultState == 0 && !ReliefExists(ReliefWorkFile)) ResultState = StateAborted;
  if (ResultState != 0) {
    // Refused grid or a relief work file that could not be set up: the old relief returns.
    cancelled = true;
  } else {
    DrawMenuBar(-1);
    ShowStatusText(1, 2, FetchMessage(2029, -29) + " " + FetchMessage(1950, -20), false,
                   StatusTextColour, StatusBackColour);
    MemoryRelief relief;
    int16_t undoFlag = 0;
    CreateEmptyMemoryRelief(relief, undoFlag);
    const bool headerAccepted = ResultState == 0 && !relief.Empty();
    const ReliefHeader& h = relief.header;
    // A one-column or one-row axis has pitch 1: every point falls into index 0.
    const float pitchX =
        h.columnCount > 1 ? float(((long double)highest.x - lowest.x) / (h.columnCount - 1)) : 1.0f;
    const float pitchY =
        h.rowCount > 1 ? float(((long double)highest.y - lowest.y) / (h.rowCount - 1)) : 1.0f;
    const float stepZ = h.zStep;
    const double perPitchX = 1.0 / double(pitchX);
    const double perPitchY = 1.0 / double(pitchY);
    const double perStepZ = 1.0 / double(stepZ);

    ReliefHeader named = relief.header;
    SetReliefName(named, title.substr(0, 63));
    relief.header = named;
    WriteReliefHeader(ReliefWorkFile, named);

    VectorReadPass pass;
    if (!BeginVectorRead(pass, vectorFile, 2)) {
      EndVectorRead(pass);
      FreeMemoryRelief(relief);
      return;
    }
    StartProgress(VectorPassRecordCount(pass));

    // A header refused by the check cannot be stored: the drawing is skipped.
    if (headerAccepted) {
      BeginRasterDrawing(relief, keepRule);
      // The pen is held locally while the records are drawn (nothing else looks at it
      // meanwhile) and put back at the end.
      RasterPen pen = RasterState;
      const int32_t lastColumnIndex = int32_t(relief.columns) - 1;
      const int32_t lastRowIndex = int32_t(relief.rows) - 1;
      while (!cancelled && NextVectorChunk(pass)) {
        ReportProgress(pass.recordsRead);
        const uint8_t* chunk = VectorChunkRecordBytes(pass, 0);
        for (uint16_t i = 0; i < pass.count; ++i) {
          const VectorRecord r = UnpackVectorRecord(chunk + size_t(i) * VectorRecordSize);
          switch (r.code) {
            case DrawTo2D:
            case DrawTo3D: {
              const float z = r.code == DrawTo2D ? pen.currentDepth : r.z;
              DrawPenTo(pen, r.code, RoundQuotient(r.x, lowest.x, pitchX, perPitchX),
                        RoundQuotient(r.y, lowest.y, pitchY, perPitchY),
                        RoundQuotient(highest.z, z, stepZ, perStepZ), lastColumnIndex,
                        lastRowIndex);
              break;
            }
            case MoveTo:
              pen.lastCode = MoveTo;
              pen.lastHeight = 0;
              break;
            case ToolDepth: pen.currentDepth = r.y; break;
            default: break;
          }
          if (i % 16 == 0 && PollAbort()) {
            cancelled = true;
            break;
          }
        }
      }
      RasterState = pen;
      EndRasterDrawing();
    }
    EndVectorRead(pass);

    if (!cancelled) {
      CloseRowGaps(relief, 3);
      CloseColumnGaps(relief, 3);
      StoreMemoryReliefAndRescan(relief, undoFlag);
    } else {
      FreeMemoryRelief(relief);
    }
  }
  if (cancelled) {
    RestoreRelief();
    XYWindow = savedWindow;
  }
}

}  // namespace rg
