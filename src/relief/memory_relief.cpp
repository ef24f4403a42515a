#include "relief/memory_relief.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "display/display.h"
#include "files/channels.h"
#include "files/workfiles.h"
#include "platform/globals.h"
#include "platform/platform.h"
#include "platform/rounding.h"
#include "platform/workers.h"
#include "relief/relief_channel.h"

namespace rg {

uint32_t UndoSizeLimit = 0;

namespace {

// ---- file access -------------------------------------------------------------------------
// The header at record 0, wherever the file stands.
bool ReadHeaderAtStart(FileChannel ch, ReliefHeader& header) {
  SeekReliefRecord(ch, 0);
  return ReadReliefHeaderChannel(ch, header);
}
void WriteHeaderAtStart(FileChannel ch, const ReliefHeader& header) {
  SeekReliefRecord(ch, 0);
  WriteReliefHeaderChannel(ch, header);
}

// ---- small helpers -----------------------------------------------------------------------

// Gap values lie between two heights: rounded (halves to even) as nearbyint does, without the
// library call.
inline int16_t RoundToHeight(long double v) {
  if (v > -ExtendedRoundingLimit && v < ExtendedRoundingLimit)
    return int16_t(RoundExtendedSmall(v));
  return int16_t(std::nearbyint(v));
}

inline int16_t Median3(int16_t a, int16_t b, int16_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Bands of whole rows for the workers: body(first, end) over [0, rows) in pieces of at least
// 64 K cells, a few per worker. Every kernel below gives the same cells whatever the pieces.
void ForRowBands(uint32_t rows, uint32_t columns,
                 const std::function<void(uint32_t, uint32_t)>& body) {
  if (rows == 0) return;
  const uint64_t cells = uint64_t(rows) * columns;
  const uint64_t pieces =
      std::max<uint64_t>(1, std::min<uint64_t>(cells >> 16, uint64_t(WorkerCount()) * 4));
  const uint32_t per = uint32_t((rows + pieces - 1) / pieces);
  const uint32_t count = (rows + per - 1) / per;
  ParallelFor(count, [&](int64_t i) {
    const uint32_t first = uint32_t(i) * per;
    body(first, std::min(rows, first + per));
  });
}

// Index of the grid line nearest to y, clamped to 0..rows-1. A non-finite quotient (NaN or
// infinite step or y) gives row 0.
int32_t NearestRow(const ReliefHeader& h, float y, uint16_t rows) {
  long double q = ((long double)y - h.yOrigin) / (long double)h.yStep;
  if (!std::isfinite(q)) return 0;
  long double k = std::nearbyint(q);
  if (k >= (long double)rows) k = rows == 0 ? 0 : rows - 1;
  if (k < 0) k = 0;
  return int32_t(k);
}

// Bridges one gap run: cells p+1..q-1 of a line with stride get Round(i * r + b), with
// r = (c - b) / (q - p) held as a single-precision float and i * r + b in extended precision.
//
// One empty cell: r is the half-integer (c - b) / 2 exactly, so the cell is (b + c) / 2 rounded
// half to even. Longer gaps: r has magnitude 0 or at least 1 / (q - p); when its lowest mantissa
// bit is worth 2^-40 or more, i * r + b (below 2^17) is exact in the extended mantissa, an exact
// multiple of 2^-40, and is stepped as such an integer. Anything else takes the extended sum.
inline void Bridge(int16_t* line, ptrdiff_t stride, int32_t p, int32_t q, int16_t b, int16_t c) {
  const int32_t n = q - p;
  if (n == 2) {
    const int32_t sum = int32_t(b) + int32_t(c);
    const int32_t half = sum >> 1;  // floor
    line[(p + 1) * stride] = int16_t(half + (sum & half & 1));
    return;
  }
  const float r = float((long double)(int32_t(c) - int32_t(b)) / (long double)n);
  const double scaled = double(r) * 0x1p40;
  const int64_t step = int64_t(scaled);
  if (std::fabs(scaled) * n < 0x1p61 && double(step) == scaled) {
    int64_t v = int64_t(b) * (int64_t(1) << 40) + step;
    for (int32_t i = 1; i < n; ++i, v += step) {
      // Half to even on the integer of 2^-40 units.
      const int64_t rounded = (v + ((int64_t(1) << 39) - 1) + ((v >> 40) & 1)) >> 40;
      line[(p + i) * stride] = int16_t(rounded);
    }
    return;
  }
  for (int32_t i = 1; i < n; ++i)
    line[(p + i) * stride] = RoundToHeight((long double)i * r + (long double)b);
}

// Gap closing along one line (row or column). States: 0 before the first valid cell,
// 1 inside valid cells, 2 inside a gap.
void CloseLineGaps(int16_t* line, ptrdiff_t stride, int32_t n, int32_t d) {
  int state = 0;
  int32_t p = 0;
  int16_t b = 0;
  for (int32_t i = 0; i < n; ++i) {
    int16_t v = line[i * stride];
    if (IsValidHeight(v)) {
      if (state == 2 && i - p <= d) Bridge(line, stride, p, i, b, v);
      state = 1;
    } else if (state == 1) {
      p = i - 1;
      b = line[p * stride];
      state = 2;
    }
  }
}

void MedianAlongRow(int16_t* row, int16_t* scratch, uint32_t columns) {
  std::memcpy(scratch, row, size_t(columns) * 2);
  for (uint32_t c = 1; c + 1 < columns; ++c)
    row[c] = Median3(scratch[c - 1], scratch[c], scratch[c + 1]);
}

}  // namespace

void EncodeMemoryReliefHeader(const ReliefHeader& header, uint8_t* bytes) {
  EncodeReliefHeader(header, bytes);
  std::memset(bytes + 51, 0, 4);
}

// ---- working copies ----------------------------------------------------------------------

void BackupRelief() {
  DeleteWorkFile(ReliefBackupFile);
  if (WorkFileExists(ReliefWorkFile)) MoveWorkFile(ReliefWorkFile, ReliefBackupFile);
}

void MoveReliefToBackup() { MoveWorkFile(ReliefWorkFile, ReliefBackupFile); }

void RestoreRelief() {
  if (!ReliefExists(ReliefBackupFile)) return;
  DeleteWorkFile(ReliefWorkFile);
  MoveWorkFile(ReliefBackupFile, ReliefWorkFile);
}

void RescanReliefHeights(const std::string& name) {
  std::vector<int16_t> buffer(MaxReliefCount);
  FileChannel rf = OpenReliefChannel(name, true);
  if (rf == 0) return;
  if (ReliefChannelRecords(rf) > 2 * ReliefHeaderRecords) {  // more than 256 bytes
    ReliefHeader h;
    ReadHeaderAtStart(rf, h);
    RepairReliefHeader(h);
    // A row longer than the row buffer cannot be read: such a file is left as it is.
    if (h.columnCount <= MaxReliefCount) {
      int32_t lowest = 32767, highest = -32768;
      SeekReliefRecord(rf, ReliefHeaderRecords);
      for (uint32_t j = 0; j < h.rowCount; ++j) {
        if (ReadReliefCells(rf, buffer.data(), h.columnCount) != h.columnCount) break;
        for (uint32_t i = 0; i < h.columnCount; ++i) {
          lowest = std::min<int32_t>(lowest, buffer[i]);
          highest = std::max<int32_t>(highest, buffer[i]);
        }
      }
      h.lowestHeight = int16_t(lowest);
      h.highestHeight = int16_t(highest);
      WriteHeaderAtStart(rf, h);
    }
  }
  CloseReliefChannel(rf);
}

// ---- in-memory reliefs -------------------------------------------------------------------

void FreeMemoryRelief(MemoryRelief& relief) {
  relief.cells.reset();
  relief.rows = 0;
  relief.columns = 0;
  relief.currentRow = nullptr;
  relief.currentRowIndex = 0;
}

void CreateEmptyMemoryRelief(MemoryRelief& relief, int16_t& undoFlag) {
  ResultState = 0;
  FreeMemoryRelief(relief);
  ReadWorkReliefHeader(relief.header);
  undoFlag = 0;
  if (ResultState != 0) return;  // refused by the header repair: nothing to allocate
  const ReliefHeader& h = relief.header;
  if (h.rowCount == 0 || h.columnCount == 0) return;
  size_t n = size_t(h.rowCount) * h.columnCount;
  relief.cells = std::make_unique_for_overwrite<int16_t[]>(n);
  relief.rows = h.rowCount;
  relief.columns = h.columnCount;
  // Filled by the workers in bands: the first touch of the pages is most of the time.
  ForRowBands(relief.rows, relief.columns, [&](uint32_t first, uint32_t end) {
    std::fill(relief.Row(first), relief.Row(end), EmptyCell);
  });
  relief.currentRow = relief.Row(0);
  relief.currentRowIndex = 0;
}

void SelectRowForY(MemoryRelief& relief, float y, uint16_t& rowIndex) {
  int32_t k = NearestRow(relief.header, y, relief.rows);
  rowIndex = uint16_t(k);
  relief.currentRowIndex = uint16_t(k);
  relief.currentRow = relief.Empty() ? nullptr : relief.Row(uint32_t(k));
}

float SnapYToGrid(const ReliefHeader& header, float y) {
  int32_t f = NearestRow(header, y, header.rowCount);
  return float((long double)header.yOrigin + (long double)header.yStep * f);
}

void CloseRowGaps(MemoryRelief& relief, int32_t d) {
  if (ResultState > 0 || relief.Empty()) return;
  // Rows are independent.
  ForRowBands(relief.rows, relief.columns, [&](uint32_t first, uint32_t end) {
    for (uint32_t k = first; k < end; ++k) CloseLineGaps(relief.Row(k), 1, relief.columns, d);
  });
}

namespace {

// Column scan of one cell with its count of empty cells since the last valid one (NoValidYet
// when there was none, saturating there). A valid cell after e empty cells closes a gap of
// distance e + 1.
constexpr int16_t NoValidYet = 32767;

inline void ColumnCell(MemoryRelief& relief, uint32_t k, uint32_t c, int16_t& empties, int32_t d) {
  const int16_t v = relief.Row(k)[c];
  if (!IsValidHeight(v)) {
    if (empties != NoValidYet) ++empties;
    return;
  }
  if (empties >= 1 && empties != NoValidYet && int32_t(empties) + 1 <= d) {
    const int32_t p = int32_t(k) - empties - 1;
    int16_t* column = relief.cells.get() + c;
    Bridge(column, relief.columns, p, int32_t(k), column[size_t(p) * relief.columns], v);
  }
  empties = 0;
}

}  // namespace

void CloseColumnGaps(MemoryRelief& relief, int32_t d) {
  if (ResultState > 0 || relief.Empty()) return;
  const uint32_t cols = relief.columns;
  if (d > 16384) {
    // Distances beyond the saturating counts: the plain per-column state scan, in row order.
    std::vector<uint8_t> state(cols, 0);
    std::vector<int32_t> gapStart(cols, 0);
    const ptrdiff_t stride = cols;
    for (uint32_t k = 0; k < relief.rows; ++k) {
      int16_t* row = relief.Row(k);
      for (uint32_t c = 0; c < cols; ++c) {
        int16_t v = row[c];
        if (IsValidHeight(v)) {
          if (state[c] == 2 && int32_t(k) - gapStart[c] <= d) {
            int16_t* column = relief.cells.get() + c;
            Bridge(column, stride, gapStart[c], int32_t(k), column[gapStart[c] * stride], v);
          }
          state[c] = 1;
        } else if (state[c] == 1) {
          gapStart[c] = int32_t(k) - 1;
          state[c] = 2;
        }
      }
    }
    return;
  }
  if (d < 2) return;  // a gap spans at least two positions: nothing can be bridged
  // All columns at once, row by row (cache order): per column the count of empty cells since
  // its last valid one. Eight columns at a time: a one-cell gap is filled in the row below with
  // the rounded half sum; longer gaps go to the per-cell bridge.
  std::vector<int16_t> empties(cols, NoValidYet);
  for (uint32_t k = 0; k < relief.rows; ++k) {
    uint32_t c = 0;
#if defined(__SSE2__)
    if (k >= 2) {
      int16_t* row = relief.Row(k);
      int16_t* below = relief.Row(k - 1);
      const int16_t* twoBelow = relief.Row(k - 2);
      const __m128i lowestValid = _mm_set1_epi16(LowestValidHeight - 1);
      const __m128i one = _mm_set1_epi16(1);
      const __m128i longest = _mm_set1_epi16(int16_t(d - 1));
      const __m128i none = _mm_set1_epi16(NoValidYet);
      for (; c + 8 <= cols; c += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(empties.data() + c));
        const __m128i valid = _mm_cmpgt_epi16(v, lowestValid);
        const __m128i single = _mm_and_si128(valid, _mm_cmpeq_epi16(e, one));
        const __m128i longer = _mm_and_si128(
            valid,
            _mm_andnot_si128(_mm_or_si128(_mm_cmpgt_epi16(e, longest), _mm_cmpeq_epi16(e, none)),
                             _mm_cmpgt_epi16(e, one)));
        if (_mm_movemask_epi8(single)) {
          const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(twoBelow + c));
          // Floor of the half sum, then halves to even.
          const __m128i half =
              _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(b, 1), _mm_srai_epi16(v, 1)),
                            _mm_and_si128(_mm_and_si128(b, v), one));
          const __m128i odd = _mm_and_si128(_mm_xor_si128(b, v), one);
          const __m128i rounded = _mm_add_epi16(half, _mm_and_si128(odd, _mm_and_si128(half, one)));
          __m128i* out = reinterpret_cast<__m128i*>(below + c);
          const __m128i old = _mm_loadu_si128(out);
          _mm_storeu_si128(
              out, _mm_or_si128(_mm_and_si128(single, rounded), _mm_andnot_si128(single, old)));
        }
        if (int mask = _mm_movemask_epi8(longer)) {
          for (uint32_t lane = 0; lane < 8; ++lane) {
            if (mask & (1 << (2 * lane))) ColumnCell(relief, k, c + lane, empties[c + lane], d);
          }
        }
        // Valid cells restart the count; empty ones add one, saturating at NoValidYet.
        const __m128i next = _mm_andnot_si128(valid, _mm_adds_epi16(e, one));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(empties.data() + c), next);
      }
    }
#endif
    for (; c < cols; ++c) ColumnCell(relief, k, c, empties[c], d);
  }
}

namespace {

void FillSingleGapRows(MemoryRelief& relief, uint32_t first, uint32_t end) {
  for (uint32_t k = first; k < end; ++k) {
    const int16_t* below = relief.Row(k - 1);
    int16_t* row = relief.Row(k);
    const int16_t* above = relief.Row(k + 1);
    for (uint32_t c = 1; c + 1 < relief.columns; ++c) {
      if (row[c] == EmptyCell && IsValidHeight(below[c]) && IsValidHeight(above[c]))
        row[c] = RoundToHeight(((long double)below[c] + (long double)above[c]) / 2);
    }
  }
}

// Bands of the order in which the median's columns are smoothed (see MedianSmooth).
struct ColumnBand {
  uint32_t first, end;
};

// The median of one band of columns [first, end), all rows. left / right hold, per row, the
// original cells of the columns just outside the band (first - 1 and end), which the band's
// neighbours may already have changed; null where the band touches the relief's edge.
void MedianBand(MemoryRelief& relief, ColumnBand band, const int16_t* left, const int16_t* right) {
  const uint32_t cols = relief.columns, rows = relief.rows;
  const uint32_t from = std::max<uint32_t>(band.first, 1),
                 to = std::min<uint32_t>(band.end, cols - 1);
  if (from >= to) return;
  // scratch[i] is the original cell band.first - 1 + i of the row being smoothed, so the three
  // cells around column c start at scratch[c - band.first].
  const uint32_t width = band.end - band.first;
  std::vector<int16_t> scratch(width + 2);
  auto load = [&](uint32_t k) {
    std::memcpy(scratch.data() + 1, relief.Row(k) + band.first, size_t(width) * 2);
    scratch[0] = left ? left[k] : 0;
    scratch[width + 1] = right ? right[k] : 0;
  };
  auto around = [&](uint32_t c) { return scratch.data() + (c - band.first); };
  auto alongRow = [&](uint32_t k) {
    load(k);
    int16_t* row = relief.Row(k);
    for (uint32_t c = from; c < to; ++c) {
      const int16_t* t = around(c);
      row[c] = Median3(t[0], t[1], t[2]);
    }
  };
  alongRow(0);
  for (uint32_t k = 1; k + 1 < rows; ++k) {
    load(k);
    const int16_t* prev = relief.Row(k - 1);
    int16_t* row = relief.Row(k);
    const int16_t* next = relief.Row(k + 1);
    uint32_t c = from;
#if defined(__SSE2__)
    for (; c + 8 <= to; c += 8) {
      const int16_t* t = around(c);
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 1));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 2));
      const __m128i m = _mm_max_epi16(_mm_min_epi16(a, b), _mm_min_epi16(_mm_max_epi16(a, b), d));
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + c));
      const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(next + c));
      const __m128i r = _mm_max_epi16(_mm_min_epi16(p, m), _mm_min_epi16(_mm_max_epi16(p, m), n));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + c), r);
    }
#endif
    for (; c < to; ++c) {
      const int16_t* t = around(c);
      row[c] = Median3(prev[c], Median3(t[0], t[1], t[2]), next[c]);
    }
  }
  alongRow(rows - 1);
}

}  // namespace

void FillSingleGaps(MemoryRelief& relief) {
  if (ResultState > 0 || relief.Empty() || relief.rows < 3) return;
  // Filling a cell needs its upper neighbour valid, so a cell filled in row k - 1 never sits
  // below an empty cell of row k: every row sees the cells it would see in row order, whatever
  // the order of the rows. Bands of rows 1 .. rows - 2, the even ones first and then the odd
  // ones, so that no band reads a row another band writes at the same time.
  const uint32_t inner = relief.rows - 2;
  const uint64_t cells = uint64_t(inner) * relief.columns;
  const uint32_t pieces =
      uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(cells >> 16, uint64_t(WorkerCount()) * 4)));
  const uint32_t per = std::max<uint32_t>(2, (inner + pieces - 1) / pieces);
  const uint32_t count = (inner + per - 1) / per;
  for (uint32_t parity = 0; parity < 2; ++parity) {
    ParallelFor((count + 1 - parity) / 2, [&](int64_t i) {
      const uint32_t first = 1 + (uint32_t(i) * 2 + parity) * per;
      FillSingleGapRows(relief, first, std::min<uint32_t>(first + per, relief.rows - 1u));
    });
  }
}

void MedianSmooth(MemoryRelief& relief) {
  if (ResultState > 0 || relief.Empty()) return;
  const uint32_t cols = relief.columns, rows = relief.rows;
  if (rows == 1) {
    // The last row as the first: the single row is smoothed a second time.
    std::vector<int16_t> scratch(cols);
    MedianAlongRow(relief.Row(0), scratch.data(), cols);
    MedianAlongRow(relief.Row(0), scratch.data(), cols);
    return;
  }
  // Down each column the smoothing is a chain (a cell takes the smoothed cell below it), across
  // the columns it reads only the original row: the columns split into bands that the workers
  // smooth from the first row to the last, each from the original cells of its two neighbour
  // columns, saved before any band starts.
  const uint32_t bandCount = uint32_t(
      std::clamp<uint64_t>(std::min<uint64_t>(cols / 256, uint64_t(WorkerCount()) * 2), 1, cols));
  std::vector<ColumnBand> bands(bandCount);
  for (uint32_t b = 0; b < bandCount; ++b)
    bands[b] = {uint32_t(uint64_t(cols) * b / bandCount),
                uint32_t(uint64_t(cols) * (b + 1) / bandCount)};
  // edges[(b - 1) * 2 * rows + k]: column bands[b].first - 1 of row k (band b's left neighbour),
  // edges[((b - 1) * 2 + 1) * rows + k]: column bands[b].first (band b - 1's right neighbour).
  std::vector<int16_t> edges(size_t(bandCount - 1) * 2 * rows);
  if (bandCount > 1) {
    ForRowBands(rows, (bandCount - 1) * 64, [&](uint32_t first, uint32_t end) {
      for (uint32_t b = 1; b < bandCount; ++b) {
        int16_t* l = edges.data() + size_t(b - 1) * 2 * rows;
        int16_t* r = l + rows;
        for (uint32_t k = first; k < end; ++k) {
          l[k] = relief.Row(k)[bands[b].first - 1];
          r[k] = relief.Row(k)[bands[b].first];
        }
      }
    });
  }
  ParallelFor(bandCount, [&](int64_t i) {
    const uint32_t b = uint32_t(i);
    const int16_t* left = b > 0 ? edges.data() + size_t(b - 1) * 2 * rows : nullptr;
    const int16_t* right = b + 1 < bandCount ? edges.data() + (size_t(b) * 2 + 1) * rows : nullptr;
    MedianBand(relief, bands[b], left, right);
  });
}

namespace {

// Lowest and highest of n cells, taken into lowest and highest.
void RowHeightRange(const int16_t* cells, uint32_t n, int32_t& lowest, int32_t& highest) {
  uint32_t i = 0;
#if defined(__SSE2__)
  if (n >= 8) {
    __m128i lo = _mm_set1_epi16(32767), hi = _mm_set1_epi16(-32768);
    for (; i + 8 <= n; i += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i));
      lo = _mm_min_epi16(lo, v);
      hi = _mm_max_epi16(hi, v);
    }
    alignas(16) int16_t l[8], h[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(h), hi);
    for (int k = 0; k < 8; ++k) {
      lowest = std::min<int32_t>(lowest, l[k]);
      highest = std::max<int32_t>(highest, h[k]);
    }
  }
#endif
  for (; i < n; ++i) {
    lowest = std::min<int32_t>(lowest, cells[i]);
    highest = std::max<int32_t>(highest, cells[i]);
  }
}

// The first n cells of a file row: every valid memory cell (mem may be null) replaces the file
// cell; the heights of the n cells that result go into lowest and highest.
void MergeRowCells(int16_t* file, const int16_t* mem, uint32_t n, int32_t& lowest,
                   int32_t& highest) {
  if (mem) {
    uint32_t i = 0;
#if defined(__SSE2__)
    const __m128i belowValid = _mm_set1_epi16(LowestValidHeight - 1);
    for (; i + 8 <= n; i += 8) {
      const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mem + i));
      const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(file + i));
      const __m128i valid = _mm_cmpgt_epi16(m, belowValid);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(file + i),
                       _mm_or_si128(_mm_and_si128(valid, m), _mm_andnot_si128(valid, f)));
    }
#endif
    for (; i < n; ++i)
      if (IsValidHeight(mem[i])) file[i] = mem[i];
  }
  RowHeightRange(file, n, lowest, highest);
}

// What a rescan of the merged file would find: filled in when every row of the file was merged
// (no short read, no cancel), the counts lie within the limits and the file is larger than 256
// bytes; the rescan's header is then the merged header repaired, with these heights.
struct MergeRescan {
  bool complete = false;
  ReliefHeader header;
  int32_t lowest = 32767, highest = -32768;
};

void MergeIntoWorkRelief(MemoryRelief& relief, MergeRescan* rescan = nullptr) {
  FileChannel rf = OpenReliefChannel(ReliefWorkFile, true);
  if (rf == 0) return;
  ReliefHeader fh;
  ReadHeaderAtStart(rf, fh);
  if (fh.columnCount > MaxReliefCount) {  // a row would not fit the row buffer
    CloseReliefChannel(rf);
    return;
  }
  const bool tracked = rescan && fh.rowCount <= MaxReliefCount && fh.rowCount > 0 &&
                       fh.columnCount > 0 && ReliefChannelRecords(rf) > 2 * ReliefHeaderRecords;
  int32_t allLowest = 32767, allHighest = -32768;
  uint32_t rowsMerged = 0;
  int32_t lowest = 32767, highest = -32767;
  const uint32_t fileCols = fh.columnCount;
  const uint32_t used = std::min<uint32_t>(fileCols, relief.columns);
  bool cancelled = false;
  // The rows are read a block at a time (about 2 MB) straight into the block, merged there, and
  // written back one by one with the poll after every fourth, as a row-by-row merge does.
  // No more rows than the file has: a narrow relief would otherwise take a block (and a range
  // table) of a million rows.
  const uint32_t blockRows = std::max<uint32_t>(
      1, std::min<uint32_t>(fh.rowCount, fileCols == 0 ? 1 : (1u << 20) / fileCols));
  std::vector<int16_t> block(size_t(std::max<uint32_t>(fileCols, 1)) * blockRows);
  struct RowRange {
    int32_t lowest, highest, allLowest, allHighest;
  };
  std::vector<RowRange> ranges(blockRows);
  for (uint32_t j0 = 0; j0 < fh.rowCount && !cancelled; j0 += blockRows) {
    const uint32_t want = std::min<uint32_t>(blockRows, fh.rowCount - j0);
    SeekReliefRecord(rf, ReliefHeaderRecords + int64_t(j0) * fileCols);
    // Rows of no cells are all there (nothing to read, nothing to write, the polls as ever).
    const uint32_t got =
        fileCols == 0 ? want : ReadReliefCells(rf, block.data(), want * fileCols) / fileCols;
    // The merge of a block is a few hundred microseconds: not worth waking the workers for.
    for (uint32_t i = 0; i < got; ++i) {
      const uint32_t j = j0 + i;
      int16_t* cells = block.data() + size_t(i) * fileCols;
      const int64_t k = int64_t(relief.rows) - 1 - j;
      const int16_t* mem = (k >= 0 && !relief.Empty()) ? relief.Row(uint32_t(k)) : nullptr;
      RowRange& r = ranges[size_t(i)];
      r.lowest = 32767;
      r.highest = -32768;
      MergeRowCells(cells, mem, used, r.lowest, r.highest);
      r.allLowest = r.lowest;
      r.allHighest = r.highest;
      if (tracked) RowHeightRange(cells + used, fileCols - used, r.allLowest, r.allHighest);
    }
    for (uint32_t i = 0; i < got; ++i) {
      const uint32_t j = j0 + i;
      const RowRange& r = ranges[i];
      lowest = std::min(lowest, r.lowest);
      highest = std::max(highest, r.highest);
      allLowest = std::min(allLowest, r.allLowest);
      allHighest = std::max(allHighest, r.allHighest);
      SeekReliefRecord(rf, ReliefHeaderRecords + int64_t(j) * fileCols);
      if (WriteReliefCells(rf, block.data() + size_t(i) * fileCols, fileCols) == fileCols)
        ++rowsMerged;
      if (j % 4 == 0 && PollAbort()) {
        ResultState = StateAborted;
        cancelled = true;
        break;
      }
    }
    if (got < want) break;  // a short read ends the merge
  }
  if (!cancelled) {
    fh.lowestHeight = int16_t(lowest);
    fh.highestHeight = int16_t(highest);
    WriteHeaderAtStart(rf, fh);
    if (tracked && rowsMerged == fh.rowCount) {
      rescan->complete = true;
      rescan->header = fh;
      rescan->lowest = allLowest;
      rescan->highest = allHighest;
    }
  }
  CloseReliefChannel(rf);
}

void WriteUndoCopy(const MemoryRelief& relief) {
  if (UndoSizeLimit > 0) {
    int64_t space = FreeDiskSpace();  // -1: unknown, the copy is kept
    if (space >= 0 && space - 2097152 < int64_t(UndoSizeLimit)) return;
  }
  FileChannel rf = CreateReliefChannel(UndoReliefFile);
  if (rf == 0) return;
  uint8_t b[ReliefHeaderBytes];
  EncodeMemoryReliefHeader(relief.header, b);
  SeekReliefRecord(rf, 0);
  WriteReliefHeaderBytesChannel(rf, b);
  // The rows lie one after the other in memory as in the file: written in blocks of whole rows
  // large enough to go to the file without a copy.
  if (!relief.Empty()) {
    const uint32_t perBlock = std::max<uint32_t>(1, (1u << 21) / relief.columns);
    for (uint32_t k = 0; k < relief.rows; k += perBlock) {
      const uint32_t n = std::min<uint32_t>(perBlock, relief.rows - k);
      WriteReliefCells(rf, relief.Row(k), n * relief.columns);
    }
  }
  CloseReliefChannel(rf);
}

}  // namespace

void StoreMemoryRelief(MemoryRelief& relief, int16_t undoFlag) {
  if (ResultState == 0) {
    MergeIntoWorkRelief(relief);
    if (undoFlag >= 0) WriteUndoCopy(relief);
  }
  FreeMemoryRelief(relief);
}

void StoreMemoryReliefAndRescan(MemoryRelief& relief, int16_t undoFlag) {
  MergeRescan rescan;
  if (ResultState == 0) {
    MergeIntoWorkRelief(relief, &rescan);
    if (undoFlag >= 0) WriteUndoCopy(relief);
  }
  FreeMemoryRelief(relief);
  if (!rescan.complete) {
    RescanReliefHeights(ReliefWorkFile);
    return;
  }
  // The rows just written are the rows a rescan would read: only its header is written.
  FileChannel rf = OpenReliefChannel(ReliefWorkFile, true);
  if (rf == 0) return;
  ReliefHeader h = rescan.header;
  RepairReliefHeader(h);  // counts within the limits: only origins and steps can change
  h.lowestHeight = int16_t(rescan.lowest);
  h.highestHeight = int16_t(rescan.highest);
  WriteHeaderAtStart(rf, h);
  CloseReliefChannel(rf);
}

void LoadWholeRelief(const std::string& name, MemoryRelief& relief) {
  FreeMemoryRelief(relief);
  FileChannel rf = OpenReliefChannel(name, false);
  if (rf == 0) return;
  int64_t records = ReliefChannelRecords(rf);
  if (records > 2 * ReliefHeaderRecords) {  // more than 256 bytes
    ReadHeaderAtStart(rf, relief.header);
    const ReliefHeader& h = relief.header;
    if (h.columnCount > 0 && h.columnCount <= MaxReliefCount && h.rowCount <= MaxReliefCount) {
      // Only the rows the file holds completely are allocated and read.
      int64_t backed = (records - ReliefHeaderRecords) / h.columnCount;
      uint32_t rows = uint32_t(std::min<int64_t>(backed, h.rowCount));
      if (rows > 0) {
        relief.cells = std::make_unique_for_overwrite<int16_t[]>(size_t(rows) * h.columnCount);
        relief.columns = h.columnCount;
        SeekReliefRecord(rf, ReliefHeaderRecords);
        // The rows lie one after the other in the file and in memory: read them in blocks of
        // whole rows; a short read keeps the complete rows before it.
        const uint32_t perBlock = std::max<uint32_t>(1, (1u << 21) / h.columnCount);
        uint32_t got = 0;
        while (got < rows) {
          const uint32_t want = std::min(perBlock, rows - got);
          const uint32_t cells = ReadReliefCells(rf, relief.Row(got), want * h.columnCount);
          got += cells / h.columnCount;
          if (cells != want * h.columnCount) break;
        }
        relief.rows = uint16_t(got);
        if (got == 0) FreeMemoryRelief(relief);
      }
    }
  }
  CloseReliefChannel(rf);
}

}  // namespace rg
