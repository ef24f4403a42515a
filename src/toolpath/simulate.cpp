// The surface a program cuts: the tool's lower surface swept continuously along every move,
// the lowest height it reaches over each grid point.
#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/workers.h"
#include "toolpath/toolpath.h"

namespace rg::toolpath {

std::vector<double> SweepMoves(const std::vector<Move>& moves, const ToolShape& s, int rows,
                               int columns, double x0, double xStep, double yTop, double yStep) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> cut(size_t(rows) * size_t(columns), inf);
  const double r = s.radius;
  // Bands of rows on the workers; each band takes every move that reaches it, so the result
  // is the same minimum whoever computes it.
  constexpr int BandRows = 16;
  const int64_t bands = (rows + BandRows - 1) / BandRows;
  ParallelFor(bands, [&](int64_t band) {
    const int rowFrom = int(band) * BandRows, rowTo = std::min(rows, rowFrom + BandRows) - 1;
    const double yHigh = yTop - rowFrom * yStep, yLow = yTop - rowTo * yStep;
    for (const Move& m : moves) {
      if (std::min(m.y0, m.y1) - r > yHigh || std::max(m.y0, m.y1) + r < yLow) continue;
      const double dx = m.x1 - m.x0, dy = m.y1 - m.y0;
      const double length = std::hypot(dx, dy);
      const double ex = length > 0 ? dx / length : 1, ey = length > 0 ? dy / length : 0;
      const int c0 = std::max(0, int(std::floor((std::min(m.x0, m.x1) - r - x0) / xStep)));
      const int c1 = std::min(columns - 1, int(std::ceil((std::max(m.x0, m.x1) + r - x0) / xStep)));
      const int r0 = std::max(rowFrom, int(std::floor((yTop - std::max(m.y0, m.y1) - r) / yStep)));
      const int r1 = std::min(rowTo, int(std::ceil((yTop - std::min(m.y0, m.y1) + r) / yStep)));
      for (int i = r0; i <= r1; ++i) {
        const double py = yTop - i * yStep - m.y0;
        double* row = cut.data() + size_t(i) * size_t(columns);
        for (int j = c0; j <= c1; ++j) {
          const double px = x0 + j * xStep - m.x0;
          const double along = px * ex + py * ey;
          const double side = std::fabs(-px * ey + py * ex);
          const double z = LowestOverMove(s, side, along, 0, m.z0, length, m.z1);
          if (z < row[j]) row[j] = z;
        }
      }
    }
  });
  return cut;
}

}  // namespace rg::toolpath
