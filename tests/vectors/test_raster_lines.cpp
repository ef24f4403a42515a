// DrawToCell against a plain transcription of the line rule: every point k of a line at
// Round(k * ratio + last) with the products and sums in extended precision. The drawing
// steps its points in integers; these lines must land on the same cells with the same heights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "empty_memory_relief.h"
#include "relief/memory_relief.h"
#include "vectors/rasterise.h"
#include "vectors/vector_file.h"

using namespace rg;

namespace {

using rgtest::MakeRelief;

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The rule as written, on its own relief and pen.
struct ReferencePen {
  std::vector<int16_t> cells;
  int columns, rows;
  uint8_t rule;
  uint8_t lastCode = MoveTo;
  int32_t lastColumn = 0, lastRow = 0, lastHeight = 0, currentRow = 0;

  void Keep(int32_t c, int32_t h) {
    int16_t& cell = cells[size_t(currentRow) * columns + c];
    if (rule == KeepHigher ? h > cell : (cell == EmptyCell || h < cell)) cell = int16_t(h);
  }
  static int32_t Round(long double v) { return int32_t(int64_t(std::nearbyint(v))); }
  void Draw(uint8_t code, int32_t column, int32_t row, int32_t height) {
    column = Clamp(column, 0, columns - 1);
    row = Clamp(row, 0, rows - 1);
    height = Clamp(height, -32767, 32767);
    const int32_t dx = column - lastColumn, dy = row - lastRow;
    const int16_t steps = int16_t(std::abs(dx) > std::abs(dy) ? dx : dy);
    if (lastCode != MoveTo && std::abs(int32_t(steps)) >= 2) {
      const int32_t s = steps > 0 ? 1 : -1;
      const float rx = float((long double)dx / steps);
      const float ry = float((long double)dy / steps);
      const float rz = float((long double)(height - lastHeight) / steps);
      for (int32_t k = s; k != steps; k += s) {
        currentRow = Clamp(Round((long double)k * ry + lastRow), 0, rows - 1);
        Keep(Clamp(Round((long double)k * rx + lastColumn), 0, columns - 1),
             Clamp(Round((long double)k * rz + lastHeight), -32767, 32767));
      }
    }
    currentRow = row;
    Keep(column, height);
    lastCode = code;
    lastColumn = column;
    lastRow = row;
    lastHeight = height;
  }
};

struct Point {
  uint8_t code;
  int32_t column, row, height;
};

void ExpectSameDrawing(int columns, int rows, uint8_t rule, const std::vector<Point>& path) {
  MemoryRelief relief = MakeRelief(columns, rows);
  ReferencePen ref{std::vector<int16_t>(size_t(columns) * rows, EmptyCell), columns, rows, rule};
  BeginRasterDrawing(relief, rule);
  for (const Point& p : path) {
    DrawToCell(p.code, p.column, p.row, p.height);
    ref.Draw(p.code, p.column, p.row, p.height);
  }
  EndRasterDrawing();
  size_t differ = 0, first = 0;
  for (size_t i = 0; i < ref.cells.size(); ++i)
    if (relief.cells[i] != ref.cells[i] && differ++ == 0) first = i;
  EXPECT_EQ(differ, 0u) << columns << " x " << rows << " rule " << int(rule) << ": first at column "
                        << first % size_t(columns) << " row " << first / size_t(columns) << ": "
                        << relief.cells[first] << " instead of " << ref.cells[first];
}

}  // namespace

TEST(DrawToCellLines, RandomPolylinesMatchTheExtendedRule) {
  struct Grid {
    int columns, rows;
    int32_t heightSpan;  // heights drawn from [-span, span], beyond the clamp for the widest
    int points;
  };
  const Grid grids[] = {
      {64, 48, 40, 4000}, {300, 7, 70000, 4000}, {9, 300, 3000, 4000}, {2000, 1500, 65534, 600}};
  std::mt19937 random(12345);
  for (const Grid& g : grids) {
    for (uint8_t rule : {KeepHigher, KeepLower}) {
      std::uniform_int_distribution<int32_t> col(-3, g.columns + 2), row(-3, g.rows + 2),
          height(-g.heightSpan, g.heightSpan), kind(0, 9);
      std::vector<Point> path;
      for (int i = 0; i < g.points; ++i)
        path.push_back(
            {kind(random) == 0 ? MoveTo : DrawTo3D, col(random), row(random), height(random)});
      ExpectSameDrawing(g.columns, g.rows, rule, path);
    }
  }
}

TEST(DrawToCellLines, LongLinesHalfwayRowsAndSteepHeights) {
  // Lines over the widest grid, slopes that put rows and heights exactly on halves, and
  // height swings of the whole range over few steps.
  std::vector<Point> wide = {{MoveTo, 0, 0, -32767},       {DrawTo3D, 16383, 2, 32767},
                             {DrawTo3D, 0, 1, -32767},     {DrawTo3D, 16383, 0, 1},
                             {DrawTo3D, 16381, 2, -32767}, {DrawTo3D, 16379, 0, 32767}};
  ExpectSameDrawing(16384, 3, KeepHigher, wide);
  ExpectSameDrawing(16384, 3, KeepLower, wide);
  std::vector<Point> tall = {{MoveTo, 0, 0, 5}, {DrawTo3D, 2, 16383, -7}, {DrawTo3D, 1, 0, 32767}};
  ExpectSameDrawing(3, 16384, KeepLower, tall);
  std::vector<Point> halves;
  for (int steps = 2; steps < 40; ++steps)
    for (int d = -steps; d <= steps; ++d) {
      halves.push_back({MoveTo, 0, 20, 0});
      halves.push_back({DrawTo3D, steps, 20 + d, d * 7 + steps});
      halves.push_back({DrawTo3D, 0, 20 - d, -d});
    }
  ExpectSameDrawing(41, 41, KeepHigher, halves);
  ExpectSameDrawing(41, 41, KeepLower, halves);
}
