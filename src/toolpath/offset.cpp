// Tool shapes, the inverse tool offset along a raster line, the clearance of a straight move
// over the grid points it passes, and the merging of a line's samples into few moves.
#include <algorithm>
#include <cmath>
#include <limits>

#include "toolpath/toolpath.h"

namespace rg::toolpath {

namespace {

constexpr double Infinity = std::numeric_limits<double>::infinity();

// Largest whole number of columns w with (w * along)^2 + dy^2 <= radius^2.
int HalfWidth(double radius, double dy, double along) {
  const double reach2 = radius * radius - dy * dy;
  if (reach2 < 0) return -1;
  int w = int(std::floor(std::sqrt(reach2) / along));
  while (w > 0 && (w * along) * (w * along) > reach2) --w;
  while (((w + 1) * along) * ((w + 1) * along) <= reach2) ++w;
  return w;
}

// Maximum of z over [c - w, c + w] for every c (van Herk / Gil-Werman, three comparisons a
// column whatever the width).
void SlidingMax(const double* z, int n, int w, std::vector<double>& out,
                std::vector<double>& forward, std::vector<double>& backward) {
  const int block = 2 * w + 1;
  const int padded = n + 2 * w;
  const int total = (padded + block - 1) / block * block;
  forward.assign(size_t(total), -Infinity);
  backward.assign(size_t(total), -Infinity);
  auto at = [&](int k) { return k >= w && k < w + n ? z[k - w] : -Infinity; };
  for (int start = 0; start < total; start += block) {
    double run = -Infinity;
    for (int k = start; k < start + block; ++k) forward[size_t(k)] = run = std::max(run, at(k));
    run = -Infinity;
    for (int k = start + block - 1; k >= start; --k)
      backward[size_t(k)] = run = std::max(run, at(k));
  }
  out.resize(size_t(n));
  // Window of column c is padded positions [c, c + 2w].
  for (int c = 0; c < n; ++c)
    out[size_t(c)] = std::max(backward[size_t(c)], forward[size_t(c + 2 * w)]);
}

// max over t < count of a[t] + b[t]; four running maxima keep the additions independent (the
// maximum is the same in any order).
double MaxSum(const double* a, const double* b, int count) {
  double m0 = -Infinity, m1 = -Infinity, m2 = -Infinity, m3 = -Infinity;
  int t = 0;
  for (; t + 4 <= count; t += 4) {
    m0 = std::max(m0, a[t] + b[t]);
    m1 = std::max(m1, a[t + 1] + b[t + 1]);
    m2 = std::max(m2, a[t + 2] + b[t + 2]);
    m3 = std::max(m3, a[t + 3] + b[t + 3]);
  }
  for (; t < count; ++t) m0 = std::max(m0, a[t] + b[t]);
  return std::max(std::max(m0, m1), std::max(m2, m3));
}

// The rows of the grid that lie under the tool on a line at `across`, nearest first.
struct BandRow {
  int row;
  double dy;
  int w;                    // half width in columns
  std::vector<double> k;    // -lift at 0 .. w columns
  std::vector<double> kk;   // the same over -w .. w
  std::vector<double> z;    // the row's heights in mm
  std::vector<double> top;  // sliding maximum of the row over the half width
  std::vector<double> own;  // at least the row's own offset at each column (exact where scanned)
};

std::vector<BandRow> Band(const LineGrid& g, const ToolShape& s, double across) {
  std::vector<BandRow> band;
  const int first = std::max(0, int(std::floor((across - s.radius) / g.across)) - 1);
  const int last = std::min(g.rows - 1, int(std::ceil((across + s.radius) / g.across)) + 1);
  for (int i = first; i <= last; ++i) {
    const double dy = std::fabs(i * g.across - across);
    const int w = HalfWidth(s.radius, dy, g.along);
    if (w < 0) continue;
    BandRow r{i, dy, w, {}, {}, {}, {}, {}};
    r.k.resize(size_t(w) + 1);
    r.z.resize(size_t(g.columns));
    if (!g.transposed) {
      const int16_t* cells = g.cells.data() + size_t(i) * size_t(g.columns);
      for (int j = 0; j < g.columns; ++j) r.z[size_t(j)] = g.zOrigin + cells[j] * g.zStep;
    }
    for (int d = 0; d <= w; ++d) r.k[size_t(d)] = -s.Lift(std::hypot(dy, d * g.along));
    r.kk.resize(size_t(2 * w + 1));
    for (int d = -w; d <= w; ++d) r.kk[size_t(d + w)] = r.k[size_t(std::abs(d))];
    band.push_back(std::move(r));
  }
  if (g.transposed) {  // one pass over the relief's rows fills every row of the band
    const size_t stride = size_t(g.rows);
    for (int c = 0; c < g.columns; ++c) {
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
  std::vector<double> forward, backward;
  for (BandRow& r : band) {
    const double* z = r.z.data();
    SlidingMax(z, n, r.w, r.top, forward, backward);
    const double peak = r.k[0];
    r.own.resize(size_t(n));
    for (int c = 0; c < n; ++c) r.own[size_t(c)] = r.top[size_t(c)] + peak;
    if (s.kind == ToolKind::Flat) {  // a flat bottom lifts nothing: the window maximum
      for (int c = 0; c < n; ++c) offset[size_t(c)] = std::max(offset[size_t(c)], r.own[size_t(c)]);
      continue;
    }
    for (int c = 0; c < n; ++c) {
      if (r.own[size_t(c)] <= offset[size_t(c)]) continue;  // nothing in this row reaches higher
      const int from = std::max(0, c - r.w), to = std::min(n - 1, c + r.w);
      const double own = MaxSum(z + from, r.kk.data() + (from - c + r.w), to - from + 1);
      r.own[size_t(c)] = own;
      offset[size_t(c)] = std::max(offset[size_t(c)], own);
    }
  }
}

}  // namespace

double ToolShape::Lift(double d) const {
  d = std::min(std::fabs(d), radius);
  switch (kind) {
    case ToolKind::Ball:
      return radius - std::sqrt(std::max(0.0, radius * radius - d * d)) - tipLift;
    case ToolKind::Flat: return -tipLift;
    case ToolKind::Vee: return coneSlope * d - tipLift;
  }
  return 0;
}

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
  const double reach2 = s.radius * s.radius - dy * dy;
  if (reach2 < 0) return Infinity;
  const double reach = std::sqrt(reach2);
  const double lo = std::max(ua, q - reach), hi = std::min(ub, q + reach);
  if (lo > hi) return Infinity;
  if (ub - ua <= 1e-12) return std::min(za, zb) + s.Lift(std::sqrt(dy * dy + (ua - q) * (ua - q)));
  const double m = (zb - za) / (ub - ua);
  // The tip height plus the lift is convex along the move: its free minimum, then clamped.
  double u = lo;
  switch (s.kind) {
    case ToolKind::Ball: u = q - m * reach / std::sqrt(1 + m * m); break;
    case ToolKind::Flat: u = m > 0 ? lo : hi; break;
    case ToolKind::Vee: {
      const double k = s.coneSlope;
      if (m >= k)
        u = lo;
      else if (m <= -k)
        u = hi;
      else
        u = q - m * dy / std::sqrt(k * k - m * m);
      break;
    }
  }
  u = std::clamp(u, lo, hi);
  return za + m * (u - ua) + s.Lift(std::sqrt(dy * dy + (u - q) * (u - q)));
}

void OffsetAlongLine(const LineGrid& g, const ToolShape& s, double across,
                     std::vector<double>& offset) {
  std::vector<BandRow> band = Band(g, s, across);
  OffsetFromBand(g, s, band, offset);
}

LinePlan PlanLine(const LineGrid& g, const ToolShape& s, double across, double tolerance) {
  const int n = g.columns;
  std::vector<BandRow> band = Band(g, s, across);
  std::vector<double> o;
  OffsetFromBand(g, s, band, o);

  // Between two samples the tool passes over points that its samples do not see: the largest
  // depth by which the straight move between the offsets would cut one of them.
  std::vector<double> raise(size_t(std::max(n - 1, 0)), 0.0);
  for (int c = 0; c + 1 < n; ++c) {
    const double za = o[size_t(c)], zb = o[size_t(c) + 1];
    const double ua = c * g.along, ub = (c + 1) * g.along;
    const double low = std::min(za, zb);
    double worst = 0;
    for (const BandRow& r : band) {
      // Every point of the row stands at most as high as the row's offset at the nearer sample.
      const double bound = std::max(r.own[size_t(c)], r.own[size_t(c) + 1]);
      if (bound - low <= worst) continue;
      const double* z = r.z.data();
      const int from = std::max(0, c - r.w), to = std::min(n - 1, c + 1 + r.w);
      for (int j = from; j <= to; ++j) {
        // The point is nearest to the move at the nearer of its two samples.
        const int near = j <= c ? c - j : j - c - 1;
        if (z[j] + r.k[size_t(std::min(near, r.w))] - low <= worst) continue;
        worst = std::max(worst, z[j] - LowestOverMove(s, r.dy, j * g.along, ua, za, ub, zb));
      }
    }
    raise[size_t(c)] = worst;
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
