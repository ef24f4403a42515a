// Row kernels of the filters: smoothing, spike test, median, refinement.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "ops/row_filters.h"
#include "ops/simd.h"
#include "relief/memory_relief.h"

namespace rg {

// 32-byte vectors are only passed between inlined helpers.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Weights in thousandths, by |dy| then |dx|.
constexpr int W5[3][3] = {{1000, 700, 213}, {700, 487, 70}, {213, 70, 7}};
constexpr int W7[4][4] = {{1000, 815, 443, 123},
                          {815, 668, 282, 88},
                          {443, 282, 167, 17},
                          {123, 88, 17, 0}};  // [3][3] is not used

// The same weights as the extended-precision constants the direct sum multiplies with.
constexpr long double L5[3][3] = {
    {1.0L, 0.7L, 0.213L}, {0.7L, 0.487L, 0.07L}, {0.213L, 0.07L, 0.007L}};
constexpr long double L7[4][4] = {{1.0L, 0.815L, 0.443L, 0.123L},
                                  {0.815L, 0.668L, 0.282L, 0.088L},
                                  {0.443L, 0.282L, 0.167L, 0.017L},
                                  {0.123L, 0.088L, 0.017L, 0.0L}};
constexpr long double Divisor5 = 7.188L;
constexpr long double Divisor7 = 12.96L;

inline int32_t Median3(int32_t x, int32_t y, int32_t z) {
  return std::max(std::min(x, y), std::min(std::max(x, y), z));
}

}  // namespace

int16_t SmoothCellDirect(int window, const int16_t* const* rows, int i) {
  const int h = window == 7 ? 3 : 2;
  long double sum = 0.0L;
  for (int r = 0; r < 2 * h + 1; ++r) {
    const int dy = std::abs(r - h);
    for (int dx = -h; dx <= h; ++dx) {
      const int ax = std::abs(dx);
      if (h == 3 && dy == 3 && ax == 3) continue;
      const long double w = h == 3 ? L7[dy][ax] : L5[dy][ax];
      sum += w * static_cast<long double>(rows[r][i + dx]);
    }
  }
  const long double mean = sum / (h == 3 ? Divisor7 : Divisor5);
  return static_cast<int16_t>(std::nearbyint(mean));
}

// The exact sum S of weight (in thousandths) times height is an integer below 2^29 in
// magnitude, so it is computed in 32-bit integers, vectorised across cells. S / D lies at least
// 1/D away from a half-integer unless it is one exactly, while the extended-precision direct
// sum is within 1e-12 of S / (1000 D): both round to the same integer. Only at an exact half
// (|S - q D| = D / 2) can the direct sum's own rounding errors decide, and those cells are
// evaluated by the direct sum.
namespace {

// Vectors of L cells: heights, 32-bit sums, floats.
template <int L>
struct Lanes;
template <>
struct Lanes<4> {
  typedef int16_t S __attribute__((vector_size(8)));
  typedef int32_t I __attribute__((vector_size(16)));
  typedef float F __attribute__((vector_size(16)));
};
template <>
struct Lanes<8> {
  typedef int16_t S __attribute__((vector_size(16)));
  typedef int32_t I __attribute__((vector_size(32)));
  typedef float F __attribute__((vector_size(32)));
};

// The sums are taken with the multiply-add instruction on pairs of 16-bit heights: each pair
// times a pair of weights (at most 1000) gives an exact 32-bit sum. The heights are laid out
// in pairs first, one chunk of the row at a time (small enough to stay in the first-level
// cache): for the rows dy above and below the centre (dy = 1..H) the two heights of one
// column, which carry the same weight; for the centre row a height and its right neighbour,
// which carry the weights of two neighbouring columns (0 beyond the last column).
constexpr int SmoothChunk = 512;
constexpr int SmoothPairCount = SmoothChunk + 16;
// One set per thread: rows are smoothed on several threads at once.
thread_local int16_t SmoothPairs[4][2 * SmoothPairCount];

__attribute__((always_inline)) inline void PairRows(const int16_t* u, const int16_t* v, int n,
                                                    int16_t* p) {
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * x), _mm_unpacklo_epi16(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * x + 8), _mm_unpackhi_epi16(a, b));
  }
  for (; x < n; ++x) {
    p[2 * x] = u[x];
    p[2 * x + 1] = v[x];
  }
}

// The pairs of the cells base .. base + n - 1 (see above).
template <int H>
__attribute__((always_inline)) inline void PairChunk(const int16_t* const* rows, int base, int n,
                                                     bool lastChunk) {
  for (int dy = 1; dy <= H; ++dy)
    PairRows(rows[H - dy] + base, rows[H + dy] + base, n, SmoothPairs[dy]);
  const int16_t* c = rows[H] + base;
  // The right neighbour of the chunk's last cell lies beyond the row in the last chunk; its
  // weight is 0 then.
  const int m = lastChunk ? n - 1 : n;
  PairRows(c, c + 1, m, SmoothPairs[0]);
  if (lastChunk) {
    SmoothPairs[0][2 * m] = c[m];
    SmoothPairs[0][2 * m + 1] = 0;
  }
}

constexpr int Weight(int H, int dy, int dx) {
  return dx > H ? 0 : H == 3 ? W7[dy][dx] : W5[dy][dx];
}
constexpr int32_t WeightPair(int first, int second) {
  return int32_t(uint32_t(uint16_t(first)) | (uint32_t(uint16_t(second)) << 16));
}

// The exact sum of weight times height of the L cells from i on; p is the pairs of the chunk,
// starting at cell base. Ops: the multiply-add of one vector width.
#define RG_SMOOTH_SUM(Ops, H, i, base, sum)                                                  \
  typename Ops::M sum = Ops::Zero();                                                         \
  _Pragma("GCC unroll 8") for (int dx = -H; dx <= H; dx += 2) sum =                          \
      Ops::Add(sum, Ops::Madd(SmoothPairs[0] + 2 * (i + dx - base),                          \
                              WeightPair(Weight(H, 0, dx < 0 ? -dx : dx),                    \
                                         Weight(H, 0, dx + 1 < 0 ? -dx - 1 : dx + 1))));     \
  _Pragma("GCC unroll 8") for (int dy = 1; dy <= H; ++dy)                                    \
      _Pragma("GCC unroll 8") for (int dx = -H; dx <= H; ++dx) {                             \
    const int ax = dx < 0 ? -dx : dx;                                                        \
    if (H == 3 && dy == 3 && ax == 3) continue;                                              \
    const int w = Weight(H, dy, ax);                                                         \
    sum = Ops::Add(sum, Ops::Madd(SmoothPairs[dy] + 2 * (i + dx - base), WeightPair(w, w))); \
  }

struct SmoothOpsAvx2 {
  static constexpr int L = 8;
  typedef __m256i M;
#define RG_OP RG_TARGET_AVX2 __attribute__((always_inline)) static inline
  RG_OP M Zero() { return _mm256_setzero_si256(); }
  RG_OP M Add(M x, M y) { return _mm256_add_epi32(x, y); }
  RG_OP M Madd(const int16_t* p, int32_t w) {
    return _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const M*>(p)),
                             _mm256_set1_epi32(w));
  }
#undef RG_OP
};
struct SmoothOpsBase {
  static constexpr int L = 4;
  typedef __m128i M;
#define RG_OP __attribute__((always_inline)) static inline
  RG_OP M Zero() { return _mm_setzero_si128(); }
  RG_OP M Add(M x, M y) { return _mm_add_epi32(x, y); }
  RG_OP M Madd(const int16_t* p, int32_t w) {
    return _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const M*>(p)), _mm_set1_epi32(w));
  }
#undef RG_OP
};

// The L cells from i rounded from their exact sums; the cells whose sum is an exact half are
// marked in ties and any.
template <int H, int L>
__attribute__((always_inline)) inline void RoundSums(const typename Lanes<L>::I& sum, int i,
                                                     int16_t* out, int32_t* ties,
                                                     typename Lanes<L>::I& any) {
  typedef typename Lanes<L>::I I;
  typedef typename Lanes<L>::F Fv;
  typedef typename Lanes<L>::S S;
  constexpr int D = H == 3 ? SmoothDivisor7 : SmoothDivisor5;
  // The nearest integer q to S / D, exactly. |S| <= 32768 * D < 2^29 and |S / D| <= 32768:
  // the single-precision estimate S * (1 / D) carries three roundings of relative 2^-24
  // each, so it lies within 3 * 2^-24 * 32768 < 0.006 of S / D, and truncating it gives q0
  // with |q0 - S / D| < 1.006, hence |q0 - q| <= 1. The remainder S - q0 D is exact in
  // 32 bits (|q0 D| < 2^30), and one step of it brings q0 to q: afterwards
  // |S - q D| <= D / 2, and equal to D / 2 exactly at a half, where the direct sum decides.
  const Fv sf = __builtin_convertvector(sum, Fv);
  I q = __builtin_convertvector(sf * (1.0f / float(D)), I);
  I rest = sum - q * D;
  const I up = rest > D / 2, down = rest < -D / 2;  // -1 where true
  q = q - up + down;
  rest = rest + (up & -D) + (down & D);
  const I tie = SmoothTieFallback ? (rest == D / 2) | (rest == -D / 2) : I{};
  const S q16 = __builtin_convertvector(q, S);
  std::memcpy(out + i, &q16, sizeof q16);
  std::memcpy(ties + i, &tie, sizeof tie);
  any |= tie;
}

// Cells from..to-1 of the centre row, chunk by chunk, L cells at a time. The last block is
// moved back to end at `to` (its cells overlap the one before and come out the same), so only
// rows shorter than one block are left to the direct sum.
#define RG_SMOOTH_BLOCKS(Ops, H)                                               \
  constexpr int L = Ops::L;                                                    \
  typedef typename Lanes<L>::I I;                                              \
  I any = {};                                                                  \
  const bool blocks = to - from >= L;                                          \
  for (int x0 = from; blocks && x0 < to; x0 += SmoothChunk) {                  \
    const int x1 = std::min(to, x0 + SmoothChunk);                             \
    /* a last block moved back may start up to L - 1 cells before the chunk */ \
    const int base = std::max(from, x0 - (L - 1)) - H;                         \
    PairChunk<H>(rows, base, x1 + H - base, x1 == to);                         \
    for (int i = x0; i < x1; i += L) {                                         \
      if (i + L > x1) i = std::max(from, x1 - L);                              \
      RG_SMOOTH_SUM(Ops, H, i, base, sum)                                      \
      const I sums = (I)sum;                                                   \
      RoundSums<H, L>(sums, i, out, ties, any);                                \
    }                                                                          \
  }                                                                            \
  int32_t found = 0;                                                           \
  for (int l = 0; l < L; ++l) found |= any[l];                                 \
  FinishSmoothCells<H>(rows, from, to, blocks, found != 0, out, ties);

// The direct sums: at the exact halves the blocks marked, or every cell of a short row.
template <int H>
void FinishSmoothCells(const int16_t* const* rows, int from, int to, bool blocks, bool found,
                       int16_t* out, const int32_t* ties) {
  // An exact half: the direct sum's own rounding decides (see RoundSums).
  int64_t direct = 0;
  if (found)
    for (int j = from; j < to; ++j)
      if (ties[j]) {
        out[j] = SmoothCellDirect(2 * H + 1, rows, j);
        ++direct;
      }
  if (!blocks) {
    for (int j = from; j < to; ++j) out[j] = SmoothCellDirect(2 * H + 1, rows, j);
    direct += to - from;
  }
  if (direct) SmoothDirectCells.fetch_add(direct, std::memory_order_relaxed);
}

// The same code for SSE2 (4 cells a block) and AVX2 (8 cells).
template <int H>
RG_TARGET_AVX2 void SmoothBlocksAvx2(const int16_t* const* rows, int from, int to, int16_t* out,
                                     int32_t* ties) {
  RG_SMOOTH_BLOCKS(SmoothOpsAvx2, H)
}
template <int H>
void SmoothBlocksBase(const int16_t* const* rows, int from, int to, int16_t* out, int32_t* ties) {
  RG_SMOOTH_BLOCKS(SmoothOpsBase, H)
}
#undef RG_SMOOTH_BLOCKS
#undef RG_SMOOTH_SUM
template <int H>
void SmoothBlocks(const int16_t* const* rows, int from, int to, int16_t* out, int32_t* ties) {
  if (HasAvx2())
    SmoothBlocksAvx2<H>(rows, from, to, out, ties);
  else
    SmoothBlocksBase<H>(rows, from, to, out, ties);
}

template <int Bytes>
__attribute__((always_inline)) inline void RowMinMaxImpl(const int16_t* cells, int count,
                                                         int32_t& lowest, int32_t& highest) {
  typedef typename HeightVector<Bytes>::V V;
  constexpr int L = Bytes / 2;
  int i = 0;
  int16_t lo = int16_t(std::max<int32_t>(lowest, INT16_MIN));
  int16_t hi = int16_t(std::min<int32_t>(highest, INT16_MAX));
  if (count >= L) {
    V vlo, vhi;
    std::memcpy(&vlo, cells, sizeof vlo);
    vhi = vlo;
    for (i = L; i + L <= count; i += L) {
      V v;
      std::memcpy(&v, cells + i, sizeof v);
      vlo = v < vlo ? v : vlo;
      vhi = v > vhi ? v : vhi;
    }
    for (int l = 0; l < L; ++l) {
      lo = std::min(lo, int16_t(vlo[l]));
      hi = std::max(hi, int16_t(vhi[l]));
    }
  }
  for (; i < count; ++i) {
    lo = std::min(lo, cells[i]);
    hi = std::max(hi, cells[i]);
  }
  if (count > 0) {
    lowest = std::min<int32_t>(lowest, lo);
    highest = std::max<int32_t>(highest, hi);
  }
}

RG_TARGET_AVX2 void RowMinMaxAvx2(const int16_t* cells, int count, int32_t& lowest,
                                  int32_t& highest) {
  RowMinMaxImpl<32>(cells, count, lowest, highest);
}
void RowMinMaxBase(const int16_t* cells, int count, int32_t& lowest, int32_t& highest) {
  RowMinMaxImpl<16>(cells, count, lowest, highest);
}

}  // namespace

void SmoothRowKernel(int window, const int16_t* const* rows, int cols, int16_t* out) {
  const int h = window == 7 ? 3 : 2;
  const int16_t* c = rows[h];
  // Border cells: the first h and the last h cells are copies (they may overlap).
  for (int i = 0; i < std::min(h, cols); ++i) out[i] = c[i];
  for (int i = std::max(0, cols - h); i < cols; ++i) out[i] = c[i];
  if (cols <= 2 * h) return;
  thread_local int32_t ties[MaxReliefCount];
  if (h == 3)
    SmoothBlocks<3>(rows, h, cols - h, out, ties);
  else
    SmoothBlocks<2>(rows, h, cols - h, out, ties);
}

void RowMinMax(const int16_t* cells, int count, int32_t& lowest, int32_t& highest) {
  if (HasAvx2())
    RowMinMaxAvx2(cells, count, lowest, highest);
  else
    RowMinMaxBase(cells, count, lowest, highest);
}

int32_t SpikeThreshold(float threshold, float zStep) {
  const long double t = std::fabs(static_cast<long double>(threshold) / zStep);
  if (!(t < 32767.5L)) return SpikeNever;  // NaN or beyond 16 bits: nothing can exceed it
  return static_cast<int32_t>(std::nearbyint(t));
}

namespace {

// One cell of the spike test: left is the processed cell before it, right the unprocessed one
// after it, a the processed row above. True when it is a spike; v then takes the mean.
inline bool SpikeCell(const int16_t* a, int32_t left, int32_t d, int32_t right, const int16_t* b,
                      int i, int64_t t2, int16_t& v) {
  // |d - (x + y) / 2| > T is tested exactly as |2d - (x + y)| > 2T.
  const int32_t d2 = 2 * d;
  if (std::abs(d2 - (left + right)) <= t2) return false;
  if (std::abs(d2 - (int32_t(a[i]) + b[i])) <= t2) return false;
  if (std::abs(d2 - (int32_t(a[i - 1]) + b[i + 1])) <= t2) return false;
  if (std::abs(d2 - (int32_t(a[i + 1]) + b[i - 1])) <= t2) return false;
  const int32_t sum =
      int32_t(a[i - 1]) + a[i] + a[i + 1] + left + right + b[i - 1] + b[i] + b[i + 1];
  // The mean of eight heights is a multiple of 1/8: exact in single precision too.
  v = static_cast<int16_t>(std::nearbyint(static_cast<double>(sum) / 8.0));
  return true;
}

}  // namespace

namespace {

struct SpikeOpsAvx2 {
  static constexpr int L = 16;
  typedef __m256i V;
#define RG_OP RG_TARGET_AVX2 __attribute__((always_inline)) static inline
  RG_OP V Load(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
  RG_OP V Set(int16_t v) { return _mm256_set1_epi16(v); }
  RG_OP V And(V x, V y) { return _mm256_and_si256(x, y); }
  RG_OP V Or(V x, V y) { return _mm256_or_si256(x, y); }
  RG_OP V Xor(V x, V y) { return _mm256_xor_si256(x, y); }
  RG_OP V Add(V x, V y) { return _mm256_add_epi16(x, y); }
  RG_OP V Sra1(V x) { return _mm256_srai_epi16(x, 1); }
  RG_OP V Subs(V x, V y) { return _mm256_subs_epi16(x, y); }
  RG_OP V Adds(V x, V y) { return _mm256_adds_epi16(x, y); }
  RG_OP V Gt(V x, V y) { return _mm256_cmpgt_epi16(x, y); }
  RG_OP bool None(V x) { return _mm256_testz_si256(x, x) != 0; }
  RG_OP uint32_t Bits(V x) { return uint32_t(_mm256_movemask_epi8(x)); }
  // |2d - (x + y)| > 2T lane by lane, for the cells at x and y (see NextSpikeBlock).
  RG_OP V Far(V d, const int16_t* x, const int16_t* y, V t, V oneBit) {
    const V vx = Load(x), vy = Load(y);
    const V o = Xor(vx, vy);
    const V f = Add(And(vx, vy), Sra1(o));
    const V e = And(o, oneBit);
    return Or(Gt(Subs(d, f), t), Gt(Adds(Subs(f, d), e), t));
  }
#undef RG_OP
};

struct SpikeOpsBase {
  static constexpr int L = 8;
  typedef __m128i V;
#define RG_OP __attribute__((always_inline)) static inline
  RG_OP V Load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
  RG_OP V Set(int16_t v) { return _mm_set1_epi16(v); }
  RG_OP V And(V x, V y) { return _mm_and_si128(x, y); }
  RG_OP V Or(V x, V y) { return _mm_or_si128(x, y); }
  RG_OP V Xor(V x, V y) { return _mm_xor_si128(x, y); }
  RG_OP V Add(V x, V y) { return _mm_add_epi16(x, y); }
  RG_OP V Sra1(V x) { return _mm_srai_epi16(x, 1); }
  RG_OP V Subs(V x, V y) { return _mm_subs_epi16(x, y); }
  RG_OP V Adds(V x, V y) { return _mm_adds_epi16(x, y); }
  RG_OP V Gt(V x, V y) { return _mm_cmpgt_epi16(x, y); }
  RG_OP bool None(V x) { return _mm_movemask_epi8(x) == 0; }
  RG_OP uint32_t Bits(V x) { return uint32_t(_mm_movemask_epi8(x)); }
  // |2d - (x + y)| > 2T lane by lane, for the cells at x and y (see NextSpikeBlock).
  RG_OP V Far(V d, const int16_t* x, const int16_t* y, V t, V oneBit) {
    const V vx = Load(x), vy = Load(y);
    const V o = Xor(vx, vy);
    const V f = Add(And(vx, vy), Sra1(o));
    const V e = And(o, oneBit);
    return Or(Gt(Subs(d, f), t), Gt(Adds(Subs(f, d), e), t));
  }
#undef RG_OP
};

// The first block start j = i, i + L, ... with j + L < cols whose cells include a candidate (a
// cell passing all four tests against the row as it stands), or the first j with j + L >= cols;
// bits: two bits a cell, set for the candidates.
//
// The tests in 16-bit lanes: with f = floor((x + y) / 2) (exact as (x & y) + ((x ^ y) >> 1))
// and e = (x + y) mod 2, |2d - (x + y)| > 2T holds exactly when d - f > T or f - d + e > T.
// The differences are taken with saturation: a true value beyond 32767 becomes 32767, still
// above any T below 32767, and one below -32768 stays below 0 (T is at least 0).
#define RG_NEXT_SPIKE_BLOCK(Ops)                                \
  typedef Ops::V V;                                             \
  const V t = Ops::Set(threshold), one = Ops::Set(1);           \
  for (; i + Ops::L < cols; i += Ops::L) {                      \
    const V d = Ops::Load(c + i);                               \
    V m = Ops::Far(d, c + i - 1, c + i + 1, t, one);            \
    m = Ops::And(m, Ops::Far(d, a + i, b + i, t, one));         \
    m = Ops::And(m, Ops::Far(d, a + i - 1, b + i + 1, t, one)); \
    m = Ops::And(m, Ops::Far(d, a + i + 1, b + i - 1, t, one)); \
    bits = Ops::Bits(m);                                        \
    if (bits != 0) break;                                       \
  }                                                             \
  return i;

RG_TARGET_AVX2 int NextSpikeBlockAvx2(const int16_t* a, const int16_t* c, const int16_t* b, int i,
                                      int cols, int16_t threshold, uint32_t& bits) {
  RG_NEXT_SPIKE_BLOCK(SpikeOpsAvx2)
}
int NextSpikeBlockBase(const int16_t* a, const int16_t* c, const int16_t* b, int i, int cols,
                       int16_t threshold, uint32_t& bits) {
  RG_NEXT_SPIKE_BLOCK(SpikeOpsBase)
}
#undef RG_NEXT_SPIKE_BLOCK

// The spike test a block of L cells at a time: blocks without a candidate are final as they
// are (no cell of them changes, so every left neighbour is already the processed one). In a
// block with candidates, the cells are taken in order by the in-place test itself where it can
// come out otherwise than the block test said. With more than a few candidates (a rough
// relief, where most cells are spikes and the outcome cannot be guessed) every cell from the
// first candidate on is taken, without branches on the outcome, the processed left neighbour
// carried from cell to cell. A threshold of 32767 or more takes the cell-by-cell pass
// throughout.
constexpr int SpikeSparseCells = 2;  // candidates of a block taken one by one
// Cells from .. to - 1 (1 <= from, to <= cols - 1); the cells before `from` are final, and the
// row above is read up to cell `to`.
int32_t RemoveSpikesRowBlocks(const int16_t* a, int16_t* c, const int16_t* b, int from, int to,
                              int32_t threshold, std::vector<int32_t>* spikes, bool avx2) {
  const int64_t t2 = 2 * int64_t(threshold);
  const int L = avx2 ? SpikeOpsAvx2::L : SpikeOpsBase::L;
  int32_t count = 0;
  auto one = [&](int i) {
    int16_t v;
    if (!SpikeCell(a, c[i - 1], c[i], c[i + 1], b, i, t2, v)) return;
    c[i] = v;
    ++count;
    if (spikes) spikes->push_back(i);
  };
  // The block search stops where a block would reach past `to`.
  const int cols = to + 1;
  int i = from;
  if (threshold < 32767 && to - from >= L) {
    const int16_t t = int16_t(threshold);
    const int32_t t32 = threshold;
    int32_t found[32];
    for (;;) {
      uint32_t bits = 0;
      i = avx2 ? NextSpikeBlockAvx2(a, c, b, i, cols, t, bits)
               : NextSpikeBlockBase(a, c, b, i, cols, t, bits);
      if (i + L >= cols) break;
      if (__builtin_popcount(bits) <= 2 * SpikeSparseCells) {
        // A few candidates: the in-place test at each and after each cell that changed (its
        // right neighbour's left is then another); the other cells keep their heights.
        bool changed = false;
        for (int l = 0; l < L; ++l) {
          if (!changed && ((bits >> (2 * l)) & 1) == 0) continue;
          const int16_t before = c[i + l];
          one(i + l);
          changed = c[i + l] != before;
        }
        i += L;
        continue;
      }
      const int first = __builtin_ctz(bits) / 2;
      int32_t left = c[i + first - 1];
      int n = 0;
      for (int j = i + first; j < i + L; ++j) {
        // The four tests and the mean of SpikeCell, in 32 bits (every term is below 2^18).
        const int32_t d2 = 2 * int32_t(c[j]), right = c[j + 1];
        const int32_t t2j = 2 * t32;
        const int32_t up = a[j], dn = b[j], ul = a[j - 1], ur = a[j + 1], dl = b[j - 1],
                      dr = b[j + 1];
        // Each test as a mask of all ones where it holds, so that nothing here branches.
        auto far = [t2j](int32_t e) { return -int32_t((e > t2j) | (e < -t2j)); };
        const int32_t spike = far(d2 - (left + right)) & far(d2 - (up + dn)) & far(d2 - (ul + dr)) &
                              far(d2 - (ur + dl));
        // The mean of eight heights rounded half to even: floor, then up past a half or at a
        // half above an odd floor.
        const int32_t sum = ul + up + ur + left + right + dl + dn + dr;
        const int32_t fl = sum >> 3, rem = sum & 7;
        const int32_t mean = fl + int32_t((rem + (fl & 1)) > 4);
        const int32_t value = int32_t(c[j]) + ((mean - int32_t(c[j])) & spike);
        c[j] = int16_t(value);
        found[n] = j;
        n -= spike;
        left = value;
      }
      count += n;
      if (spikes) spikes->insert(spikes->end(), found, found + n);
      i += L;
      // A change at the block's last cell: the next block reads it as it now is.
    }
  }
  for (; i < to; ++i) one(i);
  return count;
}

}  // namespace

int32_t RemoveSpikesRow(const int16_t* a, int16_t* c, const int16_t* b, int cols, int32_t threshold,
                        std::vector<int32_t>* spikes) {
  if (spikes) spikes->clear();
  if (cols < 3) return 0;
  return RemoveSpikesRowBlocks(a, c, b, 1, cols - 1, threshold, spikes, HasAvx2());
}

namespace {

// ---- the spike test on 16 rows at once ---------------------------------------------------
//
// Cell (k, x) of the rows being processed depends on the processed cell (k, x - 1), on the
// processed cells (k - 1, x - 1 .. x + 1) and on unprocessed ones. So row k can be taken at
// column x - Skew * k while row 0 is at column x: one vector step s takes lane k (row k) at
// column s - Skew * k, and the serial chain runs from step to step instead of along a row. The
// rows are brought into that skewed layout by 16 x 16 transposes (and back the same way), the
// row above a lane is the previous steps' result shifted up one lane (lane 0: the row above the
// group), the row below the source shifted down one lane (lane 15: the row below the group).
//
// The arithmetic is exact in unsigned 16-bit lanes on heights offset by 32768 (u = v ^ 0x8000;
// differences and means keep their values, a mean's parity too):
// - |2d - (x + y)| > 2T holds exactly when f < d - T or c > d + T, with f and c the floor and
//   the ceiling of (x + y) / 2 (c = avg(x, y), f = c - ((x ^ y) & 1)). Both bounds are taken
//   with saturation, max(d - T, 0) and min(d + T, 65535): no f lies below 0 and no c above
//   65535, so the tests stay exact for every T up to 65535, and a larger T can be taken as
//   65535.
// - The mean of the eight neighbours rounded half to even: the sum U of the seven that do not
//   depend on the previous step is taken as 8H + L, from the right neighbour and the pairs of
//   the tests with c_k, e_k the ceiling and lost bit of pair k (x + y = 2c - e) and
//   c34 = avg(c3, c4): with its lost bit e34, U = right + (2c2 - e2) + 4c34 - 2e34 - e3 - e4, so
//   H = (right >> 3) + (c2 >> 2) + (c34 >> 1) - 1 and
//   L = (right & 7) + 2 (c2 & 3) + 4 (c34 & 1) - 2e34 - e2 - e3 - e4 + 8, in 3 .. 25. With the
//   left neighbour l: q = H + (l >> 3) + ((L + (l & 7)) >> 3), rest = (L + (l & 7)) & 7, and the
//   mean is q + ((rest + 3 + (q & 1)) >> 3). Mod 2^16 throughout: the mean itself lies in
//   0 .. 65535, and wrapping keeps the parity.
constexpr int SpikeGroup = SpikeBandRows;
constexpr int SpikeSkew = 3;

#define RG_AVX RG_TARGET_AVX2 __attribute__((always_inline)) inline

RG_AVX __m256i Load2(const int16_t* lo, const int16_t* hi) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// Transposes 8 x 8 heights within each 128-bit half: out[i] holds element i of every v.
RG_AVX void Transpose8(const __m256i* v, __m256i* out) {
  const __m256i a0 = _mm256_unpacklo_epi16(v[0], v[1]), a1 = _mm256_unpackhi_epi16(v[0], v[1]);
  const __m256i a2 = _mm256_unpacklo_epi16(v[2], v[3]), a3 = _mm256_unpackhi_epi16(v[2], v[3]);
  const __m256i a4 = _mm256_unpacklo_epi16(v[4], v[5]), a5 = _mm256_unpackhi_epi16(v[4], v[5]);
  const __m256i a6 = _mm256_unpacklo_epi16(v[6], v[7]), a7 = _mm256_unpackhi_epi16(v[6], v[7]);
  const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
  const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
  const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
  const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
  out[0] = _mm256_unpacklo_epi64(b0, b4);
  out[1] = _mm256_unpackhi_epi64(b0, b4);
  out[2] = _mm256_unpacklo_epi64(b1, b5);
  out[3] = _mm256_unpackhi_epi64(b1, b5);
  out[4] = _mm256_unpacklo_epi64(b2, b6);
  out[5] = _mm256_unpackhi_epi64(b2, b6);
  out[6] = _mm256_unpacklo_epi64(b3, b7);
  out[7] = _mm256_unpackhi_epi64(b3, b7);
}

// One pair (x, y) of a test against lo = max(d - T, 0) and hi = min(d + T, 65535): the ceiling
// of the mean, the lost bit, and a value that is not 0 exactly when |2d - (x + y)| > 2T.
RG_AVX __m256i SpikePair(__m256i x, __m256i y, __m256i lo, __m256i hi, __m256i one, __m256i& c,
                         __m256i& e) {
  c = _mm256_avg_epu16(x, y);
  e = _mm256_and_si256(_mm256_xor_si256(x, y), one);
  const __m256i f = _mm256_sub_epi16(c, e);
  return _mm256_or_si256(_mm256_subs_epu16(lo, f), _mm256_subs_epu16(c, hi));
}

// The row above a group and the row below it offset by 32768, with SpikePad cells of slack on
// either side (read where a lane is beyond the row: values that reach no kept cell).
constexpr int SpikePad = 64;
thread_local int16_t SpikeAboveRow[MaxReliefCount + 3 * SpikePad];
thread_local int16_t SpikeBelowRow[MaxReliefCount + 3 * SpikePad];

RG_AVX void OffsetCells(const int16_t* from, int16_t* to, int n) {
  const __m256i bias = _mm256_set1_epi16(int16_t(0x8000));
  int i = 0;
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(to + i),
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)), bias));
  for (; i < n; ++i) to[i] = int16_t(uint16_t(from[i]) ^ 0x8000u);
}

// The row above as of step s from the result r of step s: lane k takes lane k - 1, lane 0 the
// row above the group at p[0].
RG_AVX __m256i ShiftDown(__m256i r, const int16_t* p) {
  const __m256i x = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 7))),
      _mm256_castsi256_si128(r), 1);
  return _mm256_alignr_epi8(r, x, 14);
}

// The vectors of a group in the skewed layout: dv[s] lane k = row k at column s - K k of the
// source, bsh[s] lane k = row k + 1 there (two blocks of G steps, by s mod 2G); res: the
// results of the block in hand.
struct SpikeGroupState {
  const int16_t* rows;
  const int16_t* below;  // offset, SpikePad cells before and after
  int16_t* out;
  int cols;
  __m256i bias;
  alignas(32) __m256i dv[2 * SpikeGroup], bsh[2 * SpikeGroup], res[SpikeGroup];
  alignas(32) __m256i tv[SpikeGroup], tt[SpikeGroup];
  alignas(32) int16_t edge[SpikeGroup + 1][SpikeGroup];
};

// The source of block m (steps mG .. mG + G - 1). Cells beyond the row are 0: they reach no cell
// that is kept.
RG_AVX void LoadSpikeBlock(SpikeGroupState& g, int m) {
  constexpr int G = SpikeGroup, K = SpikeSkew;
  const int s0 = m * G, cols = g.cols;
  const int16_t* p[G];
  for (int k = 0; k < G; ++k) {
    const int c = s0 - K * k;
    const int16_t* row = g.rows + size_t(k) * cols;
    if (c >= 0 && c + G <= cols) {
      p[k] = row + c;
    } else {
      for (int i = 0; i < G; ++i) g.edge[k][i] = (c + i >= 0 && c + i < cols) ? row[c + i] : 0;
      p[k] = g.edge[k];
    }
  }
  for (int k = 0; k < 8; ++k) {
    g.tv[k] = Load2(p[k], p[k + 8]);
    g.tv[k + 8] = Load2(p[k] + 8, p[k + 8] + 8);
  }
  Transpose8(g.tv, g.tt);
  Transpose8(g.tv + 8, g.tt + 8);
  for (int i = 0; i < G; ++i) {
    const int s = s0 + i;
    const __m256i d = _mm256_xor_si256(g.tt[i], g.bias);
    g.dv[s & (2 * G - 1)] = d;
    // Lane 15: the row below the group.
    const __m256i q = _mm256_castsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.below + s - G * K)));
    const __m256i y = _mm256_permute2x128_si256(d, q, 0x21);
    g.bsh[s & (2 * G - 1)] = _mm256_alignr_epi8(y, d, 2);
  }
}

// The results of block m back in rows: lane k of step s is row k at column s - K k.
RG_AVX void StoreSpikeBlock(SpikeGroupState& g, int m) {
  constexpr int G = SpikeGroup, K = SpikeSkew;
  const int s0 = m * G, cols = g.cols;
  for (int i = 0; i < G; ++i) g.tv[i] = _mm256_xor_si256(g.res[i], g.bias);
  Transpose8(g.tv, g.tt);
  Transpose8(g.tv + 8, g.tt + 8);
  for (int k = 0; k < 8; ++k) {
    for (int h = 0; h < 2; ++h) {
      const int row = k + 8 * h;
      const __m256i v = h == 0 ? _mm256_permute2x128_si256(g.tt[k], g.tt[k + 8], 0x20)
                               : _mm256_permute2x128_si256(g.tt[k], g.tt[k + 8], 0x31);
      const int c = s0 - K * row;
      int16_t* o = g.out + size_t(row) * cols;
      if (c >= 0 && c + G <= cols) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + c), v);
      } else {
        _mm256_store_si256(reinterpret_cast<__m256i*>(g.edge[G]), v);
        for (int i = 0; i < G; ++i)
          if (c + i >= 0 && c + i < cols) o[c + i] = g.edge[G][i];
      }
    }
  }
}

// Rows: 16 centre rows and the row below them (stride cols), above the processed row above the
// first; out takes the 16 processed rows. cols >= 3.
RG_TARGET_AVX2 int32_t SpikeGroupAvx2(const int16_t* above, const int16_t* rows, int cols,
                                      int32_t threshold, int16_t* out,
                                      const SpikeProgress& progress) {
  constexpr int G = SpikeGroup, K = SpikeSkew;
  const __m256i t = _mm256_set1_epi16(int16_t(uint16_t(std::min<int32_t>(threshold, 65535))));
  const __m256i one = _mm256_set1_epi16(1), three = _mm256_set1_epi16(3);
  const __m256i seven = _mm256_set1_epi16(7), eight = _mm256_set1_epi16(8);
  const __m256i minusOne = _mm256_set1_epi16(-1);
  const __m256i lanes = _mm256_setr_epi16(0, K, 2 * K, 3 * K, 4 * K, 5 * K, 6 * K, 7 * K, 8 * K,
                                          9 * K, 10 * K, 11 * K, 12 * K, 13 * K, 14 * K, 15 * K);
  // Steps 0 .. steps - 1 take every cell of every row (the first and last cell of a row are
  // kept as they are).
  const int steps = cols + (G - 1) * K;
  const int blocks = (steps + G - 1) / G;
  SpikeGroupState g;
  g.rows = rows;
  std::memset(SpikeBelowRow, 0, SpikePad * sizeof(int16_t));
  OffsetCells(rows + size_t(G) * cols, SpikeBelowRow + SpikePad, cols);
  std::memset(SpikeBelowRow + SpikePad + cols, 0, 2 * SpikePad * sizeof(int16_t));
  g.below = SpikeBelowRow + SpikePad;
  // The row above, offset as far as it is final.
  int16_t* const a = SpikeAboveRow + SpikePad;
  std::memset(SpikeAboveRow, 0, SpikePad * sizeof(int16_t));
  std::memset(a + cols, 0, 2 * SpikePad * sizeof(int16_t));
  int32_t copied = 0;
  g.out = out;
  g.cols = cols;
  g.bias = _mm256_set1_epi16(int16_t(0x8000));
  __m256i* const dv = g.dv;
  __m256i* const bsh = g.bsh;
  __m256i* const res = g.res;

  __m256i left = _mm256_setzero_si256(), keepCount = _mm256_setzero_si256();
  __m256i ash[K + 1];  // at step s, ash[j]: the row above as of step s - 1 - j
  // The row above is offset as far as it is final, at least K cells (the whole row at once
  // when it is final already).
  int32_t seen = WaitSpikeColumns(progress.above, std::min(cols, K));
  copied = progress.above ? std::min(cols, K) : cols;
  OffsetCells(above, a, copied);
  // Before step 0: lane 0 of the row above is the row above the group at column s + K.
  for (int j = 0; j <= K; ++j) ash[j] = ShiftDown(_mm256_setzero_si256(), a + K - 1 - j);
  LoadSpikeBlock(g, 0);
  for (int m = 0; m < blocks; ++m) {
    LoadSpikeBlock(g, m + 1);
    // The row above is read up to column s + K at step s.
    const int32_t need = std::min(cols, m * G + G + K);
    if (seen < need) seen = WaitSpikeColumns(progress.above, need);
    if (copied < need) {
      OffsetCells(above + copied, a + copied, need - copied);
      copied = need;
    }
    const int s0 = m * G;
    // Blocks where a lane is at the first or last cell of its row, or beyond it.
    const bool edgeBlock = s0 < 1 + (G - 1) * K || s0 + G - 1 > cols - 2;
#pragma GCC unroll 4
    for (int i = 0; i < G; ++i) {
      const int s = s0 + i;
      const __m256i d = dv[s & (2 * G - 1)], right = dv[(s + 1) & (2 * G - 1)];
      const __m256i bm = bsh[(s + K - 1) & (2 * G - 1)], b0 = bsh[(s + K) & (2 * G - 1)],
                    bp = bsh[(s + K + 1) & (2 * G - 1)];
      const __m256i am = ash[K], a0 = ash[K - 1], ap = ash[K - 2];
      const __m256i lo = _mm256_subs_epu16(d, t), hi = _mm256_adds_epu16(d, t);
      __m256i c1, c2, c3, c4, e1, e2, e3, e4;  // c1, e1: not used
      const __m256i f2 = SpikePair(a0, b0, lo, hi, one, c2, e2);
      const __m256i f3 = SpikePair(am, bp, lo, hi, one, c3, e3);
      const __m256i f4 = SpikePair(ap, bm, lo, hi, one, c4, e4);
      const __m256i f1 = SpikePair(left, right, lo, hi, one, c1, e1);
      const __m256i far = _mm256_min_epu16(_mm256_min_epu16(f2, f3), _mm256_min_epu16(f4, f1));
      __m256i keep = _mm256_cmpeq_epi16(far, _mm256_setzero_si256());
      // The mean of the eight neighbours (see above): the seven that do not depend on the
      // previous step first, as V = 8H + L, then the left neighbour.
      const __m256i c34 = _mm256_avg_epu16(c3, c4);
      const __m256i e34 = _mm256_and_si256(_mm256_xor_si256(c3, c4), one);
      const __m256i hv =
          _mm256_add_epi16(_mm256_add_epi16(_mm256_srli_epi16(right, 3), _mm256_srli_epi16(c2, 2)),
                           _mm256_add_epi16(_mm256_srli_epi16(c34, 1), minusOne));
      const __m256i c2l = _mm256_and_si256(c2, three);
      const __m256i c34l = _mm256_and_si256(c34, one);
      const __m256i lv = _mm256_sub_epi16(
          _mm256_add_epi16(
              _mm256_add_epi16(_mm256_and_si256(right, seven), eight),
              _mm256_add_epi16(_mm256_add_epi16(c2l, c2l), _mm256_slli_epi16(c34l, 2))),
          _mm256_add_epi16(_mm256_add_epi16(e34, e34),
                           _mm256_add_epi16(_mm256_add_epi16(e2, e3), e4)));
      const __m256i q0 = _mm256_add_epi16(hv, _mm256_srli_epi16(left, 3));
      const __m256i l2 = _mm256_add_epi16(lv, _mm256_and_si256(left, seven));
      const __m256i q = _mm256_add_epi16(q0, _mm256_srli_epi16(l2, 3));
      const __m256i r3 = _mm256_add_epi16(_mm256_and_si256(l2, seven), three);
      const __m256i mean =
          _mm256_add_epi16(q, _mm256_srli_epi16(_mm256_add_epi16(r3, _mm256_and_si256(q, one)), 3));
      if (edgeBlock) {
        // Lanes off the cells 1 .. cols - 2 keep their height.
        const __m256i col = _mm256_sub_epi16(_mm256_set1_epi16(int16_t(s)), lanes);
        keep = _mm256_or_si256(
            keep, _mm256_or_si256(_mm256_cmpgt_epi16(one, col),
                                  _mm256_cmpgt_epi16(col, _mm256_set1_epi16(int16_t(cols - 2)))));
      }
      const __m256i r = _mm256_blendv_epi8(mean, d, keep);
      keepCount = _mm256_sub_epi16(keepCount, keep);
      res[i] = r;
      left = r;
      for (int j = K; j > 0; --j) ash[j] = ash[j - 1];
      ash[0] = ShiftDown(r, a + s + K);
    }
    StoreSpikeBlock(g, m);
    // Columns of the last row now final.
    if (progress.own) PublishSpikeColumns(progress.own, std::clamp(s0 + G - (G - 1) * K, 0, cols));
  }
  // Kept lanes counted per lane (at most `steps` < 65536 each): the rest were spikes.
  alignas(32) uint16_t kept[G];
  _mm256_store_si256(reinterpret_cast<__m256i*>(kept), keepCount);
  int64_t spikes = int64_t(blocks) * G * G;
  for (int k = 0; k < G; ++k) spikes -= kept[k];
  return int32_t(spikes);
}
#undef RG_AVX

}  // namespace

int32_t WaitSpikeColumns(const std::atomic<int32_t>* done, int32_t need) {
  if (done == nullptr) return need;
  int32_t v = done->load(std::memory_order_acquire);
  for (int spin = 0; v < need; ++spin) {
    // The band above moves on by a block in a fraction of a microsecond: spin (some ten
    // microseconds) before sleeping.
    if (spin < 2000)
      _mm_pause();
    else
      done->wait(v, std::memory_order_acquire);
    v = done->load(std::memory_order_acquire);
  }
  return v;
}

void PublishSpikeColumns(std::atomic<int32_t>* done, int32_t columns) {
  if (done == nullptr) return;
  done->store(columns, std::memory_order_release);
  done->notify_all();
}

namespace {

// Rows processed cell by cell a piece at a time, each row as far as the row above is final, so
// that the last row (which the band below waits for) moves on from the start. Each piece of
// source is copied into out just before it is processed: a cell of out is written no earlier
// than the row's turn reaches it (the row above a band may share its storage with a band that
// is still being read). Cells before done[r] of row r are final.
constexpr int SpikeRowPiece = 256;
int32_t SpikeRowsInPieces(const int16_t* above, const int16_t* rows, int n, int cols,
                          int32_t threshold, int16_t* out, const SpikeProgress& progress) {
  if (cols < 3) {
    std::memcpy(out, rows, size_t(n) * cols * sizeof(int16_t));
    return 0;
  }
  const bool avx2 = HasAvx2();
  std::vector<int32_t> done(size_t(n), 1), copied(size_t(n), 0);
  auto copyTo = [&](int r, int32_t end) {
    int32_t& from = copied[size_t(r)];
    if (end > from)
      std::memcpy(out + size_t(r) * cols + from, rows + size_t(r) * cols + from,
                  size_t(end - from) * sizeof(int16_t));
    from = std::max(from, end);
  };
  int32_t count = 0;
  int32_t seen = progress.above ? progress.above->load(std::memory_order_acquire) : cols;
  while (done[size_t(n - 1)] < cols) {
    // The row above the first as far as it lets the first row move on by a cell at least.
    const int32_t need = std::min(cols, done[0] + 2);
    if (seen < need) seen = WaitSpikeColumns(progress.above, need);
    for (int r = 0; r < n; ++r) {
      int32_t& d = done[size_t(r)];
      if (d >= cols) continue;
      const int32_t aboveDone = r == 0 ? seen : done[size_t(r - 1)];
      // Cell i needs cell i + 1 of the row above.
      const int32_t to = std::min({cols - 1, aboveDone - 1, d + SpikeRowPiece});
      if (to > d) {
        // The cells up to `to` (its right neighbour) as read.
        copyTo(r, to + 1);
        const int16_t* a = r == 0 ? above : out + size_t(r - 1) * cols;
        count += RemoveSpikesRowBlocks(a, out + size_t(r) * cols, rows + size_t(r + 1) * cols, d,
                                       to, threshold, nullptr, avx2);
        d = to;
      }
      if (d == cols - 1) {
        copyTo(r, cols);  // the last cell stays as it is
        d = cols;
      }
    }
    PublishSpikeColumns(progress.own, done[size_t(n - 1)]);
  }
  return count;
}

// Whether a group is taken in vectors: where a sample of its middle row has more than one
// candidate (a cell passing the four tests against the unprocessed rows) in 16. Either way
// gives the same cells; cell by cell is faster where spikes are rare.
bool DenseSpikes(const int16_t* rows, int n, int cols, int32_t threshold) {
  const int r = n / 2;
  const int16_t* a = rows + size_t(r - 1) * cols;
  const int16_t* c = a + cols;
  const int16_t* b = c + cols;
  const int from = std::max(1, cols / 2 - 128), to = std::min(cols - 1, from + 256);
  const int64_t t2 = 2 * int64_t(threshold);
  int candidates = 0;
  for (int i = from; i < to; ++i) {
    const int32_t d2 = 2 * int32_t(c[i]);
    candidates += std::abs(d2 - (int32_t(c[i - 1]) + c[i + 1])) > t2 &&
                  std::abs(d2 - (int32_t(a[i]) + b[i])) > t2 &&
                  std::abs(d2 - (int32_t(a[i - 1]) + b[i + 1])) > t2 &&
                  std::abs(d2 - (int32_t(a[i + 1]) + b[i - 1])) > t2;
  }
  return 16 * candidates > to - from;
}

}  // namespace

int32_t RemoveSpikesRows(const int16_t* above, const int16_t* rows, int n, int cols,
                         int32_t threshold, int16_t* out, const SpikeProgress& progress) {
  int32_t count = 0;
  for (int r = 0; r < n;) {
    const int g = std::min(SpikeGroup, n - r);
    const int16_t* a = r == 0 ? above : out + size_t(r - 1) * cols;
    const int16_t* src = rows + size_t(r) * cols;
    int16_t* o = out + size_t(r) * cols;
    // The groups before this one are done whole.
    SpikeProgress p;
    p.above = r == 0 ? progress.above : nullptr;
    p.own = r + g == n ? progress.own : nullptr;
    const bool vectors = SpikeGroupMode != 0 && g == SpikeGroup && cols >= 3 && HasAvx2() &&
                         (SpikeGroupMode == 2 || DenseSpikes(src, g, cols, threshold));
    if (vectors) {
      count += SpikeGroupAvx2(a, src, cols, threshold, o, p);
    } else {
      count += SpikeRowsInPieces(a, src, g, cols, threshold, o, p);
    }
    r += g;
  }
  PublishSpikeColumns(progress.own, cols);
  return count;
}

namespace {

// The median rows L cells at a time; the counts are kept per lane (at most 16384 / L each).
template <int Bytes>
__attribute__((always_inline)) inline int32_t MedianRowHorizontalImpl(const int16_t* c, int cols,
                                                                      int16_t* out) {
  typedef typename HeightVector<Bytes>::V V;
  constexpr int L = Bytes / 2;
  if (cols <= 0) return 0;
  int32_t count = 0;
  out[0] = c[0];
  out[cols - 1] = c[cols - 1];
  int i = 1;
  V counts = {};
  for (; i + L < cols; i += L) {
    V l, x, r;
    std::memcpy(&l, c + i - 1, sizeof l);
    std::memcpy(&x, c + i, sizeof x);
    std::memcpy(&r, c + i + 1, sizeof r);
    const V lo = l < x ? l : x, hi = l < x ? x : l;
    const V m0 = hi < r ? hi : r;
    const V m = lo > m0 ? lo : m0;
    counts -= (V)(m != x);
    std::memcpy(out + i, &m, sizeof m);
  }
  for (int l = 0; l < L; ++l) count += counts[l];
  for (; i + 1 < cols; ++i) {
    const int16_t m = int16_t(Median3(c[i - 1], c[i], c[i + 1]));
    count += m != c[i];
    out[i] = m;
  }
  return count;
}

template <int Bytes>
__attribute__((always_inline)) inline int32_t MedianRowFullImpl(const int16_t* a, const int16_t* c,
                                                                const int16_t* b, int cols,
                                                                int16_t* out) {
  typedef typename HeightVector<Bytes>::V V;
  constexpr int L = Bytes / 2;
  if (cols <= 0) return 0;
  int32_t count = 0;
  // First and last cell: the vertical median (for one column the same cell twice).
  for (int i : {0, cols - 1}) {
    const int16_t m = int16_t(Median3(a[i], c[i], b[i]));
    out[i] = m;
  }
  count += out[0] != c[0];
  if (cols > 1) count += out[cols - 1] != c[cols - 1];
  auto med = [](V x, V y, V z) {
    const V lo = x < y ? x : y, hi = x < y ? y : x;
    const V m0 = hi < z ? hi : z;
    return lo > m0 ? lo : m0;
  };
  int i = 1;
  V counts = {};
  for (; i + L < cols; i += L) {
    V l, x, r, u, d;
    std::memcpy(&l, c + i - 1, sizeof l);
    std::memcpy(&x, c + i, sizeof x);
    std::memcpy(&r, c + i + 1, sizeof r);
    std::memcpy(&u, a + i, sizeof u);
    std::memcpy(&d, b + i, sizeof d);
    const V hm = med(l, x, r), vm = med(u, x, d);
    const V changed = (V)((hm != x) & (vm != x));
    // (hm + vm) div 2 without leaving 16 bits: the floor of the mean, then one up where the sum
    // is negative and odd (div truncates toward zero).
    const V floorMean = (hm & vm) + ((hm ^ vm) >> 1);
    const V mean = floorMean + ((V)(floorMean < 0) & ((hm ^ vm) & 1));
    const V v = changed ? mean : x;
    counts -= changed;
    std::memcpy(out + i, &v, sizeof v);
  }
  for (int l = 0; l < L; ++l) count += counts[l];
  for (; i + 1 < cols; ++i) {
    const int32_t ci = c[i];
    const int32_t hm = Median3(c[i - 1], ci, c[i + 1]);
    int32_t v = ci;
    if (hm != ci) {
      const int32_t vm = Median3(a[i], ci, b[i]);
      if (vm != ci) {
        v = (hm + vm) / 2;  // div 2: truncated toward zero
        ++count;
      }
    }
    out[i] = int16_t(v);
  }
  return count;
}

RG_TARGET_AVX2 int32_t MedianRowHorizontalAvx2(const int16_t* c, int cols, int16_t* out) {
  return MedianRowHorizontalImpl<32>(c, cols, out);
}
int32_t MedianRowHorizontalBase(const int16_t* c, int cols, int16_t* out) {
  return MedianRowHorizontalImpl<16>(c, cols, out);
}
RG_TARGET_AVX2 int32_t MedianRowFullAvx2(const int16_t* a, const int16_t* c, const int16_t* b,
                                         int cols, int16_t* out) {
  return MedianRowFullImpl<32>(a, c, b, cols, out);
}
int32_t MedianRowFullBase(const int16_t* a, const int16_t* c, const int16_t* b, int cols,
                          int16_t* out) {
  return MedianRowFullImpl<16>(a, c, b, cols, out);
}

}  // namespace

int32_t MedianRowHorizontal(const int16_t* c, int cols, int16_t* out) {
  if (HasAvx2()) return MedianRowHorizontalAvx2(c, cols, out);
  return MedianRowHorizontalBase(c, cols, out);
}

int32_t MedianRowFull(const int16_t* a, const int16_t* c, const int16_t* b, int cols,
                      int16_t* out) {
  if (HasAvx2()) return MedianRowFullAvx2(a, c, b, cols, out);
  return MedianRowFullBase(a, c, b, cols, out);
}

void RefineDoubleRow(const int16_t* a, int cols, int16_t* d) {
  for (int l = 0; l < cols; ++l) {
    const int16_t left = a[l == 0 ? 0 : l - 1];
    d[2 * l + 1] = a[l];
    // Empty when either neighbour is the empty marker (or below it); div 2 truncates.
    d[2 * l] =
        (left <= EmptyCell || a[l] <= EmptyCell) ? EmptyCell : int16_t((int32_t(left) + a[l]) / 2);
  }
}

void RefineBetweenRow(int16_t* p, const int16_t* d, int n) {
  for (int m = 0; m < n; ++m) {
    if (IsValidHeight(p[m]) && IsValidHeight(d[m])) {
      p[m] = int16_t((int32_t(p[m]) + d[m]) / 2);
    } else if (m > 0 && m + 1 < n) {
      // Vertical pair broken: the diagonal pairs, p[m - 1] being the value just computed.
      if (IsValidHeight(p[m + 1]) && IsValidHeight(d[m - 1]))
        p[m] = int16_t((int32_t(p[m + 1]) + d[m - 1]) / 2);
      else if (IsValidHeight(p[m - 1]) && IsValidHeight(d[m + 1]))
        p[m] = int16_t((int32_t(p[m - 1]) + d[m + 1]) / 2);
      else
        p[m] = EmptyCell;
    } else {
      p[m] = EmptyCell;
    }
  }
}

}  // namespace rg
