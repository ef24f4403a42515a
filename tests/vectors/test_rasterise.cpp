/*
 * Checks the drawing of pen paths into height grids at two levels. The cell tests bind an
 * in-memory relief with BeginRasterDrawing, feed points to DrawToCell and end the drawing before
 * comparing cells. The file tests write a vector file, run RasteriseVectorFile on it and read the
 * stored relief back, or check that the previous relief survived a failure. Success or failure is
 * read from the global ResultState, and the global XYWindow is part of the checked outcome.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "empty_memory_relief.h"
#include "relief/memory_relief.h"
#include "test_vector_file_fixture.h"
#include "vectors/rasterise.h"
#include "vectors/vector_file.h"

using namespace rg;
using rgtest::ReadBytes;
using rgtest::ReadStoredRelief;
using rgtest::WriteVectors;

namespace {

using rgtest::MakeRelief;

struct Cell {
  int column, row, height;
};

// Every non-empty cell of a built relief.
std::vector<Cell> Drawn(const MemoryRelief& r) {
  std::vector<Cell> out;
  // Rows form the outer loop, so the result comes out by row and then by column. The expected
  // lists must keep that order, because they are compared element by element.
  for (int k = 0; k < r.rows; ++k)
    for (int i = 0; i < r.columns; ++i)
      if (r.At(uint32_t(i), uint32_t(k)) != EmptyCell)
        out.push_back({i, k, r.At(uint32_t(i), uint32_t(k))});
  return out;
}

bool operator==(const Cell& a, const Cell& b) {
  return a.column == b.column && a.row == b.row && a.height == b.height;
}
// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints cells as
// (column,row:height) instead of raw bytes.
void PrintTo(const Cell& c, std::ostream* os) {
  *os << "(" << c.column << "," << c.row << ":" << c.height << ")";
}

class RasteriseTest : public rgtest::ScratchDirTest {};

}  // namespace

TEST(RoundLow32, HalvesToEvenAndIndefiniteOutOfRange) {
  // Halves go to the even neighbour: 0.5 gives 0, 1.5 gives 2 and -2.5 gives -2.
  EXPECT_EQ(RoundLow32(0.5L), 0);
  EXPECT_EQ(RoundLow32(1.5L), 2);
  EXPECT_EQ(RoundLow32(-2.5L), -2);
  EXPECT_EQ(RoundLow32(4294967301.0L), 5);  // low 32 bits of 2^32 + 5
  // 1e30 lies beyond the 64-bit integer range. Both it and NaN must give 0.
  EXPECT_EQ(RoundLow32(1e30L), 0);
  EXPECT_EQ(RoundLow32(std::nanl("")), 0);
}

TEST(DrawToCell, LinesAlongTheMajorAxisWithRoundedRowsAndHeights) {
  struct Step {
    int column, row, height;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<Cell> cells;  // sorted by row, then column
  };
  // The longer axis advances one cell at a time and the other is interpolated and rounded. From
  // (0,0) to (4,2), column 1 has row 0.5, which becomes 0, and column 3 has row 1.5, which becomes
  // 2. In the steep case the column grows by 1/4 per row, so row 2 has column 1.5, which becomes
  // 2, while the height falls by 2 per row.
  const Case cases[] = {
      {"first point after a move is only plotted", {{3, 2, 100}}, {{3, 2, 100}}},
      {"one cell apart: both ends, nothing between",
       {{0, 0, 10}, {1, 0, 20}},
       {{0, 0, 10}, {1, 0, 20}}},
      {"rows 0.5 and 1.5 round to even",
       {{0, 0, 0}, {4, 2, 40}},
       {{0, 0, 0}, {1, 0, 10}, {2, 1, 20}, {3, 2, 30}, {4, 2, 40}}},
      {"backwards along the same cells",
       {{4, 2, 40}, {0, 0, 0}},
       {{0, 0, 0}, {1, 0, 10}, {2, 1, 20}, {3, 2, 30}, {4, 2, 40}}},
      {"tie takes the row difference",
       {{0, 0, 0}, {3, 3, 30}},
       {{0, 0, 0}, {1, 1, 10}, {2, 2, 20}, {3, 3, 30}}},
      {"steep line, one cell per row",
       {{1, 0, 0}, {2, 4, -8}},
       {{1, 0, 0}, {1, 1, -2}, {2, 2, -4}, {2, 3, -6}, {2, 4, -8}}},
      {"clamped to the grid and the height range", {{-5, 99, 40000}}, {{0, 4, 32767}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Six columns by five rows: the largest valid row is 4, which is where the clamping case puts
    // row 99.
    MemoryRelief r = MakeRelief(6, 5);
    // DrawToCell takes no relief argument, so this call chooses the target and the keep rule. It
    // also starts a fresh path: the first point of a case is not joined to the last point of the
    // one before.
    BeginRasterDrawing(r, KeepHigher);
    for (const Step& s : c.steps) DrawToCell(DrawTo3D, s.column, s.row, s.height);
    EndRasterDrawing();
    EXPECT_EQ(Drawn(r), c.cells);
  }
}

TEST(DrawToCell, KeepRules) {
  struct Case {
    uint8_t rule;
    int16_t before;
    int height;
    int16_t after;
  };
  // An empty cell does not compete as an ordinary height: under KeepLower it takes even 30000.
  // Under KeepHigher it accepts -32766, but -40000 leaves it empty.
  const Case cases[] = {
      {KeepHigher, 5, 3, 5},
      {KeepHigher, 5, 7, 7},
      {KeepHigher, EmptyCell, -32766, -32766},
      {KeepHigher, EmptyCell, -40000, EmptyCell},
      {KeepLower, 5, 3, 3},
      {KeepLower, 5, 7, 5},
      {KeepLower, EmptyCell, 30000, 30000},
  };
  for (const Case& c : cases) {
    MemoryRelief r = MakeRelief(2, 2);
    // The earlier content goes straight into the cell, so the single point drawn next meets a
    // known value.
    r.At(1, 1) = c.before;
    BeginRasterDrawing(r, c.rule);
    DrawToCell(DrawTo3D, 1, 1, c.height);
    EndRasterDrawing();
    EXPECT_EQ(r.At(1, 1), c.after) << int(c.rule) << " " << c.before << " " << c.height;
  }
}

TEST_F(RasteriseTest, DrawsThePenPathIntoANewReliefAndKeepsTheOldAsBackup) {
  rgtest::WriteBytes("RELAR0.TMR", std::string(300, 'p'));
  // Extent 1 x 0.5 at step 0.05: 20 columns, 10 rows (the single-precision step truncates).
  WriteVectors("VekAR2.TMP", {{MoveTo, 0, 0, 0},
                              {DrawTo3D, 0, 0, -1},
                              {DrawTo3D, 1, 0.5f, 0},
                              {22, 77, 77, 77},  // reserved kinds are skipped
                              {MoveTo, 0, 0.5f, 0},
                              {DrawTo3D, 0, 0.5f, -0.5f},
                              {MoveTo, 3.0f / 19, 0.5f, 0},
                              {DrawTo3D, 3.0f / 19, 0.5f, -0.8f}});
  // Heights count downwards from the highest z, in units of the Z step. With the top at 0 and a
  // step of 0.0001, z -1 becomes 10000, -0.5 becomes 5000 and -0.8 becomes 8000.
  RasteriseVectorFile("VekAR2.TMP", "Import ASCII LINE.ASC", 0.05f, 0.05f, KeepHigher);
  ASSERT_EQ(ResultState, 0);

  EXPECT_EQ(ReadBytes("RELAR0.BAK"), std::vector<uint8_t>(300, 'p'));
  EXPECT_FALSE(ReadBytes("ROSICH.TMR").empty());
  EXPECT_EQ(XYWindow.low.x, 0.0f);
  EXPECT_EQ(XYWindow.high.y, 0.5f);

  rgtest::StoredRelief r = ReadStoredRelief("RELAR0.TMR");
  // This also proves that the reserved record is skipped: its coordinates of 77 would otherwise
  // widen the extent and change the grid.
  ASSERT_EQ(r.header.columnCount, 20);
  ASSERT_EQ(r.header.rowCount, 10);
  EXPECT_EQ(ReliefName(r.header), "Import ASCII LINE.ASC");
  EXPECT_EQ(r.header.zOrigin, -1.0f);
  EXPECT_EQ(r.header.zStep, 0.0001f);  // Z range 1.1, v = 2.2
  EXPECT_EQ(r.header.lowestHeight, 0);
  EXPECT_EQ(r.header.highestHeight, 10000);
  // The line runs from the bottom-left cell (height 10000) to the top-right (height 0).
  EXPECT_EQ(r.At(0, 9), 10000);
  EXPECT_EQ(r.At(19, 0), 0);
  // Midway: column 10, row round(10 * 9 / 19) = 5, height round(10000 - 10 * 526.3158).
  EXPECT_EQ(r.At(10, 9 - 5), 4737);
  // Two single points three columns apart on the top row are bridged by the gap closing.
  EXPECT_EQ(r.At(0, 0), 5000);
  // x = 3/19 of a width of 1 is scaled by the 19 intervals between 20 columns, which gives column
  // 3.
  EXPECT_EQ(r.At(3, 0), 8000);
  // The bridge is linear: (8000 - 5000) / 3 adds 1000 per column.
  EXPECT_EQ(r.At(1, 0), 6000);
  EXPECT_EQ(r.At(2, 0), 7000);
  // Untouched cells keep the 0 of the empty relief.
  EXPECT_EQ(r.At(5, 9), 0);
}

TEST_F(RasteriseTest, RefusedGridRestoresTheOldReliefAndWindow) {
  rgtest::WriteBytes("RELAR0.TMR", std::string(300, 'p'));
  // These values differ from the extent of the vectors, so the window checks below can tell a
  // restored window from one left at the refused extent.
  SetXYWindow(-1, -2, 3, 4);
  // 0..2000 in Y at step 0.05: far more than 16384 rows.
  WriteVectors("VekAR2.TMP", {{MoveTo, 0, 0, 0}, {DrawTo3D, 0, 0, 1}, {DrawTo3D, 1, 2000, 1}});
  RasteriseVectorFile("VekAR2.TMP", "T", 0.05f, 0.05f, KeepHigher);
  EXPECT_EQ(ResultState, 1);
  EXPECT_EQ(ReadBytes("RELAR0.TMR"), std::vector<uint8_t>(300, 'p'));
  EXPECT_EQ(XYWindow.low.y, -2.0f);
  EXPECT_EQ(XYWindow.high.x, 3.0f);
}

TEST_F(RasteriseTest, OneColumnAndOneRowGridsFallIntoIndexZero) {
  struct Case {
    const char* what;
    std::vector<VectorRecord> records;
    int columns, rows;
  };
  // An axis without extent still gets one cell, while an extent of 1 at step 0.05 gives 20. The
  // file lists the highest Y first, so y = 0 is found in row c.rows - 1.
  const Case cases[] = {
      {"all on one X", {{MoveTo, 5, 0, 0}, {DrawTo3D, 5, 0, 1}, {DrawTo3D, 5, 1, 0}}, 1, 20},
      {"all on one Y", {{MoveTo, 0, 5, 0}, {DrawTo3D, 0, 5, 1}, {DrawTo3D, 1, 5, 0}}, 20, 1},
      {"a single point", {{MoveTo, 7, 7, 0}, {DrawTo3D, 7, 7, 2}}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResultState = 0;
    WriteVectors("VekAR2.TMP", c.records);
    RasteriseVectorFile("VekAR2.TMP", "T", 0.05f, 0.05f, KeepHigher);
    ASSERT_EQ(ResultState, 0);
    rgtest::StoredRelief r = ReadStoredRelief("RELAR0.TMR");
    ASSERT_EQ(r.header.columnCount, c.columns);
    ASSERT_EQ(r.header.rowCount, c.rows);
    // The line spans the axis: the highest point (z 1) has height 0 at index 0, the lowest
    // (z 0) the largest height at the far end.
    EXPECT_EQ(r.At(0, c.rows - 1), 0);
    // With a single cell both ends coincide, and its height of 0 has already been checked.
    if (c.columns * c.rows > 1) {
      EXPECT_EQ(r.At(c.columns - 1, 0), 10000);
    }
  }
}

TEST_F(RasteriseTest, FileWithoutZHasZRangeZero) {
  // A 2D draw contributes no z, so the scanned Z limits stay inverted. The relief must then get
  // origin 0 and the finest step, not values derived from those limits.
  WriteVectors("VekAR1.TMP", {{MoveTo, 0, 0, 0}, {DrawTo2D, 1, 1, 0}});
  RasteriseVectorFile("VekAR1.TMP", "T", 0.05f, 0.05f, KeepLower);
  ASSERT_EQ(ResultState, 0);
  rgtest::StoredRelief r = ReadStoredRelief("RELAR0.TMR");
  EXPECT_EQ(r.header.zOrigin, 0.0f);
  EXPECT_EQ(r.header.zStep, 0.0001f);
  EXPECT_EQ(r.header.lowestHeight, 0);
  EXPECT_EQ(r.header.highestHeight, 0);
}

// No disk channel free for the new relief work file: the old relief comes back from the backup.
TEST_F(RasteriseTest, NoChannelForTheReliefKeepsTheOldOne) {
  rgtest::WriteBytes("RELAR0.TMR", std::string(300, 'p'));
  // The vectors live in a RAM file, which needs no disk channel.
  FileChannel ram = 0;
  OpenChannel("VEC.RAM", ChannelNewRamFile, ram, 0);
  ASSERT_NE(ram, 0);
  // The shared record buffer has to be switched on before records are packed into it, and stays on
  // until the block is written.
  SetRecordBuffer(ChannelWriteVector, true);
  const VectorRecord records[] = {{MoveTo, 0, 0, 0}, {DrawTo3D, 0, 0, 1}, {DrawTo3D, 1, 1, 0}};
  for (int i = 0; i < 3; ++i) PackVectorRecord(records[i], VectorRecordBuffer + 13 * i);
  uint16_t written = 0;
  // The block length and the returned count are in records, not bytes: 3 stands for 39 bytes.
  WriteChannelBlock(ram, 3, written);
  ASSERT_EQ(written, 3);
  SetRecordBuffer(ChannelWriteVector, false);
  // These channels are left open on purpose, so that none is free when the rasteriser wants to
  // create its relief.
  for (int i = 0; i < DiskChannelCount; ++i) {
    FileChannel c = 0;
    OpenChannel("BUSY" + std::to_string(i) + ".TMP", ChannelWriteVector, c, 0);
    ASSERT_NE(c, 0);
  }
  RasteriseVectorFile("VEC.RAM", "T", 0.05f, 0.05f, KeepHigher);
  EXPECT_EQ(ResultState, 1);
  EXPECT_EQ(ReadBytes("RELAR0.TMR"), std::vector<uint8_t>(300, 'p'));
}
