/*
 * Tests how an extent, a pair of cell steps and a Z range become the grid and header of a stored
 * relief. The X and Y extent travels through the global XYWindow, so SetXYWindow must precede each
 * DefineReliefFromExtent call. The outcome is read from ResultState and from RELAR0.TMR on disk.
 * Besides the normal counts and the choice of Z step, the tests pin the size limits and require
 * that a refused grid leaves the existing file untouched.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "test_vector_file_fixture.h"
#include "vectors/relief_definition.h"
#include "vectors/vector_file.h"

using namespace rg;
using rgtest::ReadBytes;
using rgtest::ReadStoredRelief;

namespace {

class ReliefDefinitionTest : public rgtest::ScratchDirTest {};

}  // namespace

TEST(ChooseZStep, BandsIncludeTheirUpperBound) {
  struct Case {
    float v, step;
  };
  // Each bound belongs to the finer band: 3.0 still gives 0.0001, while 3.0001 gives 0.0002. Above
  // 1500 the step stays at 0.1, and zero or negative values get the finest one.
  const Case cases[] = {
      {0.0f, 0.0001f},  {3.0f, 0.0001f},  {3.0001f, 0.0002f}, {6.0f, 0.0002f},  {11.0f, 0.0005f},
      {15.0f, 0.0005f}, {30.0f, 0.001f},  {60.0f, 0.002f},    {150.0f, 0.005f}, {300.0f, 0.01f},
      {600.0f, 0.02f},  {1500.0f, 0.05f}, {1500.1f, 0.1f},    {1e30f, 0.1f},    {-5.0f, 0.0001f},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseZStep(c.v), c.step) << c.v;
}

TEST_F(ReliefDefinitionTest, GridCountsFollowTheSinglePrecisionSteps) {
  struct Case {
    float width, depth, stepX, stepY;
    int columns, rows;
    float headerStepX;
  };
  // A count is the truncated quotient plus one: 10.02 / 0.05 is 200.4, which gives 201 columns.
  // When columns are capped, the step is stretched to compensate: 0.05 * 20000 / 16383 is about
  // 0.061.
  const Case cases[] = {
      // 0.05f is slightly more than 0.05: 50 / step truncates to 999.
      {50.0f, 30.0f, 0.05f, 0.05f, 1000, 600, 0.05f},
      {50.001f, 30.001f, 0.05f, 0.05f, 1001, 601, 0.05f},
      {10.02f, 1.0f, 0.05f, 0.05f, 201, 20, 0.05f},
      {0.01f, 0.0f, 0.05f, 0.05f, 1, 1, 0.05f},  // narrower than a step: one column
      // 20000 columns: capped at 16383 with the overall width kept.
      {999.96f, 1.0f, 0.05f, 0.05f, 16383, 20, float(0.05f / 16383.0L * 20000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    ResultState = 0;
    SetXYWindow(2.0f, -1.0f, 2.0f + c.width, -1.0f + c.depth);
    DefineReliefFromExtent(-3.0f, 0.0f, c.stepX, c.stepY);
    EXPECT_EQ(ResultState, 0);
    rgtest::StoredRelief r = ReadStoredRelief("RELAR0.TMR");
    EXPECT_EQ(r.header.columnCount, c.columns);
    EXPECT_EQ(r.header.rowCount, c.rows);
    EXPECT_EQ(r.header.xStep, c.headerStepX);
    // A 128-byte header is followed by two bytes per cell, without padding.
    EXPECT_EQ(ReadBytes("RELAR0.TMR").size(), 128u + 2u * c.columns * c.rows);
  }
}

TEST_F(ReliefDefinitionTest, WritesAnAllZeroReliefWithAFreshHeader) {
  // The extent is 2 by 1, and steps of 0.5 and 0.25 divide it exactly: 4 intervals, hence 5 cells,
  // on both axes.
  SetXYWindow(1.5f, 2.5f, 3.5f, 3.5f);
  DefineReliefFromExtent(-1.25f, 5.5f, 0.5f, 0.25f);
  ASSERT_EQ(ResultState, 0);
  std::vector<uint8_t> bytes = ReadBytes("RELAR0.TMR");
  ASSERT_EQ(bytes.size(), 128u + 2u * 5 * 5);

  ReliefHeader expected;
  expected.formatByte = 1;
  expected.rowCount = 5;
  expected.columnCount = 5;
  expected.lowestHeight = 0;
  // v = 11: Z step 0.0005; 5.5 / 0.0005f (slightly above 0.0005) truncates to 10999.
  expected.highestHeight = 10999;
  expected.xStep = 0.5f;
  expected.yStep = 0.25f;
  expected.zStep = 0.0005f;
  expected.xOrigin = 1.5f;
  expected.yOrigin = 2.5f;
  expected.zOrigin = -1.25f;
  SetReliefName(expected, "DEFREL");
  // Comparing the encoded header covers all 128 bytes, so fields not set above must match the
  // defaults of ReliefHeader as well.
  uint8_t header[128];
  EncodeReliefHeader(expected, header);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 128),
            std::vector<uint8_t>(header, header + 128));
  for (size_t i = 128; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST_F(ReliefDefinitionTest, ZeroZRangeGivesTheFinestStep) {
  SetXYWindow(0, 0, 1, 1);
  DefineReliefFromExtent(0.0f, 0.0f, 0.05f, 0.05f);
  rgtest::StoredRelief r = ReadStoredRelief("RELAR0.TMR");
  EXPECT_EQ(r.header.zStep, 0.0001f);
  EXPECT_EQ(r.header.highestHeight, 0);
}

// A grid the relief cannot hold is refused before anything is written: the old file stays.
TEST_F(ReliefDefinitionTest, RefusesGridsThatCannotBeHeld) {
  struct Case {
    const char* what;
    float lowX, lowY, highX, highY, stepX, stepY, zRange;
  };
  const float nan = std::nanf("");
  // Rows are refused beyond their limit, whereas 20000 columns were merely capped; 70000 columns
  // are too many even for that. The inverted extent from 10000 to -10000 is what ScanVectorExtent
  // reports for a file without points.
  const Case cases[] = {
      {"rows beyond 16384", 0, 0, 1, 16384 * 0.05f + 0.1f, 0.05f, 0.05f, 1},
      {"columns beyond 16 bits", 0, 0, 70000 * 0.05f, 1, 0.05f, 0.05f, 1},
      {"huge coordinates", -1e30f, -1e30f, 1e30f, 1e30f, 0.05f, 0.05f, 1},
      {"NaN extent", 0, 0, nan, 1, 0.05f, 0.05f, 1},
      {"inverted extent", 10000, 10000, -10000, -10000, 0.05f, 0.05f, 1},
      {"zero step", 0, 0, 1, 1, 0.0f, 0.05f, 1},
      {"infinite Z range", 0, 0, 1, 1, 0.05f, 0.05f, INFINITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, so the final comparison shows whether this particular call
    // touched the file.
    rgtest::WriteBytes("RELAR0.TMR", "previous");
    // ResultState is global. Without the reset, the 1 left by one case would let the next pass
    // even if its grid were accepted.
    ResultState = 0;
    SetXYWindow(c.lowX, c.lowY, c.highX, c.highY);
    DefineReliefFromExtent(0.0f, c.zRange, c.stepX, c.stepY);
    EXPECT_EQ(ResultState, 1);
    std::vector<uint8_t> bytes = ReadBytes("RELAR0.TMR");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "previous");
  }
}

TEST_F(ReliefDefinitionTest, AcceptsTheLargestGrid) {
  // 16384 rows of 2 columns: the row limit itself is allowed.
  SetXYWindow(0, 0, 0.05f, 16383 * 0.05f + 0.01f);
  // 16383 steps plus a margin of 0.01 truncate to 16383, and the added one gives exactly 16384
  // rows. The margin keeps float rounding from losing a row.
  DefineReliefFromExtent(0.0f, 1.0f, 0.05f, 0.05f);
  EXPECT_EQ(ResultState, 0);
  EXPECT_EQ(ReadStoredRelief("RELAR0.TMR").header.rowCount, 16384);
}
