// Tool shapes, the inverse tool offset along a raster line, the clearance of a straight move
// over the grid points it passes, and the merging of a line's samples into few moves.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include <immintrin.h>

#include "ops/simd.h"
#include "toolpath/toolpath.h"

namespace rg::toolpath {

namespace {

constexpr double Infinity = std::numeric_limits<double>::infinity();

[[gnu::always_inline]] inline double Reach2(const ToolShape& s, double dy) {
  return s.radius * s.radius - dy * dy;
}

[[gnu::always_inline]] inline double LiftOf(const ToolShape& s, double d) {
  d = std::min(std::fabs(d), s.radius);
  switch (s.kind) {
    case ToolKind::Ball:
      return s.radius - std::sqrt(std::max(0.0, s.radius * s.radius - d * d)) - s.tipLift;
    case ToolKind::Flat: return -s.tipLift;
    case ToolKind::Vee: return s.coneSlope * d - s.tipLift;
  }
  return 0;
}

// Largest whole number of columns w with (w * along)^2 + dy^2 <= radius^2.
int HalfWidth(double radius, double dy, double along) {
  const double reach2 = radius * radius - dy * dy;
  if (reach2 < 0) return -1;
  int w = int(std::floor(std::sqrt(reach2) / along));
  while (w > 0 && (w * along) * (w * along) > reach2) --w;
  while (((w + 1) * along) * ((w + 1) * along) <= reach2) ++w;
  return w;
}

// Maximum of z over [c - w, c + w] plus `add` for every c (van Herk / Gil-Werman, three
// comparisons a column whatever the width).
void SlidingMax(const double* z, int n, int w, double add, double* out,
                std::vector<double>& forward, std::vector<double>& backward) {
  const int block = 2 * w + 1;
  const int padded = n + 2 * w;
  const int total = (padded + block - 1) / block * block;
  // The row with w empty places before it and the rest of the last block after it.
  if (forward.size() < size_t(total)) forward.resize(size_t(total)), backward.resize(size_t(total));
  double* f = forward.data();
  double* b = backward.data();
  std::fill(b, b + w, -Infinity);
  std::copy(z, z + n, b + w);
  std::fill(b + w + n, b + total, -Infinity);
  for (int start = 0; start < total; start += block) {
    f[start] = b[start];
    for (int k = start + 1; k < start + block; ++k) f[k] = std::max(b[k], f[k - 1]);
    for (int k = start + block - 2; k >= start; --k) b[k] = std::max(b[k], b[k + 1]);
  }
  // Window of column c is padded positions [c, c + 2w].
  for (int c = 0; c < n; ++c) out[c] = std::max(b[c], f[c + 2 * w]) + add;
}

// The row's own offset at every column, out[c] = max over |d| <= w of z[c + d] + kk[w + d],
// RowBlock columns at a time held in registers, one kernel place after the other; `padded`
// holds z with w places of -infinity before it and w + RowBlock after, out has n + RowBlock
// places. The same sums and maxima as column by column, so the same values.
constexpr int RowBlock = 16;

void RowOffsetSse2(const double* padded, int n, const double* kk, int w, double* out) {
  for (int c = 0; c < n; c += RowBlock) {
    __m128d a[8];
    for (__m128d& v : a) v = _mm_set1_pd(-Infinity);
    for (int t = 0; t <= 2 * w; ++t) {
      const __m128d k = _mm_set1_pd(kk[t]);
      const double* p = padded + c + t;
      for (int l = 0; l < 8; ++l) a[l] = _mm_max_pd(a[l], _mm_add_pd(_mm_loadu_pd(p + 2 * l), k));
    }
    for (int l = 0; l < 8; ++l) _mm_storeu_pd(out + c + 2 * l, a[l]);
  }
}

RG_TARGET_AVX2 void RowOffsetAvx(const double* padded, int n, const double* kk, int w,
                                 double* out) {
  for (int c = 0; c < n; c += RowBlock) {
    __m256d a0 = _mm256_set1_pd(-Infinity), a1 = a0, a2 = a0, a3 = a0;
    const double* p = padded + c;
    for (int t = 0; t <= 2 * w; ++t, ++p) {
      const __m256d k = _mm256_broadcast_sd(kk + t);
      a0 = _mm256_max_pd(a0, _mm256_add_pd(_mm256_loadu_pd(p), k));
      a1 = _mm256_max_pd(a1, _mm256_add_pd(_mm256_loadu_pd(p + 4), k));
      a2 = _mm256_max_pd(a2, _mm256_add_pd(_mm256_loadu_pd(p + 8), k));
      a3 = _mm256_max_pd(a3, _mm256_add_pd(_mm256_loadu_pd(p + 12), k));
    }
    _mm256_storeu_pd(out + c, a0);
    _mm256_storeu_pd(out + c + 4, a1);
    _mm256_storeu_pd(out + c + 8, a2);
    _mm256_storeu_pd(out + c + 12, a3);
  }
}

void RowOffset(const double* padded, int n, const double* kk, int w, double* out) {
  HasAvx2() ? RowOffsetAvx(padded, n, kk, w, out) : RowOffsetSse2(padded, n, kk, w, out);
}

// The t < count where a[t] + b[t] > limit, into at; their number.
int PointsAboveSse2(const double* a, const double* b, int count, double limit, int* at) {
  int found = 0, t = 0;
  const __m128d l = _mm_set1_pd(limit);
  for (; t + 2 <= count; t += 2) {
    int mask =
        _mm_movemask_pd(_mm_cmpgt_pd(_mm_add_pd(_mm_loadu_pd(a + t), _mm_loadu_pd(b + t)), l));
    for (; mask != 0; mask &= mask - 1) at[found++] = t + __builtin_ctz(unsigned(mask));
  }
  for (; t < count; ++t)
    if (a[t] + b[t] > limit) at[found++] = t;
  return found;
}

RG_TARGET_AVX2 int PointsAboveAvx(const double* a, const double* b, int count, double limit,
                                  int* at) {
  int found = 0, t = 0;
  const __m256d l = _mm256_set1_pd(limit);
  for (; t + 4 <= count; t += 4) {
    const __m256d sum = _mm256_add_pd(_mm256_loadu_pd(a + t), _mm256_loadu_pd(b + t));
    int mask = _mm256_movemask_pd(_mm256_cmp_pd(sum, l, _CMP_GT_OQ));
    for (; mask != 0; mask &= mask - 1) at[found++] = t + __builtin_ctz(unsigned(mask));
  }
  for (; t < count; ++t)
    if (a[t] + b[t] > limit) at[found++] = t;
  return found;
}

int PointsAbove(const double* a, const double* b, int count, double limit, std::vector<int>& at) {
  return HasAvx2() ? PointsAboveAvx(a, b, count, limit, at.data())
                   : PointsAboveSse2(a, b, count, limit, at.data());
}

// The rows of the grid that lie under the tool on a line at `across`, nearest first.
struct BandRow {
  int row;
  double dy;
  int w;                     // half width in columns
  double reach2, reach;      // the footprint's half chord on the row, squared and itself
  std::vector<double> k;     // -lift at 0 .. w columns
  std::vector<double> near;  // -lift at the nearer sample of a move from c to c + 1, for the
                             // columns c - w .. c + 1 + w
  std::vector<double> kk;    // the same over -w .. w
  std::vector<double> z;     // the row's heights in mm
  std::vector<double> own;   // the row's own offset at each column (then RowBlock spare places)
};

// The rows under the tool on one line; the rows' storage stays with the thread from one line
// to the next.
std::vector<BandRow>& Band(const LineGrid& g, const ToolShape& s, double across) {
  thread_local std::vector<BandRow> band;
  size_t count = 0;
  const int first = std::max(0, int(std::floor((across - s.radius) / g.across)) - 1);
  const int last = std::min(g.rows - 1, int(std::ceil((across + s.radius) / g.across)) + 1);
  for (int i = first; i <= last; ++i) {
    const double dy = std::fabs(i * g.across - across);
    const int w = HalfWidth(s.radius, dy, g.along);
    if (w < 0) continue;
    if (band.size() <= count) band.emplace_back();
    BandRow& r = band[count++];
    r.row = i, r.dy = dy, r.w = w;
    r.reach2 = Reach2(s, dy);
    r.reach = r.reach2 < 0 ? 0 : std::sqrt(r.reach2);
    r.k.resize(size_t(w) + 1);
    r.z.resize(size_t(g.columns));
    if (!g.transposed) {
      const int16_t* cells = g.cells.data() + size_t(i) * size_t(g.columns);
      for (int j = 0; j < g.columns; ++j) r.z[size_t(j)] = g.zOrigin + cells[j] * g.zStep;
    }
    for (int d = 0; d <= w; ++d) r.k[size_t(d)] = -s.Lift(std::hypot(dy, d * g.along));
    r.near.resize(size_t(2 * w + 2));
    for (int t = 0; t <= w; ++t)
      r.near[size_t(t)] = r.near[size_t(2 * w + 1 - t)] = r.k[size_t(w - t)];
    r.kk.resize(size_t(2 * w + 1));
    for (int d = -w; d <= w; ++d) r.kk[size_t(d + w)] = r.k[size_t(std::abs(d))];
  }
  band.resize(count);
  if (g.transposed) {  // one pass over the relief's rows fills every row of the band
    // Eight of the relief's rows at a time, so that each band row is written a whole cache
    // line at a time while those eight rows' pieces stay at hand.
    const size_t stride = size_t(g.rows);
    constexpr int Tile = 8;
    int c = 0;
    for (; c + Tile <= g.columns; c += Tile)
      for (BandRow& r : band) {
        const int16_t* cells = g.cells.data() + size_t(g.columns - 1 - c) * stride + r.row;
        double* z = r.z.data() + c;
        for (int k = 0; k < Tile; ++k)
          z[k] = g.zOrigin + cells[-std::ptrdiff_t(k) * std::ptrdiff_t(stride)] * g.zStep;
      }
    for (; c < g.columns; ++c) {
      const int16_t* cells = g.cells.data() + size_t(g.columns - 1 - c) * stride;
      for (BandRow& r : band) r.z[size_t(c)] = g.zOrigin + cells[r.row] * g.zStep;
    }
  }
  std::stable_sort(band.begin(), band.end(),
                   [](const BandRow& a, const BandRow& b) { return a.dy < b.dy; });
  return band;
}

void OffsetFromBand(const LineGrid& g, const ToolShape& s, std::vector<BandRow>& band,
                    std::vector<double>& offset) {
  const int n = g.columns;
  offset.assign(size_t(n), -Infinity);
  thread_local std::vector<double> forward, backward;
  thread_local std::vector<double> padded;
  for (BandRow& r : band) {
    const double* z = r.z.data();
    r.own.resize(size_t(n) + RowBlock);
    if (s.kind == ToolKind::Flat) {  // a flat bottom lifts nothing: the window maximum
      SlidingMax(z, n, r.w, r.k[0], r.own.data(), forward, backward);
      for (int c = 0; c < n; ++c) offset[size_t(c)] = std::max(offset[size_t(c)], r.own[size_t(c)]);
      continue;
    }
    // The row's heights with w places of -infinity before and w + RowBlock after.
    padded.resize(size_t(n) + 2 * size_t(r.w) + RowBlock);
    std::fill(padded.begin(), padded.begin() + r.w, -Infinity);
    std::copy(z, z + n, padded.begin() + r.w);
    std::fill(padded.begin() + r.w + n, padded.end(), -Infinity);
    RowOffset(padded.data(), n, r.kk.data(), r.w, r.own.data());
    for (int c = 0; c < n; ++c) offset[size_t(c)] = std::max(offset[size_t(c)], r.own[size_t(c)]);
  }
}

}  // namespace

double ToolShape::Lift(double d) const { return LiftOf(*this, d); }

namespace {

// What the lowest reach over a move needs of the move alone (its slope) and of the row alone
// (the half chord of the footprint), worked out once for all the points that share them.
struct MoveSlope {
  double m = 0;
  double root = 1;  // ball: sqrt(1 + m^2); vee: sqrt(k^2 - m^2) where |m| < k
  MoveSlope(const ToolShape& s, double ua, double za, double ub, double zb) {
    if (ub - ua <= 1e-12) return;
    m = (zb - za) / (ub - ua);
    if (s.kind == ToolKind::Ball) root = std::sqrt(1 + m * m);
    if (s.kind == ToolKind::Vee && m < s.coneSlope && m > -s.coneSlope)
      root = std::sqrt(s.coneSlope * s.coneSlope - m * m);
  }
};

[[gnu::always_inline]] inline double Lowest(const ToolShape& s, double dy, double reach2,
                                            double reach, const MoveSlope& slope, double q,
                                            double ua, double za, double ub, double zb) {
  if (reach2 < 0) return Infinity;
  const double lo = std::max(ua, q - reach), hi = std::min(ub, q + reach);
  if (lo > hi) return Infinity;
  if (ub - ua <= 1e-12)
    return std::min(za, zb) + LiftOf(s, std::sqrt(dy * dy + (ua - q) * (ua - q)));
  const double m = slope.m;
  // The tip height plus the lift is convex along the move: its free minimum, then clamped.
  double u = lo;
  switch (s.kind) {
    case ToolKind::Ball: u = q - m * reach / slope.root; break;
    case ToolKind::Flat: u = m > 0 ? lo : hi; break;
    case ToolKind::Vee: {
      const double k = s.coneSlope;
      if (m >= k)
        u = lo;
      else if (m <= -k)
        u = hi;
      else
        u = q - m * dy / slope.root;
      break;
    }
  }
  u = std::clamp(u, lo, hi);
  return za + m * (u - ua) + LiftOf(s, std::sqrt(dy * dy + (u - q) * (u - q)));
}

[[gnu::always_inline]] inline double Lowest(const ToolShape& s, double dy, double q, double ua,
                                            double za, double ub, double zb) {
  const double reach2 = Reach2(s, dy);
  const double reach = reach2 < 0 ? 0 : std::sqrt(reach2);
  return Lowest(s, dy, reach2, reach, MoveSlope(s, ua, za, ub, zb), q, ua, za, ub, zb);
}

}  // namespace

ToolShape Tool::Shape() const {
  ToolShape s;
  s.kind = kind;
  s.radius = diameter / 2;
  if (kind == ToolKind::Vee) s.coneSlope = 1.0 / std::tan(angle / 2 * 3.14159265358979323846 / 180);
  return s;
}

ToolShape PlanningShape(const Tool& tool) {
  ToolShape s = tool.Shape();
  s.radius += LateralMargin;
  if (s.kind == ToolKind::Ball) s.tipLift = LateralMargin;
  if (s.kind == ToolKind::Vee) s.tipLift = s.coneSlope * LateralMargin;
  return s;
}

double LowestOverMove(const ToolShape& s, double dy, double q, double ua, double za, double ub,
                      double zb) {
  return Lowest(s, dy, q, ua, za, ub, zb);
}

void OffsetAlongLine(const LineGrid& g, const ToolShape& s, double across,
                     std::vector<double>& offset) {
  OffsetFromBand(g, s, Band(g, s, across), offset);
}

LinePlan PlanLine(const LineGrid& g, const ToolShape& s, double across, double tolerance) {
  const int n = g.columns;
  std::vector<BandRow>& band = Band(g, s, across);
  std::vector<double> o;
  OffsetFromBand(g, s, band, o);

  // Between two samples the tool passes over points that its samples do not see: the largest
  // depth by which the straight move between the offsets would cut one of them.
  std::vector<double> raise(size_t(std::max(n - 1, 0)), 0.0);
  int widest = 0;
  for (const BandRow& r : band) widest = std::max(widest, r.w);
  std::vector<int> passing(size_t(2 * widest + 2));
  // What each move needs of itself, then the rows one after the other (nearest first) over all
  // the moves, so that each row's heights and offsets are read in order. The depth of a move is
  // the largest over every row and point whatever the order; the pruning only skips what
  // cannot exceed the depth found so far.
  struct MoveNeeds {
    MoveSlope slope;
    int ahead;
  };
  thread_local std::vector<MoveNeeds> needs;
  needs.assign(size_t(std::max(n - 1, 0)), MoveNeeds{MoveSlope(s, 0, 0, 0, 0), 0});
  for (int c = 0; c + 1 < n; ++c) {
    const double za = o[size_t(c)], zb = o[size_t(c) + 1];
    // No grid column lies strictly between two samples, and a point behind the lower end gets
    // no nearer while the tool rises away from it: its lowest reach is at that end's sample,
    // which clears it. Only the points at and beyond the higher end can be cut (none on a
    // level move).
    if (za == zb) continue;
    const MoveSlope slope(s, c * g.along, za, (c + 1) * g.along, zb);
    // A ball's surface rises at least d / R per mm of distance d from the axis, a cone's at
    // least k d / R: a point e mm beyond the higher end gains at least (ub - u) e / R (times k)
    // of lift while the tip drops m (ub - u), so from e >= m R (m R / k) on its lowest reach is
    // at the sample. One column more than that is looked at.
    int ahead = widest;
    if (s.kind != ToolKind::Flat) {
      const double e =
          std::fabs(slope.m) * s.radius / (s.kind == ToolKind::Vee ? s.coneSlope : 1.0) / g.along;
      if (e < widest) ahead = std::min(widest, int(e * (1 + 1e-9)) + 1);
    }
    needs[size_t(c)] = {slope, ahead};
  }
  for (const BandRow& r : band) {
    const double* z = r.z.data();
    for (int c = 0; c + 1 < n; ++c) {
      const double za = o[size_t(c)], zb = o[size_t(c) + 1];
      if (za == zb) continue;
      const bool rising = za < zb;
      const double low = std::min(za, zb);
      double& worst = raise[size_t(c)];
      // Every point of the row stands at most as high as the row's offset at the nearer sample.
      const double bound = r.own[size_t(c) + (rising ? 1 : 0)];
      if (bound - low <= worst) continue;
      const MoveNeeds& move = needs[size_t(c)];
      const double ua = c * g.along, ub = (c + 1) * g.along;
      const int span = std::min(r.w, move.ahead);
      const int from = rising ? c + 1 : std::max(0, c - span);
      const int to = rising ? std::min(n - 1, c + 1 + span) : c;
      // A point is nearest to the move at the nearer of its two samples: only those that reach
      // above the move's lower end by more than the depth found so far are looked at closely.
      const int count = PointsAbove(z + from, r.near.data() + (from - (c - r.w)), to - from + 1,
                                    low + worst, passing);
      for (int t = 0; t < count; ++t) {
        const int j = from + passing[size_t(t)];
        worst = std::max(worst, z[j] - Lowest(s, r.dy, r.reach2, r.reach, move.slope, j * g.along,
                                              ua, za, ub, zb));
      }
    }
  }
  // Raising both ends of a move by its depth lifts the whole move by at least that much.
  std::vector<double> v(o);
  for (int c = 0; c + 1 < n; ++c) {
    v[size_t(c)] = std::max(v[size_t(c)], o[size_t(c)] + raise[size_t(c)]);
    v[size_t(c) + 1] = std::max(v[size_t(c) + 1], o[size_t(c) + 1] + raise[size_t(c)]);
  }

  // Merging: a move may pass anywhere between the raised samples (at or above them it clears
  // everything their own moves clear) and the offset plus the tolerance. From each vertex the
  // slopes that keep the move inside that corridor narrow sample by sample; the move ends at
  // the last sample where some slope is left, as low as that window allows.
  LinePlan plan;
  plan.columns.push_back(0);
  plan.heights.push_back(v[0]);
  int a = 0;
  double za = v[0];
  while (a < n - 1) {
    double lo = -Infinity, hi = Infinity;
    int best = a + 1;
    double bestLo = 0;
    for (int b = a + 1; b < n; ++b) {
      const double du = (b - a) * g.along;
      const double top = std::max(v[size_t(b)], o[size_t(b)] + tolerance);
      const double nextLo = std::max(lo, (v[size_t(b)] - za) / du);
      const double nextHi = std::min(hi, (top - za) / du);
      if (nextLo > nextHi && b > a + 1) break;
      lo = nextLo, hi = nextHi;
      best = b, bestLo = lo;
    }
    const double zb = std::max(v[size_t(best)], za + bestLo * ((best - a) * g.along));
    plan.columns.push_back(best);
    plan.heights.push_back(zb);
    a = best;
    za = zb;
  }
  return plan;
}

std::vector<double> LinePositions(int rows, double across, double stepover) {
  std::vector<double> at;
  const double span = (rows - 1) * across;
  for (int k = 0;; ++k) {
    const double v = k * stepover;
    if (v > span + 1e-9) break;
    at.push_back(std::min(v, span));
  }
  if (at.empty() || at.back() < span - 1e-9) at.push_back(span);
  return at;
}

}  // namespace rg::toolpath
