// Dilation kernels of the gap closing: the reach table, the direct method and the fast one.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>

#include "ops/gap_closing.h"
#include "ops/simd.h"

namespace rg {

namespace {

int32_t FloorLog2(int32_t v) {
  int32_t p = 0;
  while ((v >> (p + 1)) != 0) ++p;
  return p;
}

#define RG_LOAD(v, p) std::memcpy(&(v), (p), sizeof(v))
#define RG_MAX(a, b) ((a) > (b) ? (a) : (b))

// out[j] := max(out[j], the runs j-K .. j-1 and j+1 .. j+K of the row) from the row's level p
// table t (t[x] = max of the row over x .. x + P - 1, P = 2^p <= K, cells outside the row
// lowest).
template <int Bytes>
__attribute__((always_inline)) inline void UpdateRunsImpl(int16_t* out, const int16_t* t,
                                                          int32_t columns, int32_t k,
                                                          int32_t span) {
  typedef typename HeightVector<Bytes>::V V;
  constexpr int32_t L = Bytes / 2;
  int32_t j = 0;
  for (; j + L <= columns; j += L) {
    V a, b, c, d, o;
    RG_LOAD(a, t + j - k);
    RG_LOAD(b, t + j - span);
    RG_LOAD(c, t + j + 1);
    RG_LOAD(d, t + j + k - span + 1);
    RG_LOAD(o, out + j);
    const V left = RG_MAX(a, b);
    const V right = RG_MAX(c, d);
    const V m = RG_MAX(left, right);
    o = RG_MAX(o, m);
    std::memcpy(out + j, &o, sizeof o);
  }
  for (; j < columns; ++j) {
    const int16_t left = std::max(t[j - k], t[j - span]);
    const int16_t right = std::max(t[j + 1], t[j + k - span + 1]);
    out[j] = std::max(out[j], std::max(left, right));
  }
}

// next[x] := max(prev[x], prev[x + span]) for x < count.
template <int Bytes>
__attribute__((always_inline)) inline void NextLevelImpl(const int16_t* prev, int16_t* next,
                                                         int32_t count, int32_t span) {
  typedef typename HeightVector<Bytes>::V V;
  constexpr int32_t L = Bytes / 2;
  int32_t x = 0;
  for (; x + L <= count; x += L) {
    V a, b;
    RG_LOAD(a, prev + x);
    RG_LOAD(b, prev + x + span);
    const V m = RG_MAX(a, b);
    std::memcpy(next + x, &m, sizeof m);
  }
  for (; x < count; ++x) next[x] = std::max(prev[x], prev[x + span]);
}

RG_TARGET_AVX2 void UpdateRunsAvx2(int16_t* out, const int16_t* t, int32_t columns, int32_t k,
                                   int32_t span) {
  UpdateRunsImpl<32>(out, t, columns, k, span);
}
void UpdateRunsBase(int16_t* out, const int16_t* t, int32_t columns, int32_t k, int32_t span) {
  UpdateRunsImpl<16>(out, t, columns, k, span);
}
void UpdateRuns(int16_t* out, const int16_t* t, int32_t columns, int32_t k, int32_t span) {
  if (HasAvx2())
    UpdateRunsAvx2(out, t, columns, k, span);
  else
    UpdateRunsBase(out, t, columns, k, span);
}

RG_TARGET_AVX2 void NextLevelAvx2(const int16_t* prev, int16_t* next, int32_t count, int32_t span) {
  NextLevelImpl<32>(prev, next, count, span);
}
void NextLevelBase(const int16_t* prev, int16_t* next, int32_t count, int32_t span) {
  NextLevelImpl<16>(prev, next, count, span);
}
void NextLevel(const int16_t* prev, int16_t* next, int32_t count, int32_t span) {
  if (HasAvx2())
    NextLevelAvx2(prev, next, count, span);
  else
    NextLevelBase(prev, next, count, span);
}

}  // namespace

int32_t MarginWidth(float r, float xStep) {
  const long double q = static_cast<long double>(r) / xStep;
  if (std::isnan(q)) return 1;  // Round gives nothing usable: the least margin
  const long double m = std::nearbyint(q);
  if (m < 0 || m > 65535) return -1;
  return m == 0 ? 1 : static_cast<int32_t>(m);
}

int32_t ReachHalfWidth(float r, float step, int32_t limit) {
  const long double v = 2.0L * r / step;
  if (!(v > -1.0L)) return 0;  // NaN, or a negative width: no position off the axes
  if (v > 2.0L * limit + 3.0L) return limit;
  int64_t width = static_cast<int64_t>(std::trunc(v));
  if (width % 2 == 0) ++width;
  return static_cast<int32_t>(std::clamp<int64_t>(width / 2, 0, limit));
}

bool InsideDisk(float r, float xStep, float yStep, int32_t dx, int32_t dy) {
  const long double x = static_cast<long double>(dx) * xStep;
  const long double y = static_cast<long double>(dy) * yStep;
  const float d = static_cast<float>(std::sqrt(x * x + y * y));
  return d <= r;
}

ReachTable BuildReachTable(float r, float xStep, float yStep, float zStep, int32_t columns,
                           int32_t rows) {
  ReachTable table;
  table.hx = ReachHalfWidth(r, xStep, columns);
  table.hy = ReachHalfWidth(r, yStep, rows);
  // The flat tool has no height offset: Round(0 / Z step) is 0 wherever it is defined (a NaN
  // Z step gives no offset either).
  const long double z = 0.0L / zStep;
  const int32_t inside = std::isnan(z) ? 0 : static_cast<int32_t>(std::nearbyint(z));
  table.entries.resize(size_t(2 * table.hy + 1) * size_t(2 * table.hx + 1));
  for (int32_t dy = -table.hy; dy <= table.hy; ++dy)
    for (int32_t dx = -table.hx; dx <= table.hx; ++dx)
      table.entries[size_t(dy + table.hy) * size_t(2 * table.hx + 1) + size_t(dx + table.hx)] =
          InsideDisk(r, xStep, yStep, dx, dy) ? inside : ReachNoContact;
  return table;
}

void DilateGridDirect(const HeightGrid& src, const ReachTable& table, HeightGrid& dst) {
  dst.rows = src.rows;
  dst.columns = src.columns;
  dst.cells.assign(src.cells.size(), 0);
  const int32_t rows = src.rows, cols = src.columns;
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < cols; ++j) {
      int32_t a = src.Row(i)[j];
      for (int32_t b = 1; b <= table.hy; ++b) {
        for (int32_t k = 1; k <= table.hx; ++k) {
          const int32_t e = table.At(k, b);
          if (e == ReachNoContact) continue;
          const int32_t pos[4][2] = {
              {i - b, j - k}, {i - b, j + k}, {i + b, j - k}, {i + b, j + k}};
          for (const auto& p : pos) {
            if (p[0] < 0 || p[0] >= rows || p[1] < 0 || p[1] >= cols) continue;
            const int32_t v = int32_t(src.Row(p[0])[p[1]]) - e;
            if (v > a) a = v;
          }
        }
      }
      dst.cells[size_t(i) * size_t(cols) + size_t(j)] = int16_t(a);
    }
  }
}

std::vector<int32_t> DilationRuns(int32_t rows, int32_t columns, float r, float xStep,
                                  float yStep) {
  std::vector<int32_t> runs;
  if (rows <= 0 || columns <= 0) return runs;
  const int32_t hx = ReachHalfWidth(r, xStep, columns);
  const int32_t hy = ReachHalfWidth(r, yStep, rows);
  // The inside columns of row offset b are 1..K(b): the distance grows with k, and with b.
  int32_t k = std::min(hx, columns - 1);
  for (int32_t b = 1; b <= std::min(hy, rows - 1); ++b) {
    while (k > 0 && !InsideDisk(r, xStep, yStep, k, b)) --k;
    if (k == 0) break;
    runs.push_back(k);
  }
  return runs;
}

void PrepareFastDilation(FastDilation& f, const HeightGrid& src, float r, float xStep, float yStep,
                         size_t memoryBudget) {
  f = FastDilation{};
  f.source = &src;
  f.runs = DilationRuns(src.rows, src.columns, r, xStep, yStep);
  if (f.runs.empty()) return;
  f.kmax = f.runs[0];
  f.levels = FloorLog2(f.kmax) + 1;
  f.stride = src.columns + 2 * f.kmax + 16;
  const size_t tableBytes = size_t(f.levels) * size_t(f.stride) * sizeof(int16_t);
  const size_t wanted = 2 * f.runs.size() + 1;
  f.slots = int32_t(std::max<size_t>(1, std::min(wanted, memoryBudget / tableBytes)));
  f.ring.assign(size_t(f.slots) * size_t(f.levels) * size_t(f.stride), INT16_MIN);
  f.slotRow.assign(size_t(f.slots), -1);
}

namespace {

// Levels 1 .. levels-1 of a row table from level 0, whose first `logical` cells carry meaning:
// level p holds the maximum of 2^p cells, the cells it cannot fill are lowest.
void BuildUpperLevels(int16_t* base, int32_t logical, int32_t levels, int32_t stride) {
  for (int32_t p = 1; p < levels; ++p) {
    const int32_t span = 1 << (p - 1);
    int16_t* next = base + size_t(p) * size_t(stride);
    const int32_t count = std::max(0, logical - 2 * span + 1);
    NextLevel(base + size_t(p - 1) * size_t(stride), next, count, span);
    std::fill(next + count, next + stride, INT16_MIN);
  }
}

// The row table of one source row, every level: index kmax of each level is column 0.
void BuildRowLevels(const int16_t* row, int32_t cols, int32_t kmax, int32_t levels, int32_t stride,
                    int16_t* base) {
  // Cells outside the row are lowest; only those around the row are set, not the whole level.
  std::fill(base, base + kmax, INT16_MIN);
  std::memcpy(base + kmax, row, size_t(cols) * sizeof(int16_t));
  std::fill(base + kmax + cols, base + stride, INT16_MIN);
  BuildUpperLevels(base, cols + 2 * kmax, levels, stride);
}

// Level `level` of the row table of source row `row`, built on demand.
const int16_t* RowLevel(FastDilation& f, int32_t row, int32_t level) {
  const size_t slot = size_t(row % f.slots);
  int16_t* base = f.ring.data() + slot * size_t(f.levels) * size_t(f.stride);
  if (f.slotRow[slot] != row) {
    BuildRowLevels(f.source->Row(row), f.source->columns, f.kmax, f.levels, f.stride, base);
    f.slotRow[slot] = row;
  }
  return base + size_t(level) * size_t(f.stride) + f.kmax;
}

}  // namespace

void FastDilationRow(FastDilation& f, int32_t i, int16_t* out) {
  const HeightGrid& src = *f.source;
  std::memcpy(out, src.Row(i), size_t(src.columns) * sizeof(int16_t));
  for (size_t n = 0; n < f.runs.size(); ++n) {
    const int32_t b = int32_t(n) + 1;
    const int32_t k = f.runs[n];
    const int32_t p = FloorLog2(k);
    if (i - b >= 0) UpdateRuns(out, RowLevel(f, i - b, p), src.columns, k, 1 << p);
    if (i + b < src.rows) UpdateRuns(out, RowLevel(f, i + b, p), src.columns, k, 1 << p);
  }
}

void DilateGridFast(const HeightGrid& src, float r, float xStep, float yStep, HeightGrid& dst,
                    size_t memoryBudget) {
  dst.rows = src.rows;
  dst.columns = src.columns;
  dst.cells.assign(src.cells.size(), 0);
  FastDilation f;
  PrepareFastDilation(f, src, r, xStep, yStep, memoryBudget);
  for (int32_t i = 0; i < src.rows; ++i)
    FastDilationRow(f, i, dst.cells.data() + size_t(i) * size_t(src.columns));
}

}  // namespace rg

namespace rg {

namespace {

// v[x] := max(v[x], a[x], b[x]) for x < count, or max(a[x], b[x]) when `fresh` (v is not
// read: it was never written as whole vectors, and a vector load of it would wait on the
// narrow stores); b may be absent.
template <int Bytes>
__attribute__((always_inline)) inline void ColumnMaxImpl(int16_t* v, const int16_t* a,
                                                         const int16_t* b, int32_t count,
                                                         bool fresh) {
  typedef typename HeightVector<Bytes>::V V;
  constexpr int32_t L = Bytes / 2;
  if (!b) b = a;
  int32_t x = 0;
  if (fresh) {
    for (; x + L <= count; x += L) {
      V p, q;
      RG_LOAD(p, a + x);
      RG_LOAD(q, b + x);
      const V m = RG_MAX(p, q);
      std::memcpy(v + x, &m, sizeof m);
    }
    for (; x < count; ++x) v[x] = std::max(a[x], b[x]);
    return;
  }
  for (; x + L <= count; x += L) {
    V p, q, o;
    RG_LOAD(p, a + x);
    RG_LOAD(q, b + x);
    RG_LOAD(o, v + x);
    const V m = RG_MAX(p, q);
    o = RG_MAX(o, m);
    std::memcpy(v + x, &o, sizeof o);
  }
  for (; x < count; ++x) v[x] = std::max(v[x], std::max(a[x], b[x]));
}

// out[j] := max(out[j], v[j - k], v[j + k]) for every k in kFrom .. kTo, j < count.
template <int Bytes>
__attribute__((always_inline)) inline void SideMaxImpl(int16_t* out, const int16_t* v,
                                                       int32_t count, int32_t kFrom, int32_t kTo) {
  typedef typename HeightVector<Bytes>::V V;
  constexpr int32_t L = Bytes / 2;
  int32_t j = 0;
  for (; j + L <= count; j += L) {
    V o;
    RG_LOAD(o, out + j);
    for (int32_t k = kFrom; k <= kTo; ++k) {
      V p, q;
      RG_LOAD(p, v + j - k);
      RG_LOAD(q, v + j + k);
      const V m = RG_MAX(p, q);
      o = RG_MAX(o, m);
    }
    std::memcpy(out + j, &o, sizeof o);
  }
  for (; j < count; ++j)
    for (int32_t k = kFrom; k <= kTo; ++k) out[j] = std::max(out[j], std::max(v[j - k], v[j + k]));
}

RG_TARGET_AVX2 void ColumnMaxAvx2(int16_t* v, const int16_t* a, const int16_t* b, int32_t count,
                                  bool fresh) {
  ColumnMaxImpl<32>(v, a, b, count, fresh);
}
void ColumnMaxBase(int16_t* v, const int16_t* a, const int16_t* b, int32_t count, bool fresh) {
  ColumnMaxImpl<16>(v, a, b, count, fresh);
}
RG_TARGET_AVX2 void SideMaxAvx2(int16_t* out, const int16_t* v, int32_t count, int32_t kFrom,
                                int32_t kTo) {
  SideMaxImpl<32>(out, v, count, kFrom, kTo);
}
void SideMaxBase(int16_t* out, const int16_t* v, int32_t count, int32_t kFrom, int32_t kTo) {
  SideMaxImpl<16>(out, v, count, kFrom, kTo);
}

// Columns per block: the rows the block reaches stay in the core's cache.
constexpr int32_t DilationBlockColumns = 1024;

}  // namespace

void DilateRowRange(const std::vector<int32_t>& runs, int32_t rows, int32_t columns,
                    const std::function<const int16_t*(int32_t)>& rowAt, int32_t first,
                    int32_t last, int16_t* out, int32_t colFirst, int32_t colLast,
                    size_t outStride) {
  if (colLast < 0) colLast = columns;
  const int32_t width = colLast - colFirst;
  if (outStride == 0) outStride = size_t(width);
  if (width <= 0) return;
  if (runs.empty()) {
    for (int32_t i = first; i < last; ++i)
      std::memcpy(out + size_t(i - first) * outStride, rowAt(i) + colFirst,
                  size_t(width) * sizeof(int16_t));
    return;
  }
  // Column offset k is inside for the row offsets 1 .. B(k), B(k) = the number of b with
  // K(b) >= k. So the cell's maximum is taken column-wise first: v holds the maximum of the rows
  // i - b .. i - 1 and i + 1 .. i + b, grown one row offset at a time, and once b reaches B(k)
  // for the offsets k in K(b + 1) + 1 .. K(b), v at j - k and j + k goes into the cell. Own row
  // and own column never enter; the maximum does not depend on the order it is taken in.
  const int32_t nb = int32_t(runs.size());
  const int32_t kmax = runs[0];
  const bool avx2 = HasAvx2();
  thread_local std::vector<int16_t> column;
  column.resize(size_t(std::min(width, DilationBlockColumns) + 2 * kmax));
  for (int32_t b0 = colFirst; b0 < colLast; b0 += DilationBlockColumns) {
    const int32_t b1 = std::min(colLast, b0 + DilationBlockColumns);
    // v index kmax is column b0; the cells the block reaches outside the relief stay lowest.
    const int32_t from = std::max(0, b0 - kmax), to = std::min(columns, b1 + kmax);
    const int32_t at = from - (b0 - kmax);
    const int32_t span = b1 - b0 + 2 * kmax;
    int16_t* v = column.data();
    // The cells outside the relief stay lowest; the cells inside are set by the first row.
    std::fill(v, v + at, INT16_MIN);
    std::fill(v + at + (to - from), v + span, INT16_MIN);
    for (int32_t i = first; i < last; ++i) {
      int16_t* o = out + size_t(i - first) * outStride + size_t(b0 - colFirst);
      // The cell itself, copied just before its maximum is taken (still in the cache then).
      std::memcpy(o, rowAt(i) + b0, size_t(b1 - b0) * sizeof(int16_t));
      bool fresh = true;
      for (int32_t b = 1; b <= nb; ++b) {
        const int16_t* up = i - b >= 0 ? rowAt(i - b) + from : nullptr;
        const int16_t* down = i + b < rows ? rowAt(i + b) + from : nullptr;
        if (!up) std::swap(up, down);
        if (up) {
          if (avx2)
            ColumnMaxAvx2(v + at, up, down, to - from, fresh);
          else
            ColumnMaxBase(v + at, up, down, to - from, fresh);
          fresh = false;
        } else if (fresh) {
          break;  // no row within reach (a relief of one row)
        }
        const int32_t kTo = runs[size_t(b - 1)];
        const int32_t kFrom = b < nb ? runs[size_t(b)] + 1 : 1;
        if (kFrom > kTo) continue;
        if (avx2)
          SideMaxAvx2(o, v + kmax, b1 - b0, kFrom, kTo);
        else
          SideMaxBase(o, v + kmax, b1 - b0, kFrom, kTo);
      }
    }
  }
}

}  // namespace rg
