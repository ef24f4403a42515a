// Gap closing in memory: the margin, both dilations, both inversions and the cut-out on one
// widened grid, dilated in place in waves of rows on the worker threads. The headers go through
// the same decode, repair and encode steps as the files of the step-by-step operation, so the
// relief work file comes out with the same bytes; "RELAR1.TMR" and "RELAR1.BAK" are not made.
#include <algorithm>
#include <atomic>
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
  LargeArray<int16_t> cells;  // left uninitialised: every cell is set before it is read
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

// Valid cells h of from become min(h - shift, 32767) in to, the others 0; every valid cell is
// shift or more.
template <int Bytes>
__attribute__((always_inline)) inline void ShiftCellsImpl(const int16_t* from, int16_t* to,
                                                          size_t n, int32_t shift) {
  typedef typename HeightVector<Bytes>::V V;
  typedef uint16_t U __attribute__((vector_size(Bytes)));
  constexpr size_t L = Bytes / 2;
  size_t x = 0;
  for (; x + L <= n; x += L) {
    V v;
    std::memcpy(&v, from + x, sizeof v);
    // h - shift lies in 0 .. 65533: exact in unsigned 16-bit lanes.
    U d = (U)v - (U{} + uint16_t(uint32_t(shift)));
    d = d > uint16_t(32767) ? U{} + uint16_t(32767) : d;
    const V r = v >= int16_t(LowestValidHeight) ? (V)d : V{};
    std::memcpy(to + x, &r, sizeof r);
  }
  for (; x < n; ++x)
    to[x] = IsValidHeight(from[x]) ? int16_t(std::min<int32_t>(int32_t(from[x]) - shift, 32767))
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
RG_TARGET_AVX2 void ShiftCellsAvx2(const int16_t* from, int16_t* to, size_t n, int32_t shift) {
  ShiftCellsImpl<32>(from, to, n, shift);
}
void ShiftCellsBase(const int16_t* from, int16_t* to, size_t n, int32_t shift) {
  ShiftCellsImpl<16>(from, to, n, shift);
}
void ShiftCells(const int16_t* from, int16_t* to, size_t n, int32_t shift) {
  if (HasAvx2())
    ShiftCellsAvx2(from, to, n, shift);
  else
    ShiftCellsBase(from, to, n, shift);
}

// The lowest and highest valid height of an area of the grid (rows and columns first .. end).
struct GridArea {
  int32_t rowFirst = 0, rowEnd = 0, colFirst = 0, colEnd = 0;
};

// The saved rows and the chunks in flight, kept from one dilation to the next: memory touched for
// the first time costs more than the copy into it.
struct DilationScratch {
  std::unique_ptr<int16_t[]> saved, chunks;
  size_t savedCells = 0, chunkCells = 0;
};

// One dilation of the grid in place, the result inverted around t. The rows go in blocks to the
// workers; each block is dilated from its top down in chunks, a chunk's output written back (and
// inverted) once the source rows the chunks after it reach above them are put aside. The source
// rows a block reaches in its neighbours are saved before any block starts, so the blocks do not
// depend on one another. The polls and progress calls are those of the file dilation: one poll
// after the reach table, then per row a progress report and a poll, made on this thread in row
// order as the blocks come in. With an area, its lowest and highest valid height after the
// inversion go to lo and hi. False when a poll asked to stop (the grid is then partly dilated).
bool DilateInPlace(Grid& g, float r, float xStep, float yStep, int32_t t, const GridArea* area,
                   DilationScratch& scratch, int32_t& lo, int32_t& hi) {
  const std::vector<int32_t> runs = DilationRuns(g.rows, g.cols, r, xStep, yStep);
  if (PollAbort()) return false;
  const int32_t nb = int32_t(runs.size());
  const size_t cols = size_t(std::max(g.cols, 1));
  const size_t rowBytes = cols * sizeof(int16_t);
  // Chunks of up to 64 rows; a few blocks per worker, each at least four reaches high.
  const int32_t chunk =
      std::max<int32_t>(1, int32_t(std::min<size_t>(PieceRows * 2, GapWaveBytes / rowBytes)));
  const int32_t workers = WorkerCount();
  const int32_t blockRows = std::max({chunk, 4 * nb, (g.rows + 4 * workers - 1) / (4 * workers)});
  const int32_t blocks = (g.rows + blockRows - 1) / blockRows;
  // Per block: the nb source rows above it and the nb below it.
  const size_t need = size_t(blocks) * 2 * size_t(nb) * cols + 1;
  if (need > scratch.savedCells) {
    scratch.saved = std::make_unique_for_overwrite<int16_t[]>(need);
    scratch.savedCells = need;
  }
  int16_t* const saved = scratch.saved.get();
  // Per block in flight: a chunk's output and a ring of the nb source rows above the chunk (row i
  // in place i mod nb).
  const int32_t window = workers <= 1 ? 1 : std::min(blocks, workers + 3);
  const size_t slotCells = (size_t(chunk) + size_t(nb)) * cols;
  if (size_t(window) * slotCells > scratch.chunkCells) {
    scratch.chunks = std::make_unique_for_overwrite<int16_t[]>(size_t(window) * slotCells);
    scratch.chunkCells = size_t(window) * slotCells;
  }
  auto above = [&](int32_t k) { return saved + size_t(k) * 2 * size_t(nb) * cols; };
  auto below = [&](int32_t k) { return above(k) + size_t(nb) * cols; };
  ParallelFor(blocks, [&](int64_t kk) {
    const int32_t k = int32_t(kk), a = k * blockRows, b = std::min(g.rows, a + blockRows);
    for (int32_t q = 0; q < nb; ++q) {
      if (a - nb + q >= 0) std::memcpy(above(k) + size_t(q) * cols, g.Row(a - nb + q), rowBytes);
      if (b + q < g.rows) std::memcpy(below(k) + size_t(q) * cols, g.Row(b + q), rowBytes);
    }
  });
  std::vector<int32_t> ranges(size_t(blocks) * 2);
  std::atomic<bool> stop{false};
  auto compute = [&](int64_t kk) {
    const int32_t k = int32_t(kk), a = k * blockRows, b = std::min(g.rows, a + blockRows);
    int32_t blo = 32767, bhi = -32768;
    int16_t* const out = scratch.chunks.get() + size_t(kk % window) * slotCells;
    int16_t* const ring = out + size_t(chunk) * cols;
    for (int32_t i0 = a; i0 < b && !stop.load(std::memory_order_relaxed); i0 += chunk) {
      const int32_t i1 = std::min(b, i0 + chunk);
      auto rowAt = [&](int32_t i) -> const int16_t* {
        if (i < a) return above(k) + size_t(i - (a - nb)) * cols;
        if (i < i0) return ring + size_t(i % nb) * cols;
        if (i < b) return g.Row(i);
        return below(k) + size_t(i - b) * cols;
      };
      DilateRowRange(runs, g.rows, g.cols, rowAt, i0, i1, out);
      // The source rows the next chunks reach above them, before the chunk's rows are replaced.
      if (i1 < b)
        for (int32_t i = std::max(i0, i1 - nb); i < i1; ++i)
          std::memcpy(ring + size_t(i % nb) * cols, g.Row(i), rowBytes);
      InvertCells(out, g.Row(i0), size_t(i1 - i0) * size_t(g.cols), t);
      if (area) {
        for (int32_t i = std::max(i0, area->rowFirst); i < std::min(i1, area->rowEnd); ++i)
          ValidRange(g.Row(i) + area->colFirst, size_t(area->colEnd - area->colFirst), blo, bhi);
      }
    }
    ranges[size_t(k) * 2] = blo;
    ranges[size_t(k) * 2 + 1] = bhi;
  };
  const uint32_t start = TickCount();
  int32_t lastPercent = 0;
  StartProgress(g.rows);
  bool stopped = false;
  auto consume = [&](int64_t kk) {
    if (stopped) return;
    const int32_t a = int32_t(kk) * blockRows, b = std::min(g.rows, a + blockRows);
    for (int32_t i = a; i < b; ++i) {
      ReportProgressWithRemainingTime(i + 1, g.rows, start, lastPercent);
      if (PollAbort()) {
        stopped = true;
        stop.store(true);
        return;
      }
    }
  };
  ParallelOrdered(blocks, window, compute, consume);
  if (stopped) return false;
  for (int32_t k = 0; k < blocks; ++k) {
    lo = std::min(lo, ranges[size_t(k) * 2]);
    hi = std::max(hi, ranges[size_t(k) * 2 + 1]);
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
  g.cells = AllocateLargeArray<int16_t>(size_t(g.rows) * size_t(g.cols));
  {
    // The grid's large pages are first touched by the workers, a page each: the system clears a
    // page when it is first touched, and two threads reading into one page would wait for each
    // other meanwhile. (Every cell is set below.)
    constexpr size_t Page = size_t(2) << 20;
    const size_t bytes = size_t(g.rows) * size_t(g.cols) * sizeof(int16_t);
    volatile char* base = reinterpret_cast<volatile char*>(g.cells.get());
    if (bytes >= 2 * Page)
      ParallelFor(int64_t((bytes + Page - 1) / Page),
                  [&](int64_t k) { base[size_t(k) * Page] = 0; });
  }
  // The margin: m rows of fill above and below, m cells of fill on either side of each row.
  // The source rows are read by the workers in blocks of about 512 KB, each block straight into
  // the grid where its rows begin, then spread out to their places from the last row up (a
  // row's place lies at or after where it was read, and after where the rows above it were).
  const uint32_t blockRows = std::max<uint32_t>(1, uint32_t(GapWaveBytes / 4 / (2 * columns)));
  const uint32_t readBlocks = (uint32_t(h.rowCount) + blockRows - 1) / blockRows;
  const size_t rowBytes = size_t(columns) * sizeof(int16_t);
  const FileRecord& file = ChannelFile(source);
  std::atomic<bool> shortRead{false};
  ParallelFor(int64_t(readBlocks) + 2, [&](int64_t k) {
    if (k >= readBlocks) {
      if (k == readBlocks)
        std::fill(g.Row(0), g.Row(m), fill);
      else
        std::fill(g.Row(m + int32_t(h.rowCount)), g.Row(g.rows), fill);
      return;
    }
    const uint32_t j0 = uint32_t(k) * blockRows;
    const uint32_t n = std::min<uint32_t>(blockRows, h.rowCount - j0);
    int16_t* base = g.Row(m + int32_t(j0));
    const uint64_t offset = uint64_t(ReliefHeaderBytes) + uint64_t(j0) * rowBytes;
    if (ReadFileAt(file, base, size_t(n) * rowBytes, offset) != int64_t(size_t(n) * rowBytes)) {
      shortRead.store(true);
      return;
    }
    for (uint32_t q = n; q-- > 0;) {
      int16_t* row = base + size_t(q) * size_t(g.cols);
      std::memmove(row + m, base + size_t(q) * columns, rowBytes);
      std::fill(row, row + m, fill);
      std::fill(row + m + columns, row + g.cols, fill);
    }
  });
  if (shortRead.load()) {
    // The file shrank since its size was taken: the step-by-step operation takes over.
    CloseReliefChannel(source);
    ResultState = 0;
    return false;
  }
  StartProgress(h.rowCount);
  for (int32_t done = 1; done <= int32_t(h.rowCount); ++done) ReportProgress(done);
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
  int32_t lowest = 32767, highest = -32768;
  DilationScratch scratch;
  if (!DilateInPlace(g, r, d.xStep, d.yStep, t, nullptr, scratch, lowest, highest)) {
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
  // The second inversion's output also gives the cut-out's lowest and highest valid height.
  const GridArea area{m, m + int32_t(rows), m, m + int32_t(columns)};
  if (!DilateInPlace(g, r, d.xStep, d.yStep, t, &area, scratch, lowest, highest)) {
    ResultState = StateDilationFailed;
    return true;
  }
  InversionStep(bytes, g.rows);

  // The cut-out, phase 1: the area's lowest and highest valid height, taken as the second
  // inversion wrote the area.
  ReliefHeader cut;
  DecodeReliefHeader(bytes, cut);
  RepairReliefHeader(cut);
  const uint32_t p = cut.rowCount;
  cut.columnCount = columns;
  cut.rowCount = rows;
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
  // The area's rows shifted by the workers into blocks of about 512 KB, which this thread writes in
  // order as they come.
  FileChannel target = CreateReliefChannel(ReliefWorkFile);
  WriteReliefHeaderChannel(target, out);
  StartProgress(rows);
  const uint32_t outRows = std::max<uint32_t>(1, uint32_t(GapWaveBytes / 4 / (2 * columns)));
  const int64_t outBlocks = (int64_t(rows) + outRows - 1) / outRows;
  const int64_t slots = std::min<int64_t>(outBlocks, WorkerCount() <= 1 ? 1 : WorkerCount() + 3);
  std::vector<std::unique_ptr<int16_t[]>> slot;
  for (int64_t k = 0; k < slots; ++k)
    slot.emplace_back(std::make_unique_for_overwrite<int16_t[]>(size_t(outRows) * columns));
  ParallelOrdered(
      outBlocks, slots,
      [&](int64_t k) {
        const uint32_t a = uint32_t(k) * outRows, b = std::min<uint32_t>(rows, a + outRows);
        int16_t* to = slot[size_t(k % slots)].get();
        for (uint32_t i = a; i < b; ++i)
          ShiftCells(g.Row(m + int32_t(i)) + m, to + size_t(i - a) * columns, columns, shift);
      },
      [&](int64_t k) {
        const uint32_t a = uint32_t(k) * outRows, b = std::min<uint32_t>(rows, a + outRows);
        for (uint32_t i = a; i < b; ++i) ReportProgress(int32_t(i));
        WriteReliefCells(target, slot[size_t(k % slots)].get(), (b - a) * uint32_t(columns));
      });
  CloseReliefChannel(target);
  RedrawDisplay("", 7);
  return true;
}

}  // namespace rg
