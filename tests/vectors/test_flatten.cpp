// Arc flattening: held and merged moves, arc point density, copied and dropped records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/files.h"
#include "../common/scratch_dir.h"
#include "files/channels.h"
#include "platform/globals.h"
#include "vector_records.h"
#include "vectors/flatten.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

using rgtest::Decode;
using rgtest::Encode;
using rgtest::ExpectRecords;
using rgtest::Rec;

// Runs the flattener on real files. VekAR2.TMP is the source and VekAR1.TMP the target, and tests
// that need raw bytes or a missing source call rg::FlattenVectorFile themselves with the same
// target.
class FlattenTest : public rgtest::ScratchDirTest {
 protected:
  // Both files are written anew on each call, so a test can loop over cases.
  // rg::FlattenedPointCount afterwards belongs to the latest call.
  std::vector<Rec> Flatten(const std::vector<Rec>& input) {
    rgtest::WriteBytes("VekAR2.TMP", Encode(input));
    rg::FlattenVectorFile("VekAR2.TMP", "VekAR1.TMP");
    return Decode(rgtest::ReadBytes("VekAR1.TMP"));
  }
};

// The output is the complete expected list, so a record too many fails a case just as a missing
// one does.
struct MergeCase {
  const char* name;
  std::vector<Rec> input;
  std::vector<Rec> output;
};

TEST_F(FlattenTest, HeldMovesAndMergedPoints) {
  // The two tolerance cases bracket the limit: 0.0007 is merged and 0.0014 is not. In the second,
  // each step is only 0.0007, so measuring from the dropped point would lose the last one too. The
  // pen numbers fit rounding followed by a remainder by 15 that keeps the sign: 17.4 gives 17 and
  // then 2, -16 gives -1, 30 gives 0.
  const std::vector<MergeCase> cases = {
      {"only the last of two moves is written, directly before the point",
       {{11, 1, 1, 0}, {11, 2, 2, 0}, {12, 3, 3, 0}},
       {{11, 2, 2, 0}, {12, 3, 3, 0}}},
      {"a move onto the last written point at the same z stays held",
       {{11, 0, 0, 0}, {12, 5, 5, 0}, {11, 5, 5, 0}, {12, 6, 6, 0}},
       {{11, 0, 0, 0}, {12, 5, 5, 0}, {12, 6, 6, 0}}},
      {"the same move before a point at another z is written",
       {{11, 0, 0, 0}, {12, 5, 5, 0}, {11, 5, 5, 0}, {12, 6, 6, 1}},
       {{11, 0, 0, 0}, {12, 5, 5, 0}, {11, 5, 5, 0}, {12, 6, 6, 1}}},
      {"a point within the tolerance at the same z is dropped",
       {{12, 0, 0, 1}, {12, 0.0005f, 0, 1}, {12, 1, 0, 1}},
       {{12, 0, 0, 1}, {12, 1, 0, 1}}},
      {"the tolerance is measured from the last written point, not the last handled one",
       {{12, 0, 0, 1}, {12, 0.0007f, 0, 1}, {12, 0.0014f, 0, 1}},
       {{12, 0, 0, 1}, {12, 0.0014f, 0, 1}}},
      {"the same point at another z is written",
       {{12, 0, 0, 1}, {12, 0, 0, 2}},
       {{12, 0, 0, 1}, {12, 0, 0, 2}}},
      {"a DrawTo2D after a DrawTo3D at the same place is another kind and is written",
       {{12, 0, 0, 0}, {10, 0, 0, 0}},
       {{12, 0, 0, 0}, {10, 0, 0, 0}}},
      {"a final move is not written; codes 0, 200 and reserved kinds are dropped",
       {{0, 1, 1, 1},
        {11, 0, 0, 0},
        {12, 1, 0, 0},
        {200, 2, 2, 2},
        {14, 3, 3, 3},
        {21, 3, 3, 3},
        {26, 3, 3, 3},
        {11, 9, 9, 0}},
       {{11, 0, 0, 0}, {12, 1, 0, 0}}},
      {"a pen change folds its number and makes the next point count as new",
       {{12, 1, 1, 1}, {128, 17.4f, 0, 0}, {12, 1, 1, 1}, {128, -16, 0, 0}, {128, 30, 0, 0}},
       {{12, 1, 1, 1}, {128, 2, 0, 0}, {12, 1, 1, 1}, {128, -1, 0, 0}, {128, 0, 0, 0}}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRecords(Flatten(c.input), c.output);
  }
}

TEST_F(FlattenTest, ToolAndTextRecordsAreCopiedByteForByte) {
  Bytes input = Encode({{11, 0, 0, 0}, {12, 1, 1, 1}});
  // Tool records carry integers and text in their data bytes.
  Bytes tool(13 * 4);
  const uint8_t codes[4] = {7, 151, 152, 22};
  // A record is 13 bytes, one for the code and twelve of data. The fill runs from 0xF1 to 0xFF, so
  // no byte wraps, and read as floats some of it is NaN. That is why this test compares raw bytes
  // and not decoded records.
  for (int k = 0; k < 4; ++k) {
    tool[k * 13] = codes[k];
    for (int b = 1; b < 13; ++b) tool[k * 13 + b] = static_cast<uint8_t>(0xF0 + b + k);
  }
  Bytes all = tool;
  all.insert(all.end(), input.begin(), input.end());
  rgtest::WriteBytes("VekAR2.TMP", all);
  rg::FlattenVectorFile("VekAR2.TMP", "VekAR1.TMP");
  Bytes out = rgtest::ReadBytes("VekAR1.TMP");
  ASSERT_EQ(out.size(), all.size());
  EXPECT_EQ(out, all);
  // Six records are written, but the four tool and text records are not counted.
  EXPECT_EQ(rg::FlattenedPointCount, 2);
}

TEST_F(FlattenTest, ClockwiseHalfCircleGivesElevenPointsAndTheEnd) {
  // From (10, 0) about (5, 0), radius 5, start angle 0, sweep -pi.
  const float pi = static_cast<float>(M_PI);
  // An arc record holds radius, start angle and sweep, not a centre. The centre follows from the
  // pen position: (10, 0) less 5 * (cos 0, sin 0) is (5, 0).
  auto out = Flatten({{11, 10, 0, 0}, {12, 10, 0, 1}, {13, 5, 0, -pi}});
  ASSERT_EQ(out.size(), 2u + 12u);
  // out[0] is the move and out[1] the arc's start, so arc point k is out[1 + k], 15 degrees on
  // from the one before.
  for (int k = 1; k <= 12; ++k) {
    const Rec& p = out[1 + k];
    double angle = -k * M_PI / 12.0;
    EXPECT_EQ(p.code, 12);
    EXPECT_NEAR(p.x, 5 + 5 * std::cos(angle), 1e-5) << k;
    EXPECT_NEAR(p.y, 5 * std::sin(angle), 1e-5) << k;
    EXPECT_EQ(p.z, 1.0f) << "arc points carry the pen's z";
  }
  EXPECT_NEAR(out.back().x, 0.0, 1e-5);
  EXPECT_NEAR(out.back().y, 0.0, 1e-5);
}

TEST_F(FlattenTest, PointCountFollowsTheSweep) {
  struct Case {
    float sweep;
    size_t points;  // points written after the start point
  };
  // n is the sweep divided by 15 degrees, and Round(n) - 1 points go between start and end. So
  // 0.39 gives n = 1.49 and none between, while 0.393 gives n = 1.501 and one.
  const Case cases[] = {
      {0.5f, 2},                           // n = 1.91: the middle and the end
      {0.39f, 1},                          // under 22.5 degrees: one straight piece
      {0.393f, 2},                         // just over 22.5 degrees
      {static_cast<float>(2 * M_PI), 24},  // full circle: 23 between, the end on the start
      {static_cast<float>(-2 * M_PI), 24},
      {0.6f, 2},  // n = 2.29: Round(n) - 1 = 1 between, the end
      {0.0f, 0},  // zero sweep: the end repeats the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sweep);
    auto out = Flatten({{11, 10, 0, 0}, {12, 10, 0, 2}, {13, 5, 0, c.sweep}});
    ASSERT_EQ(out.size(), 2 + c.points);
    // The end must lie at the exact sweep even where n was rounded, as for 0.6.
    EXPECT_NEAR(out.back().x, 5 + 5 * std::cos(c.sweep), 1e-5);
    EXPECT_NEAR(out.back().y, 5 * std::sin(c.sweep), 1e-5);
  }
}

TEST_F(FlattenTest, ArcFlushesTheHeldMoveAndStartsThere) {
  // Move to (0, 0); a counterclockwise half circle of radius 5 starting at angle pi ends at (10,
  // 0).
  const float pi = static_cast<float>(M_PI);
  // The arc needs the held move as its start: (0, 0) less 5 * (cos pi, sin pi) puts the centre at
  // (5, 0). The 13 records are the move and twelve arc points.
  auto out = Flatten({{11, 0, 0, 0}, {13, 5, pi, pi}});
  ASSERT_EQ(out.size(), 13u);
  EXPECT_EQ(out[0].code, 11);
  EXPECT_NEAR(out.back().x, 10.0, 1e-5);
  EXPECT_NEAR(out.back().y, 0.0, 1e-5);
  EXPECT_NEAR(out[6].x, 5.0, 1e-5);  // counterclockwise from pi passes through (5, -5)
  EXPECT_NEAR(out[6].y, -5.0, 1e-5);
}

TEST_F(FlattenTest, ArcBeforeAnyPositionStartsAtTheOrigin) {
  // No move or point yet: the arc starts at (0, 0, 0), as the program reader measured it.
  const float pi = static_cast<float>(M_PI);
  auto out = Flatten({{13, 5, pi, -pi}});
  // The start itself is not written, so out[0] is already the first step and out[5] is the sixth,
  // a quarter turn on.
  ASSERT_EQ(out.size(), 12u);
  EXPECT_NEAR(out.back().x, 10.0, 1e-5);
  EXPECT_NEAR(out.back().y, 0.0, 1e-5);
  EXPECT_NEAR(out[5].y, 5.0, 1e-5);  // clockwise from pi passes through (5, 5)
  for (const Rec& p : out) EXPECT_EQ(p.z, 0.0f);
}

TEST_F(FlattenTest, DamagedArcsStayBounded) {
  const float inf = INFINITY;
  const float nan = NAN;
  const Rec arcs[] = {{13, 5, 0, 1e30f}, {13, 5, 0, -1e30f},  {13, 5, 0, inf},   {13, 5, 0, nan},
                      {13, 1e30f, 1, 1}, {13, nan, nan, nan}, {13, 5, 1e30f, 3}, {13, -5, 0, 1}};
  // Only the number of records is checked, not where the points land. The leading point accounts
  // for the 1 in the limit. Without a bound, a sweep of 1e30 would ask for about 4e30 points.
  for (const Rec& arc : arcs) {
    SCOPED_TRACE(arc.z);
    auto out = Flatten({{12, 1, 1, 1}, arc});
    EXPECT_LE(out.size(), 1u + rg::FlattenArcMaxPoints);
  }
}

TEST_F(FlattenTest, ManyChunksKeepEveryRecordInOrder) {
  std::vector<Rec> input;
  // Neighbours lie 1 apart, far beyond the merge tolerance, so none may be dropped. As x equals
  // the index, a record lost or doubled before 5000 shows there.
  for (int k = 0; k < 12001; ++k) input.push_back({12, static_cast<float>(k), 0, 1});
  auto out = Flatten(input);
  ASSERT_EQ(out.size(), input.size());
  EXPECT_EQ(out[5000].x, 5000.0f);
  EXPECT_EQ(out.back().x, 12000.0f);
  EXPECT_EQ(rg::FlattenedPointCount, 12001);
}

TEST_F(FlattenTest, MissingSourceGivesAnEmptyTarget) {
  // The target starts with an old point, so an empty result proves that it was cleared.
  rgtest::WriteBytes("VekAR1.TMP", Encode({{12, 1, 1, 1}}));
  rg::FlattenVectorFile("NOSUCH.TMP", "VekAR1.TMP");
  EXPECT_TRUE(rgtest::ReadBytes("VekAR1.TMP").empty());
  EXPECT_EQ(rg::FlattenedPointCount, 0);
}

}  // namespace
