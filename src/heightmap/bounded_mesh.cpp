#include "heightmap/bounded_mesh.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <queue>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/workers.h"

namespace rg {

namespace {

// ---- border lines ----------------------------------------------------------------------------

// Heights along one border line: count points, point i at heights[i * stride].
// Returns the inner points (offsets 1 .. count - 2) that recursive halving keeps, in order.
void SimplifyLine(const int16_t* heights, long stride, int first, int last, double tol,
                  std::vector<int>& keep) {
  // An explicit stack keeps the recursion depth off the call stack.
  std::vector<std::pair<int, int>> todo{{first, last}};
  while (!todo.empty()) {
    auto [a, b] = todo.back();
    todo.pop_back();
    if (b - a < 2) continue;
    const double za = heights[a * stride], zb = heights[b * stride];
    const double slope = (zb - za) / double(b - a);
    double worst = tol;
    int at = -1;
    for (int i = a + 1; i < b; ++i) {
      const double e = std::fabs(double(heights[i * stride]) - (za + slope * double(i - a)));
      if (e > worst) worst = e, at = i;
    }
    if (at < 0) continue;
    keep.push_back(at);
    todo.push_back({at, b});
    todo.push_back({a, at});
  }
  std::sort(keep.begin(), keep.end());
}

// ---- one tile --------------------------------------------------------------------------------

struct Tri {
  int v[3];  // counter-clockwise
  int n[3];  // n[i]: the triangle across the edge opposite v[i] (v[i+1] -> v[i+2]), -1: none
};

struct Candidate {
  double error;
  int tri;
  uint32_t stamp;
  int x, y;
  bool operator<(const Candidate& o) const {
    if (error != o.error) return error < o.error;
    return tri > o.tri;  // a fixed order among equal errors
  }
};

inline long long Orient(long long ax, long long ay, long long bx, long long by, long long cx,
                        long long cy) {
  return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

// Floor and ceiling of a / b for b > 0.
inline long long FloorDiv(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && (a < 0)) --q;
  return q;
}
inline long long CeilDiv(long long a, long long b) { return -FloorDiv(-a, b); }

// The largest |h(x) - (base + gx x)| over x = xa .. xb, computed exactly as the scalar
// expression (a multiply, an add, a subtract, each rounded): two lanes of SSE2 at a time.
double RowMaxError(const int16_t* row, long long xa, long long xb, double base, double gx) {
  long long x = xa;
  double m = 0;
#if defined(__SSE2__)
  const __m128d vbase = _mm_set1_pd(base), vgx = _mm_set1_pd(gx);
  const __m128d sign = _mm_set1_pd(-0.0);
  __m128d vm0 = _mm_setzero_pd(), vm1 = _mm_setzero_pd();
  __m128d vx = _mm_set_pd(double(x + 1), double(x)), vx2 = _mm_set_pd(double(x + 3), double(x + 2));
  const __m128d four = _mm_set1_pd(4.0);
  for (; x + 3 <= xb; x += 4) {
    __m128i h16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x));
    const __m128i h32 = _mm_srai_epi32(_mm_unpacklo_epi16(h16, h16), 16);
    const __m128d h0 = _mm_cvtepi32_pd(h32), h1 = _mm_cvtepi32_pd(_mm_shuffle_epi32(h32, 0x0E));
    const __m128d e0 = _mm_andnot_pd(sign, _mm_sub_pd(h0, _mm_add_pd(vbase, _mm_mul_pd(vgx, vx))));
    const __m128d e1 = _mm_andnot_pd(sign, _mm_sub_pd(h1, _mm_add_pd(vbase, _mm_mul_pd(vgx, vx2))));
    vm0 = _mm_max_pd(vm0, e0);
    vm1 = _mm_max_pd(vm1, e1);
    vx = _mm_add_pd(vx, four);
    vx2 = _mm_add_pd(vx2, four);
  }
  vm0 = _mm_max_pd(vm0, vm1);
  double lanes[2];
  _mm_storeu_pd(lanes, vm0);
  m = std::max(lanes[0], lanes[1]);
#endif
  for (; x <= xb; ++x) {
    const double e = std::fabs(double(row[x]) - (base + gx * double(x)));
    m = e > m ? e : m;
  }
  return m;
}

class TileMesher {
 public:
  TileMesher(const HeightGridView& g, int x0, int y0, int x1, int y1, double tol)
      : g_(g), x0_(x0), y0_(y0), x1_(x1), y1_(y1), tol_(tol) {}

  // border: the tile's border points counter-clockwise from (x0, y0), corners included.
  void Run(const std::vector<std::pair<int, int>>& border, std::vector<uint32_t>& out) {
    // The four corners as two triangles, then the other border points one by one.
    const int c00 = AddVertex(x0_, y0_), c10 = AddVertex(x1_, y0_), c11 = AddVertex(x1_, y1_),
              c01 = AddVertex(x0_, y1_);
    tris_.push_back(Tri{{c00, c10, c11}, {-1, 1, -1}});
    tris_.push_back(Tri{{c00, c11, c01}, {-1, -1, 0}});
    stamp_.assign(2, 0);
    int hint = 0;
    for (const auto& [x, y] : border) {
      const bool corner = (x == x0_ || x == x1_) && (y == y0_ || y == y1_);
      if (corner) continue;
      hint = Locate(hint, x, y);
      hint = Insert(hint, x, y);
      dirty_.clear();
    }
    for (int t = 0; t < int(tris_.size()); ++t) Scan(t);
    while (!heap_.empty()) {
      const Candidate c = heap_.top();
      heap_.pop();
      if (stamp_[size_t(c.tri)] != c.stamp) continue;
      Insert(c.tri, c.x, c.y);
      std::sort(dirty_.begin(), dirty_.end());
      dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
      for (int t : dirty_) Scan(t);
      dirty_.clear();
    }
    out.reserve(out.size() + tris_.size() * 3);
    const uint32_t w = uint32_t(g_.columns);
    for (const Tri& t : tris_)
      for (int k = 0; k < 3; ++k)
        out.push_back(uint32_t(vy_[size_t(t.v[k])]) * w + uint32_t(vx_[size_t(t.v[k])]));
  }

 private:
  int AddVertex(int x, int y) {
    vx_.push_back(x);
    vy_.push_back(y);
    return int(vx_.size()) - 1;
  }

  long long OrientV(int a, int b, int x, int y) const {
    return Orient(vx_[size_t(a)], vy_[size_t(a)], vx_[size_t(b)], vy_[size_t(b)], x, y);
  }

  // Walks from triangle t towards (x, y); the triangle that holds the point (edges included).
  int Locate(int t, int x, int y) const {
    for (size_t guard = 0; guard < 4 * tris_.size() + 16; ++guard) {
      const Tri& tr = tris_[size_t(t)];
      int next = -1;
      for (int i = 0; i < 3; ++i)
        if (OrientV(tr.v[(i + 1) % 3], tr.v[(i + 2) % 3], x, y) < 0) {
          next = tr.n[i];
          break;
        }
      if (next < 0) return t;
      t = next;
    }
    // A walk that does not end: fall back to a plain search.
    for (int u = 0; u < int(tris_.size()); ++u) {
      const Tri& tr = tris_[size_t(u)];
      bool inside = true;
      for (int i = 0; i < 3 && inside; ++i)
        inside = OrientV(tr.v[(i + 1) % 3], tr.v[(i + 2) % 3], x, y) >= 0;
      if (inside) return u;
    }
    return t;
  }

  void Touch(int t) {
    ++stamp_[size_t(t)];
    dirty_.push_back(t);
  }

  int NewTri() {
    tris_.push_back(Tri{});
    stamp_.push_back(0);
    return int(tris_.size()) - 1;
  }

  void Relink(int nb, int from, int to) {
    if (nb < 0) return;
    Tri& t = tris_[size_t(nb)];
    for (int i = 0; i < 3; ++i)
      if (t.n[i] == from) {
        t.n[i] = to;
        return;
      }
  }

  // Inserts grid point (x, y), which lies in triangle t (possibly on one of its edges), and
  // restores the Delaunay property by edge flips. Returns a triangle next to the new point.
  int Insert(int t, int x, int y) {
    const int p = AddVertex(x, y);
    Tri tr = tris_[size_t(t)];
    int onEdge = -1;
    for (int i = 0; i < 3; ++i)
      if (OrientV(tr.v[(i + 1) % 3], tr.v[(i + 2) % 3], x, y) == 0) onEdge = i;
    std::vector<int>& stack = flipStack_;
    stack.clear();
    if (onEdge < 0) {
      const int a = tr.v[0], b = tr.v[1], c = tr.v[2];
      const int na = tr.n[0], nb = tr.n[1], nc = tr.n[2];
      const int t0 = t, t1 = NewTri(), t2 = NewTri();
      tris_[size_t(t0)] = Tri{{p, b, c}, {na, t1, t2}};
      tris_[size_t(t1)] = Tri{{p, c, a}, {nb, t2, t0}};
      tris_[size_t(t2)] = Tri{{p, a, b}, {nc, t0, t1}};
      Relink(nb, t, t1);
      Relink(nc, t, t2);
      Touch(t0), Touch(t1), Touch(t2);
      stack = {t0, t1, t2};
    } else {
      // Rotate so that the point lies on the edge opposite v[0]: t = (a, b, c), edge b -> c.
      const int i = onEdge;
      const int a = tr.v[i], b = tr.v[(i + 1) % 3], c = tr.v[(i + 2) % 3];
      const int u = tr.n[i], nb = tr.n[(i + 1) % 3], nc = tr.n[(i + 2) % 3];
      const int t0 = t, t1 = NewTri();
      int u0 = -1, u1 = -1;
      if (u >= 0) {
        const Tri ut = tris_[size_t(u)];
        int j = 0;
        while (ut.n[j] != t) ++j;
        const int d = ut.v[j];
        const int ubd = ut.n[(j + 1) % 3], udc = ut.n[(j + 2) % 3];
        u0 = u, u1 = NewTri();
        tris_[size_t(u0)] = Tri{{p, b, d}, {ubd, u1, t1}};
        tris_[size_t(u1)] = Tri{{p, d, c}, {udc, t0, u0}};
        Relink(udc, u, u1);
        Touch(u0), Touch(u1);
      }
      tris_[size_t(t0)] = Tri{{p, c, a}, {nb, t1, u1}};
      tris_[size_t(t1)] = Tri{{p, a, b}, {nc, u0, t0}};
      Relink(nc, t, t1);
      Touch(t0), Touch(t1);
      stack = {t0, t1};
      if (u >= 0) stack.push_back(u0), stack.push_back(u1);
    }
    // Lawson flips: every triangle on the stack has p at v[0]; its edge opposite p is tested.
    while (!stack.empty()) {
      const int s = stack.back();
      stack.pop_back();
      const Tri st = tris_[size_t(s)];
      const int u = st.n[0];
      if (u < 0) continue;
      const Tri ut = tris_[size_t(u)];
      int j = 0;
      while (ut.n[j] != s) ++j;
      const int q = ut.v[j];
      const int a = st.v[1], b = st.v[2];
      if (!InCircle(p, a, b, q)) continue;
      const int nBP = st.n[1], nPA = st.n[2];
      const int nAQ = ut.n[(j + 1) % 3], nQB = ut.n[(j + 2) % 3];
      tris_[size_t(s)] = Tri{{p, a, q}, {nAQ, u, nPA}};
      tris_[size_t(u)] = Tri{{p, q, b}, {nQB, nBP, s}};
      Relink(nAQ, u, s);
      Relink(nBP, s, u);
      Touch(s), Touch(u);
      stack.push_back(s);
      stack.push_back(u);
    }
    return t;
  }

  // True when q lies strictly inside the circle through p, a, b (counter-clockwise).
  bool InCircle(int p, int a, int b, int q) const {
    const long long qx = vx_[size_t(q)], qy = vy_[size_t(q)];
    const long long adx = vx_[size_t(p)] - qx, ady = vy_[size_t(p)] - qy;
    const long long bdx = vx_[size_t(a)] - qx, bdy = vy_[size_t(a)] - qy;
    const long long cdx = vx_[size_t(b)] - qx, cdy = vy_[size_t(b)] - qy;
    // Tiles are at most 4096 cells wide: every product stays below 2^51.
    const long long ad = adx * adx + ady * ady;
    const long long bd = bdx * bdx + bdy * bdy;
    const long long cd = cdx * cdx + cdy * cdy;
    const long long det =
        ad * (bdx * cdy - bdy * cdx) - bd * (adx * cdy - ady * cdx) + cd * (adx * bdy - ady * bdx);
    return det > 0;
  }

  // Finds the inner grid point of triangle t farthest from its plane; queues it when it lies
  // beyond the tolerance.
  void Scan(int t) {
    const Tri& tr = tris_[size_t(t)];
    const long long X[3] = {vx_[size_t(tr.v[0])], vx_[size_t(tr.v[1])], vx_[size_t(tr.v[2])]};
    const long long Y[3] = {vy_[size_t(tr.v[0])], vy_[size_t(tr.v[1])], vy_[size_t(tr.v[2])]};
    const int16_t* H = g_.heights;
    const long W = g_.columns;
    double Z[3];
    for (int k = 0; k < 3; ++k) Z[k] = H[Y[k] * W + X[k]];
    // Plane z = z0 + gx (x - x0) + gy (y - y0).
    const double e1x = double(X[1] - X[0]), e1y = double(Y[1] - Y[0]), e1z = Z[1] - Z[0];
    const double e2x = double(X[2] - X[0]), e2y = double(Y[2] - Y[0]), e2z = Z[2] - Z[0];
    const double nz = e1x * e2y - e1y * e2x;
    const double gx = -(e1y * e2z - e1z * e2y) / nz;
    const double gy = -(e1z * e2x - e1x * e2z) / nz;
    long long ylo = std::min({Y[0], Y[1], Y[2]}), yhi = std::max({Y[0], Y[1], Y[2]});
    ylo = std::max<long long>(ylo, y0_ + 1);
    yhi = std::min<long long>(yhi, y1_ - 1);
    double worst = tol_;
    int bx = -1, by = -1;
    for (long long y = ylo; y <= yhi; ++y) {
      long long xa = x0_ + 1, xb = x1_ - 1;
      for (int k = 0; k < 3; ++k) {
        const int k1 = (k + 1) % 3;
        // Left of (or on) the edge k -> k1: A x + B >= 0.
        const long long A = -(Y[k1] - Y[k]);
        const long long B = (X[k1] - X[k]) * (y - Y[k]) + (Y[k1] - Y[k]) * X[k];
        if (A > 0)
          xa = std::max(xa, CeilDiv(-B, A));
        else if (A < 0)
          xb = std::min(xb, FloorDiv(B, -A));
        else if (B < 0)
          xb = xa - 1;
      }
      if (xa > xb) continue;
      const int16_t* row = H + y * W;
      const double base = Z[0] + gy * double(y - Y[0]) - gx * double(X[0]);
      const double m = RowMaxError(row, xa, xb, base, gx);
      if (m > worst) {
        for (long long x = xa; x <= xb; ++x) {
          const double e = std::fabs(double(row[x]) - (base + gx * double(x)));
          if (e == m) {
            bx = int(x);
            break;
          }
        }
        by = int(y);
        worst = m;
      }
    }
    if (bx >= 0) heap_.push(Candidate{worst, t, stamp_[size_t(t)], bx, by});
  }

  const HeightGridView& g_;
  const int x0_, y0_, x1_, y1_;
  const double tol_;
  std::vector<int> vx_, vy_;
  std::vector<Tri> tris_;
  std::vector<uint32_t> stamp_;
  std::vector<int> dirty_, flipStack_;
  std::priority_queue<Candidate> heap_;
};

// A tile with points to cut out, as a quadtree: a block without such a point is a leaf meshed
// within the tolerance, a block with one is halved until it is a single cell, which gets its two
// triangles when its four corners are kept.
struct Leaf {
  int x0, y0, x1, y1;
  bool clean;
};

// Blocks of one tile, their border points in keys.
struct TileBlocks {
  std::vector<GridMesh::Block> blocks;
  std::vector<uint32_t> border;
  void Add(const HeightGridView& g, int x0, int y0, int x1, int y1,
           const std::vector<std::pair<int, int>>& points) {
    blocks.push_back({x0, y0, x1, y1, uint32_t(border.size()), uint32_t(points.size())});
    for (const auto& [x, y] : points)
      border.push_back(uint32_t(size_t(y) * size_t(g.columns) + size_t(x)));
  }
};

void SplitAroundCuts(const HeightGridView& g, int x0, int y0, int x1, int y1,
                     std::vector<Leaf>& leaves) {
  const size_t w = size_t(g.columns);
  bool clean = true;
  for (int y = y0; y <= y1 && clean; ++y)
    for (int x = x0; x <= x1 && clean; ++x) clean = g.valid[size_t(y) * w + size_t(x)] != 0;
  if (clean || (x1 - x0 == 1 && y1 - y0 == 1)) {
    leaves.push_back({x0, y0, x1, y1, clean});
    return;
  }
  const int xm = x1 - x0 >= 2 ? (x0 + x1) / 2 : x1, ym = y1 - y0 >= 2 ? (y0 + y1) / 2 : y1;
  SplitAroundCuts(g, x0, y0, xm, ym, leaves);
  if (xm < x1) SplitAroundCuts(g, xm, y0, x1, ym, leaves);
  if (ym < y1) SplitAroundCuts(g, x0, ym, xm, y1, leaves);
  if (xm < x1 && ym < y1) SplitAroundCuts(g, xm, ym, x1, y1, leaves);
}

// The leaves' sides are simplified like the tile border lines, piece by piece between the
// corners of all leaves that lie on them: both leaves along a piece then keep the same points,
// so that leaves of any size meet without T-junctions. Sides on the tile's border keep every
// point (the neighbouring tile keeps them all too).
void MeshAroundCuts(const HeightGridView& g, int tx0, int ty0, int tx1, int ty1, double tol,
                    std::vector<uint32_t>& out, TileBlocks& blocks) {
  std::vector<Leaf> leaves;
  SplitAroundCuts(g, tx0, ty0, tx1, ty1, leaves);
  const int tw = tx1 - tx0 + 1;
  std::vector<uint8_t> corner(size_t(tw) * size_t(ty1 - ty0 + 1), 0);
  auto mark = [&](int x, int y) { corner[size_t(y - ty0) * size_t(tw) + size_t(x - tx0)] = 1; };
  auto marked = [&](int x, int y) {
    return corner[size_t(y - ty0) * size_t(tw) + size_t(x - tx0)] != 0;
  };
  for (const Leaf& l : leaves)
    mark(l.x0, l.y0), mark(l.x1, l.y0), mark(l.x0, l.y1), mark(l.x1, l.y1);
  const long W = g.columns;
  std::vector<int> keep;
  // Points of a side from (ax, ay) to (bx, by), without the last: horizontal or vertical.
  auto side = [&](int ax, int ay, int bx, int by, std::vector<std::pair<int, int>>& border) {
    const bool horizontal = ay == by;
    const int lo = horizontal ? std::min(ax, bx) : std::min(ay, by);
    const int hi = horizontal ? std::max(ax, bx) : std::max(ay, by);
    const bool onTileBorder = horizontal ? (ay == ty0 || ay == ty1) : (ax == tx0 || ax == tx1);
    keep.clear();
    if (onTileBorder) {
      for (int v = lo + 1; v < hi; ++v) keep.push_back(v);
    } else {
      const int16_t* line = horizontal ? g.heights + ay * W : g.heights + ax;
      const long stride = horizontal ? 1 : W;
      int from = lo;
      for (int v = lo + 1; v <= hi; ++v) {
        if (v < hi && !(horizontal ? marked(v, ay) : marked(ax, v))) continue;
        const size_t at = keep.size();
        SimplifyLine(line, stride, from, v, tol, keep);
        std::sort(keep.begin() + ptrdiff_t(at), keep.end());
        if (v < hi) keep.push_back(v);
        from = v;
      }
    }
    const bool forward = horizontal ? bx > ax : by > ay;
    border.push_back({ax, ay});
    auto put = [&](int v) { border.push_back(horizontal ? std::pair(v, ay) : std::pair(ax, v)); };
    if (forward)
      for (int v : keep) put(v);
    else
      for (auto it = keep.rbegin(); it != keep.rend(); ++it) put(*it);
  };
  const size_t w = size_t(W);
  std::vector<std::pair<int, int>> border;
  for (const Leaf& l : leaves) {
    if (!l.clean) continue;  // a single cell with a point cut out
    if (l.x1 - l.x0 == 1 && l.y1 - l.y0 == 1) {
      const uint32_t a = uint32_t(size_t(l.y0) * w + size_t(l.x0)), b = a + 1, c = b + uint32_t(w),
                     d = a + uint32_t(w);
      out.insert(out.end(), {a, b, c, a, c, d});
      blocks.Add(g, l.x0, l.y0, l.x1, l.y1,
                 {{l.x0, l.y0}, {l.x1, l.y0}, {l.x1, l.y1}, {l.x0, l.y1}});
      continue;
    }
    border.clear();
    side(l.x0, l.y0, l.x1, l.y0, border);
    side(l.x1, l.y0, l.x1, l.y1, border);
    side(l.x1, l.y1, l.x0, l.y1, border);
    side(l.x0, l.y1, l.x0, l.y0, border);
    TileMesher m(g, l.x0, l.y0, l.x1, l.y1, tol);
    m.Run(border, out);
    blocks.Add(g, l.x0, l.y0, l.x1, l.y1, border);
  }
}

// Tile lines: 0, s, 2s, ..., last.
std::vector<int> TileLines(int count, int s) {
  std::vector<int> lines;
  for (int v = 0; v < count - 1; v += s) lines.push_back(v);
  lines.push_back(count - 1);
  return lines;
}

}  // namespace

void BuildBoundedMesh(const HeightGridView& grid, const BoundedMeshSettings& settings,
                      GridMesh& mesh) {
  mesh.triangles.clear();
  mesh.border.clear();
  if (grid.columns < 2 || grid.rows < 2 || grid.heights == nullptr) return;
  const int s = std::clamp(settings.tileSize, 2, 4096);
  const double tol = settings.tolerance;
  const std::vector<int> xs = TileLines(grid.columns, s), ys = TileLines(grid.rows, s);
  const int tx = int(xs.size()) - 1, ty = int(ys.size()) - 1;
  const long W = grid.columns;

  // Border lines: horizontal piece (i, j) runs along row ys[j] from xs[i] to xs[i + 1]; vertical
  // piece (i, j) along column xs[i] from ys[j] to ys[j + 1]. Each holds its inner points kept.
  std::vector<std::vector<int>> hor(size_t(tx) * size_t(ty + 1)), ver(size_t(tx + 1) * size_t(ty));
  // Tiles with a point to cut out are meshed cell by cell (dense).
  std::vector<uint8_t> dense(size_t(tx) * size_t(ty), 0);
  if (grid.valid)
    ParallelFor(int64_t(dense.size()), [&](int64_t k) {
      const int i = int(k % tx), j = int(k / tx);
      for (int y = ys[size_t(j)]; y <= ys[size_t(j + 1)] && !dense[size_t(k)]; ++y)
        for (int x = xs[size_t(i)]; x <= xs[size_t(i + 1)]; ++x)
          if (!grid.valid[size_t(y) * size_t(W) + size_t(x)]) {
            dense[size_t(k)] = 1;
            break;
          }
    });
  auto isDense = [&](int i, int j) {
    return i >= 0 && j >= 0 && i < tx && j < ty && dense[size_t(j) * tx + i];
  };
  auto keepAll = [](int first, int last, std::vector<int>& keep) {
    for (int v = first + 1; v < last; ++v) keep.push_back(v);
  };
  const int64_t pieces = int64_t(hor.size() + ver.size());
  if (settings.progress) settings.progress(0, int64_t(tx) * ty);  // the start, before the borders
  ParallelFor(pieces, [&](int64_t k) {
    if (k < int64_t(hor.size())) {
      const int i = int(k % tx), j = int(k / tx);
      if (isDense(i, j) || isDense(i, j - 1))
        keepAll(xs[size_t(i)], xs[size_t(i + 1)], hor[size_t(k)]);
      else
        SimplifyLine(grid.heights + ys[size_t(j)] * W, 1, xs[size_t(i)], xs[size_t(i + 1)], tol,
                     hor[size_t(k)]);
    } else {
      const int64_t m = k - int64_t(hor.size());
      const int i = int(m % (tx + 1)), j = int(m / (tx + 1));
      if (isDense(i, j) || isDense(i - 1, j))
        keepAll(ys[size_t(j)], ys[size_t(j + 1)], ver[size_t(m)]);
      else
        SimplifyLine(grid.heights + xs[size_t(i)], W, ys[size_t(j)], ys[size_t(j + 1)], tol,
                     ver[size_t(m)]);
    }
  });

  std::vector<std::vector<uint32_t>> out(size_t(tx) * size_t(ty));
  std::vector<TileBlocks> blocks(grid.valid ? out.size() : 0);
  const int64_t tiles = int64_t(out.size());
  // Tiles are meshed on the workers and reported on this thread as each one is done, in order,
  // at most a few tiles per worker ahead of the report.
  const int64_t window = std::max<int64_t>(8, 4 * WorkerCount());
  ParallelOrdered(
      tiles, window,
      [&](int64_t k) {
        const int i = int(k % tx), j = int(k / tx);
        const int x0 = xs[size_t(i)], x1 = xs[size_t(i + 1)];
        const int y0 = ys[size_t(j)], y1 = ys[size_t(j + 1)];
        auto done = [&] {
          if (settings.tileDone) settings.tileDone(k, out[size_t(k)]);
          if (!settings.keepTriangles) std::vector<uint32_t>().swap(out[size_t(k)]);
        };
        if (dense[size_t(k)]) {
          MeshAroundCuts(grid, x0, y0, x1, y1, tol, out[size_t(k)], blocks[size_t(k)]);
          done();
          return;
        }
        // Border counter-clockwise in (x, y): top edge left to right, right edge down, bottom edge
        // right to left, left edge up.
        std::vector<std::pair<int, int>> border;
        border.push_back({x0, y0});
        for (int x : hor[size_t(j) * tx + i]) border.push_back({x, y0});
        border.push_back({x1, y0});
        for (int y : ver[size_t(j) * (tx + 1) + i + 1]) border.push_back({x1, y});
        border.push_back({x1, y1});
        const auto& bottom = hor[size_t(j + 1) * tx + i];
        for (auto it = bottom.rbegin(); it != bottom.rend(); ++it) border.push_back({*it, y1});
        border.push_back({x0, y1});
        const auto& left = ver[size_t(j) * (tx + 1) + i];
        for (auto it = left.rbegin(); it != left.rend(); ++it) border.push_back({x0, *it});
        TileMesher m(grid, x0, y0, x1, y1, tol);
        m.Run(border, out[size_t(k)]);
        if (grid.valid) blocks[size_t(k)].Add(grid, x0, y0, x1, y1, border);
        done();
      },
      [&](int64_t k) {
        if (settings.progress) settings.progress(k + 1, tiles);
      });
  size_t total = 0;
  for (const auto& o : out) total += o.size();
  mesh.triangles.reserve(total);
  for (const auto& o : out) mesh.triangles.insert(mesh.triangles.end(), o.begin(), o.end());
  mesh.blocks.clear();
  mesh.blockBorder.clear();
  for (const TileBlocks& b : blocks) {
    const uint32_t at = uint32_t(mesh.blockBorder.size());
    for (GridMesh::Block k : b.blocks) {
      k.first += at;
      mesh.blocks.push_back(k);
    }
    mesh.blockBorder.insert(mesh.blockBorder.end(), b.border.begin(), b.border.end());
  }

  // The outer border, counter-clockwise from (0, 0).
  auto key = [&](int x, int y) { return uint32_t(y) * uint32_t(W) + uint32_t(x); };
  for (int i = 0; i < tx; ++i) {
    mesh.border.push_back(key(xs[size_t(i)], 0));
    for (int x : hor[size_t(i)]) mesh.border.push_back(key(x, 0));
  }
  for (int j = 0; j < ty; ++j) {
    mesh.border.push_back(key(xs[size_t(tx)], ys[size_t(j)]));
    for (int y : ver[size_t(j) * (tx + 1) + tx]) mesh.border.push_back(key(xs[size_t(tx)], y));
  }
  for (int i = tx - 1; i >= 0; --i) {
    mesh.border.push_back(key(xs[size_t(i + 1)], ys[size_t(ty)]));
    const auto& b = hor[size_t(ty) * tx + i];
    for (auto it = b.rbegin(); it != b.rend(); ++it)
      mesh.border.push_back(key(*it, ys[size_t(ty)]));
  }
  for (int j = ty - 1; j >= 0; --j) {
    mesh.border.push_back(key(0, ys[size_t(j + 1)]));
    const auto& b = ver[size_t(j) * (tx + 1)];
    for (auto it = b.rbegin(); it != b.rend(); ++it) mesh.border.push_back(key(0, *it));
  }
}

double MeasureMeshError(const HeightGridView& grid, const GridMesh& mesh) {
  // Every grid point lies in at least one triangle; its error is taken in each of them.
  const long W = grid.columns;
  const size_t n = mesh.TriangleCount();
  const int64_t chunks = int64_t((n + 4095) / 4096);
  std::vector<double> worst(size_t(chunks), 0.0);
  ParallelFor(chunks, [&](int64_t c) {
    double w = 0;
    for (size_t t = size_t(c) * 4096; t < std::min(n, size_t(c + 1) * 4096); ++t) {
      long long X[3], Y[3];
      double Z[3];
      for (int k = 0; k < 3; ++k) {
        const uint32_t key = mesh.triangles[3 * t + size_t(k)];
        X[k] = key % uint32_t(W), Y[k] = key / uint32_t(W);
        Z[k] = grid.heights[key];
      }
      const double e1x = double(X[1] - X[0]), e1y = double(Y[1] - Y[0]), e1z = Z[1] - Z[0];
      const double e2x = double(X[2] - X[0]), e2y = double(Y[2] - Y[0]), e2z = Z[2] - Z[0];
      const double nz = e1x * e2y - e1y * e2x;
      const double gx = -(e1y * e2z - e1z * e2y) / nz, gy = -(e1z * e2x - e1x * e2z) / nz;
      const long long ylo = std::min({Y[0], Y[1], Y[2]}), yhi = std::max({Y[0], Y[1], Y[2]});
      const long long xlo = std::min({X[0], X[1], X[2]}), xhi = std::max({X[0], X[1], X[2]});
      for (long long y = ylo; y <= yhi; ++y)
        for (long long x = xlo; x <= xhi; ++x) {
          bool inside = true;
          for (int k = 0; k < 3 && inside; ++k) {
            const int k1 = (k + 1) % 3;
            inside = Orient(X[k], Y[k], X[k1], Y[k1], x, y) * (nz > 0 ? 1 : -1) >= 0;
          }
          if (!inside) continue;
          const double z = Z[0] + gx * double(x - X[0]) + gy * double(y - Y[0]);
          w = std::max(w, std::fabs(double(grid.heights[y * W + x]) - z));
        }
    }
    worst[size_t(c)] = w;
  });
  double w = 0;
  for (double v : worst) w = std::max(w, v);
  return w;
}

}  // namespace rg
