#pragma once
// Finishing toolpaths for a relief: raster lines whose tool tip follows the exact inverse tool
// offset, raised wherever a straight move between two samples would cut into a grid point,
// merged within a tolerance, written as an NC program; and the exact sweep of such a program
// over the grid (the surface it cuts).
#include <cstdint>
#include <string>
#include <vector>

namespace rg::toolpath {

enum class ToolKind { Ball, Flat, Vee };

// The cutting end of a tool: below the tip's height, nothing; at lateral distance d from the
// axis (d <= radius) the tool's lower surface stands lift(d) above the tip.
struct ToolShape {
  ToolKind kind = ToolKind::Ball;
  double radius = 1.5;   // mm
  double coneSlope = 0;  // vee: rise of the cone per mm of radius (1 / tan of the half angle)
  double tipLift = 0;    // subtracted from every lift (see PlanningShape)
  double Lift(double d) const;
};

// A tool as given: ball:D, flat:D, vee:ANGLE:D.
struct Tool {
  ToolKind kind = ToolKind::Ball;
  double diameter = 3;
  double angle = 90;  // vee: included angle in degrees
  ToolShape Shape() const;
  std::string Text() const;  // "ball 3 mm" ...
};
bool ParseTool(const std::string& text, Tool& tool, std::string& problem);

// The planning uses a tool slightly wider than the real one, so that the coordinates rounded
// to the program's decimals (a lateral shift of at most this much) never bring a grid point
// into the real tool: a ball of radius R + e around the same centre, a flat disk of R + e, a
// cone lowered by e times its slope; each holds the real tool shifted by up to e.
inline constexpr double LateralMargin = 1e-4;  // mm; the program's X and Y have 4 decimals
ToolShape PlanningShape(const Tool& tool);

// The lowest height that the tool's lower surface reaches over the grid point at (q, dy) while
// its tip moves straight from (ua, za) to (ub, zb) along a line at lateral distance dy from the
// point (ua <= ub; q along the same axis). Infinity when the point never lies under the tool.
double LowestOverMove(const ToolShape& s, double dy, double q, double ua, double za, double ub,
                      double zb);

// A grid in the frame of one raster direction: rows across the lines, columns along them.
// Transposed, the cells stay in the relief's order (rows of `rows` cells, the highest Y first)
// and row i of the grid is column i of the relief, read from the bottom up.
struct LineGrid {
  int rows = 0, columns = 0;
  double along = 0, across = 0;   // mm between columns, between rows
  std::vector<int16_t> cells;     // rows * columns heights, empty cells already filled
  double zStep = 1, zOrigin = 0;  // height h is zOrigin + h * zStep mm
  bool transposed = false;
};

// One raster line at `across` mm from row 0: the tip height at each column (the offset),
// and the vertices of the moves (columns and tip heights), merged within `tolerance`.
struct LinePlan {
  std::vector<int> columns;
  std::vector<double> heights;
};
void OffsetAlongLine(const LineGrid& g, const ToolShape& s, double across,
                     std::vector<double>& offset);
LinePlan PlanLine(const LineGrid& g, const ToolShape& s, double across, double tolerance);

// The across positions of the lines over rows 0 .. rows-1: every `stepover` mm from the first
// row, and the last row when the spacing leaves it out.
std::vector<double> LinePositions(int rows, double across, double stepover);

// One straight move of a program, in world coordinates (mm).
struct Move {
  double x0, y0, z0, x1, y1, z1;
  bool rapid;
};

// The lowest height the tool reaches over each grid point along all the moves (infinity where
// it never passes). Grid points at x = x0 + column * xStep, y = yTop - row * yStep.
std::vector<double> SweepMoves(const std::vector<Move>& moves, const ToolShape& s, int rows,
                               int columns, double x0, double xStep, double yTop, double yStep);

}  // namespace rg::toolpath
