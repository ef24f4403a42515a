// Gap closing in memory: the margin, both dilations, both inversions and the cut-out on one
// widened grid, dilated in place in waves of rows on the worker threads. The headers go through
// the same decode, repair and encode steps as the files of the step-by-step operation, so the
// relief work file comes out with the same bytes; "RELAR1.TMR" and "RELAR1.BAK" are not made.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "display/display.h"
#include "files/workfiles.h"
#include "ops/gap_closing.h"
#include "ops/simd.h"
#include "platform/globals.h"
#include "platform/platform.h"
#include "platform/workers.h"
#include "relief/memory_relief.h"
#include "relief/relief_channel.h"

namespace rg {

namespace {

// Pieces of 32 rows for the workers.
constexpr int32_t PieceRows = 32;

struct Grid {
  int32_t rows = 0, cols = 0;
  std::unique_ptr<int16_t[]> cells;  // left uninitialised: every cell is set before it is read
  int16_t* Row(int32_t i) { return cells.get() + size_t(i) * size_t(cols); }
};

// T - h in 16 bits over n cells from `from` into `to` (it wraps, as the file inversion does).
template <int Bytes>
__attribute__((always_inline)) inline void InvertCellsImpl(const int16_t* from, int16_t* to,
                                                           size_t n, int32_t t) {
  typedef typename HeightVector<Bytes>::V V;
  constexpr size_t L = Bytes / 2;
  const int16_t t16 = int16_t(uint16_t(uint32_t(t)));
  size_t x = 0;
  for (; x + L <= n; x += L) {
    V v;
    std::memcpy(&v, from + x, sizeof v);
    // Unsigned lanes: the difference wraps, as int16_t(uint16_t(t - h)) does.
    typedef uint16_t U __attribute__((vector_size(Bytes)));
    const U d = (U{} + uint16_t(t16)) - (U)v;
    std::memcpy(to + x, &d, sizeof d);
  }
  for (; x < n; ++x) to[x] = int16_t(uint16_t(t - int32_t(from[x])));
}
RG_TARGET_AVX2 void InvertCellsAvx2(const int16_t* from, int16_t* to, size_t n, int32_t t) {
  InvertCellsImpl<32>(from, to, n, t);
}
void InvertCellsBase(const int16_t* from, int16_t* to, size_t n, int32_t t) {
  InvertCellsImpl<16>(from, to, n, t);
}
void InvertCells(const int16_t* from, int16_t* to, size_t n, int32_t t) {
  if (HasAvx2())
    InvertCellsAvx2(from, to, n, t);
  else
    InvertCellsBase(from, to, n, t);
}

// Lowest and highest valid height among n cells, into lo and hi.
template <int Bytes>
__attribute__((always_inline)) inline void ValidRangeImpl(const int16_t* cells, size_t n,
                                                          int32_t& lo, int32_t& hi) {
  typedef typename HeightVector<Bytes>::V V;
  constexpr size_t L = Bytes / 2;
  size_t x = 0;
  if (n >= L) {
    V vlo = V{} + int16_t(32767), vhi = V{} + int16_t(-32768);
    for (; x + L <= n; x += L) {
      V v;
      std::memcpy(&v, cells + x, sizeof v);
      const auto valid = v >= int16_t(LowestValidHeight);
      const V forLow = valid ? v : V{} + int16_t(32767);
      const V forHigh = valid ? v : V{} + int16_t(-32768);
      vlo = forLow < vlo ? forLow : vlo;
      vhi = forHigh > vhi ? forHigh : vhi;
    }
    for (size_t l = 0; l < L; ++l) {
      lo = std::min<int32_t>(lo, vlo[l]);
      hi = std::max<int32_t>(hi, vhi[l]);
    }
  }
  for (; x < n; ++x)
    if (IsValidHeight(cells[x])) {
      lo = std::min<int32_t>(lo, cells[x]);
      hi = std::max<int32_t>(hi, cells[x]);
    }
}

// Valid cells h become min(h - shift, 32767), the others 0; every valid cell is shift or more.
template <int Bytes>
__attribute__((always_inline)) inline void ShiftCellsImpl(int16_t* cells, size_t n, int32_t shift) {
  typedef typename HeightVector<Bytes>::V V;
  typedef uint16_t U __attribute__((vector_size(Bytes)));
  constexpr size_t L = Bytes / 2;
  size_t x = 0;
  for (; x + L <= n; x += L) {
    V v;
    std::memcpy(&v, cells + x, sizeof v);
    // h - shift lies in 0 .. 65533: exact in unsigned 16-bit lanes.
    U d = (U)v - (U{} + uint16_t(uint32_t(shift)));
    d = d > uint16_t(32767) ? U{} + uint16_t(32767) : d;
    const V r = v >= int16_t(LowestValidHeight) ? (V)d : V{};
    std::memcpy(cells + x, &r, sizeof r);
  }
  for (; x < n; ++x)
    cells[x] = IsValidHeight(cells[x])
                   ? int16_t(std::min<int32_t>(int32_t(cells[x]) - shift, 32767))
                   : int16_t(0);
}

RG_TARGET_AVX2 void ValidRangeAvx2(const int16_t* c, size_t n, int32_t& lo, int32_t& hi) {
  ValidRangeImpl<32>(c, n, lo, hi);
}
void ValidRangeBase(const int16_t* c, size_t n, int32_t& lo, int32_t& hi) {
  ValidRangeImpl<16>(c, n, lo, hi);
}
void ValidRange(const int16_t* c, size_t n, int32_t& lo, int32_t& hi) {
  if (HasAvx2())
    ValidRangeAvx2(c, n, lo, hi);
  else
    ValidRangeBase(c, n, lo, hi);
}
RG_TARGET_AVX2 void ShiftCellsAvx2(int16_t* c, size_t n, int32_t shift) {
  ShiftCellsImpl<32>(c, n, shift);
}
void ShiftCellsBase(int16_t* c, size_t n, int32_t shift) { ShiftCellsImpl<16>(c, n, shift); }
void ShiftCells(int16_t* c, size_t n, int32_t shift) {
  if (HasAvx2())
    ShiftCellsAvx2(c, n, shift);
  else
    ShiftCellsBase(c, n, shift);
}

// One dilation of the grid in place, the result inverted around *invert when given. The polls
// and progress calls are those of the file dilation: one poll after the reach table, then per
// row a progress report and a poll. False when a poll asked to stop (the grid is then partly
// dilated).
bool DilateInPlace(Grid& g, float r, float xStep, float yStep, const int32_t* invert) {
  const std::vector<int32_t> runs = DilationRuns(g.rows, g.cols, r, xStep, yStep);
  if (PollAbort()) return false;
  const int32_t nb = int32_t(runs.size());
  const size_t rowBytes = size_t(std::max(g.cols, 1)) * sizeof(int16_t);
  const int32_t wave = int32_t(std::max<size_t>(PieceRows, GapWaveBytes / rowBytes));
  std::vector<int16_t> out(size_t(std::min(wave, g.rows)) * size_t(g.cols));
  // The nb source rows above the wave, which the wave before has overwritten.
  std::vector<int16_t> halo(size_t(nb) * size_t(g.cols)), nextHalo(halo.size());
  const uint32_t start = TickCount();
  int32_t lastPercent = 0;
  StartProgress(g.rows);
  for (int32_t w0 = 0; w0 < g.rows; w0 += wave) {
    const int32_t w1 = std::min(g.rows, w0 + wave);
    auto rowAt = [&](int32_t i) -> const int16_t* {
      if (i >= w0) return g.Row(i);
      return halo.data() + size_t(i - (w0 - nb)) * size_t(g.cols);
    };
    // Pieces of PieceRows rows, the rows split into as many column ranges as it takes to give
    // every worker a few pieces (wide reliefs have few rows in a wave).
    const int32_t bands = (w1 - w0 + PieceRows - 1) / PieceRows;
    const int32_t split =
        std::clamp<int32_t>((4 * WorkerCount() + bands - 1) / bands, 1, std::max(1, g.cols / 256));
    const int32_t width = (g.cols + split - 1) / split;
    ParallelFor(int64_t(bands) * split, [&](int64_t k) {
      const int32_t a = w0 + int32_t(k / split) * PieceRows, b = std::min(w1, a + PieceRows);
      const int32_t c0 = int32_t(k % split) * width, c1 = std::min(g.cols, c0 + width);
      if (c0 >= c1) return;
      DilateRowRange(runs, g.rows, g.cols, rowAt, a, b,
                     out.data() + size_t(a - w0) * g.cols + size_t(c0), c0, c1, size_t(g.cols));
    });
    for (int32_t i = w0; i < w1; ++i) {
      ReportProgressWithRemainingTime(i + 1, g.rows, start, lastPercent);
      if (PollAbort()) return false;
    }
    // The source rows the next wave reaches above it, before the wave's rows are replaced.
    for (int32_t k = 0; k < nb; ++k) {
      const int32_t i = w1 - nb + k;
      if (i >= 0) std::memcpy(nextHalo.data() + size_t(k) * g.cols, rowAt(i), rowBytes);
    }
    halo.swap(nextHalo);
    if (invert)
      InvertCells(out.data(), g.Row(w0), size_t(w1 - w0) * size_t(g.cols), *invert);
    else
      std::memcpy(g.Row(w0), out.data(), size_t(w1 - w0) * rowBytes);
  }
  ShowStatusText(1, 2, std::string(17, ' '), false, StatusTextColour, StatusBackColour);
  return true;
}

// The T of the inversion of a relief with this header (its repaired heights).
int32_t InversionT(const uint8_t* bytes) {
  ReliefHeader h;
  DecodeReliefHeader(bytes, h);
  RepairReliefHeader(h);
  const int32_t range = int32_t(h.highestHeight) - int32_t(h.lowestHeight);
  return range < 32768 ? h.highestHeight : 0;
}

// The inversion's header: decoded, repaired, written back.
void InversionStep(uint8_t* bytes, int32_t rows) {
  ReliefHeader h;
  DecodeReliefHeader(bytes, h);
  RepairReliefHeader(h);
  EncodeReliefHeader(h, bytes);
  StartProgress(rows - 1);
  for (int32_t j = 0; j < rows; ++j) ReportProgress(j);
}

}  // namespace

bool CloseGapsInMemory(float r, float lowestZ, uint16_t columns, uint16_t rows) {
  FileChannel source = OpenReliefChannel(ReliefBackupFile, false);
  if (source == 0) {
    ResultState = 0;  // the step-by-step operation opens it again and reports it
    return false;
  }
  ReliefHeader h;
  const bool whole = ReadReliefHeaderChannel(source, h);
  const int64_t size = FileSizeRecords(ChannelFile(source));
  const bool sized = IoResult() == 0;
  // Only reliefs whose every header repair is silent, whose rows are all there and whose
  // widened grid keeps within the row and column limits.
  const int32_t m = MarginWidth(r, h.xStep == 0 ? 1.0f : h.xStep);
  const bool fits = whole && sized && h.rowCount >= 1 && h.columnCount >= 1 && m >= 1 &&
                    h.rowCount == rows && h.columnCount == columns &&
                    int32_t(h.rowCount) + 2 * m <= MaxReliefCount &&
                    int32_t(h.columnCount) + 2 * m <= MaxReliefCount &&
                    size >= int64_t(ReliefHeaderRecords) + int64_t(h.rowCount) * h.columnCount;
  if (!fits) {
    CloseReliefChannel(source);
    return false;
  }

  // The margin: the widened grid, the source rows in its middle.
  RepairReliefHeader(h);
  const int16_t fill = MarginHeight(h, lowestZ);
  const ReliefHeader widened = WidenedHeader(h, m);
  Grid g;
  g.rows = widened.rowCount;
  g.cols = widened.columnCount;
  g.cells = std::make_unique_for_overwrite<int16_t[]>(size_t(g.rows) * size_t(g.cols));
  // The margin: m rows of fill above and below, m cells of fill on either side of each row.
  std::fill(g.Row(0), g.Row(m), fill);
  std::fill(g.Row(m + int32_t(h.rowCount)), g.Row(g.rows), fill);
  StartProgress(h.rowCount);
  int32_t done = 0;
  // The source rows a block at a time (about 2 MB), each put in its place between its margin
  // cells.
  const uint32_t blockRows = std::max<uint32_t>(1, (1u << 20) / columns);
  std::vector<int16_t> block(size_t(std::min<uint32_t>(blockRows, h.rowCount)) * columns);
  for (uint32_t j0 = 0; j0 < h.rowCount; j0 += blockRows) {
    const uint32_t n = std::min<uint32_t>(blockRows, h.rowCount - j0);
    if (ReadReliefCells(source, block.data(), n * columns) != n * columns) {
      // The file shrank since its size was taken: the step-by-step operation takes over.
      CloseReliefChannel(source);
      ResultState = 0;
      return false;
    }
    for (uint32_t k = 0; k < n; ++k) {
      int16_t* row = g.Row(m + int32_t(j0 + k));
      std::fill(row, row + m, fill);
      std::memcpy(row + m, block.data() + size_t(k) * columns, size_t(columns) * sizeof(int16_t));
      std::fill(row + m + columns, row + g.cols, fill);
      ReportProgress(++done);
    }
  }
  CloseReliefChannel(source);

  // First dilation: the widened header with the format byte 255; its steps as stored.
  uint8_t bytes[ReliefHeaderBytes];
  EncodeReliefHeader(widened, bytes);
  bytes[0] = 255;
  ReliefHeader d;
  DecodeReliefHeader(bytes, d);
  ResultState = 0;
  // Each inversion's T comes from the header alone, which the dilation before it passes on
  // unchanged: the dilation's output is inverted as it is written back, and the inversion's
  // header steps follow the dilation as in the file chain.
  int32_t t = InversionT(bytes);
  if (!DilateInPlace(g, r, d.xStep, d.yStep, &t)) {
    ResultState = StateDilationFailed;
    return true;
  }
  // First inversion, the second dilation (its header: the inversion's, format byte 255), the
  // second inversion.
  InversionStep(bytes, g.rows);
  bytes[0] = 255;
  DecodeReliefHeader(bytes, d);
  ResultState = 0;
  t = InversionT(bytes);
  if (!DilateInPlace(g, r, d.xStep, d.yStep, &t)) {
    ResultState = StateDilationFailed;
    return true;
  }
  InversionStep(bytes, g.rows);

  // The cut-out, phase 1: the area's lowest and highest valid height.
  ReliefHeader cut;
  DecodeReliefHeader(bytes, cut);
  RepairReliefHeader(cut);
  const uint32_t p = cut.rowCount;
  cut.columnCount = columns;
  cut.rowCount = rows;
  const int32_t pieces = (int32_t(rows) + PieceRows - 1) / PieceRows;
  std::vector<int32_t> ranges(size_t(pieces) * 2);
  ParallelFor(pieces, [&](int64_t k) {
    int32_t lo = 32767, hi = -32768;
    const int32_t a = int32_t(k) * PieceRows, b = std::min(int32_t(rows), a + PieceRows);
    for (int32_t i = a; i < b; ++i) ValidRange(g.Row(m + i) + m, columns, lo, hi);
    ranges[size_t(k) * 2] = lo;
    ranges[size_t(k) * 2 + 1] = hi;
  });
  int32_t lowest = 32767, highest = -32768;
  for (int32_t k = 0; k < pieces; ++k) {
    lowest = std::min(lowest, ranges[size_t(k) * 2]);
    highest = std::max(highest, ranges[size_t(k) * 2 + 1]);
  }
  StartProgress(rows);
  for (uint32_t k = 0; k < rows; ++k) ReportProgress(int32_t(k + 1));
  cut.lowestHeight = int16_t(std::clamp<int32_t>(lowest, -32768, 32767));
  cut.highestHeight = int16_t(highest);
  EncodeReliefHeader(cut, bytes);

  // Phase 2: the area shifted so that its lowest valid height becomes 0.
  ReliefHeader out;
  DecodeReliefHeader(bytes, out);
  const bool anyValid = lowest <= highest;
  const int32_t shift = anyValid ? lowest : 0;
  out.highestHeight = int16_t(
      anyValid ? std::min<int32_t>(int32_t(out.highestHeight) - out.lowestHeight, 32767) : 0);
  out.lowestHeight = 0;
  out.xOrigin =
      float(static_cast<long double>(out.xOrigin) + static_cast<long double>(m) * out.xStep);
  out.yOrigin = float(static_cast<long double>(out.yOrigin) +
                      static_cast<long double>(int64_t(p) - int64_t(m + rows)) * out.yStep);
  ParallelFor(pieces, [&](int64_t k) {
    const int32_t a = int32_t(k) * PieceRows, b = std::min(int32_t(rows), a + PieceRows);
    for (int32_t i = a; i < b; ++i) ShiftCells(g.Row(m + i) + m, columns, shift);
  });
  FileChannel target = CreateReliefChannel(ReliefWorkFile);
  WriteReliefHeaderChannel(target, out);
  StartProgress(rows);
  for (uint32_t k = 0; k < rows; ++k) {
    ReportProgress(int32_t(k));
    WriteReliefCells(target, g.Row(m + int32_t(k)) + m, columns);
  }
  CloseReliefChannel(target);
  RedrawDisplay("", 7);
  return true;
}

}  // namespace rg
