// Gap closing: the fast dilation against the direct one, the margin, the inversions, the
// cut-out and whole runs with their files.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "files/workfiles.h"
#include "ops/gap_closing.h"
#include "ops/simd.h"
#include "ops_test_util.h"

namespace rg {
namespace {

using namespace opstest;
constexpr int16_t E = EmptyCell;

class GapClosing : public OpsDir {};

// Random reliefs with empty cells and both 16-bit extremes, equal and unequal steps, radii from
// none to several cells, and a row-table cache too small to hold the window.
TEST(FastDilation, MatchesTheDirectMethod) {
  std::mt19937 rng(11);
  const float steps[] = {0.05f, 0.1f, 0.15f, 0.2f, 0.07f};
  for (int trial = 0; trial < 400; ++trial) {
    HeightGrid g;
    g.rows = 1 + int(rng() % 40);
    g.columns = 1 + int(rng() % 90);
    g.cells = RandomCells(rng, size_t(g.rows) * g.columns, -100, 100);
    for (auto& c : g.cells) {
      const unsigned k = rng() % 40;
      if (k == 0) c = E;
      if (k == 1) c = 32767;
      if (k == 2) c = -32768;
    }
    const float xs = steps[rng() % 5], ys = steps[rng() % 5];
    const float r = 0.05f * float(rng() % 40);
    HeightGrid direct, fast;
    DilateGridDirect(g, BuildReachTable(r, xs, ys, 0.01f, g.columns, g.rows), direct);
    // Both vector paths: SSE2 for every other trial, AVX2 where the processor has it.
    VectorLevel = (trial % 2 == 0 && __builtin_cpu_supports("avx2")) ? 1 : 0;
    DilateGridFast(g, r, xs, ys, fast, (trial % 3 == 0) ? 1 : (size_t(64) << 20));
    VectorLevel = -1;
    ASSERT_EQ(direct.cells, fast.cells) << "trial " << trial << ": " << g.rows << "x" << g.columns
                                        << " R " << r << " steps " << xs << "/" << ys;
  }
}

// Steps no relief should have (zero, negative, NaN, tiny): both methods agree and stay bounded.
TEST(FastDilation, DegenerateSteps) {
  std::mt19937 rng(2);
  HeightGrid g;
  g.rows = 9;
  g.columns = 13;
  g.cells = RandomCells(rng, size_t(g.rows) * g.columns, -50, 50);
  const float nan = std::nanf("");
  const float cases[][2] = {
      {0.0f, 0.1f}, {-0.1f, 0.1f}, {nan, 0.1f}, {1e-30f, 1e-30f}, {0.1f, nan}};
  for (const auto& s : cases) {
    HeightGrid direct, fast;
    const ReachTable t = BuildReachTable(2.0f, s[0], s[1], 0.01f, g.columns, g.rows);
    EXPECT_LE(t.hx, g.columns);
    EXPECT_LE(t.hy, g.rows);
    DilateGridDirect(g, t, direct);
    DilateGridFast(g, 2.0f, s[0], s[1], fast);
    EXPECT_EQ(direct.cells, fast.cells) << s[0] << "/" << s[1];
  }
}

// Reach table: positions within R inside (0), the others the no-contact marker; the axes are
// in the table but take no part in the dilation.
TEST(ReachTable, WidthsAndInsidePositions) {
  const ReachTable t = BuildReachTable(0.25f, 0.1f, 0.2f, 0.01f, 100, 100);
  EXPECT_EQ(t.hx, 2);                     // Int(0.5 / 0.1) = 4 (just below 5), raised to 5
  EXPECT_EQ(t.hy, 1);                     // Int(0.5 / 0.2) = 2, raised to 3
  EXPECT_EQ(t.At(1, 1), 0);               // sqrt(0.01 + 0.04) = 0.2236
  EXPECT_EQ(t.At(2, 1), ReachNoContact);  // sqrt(0.04 + 0.04) = 0.2828
  EXPECT_EQ(t.At(-2, 0), 0);
  EXPECT_EQ(MarginWidth(0.5f, 0.1f), 5);
  EXPECT_EQ(MarginWidth(0.01f, 0.1f), 1);
  EXPECT_EQ(MarginWidth(4.9f, 1e-6f), -1);
  EXPECT_EQ(MarginWidth(1.0f, -0.1f), -1);
}

struct Closed {
  Relief before, after;
};

Closed CloseOn(const ReliefHeader& h, const std::vector<int16_t>& cells, float r) {
  Closed run;
  WriteRelief(ReliefWorkFile, h, cells);
  run.before = ReadRelief(ReliefWorkFile);
  ResultState = 0;
  CloseGaps(r);
  run.after = ReadRelief(ReliefWorkFile);
  return run;
}

// A one-cell hole closes when the diagonal distance is at most R, and stays below it; the
// result keeps its place and size, with lowest height 0 and format byte 255; the work files
// of the operation are gone and the backup holds the relief as it was.
TEST_F(GapClosing, OneCellHole) {
  const int n = 12;
  std::vector<int16_t> cells(size_t(n) * n, 100);
  cells[5 * n + 5] = 0;
  ReliefHeader h = MakeHeader(n, n);
  h.zOrigin = 2.5f;
  for (float r : {0.15f, 0.12f}) {  // diagonal 0.1414
    const Closed run = CloseOn(h, cells, r);
    ASSERT_EQ(ResultState, 0);
    std::vector<int16_t> want = cells;
    if (r > 0.141f) std::fill(want.begin(), want.end(), 0);
    EXPECT_EQ(run.after.cells, want) << r;
    const ReliefHeader& a = run.after.header;
    EXPECT_EQ(a.formatByte, 255);
    EXPECT_EQ(a.columnCount, n);
    EXPECT_EQ(a.rowCount, n);
    EXPECT_EQ(a.lowestHeight, 0);
    EXPECT_EQ(a.highestHeight, r > 0.141f ? 0 : 100);
    EXPECT_FLOAT_EQ(a.xOrigin, h.xOrigin);
    EXPECT_FLOAT_EQ(a.yOrigin, h.yOrigin);
    EXPECT_EQ(a.zOrigin, h.zOrigin);
    EXPECT_EQ(a.xStep, h.xStep);
    EXPECT_EQ(a.zStep, h.zStep);
    EXPECT_EQ(ReliefName(a), "DEFREL");
    EXPECT_FALSE(Exists(SecondReliefFile));
    EXPECT_FALSE(Exists(SecondReliefBackup));
    EXPECT_EQ(ReadBytes(ReliefBackupFile), ReliefFileBytes(run.before.header, run.before.cells));
  }
}

// A straight step between two levels along a column keeps its place; a groove narrower than
// the disk is filled, a wider one keeps its form.
TEST_F(GapClosing, StepsAndGrooves) {
  const int cols = 20, rows = 10;
  std::vector<int16_t> step(size_t(cols) * rows), narrow(step.size()), wide(step.size());
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      step[size_t(y) * cols + x] = x < 9 ? 0 : 50;
      narrow[size_t(y) * cols + x] = (x == 9 || x == 10) ? 20 : 80;  // 2 cells wide
      wide[size_t(y) * cols + x] = (x >= 5 && x < 15) ? 20 : 80;     // 10 cells wide
    }
  const Closed s = CloseOn(MakeHeader(cols, rows), step, 0.3f);
  EXPECT_EQ(s.after.cells, step);
  const Closed n = CloseOn(MakeHeader(cols, rows), narrow, 0.3f);
  EXPECT_EQ(n.after.cells, std::vector<int16_t>(narrow.size(), 0));  // all 80, shifted to 0
  const Closed w = CloseOn(MakeHeader(cols, rows), wide, 0.3f);
  std::vector<int16_t> wantWide = wide;
  for (auto& c : wantWide) c = int16_t(c - 20);
  EXPECT_EQ(w.after.cells, wantWide);
}

// The margin: r = Round(R / X step) cells on every side at the relief's lowest Z; with Z origin 1
// and Z step 0.01 a lowest height of 5 fills the margin at -95.
TEST_F(GapClosing, MarginCellsAndOrigin) {
  ReliefHeader h = MakeHeader(4, 3, 0.1f, 0.1f, 0.01f);
  h.zOrigin = 1.0f;
  const std::vector<int16_t> cells = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  WriteRelief("SRC.TMR", h, cells);
  AddReliefMargin("SRC.TMR", "WIDE.TMR", 0.5f, float(5 * 0.01L));
  ASSERT_EQ(ResultState, 0);
  const Relief w = ReadRelief("WIDE.TMR");
  ASSERT_EQ(w.header.columnCount, 14);
  ASSERT_EQ(w.header.rowCount, 13);
  ASSERT_EQ(w.cells.size(), size_t(14 * 13));
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 14; ++x) {
      const bool inside = x >= 5 && x < 9 && y >= 5 && y < 8;
      EXPECT_EQ(w.At(x, y), inside ? cells[size_t(y - 5) * 4 + (x - 5)] : -95) << x << "," << y;
    }
  EXPECT_FLOAT_EQ(w.header.xOrigin, 3.0f - 0.5f);
  EXPECT_FLOAT_EQ(w.header.yOrigin, 10.0f - 0.5f);
  EXPECT_EQ(w.header.lowestHeight, 5);  // the header's other fields stay as read
}

// A relief too wide for the margin is refused with 10, and the relief work file is put back
// byte for byte (also after a dilation that cannot run).
TEST_F(GapClosing, EarlyStopsPutTheReliefBack) {
  const uint16_t cols = 16380;
  std::vector<int16_t> cells(size_t(cols) * 2, 3);
  WriteRelief(ReliefWorkFile, MakeHeader(cols, 2), cells);
  const std::vector<uint8_t> before = ReadBytes(ReliefWorkFile);
  CloseGaps(0.5f);  // r = 5: 16390 columns
  EXPECT_EQ(ResultState, 10);
  EXPECT_EQ(ReadBytes(ReliefWorkFile), before);

  // A header whose rows the file does not hold: the first dilation cannot read its source.
  std::vector<int16_t> some(6 * 4, 1);
  WriteRelief(ReliefWorkFile, MakeHeader(6, 40), some);
  const std::vector<uint8_t> short_ = ReadBytes(ReliefWorkFile);
  ResultState = 0;
  CloseGaps(0.2f);
  EXPECT_EQ(ResultState, 10);
  EXPECT_EQ(ReadBytes(ReliefWorkFile), short_);
}

// Empty cells take part as very low heights and come out as 0; a relief of only empty cells
// comes out all 0.
TEST_F(GapClosing, EmptyCells) {
  const int cols = 8, rows = 6;
  std::vector<int16_t> cells(size_t(cols) * rows, 40);
  cells[2 * cols + 1] = E;
  cells[0] = E;
  const Closed r = CloseOn(MakeHeader(cols, rows), cells, 0.12f);  // no position off the axes
  std::vector<int16_t> want(cells.size(), 0);
  EXPECT_EQ(r.after.cells, want);  // 40 is the lowest valid height
  EXPECT_EQ(r.after.header.lowestHeight, 0);

  const Closed all = CloseOn(MakeHeader(cols, rows), std::vector<int16_t>(cells.size(), E), 0.3f);
  ASSERT_EQ(ResultState, 0);
  EXPECT_EQ(all.after.cells, want);
}

// Origins the widened header pushes out of range are reset by the first inversion: the
// result comes back at (r * X step, r * Y step) with Z origin 0.
TEST_F(GapClosing, WidenedOriginOutOfRange) {
  ReliefHeader h = MakeHeader(6, 6);
  h.xOrigin = -9999.8f;
  h.zOrigin = 1.0f;
  const Closed r = CloseOn(h, std::vector<int16_t>(36, 7), 0.5f);
  ASSERT_EQ(ResultState, 0);
  EXPECT_FLOAT_EQ(r.after.header.xOrigin, 0.5f);
  EXPECT_FLOAT_EQ(r.after.header.yOrigin, 0.5f);
  EXPECT_EQ(r.after.header.zOrigin, 0.0f);
}

// Two inversions give every cell back, empty ones and extremes included; a relief spanning
// 32768 or more is inverted around 0.
TEST_F(GapClosing, InversionWrapsAndUndoes) {
  const std::vector<int16_t> cells = {E, -32768, 32767, 0, 5, -5, E, 100, 1};
  ReliefHeader h = MakeHeader(3, 3);
  // Each inversion ends with a rescan of the relief work file, as the gap closing has one.
  WriteRelief(ReliefWorkFile, h, std::vector<int16_t>(9, 1));
  WriteRelief("A.TMR", h, cells);  // range 65535: T = 0
  InvertRelief("A.TMR", "B.TMR");
  ASSERT_EQ(ResultState, 0);
  const Relief b = ReadRelief("B.TMR");
  EXPECT_EQ(b.cells[2], -32767);  // 0 - 32767
  EXPECT_EQ(b.cells[1], -32768);  // 0 - (-32768) wraps
  InvertRelief("B.TMR", "C.TMR");
  EXPECT_EQ(ReadRelief("C.TMR").cells, cells);

  WriteRelief("D.TMR", h, {10, 20, 30, 40, 50, 60, 70, 80, 90});
  InvertRelief("D.TMR", "F.TMR");
  EXPECT_EQ(ReadRelief("F.TMR").cells, (std::vector<int16_t>{80, 70, 60, 50, 40, 30, 20, 10, 0}));

  ResultState = 0;
  InvertRelief("NONE.TMR", "G.TMR");  // unreadable source: the channel services' code
  EXPECT_NE(ResultState, 0);
  EXPECT_FALSE(Exists("G.TMR"));
}

// The cut-out: the area, shifted so that its lowest valid height is 0, empty cells 0, the
// shift clamped at 32767; an area outside the source is no cut-out.
TEST_F(GapClosing, CutOut) {
  ReliefHeader h = MakeHeader(4, 4);
  const std::vector<int16_t> cells = {1, 1, 1, 1, 1, -32766, 32767, 1, 1, E, 9, 1, 1, 1, 1, 1};
  WriteRelief("S.TMR", h, cells);
  ASSERT_TRUE(CutOutRelief("S.TMR", "T.TMR", 1, 1, 2, 2));
  const Relief t = ReadRelief("T.TMR");
  EXPECT_EQ(t.cells, (std::vector<int16_t>{0, 32767, 0, 32767}));  // 9 + 32766 clamps too
  EXPECT_EQ(t.header.lowestHeight, 0);
  EXPECT_EQ(t.header.highestHeight, 32767);
  EXPECT_FLOAT_EQ(t.header.xOrigin, h.xOrigin + h.xStep);
  EXPECT_FLOAT_EQ(t.header.yOrigin, h.yOrigin + h.yStep);  // P - (r0 + N) = 1 row
  EXPECT_FALSE(CutOutRelief("S.TMR", "U.TMR", 3, 0, 2, 2));
  EXPECT_FALSE(CutOutRelief("S.TMR", "U.TMR", 0, 0, 0, 2));
  EXPECT_FALSE(Exists("U.TMR"));
}

// A dilation that cannot read its source: message 28, ResultState 10, no target.
TEST_F(GapClosing, DilationWithoutSource) {
  DilateRelief("NONE.TMR", "OUT.TMR", 0.5f);
  EXPECT_EQ(ResultState, 10);
  EXPECT_FALSE(Exists("OUT.TMR"));
}

}  // namespace
}  // namespace rg
