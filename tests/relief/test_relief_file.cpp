// Relief header layout, repairs, world box and header file access.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/channels.h"
#include "platform/globals.h"
#include "platform/platform.h"
#include "relief/relief_file.h"

#include "../common/files.h"
#include "../common/scratch_dir.h"

namespace rg {
namespace {

namespace fs = std::filesystem;
using rgtest::GetF32;
using rgtest::ReadBytes;
using rgtest::ScratchDirTest;
using rgtest::WriteBytes;

// Two single bytes fill offsets 0 and 1, four 16-bit fields fill 2 to 9, and six floats run from
// 10 to 33 with no padding, so the layout can't be a plain copy of an aligned struct.
TEST(ReliefHeaderLayout, FieldsSitAtTheirOffsetsLittleEndian) {
  ReliefHeader h;
  h.formatByte = 1;
  h.secondByte = 7;
  h.rowCount = 0x1234;
  h.columnCount = 0xABCD;
  h.lowestHeight = -2;
  h.highestHeight = 0x0102;
  h.xStep = 0.05f;
  h.yStep = 0.25f;
  h.zStep = 0.001f;
  h.xOrigin = -12.5f;
  h.yOrigin = 3.0f;
  h.zOrigin = 999.0f;
  SetReliefLabel(h, "LBL");
  SetReliefName(h, "DEFREL");
  uint8_t b[128];
  // A non-zero fill makes the zero checks below meaningful: a byte that EncodeReliefHeader skipped
  // would still read 0xEE.
  std::memset(b, 0xEE, sizeof b);
  EncodeReliefHeader(h, b);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 7);
  EXPECT_EQ(b[2], 0x34);
  EXPECT_EQ(b[3], 0x12);
  EXPECT_EQ(b[4], 0xCD);
  EXPECT_EQ(b[5], 0xAB);
  // -2 is 0xFFFE in two's complement, so the low byte FE comes first.
  EXPECT_EQ(b[6], 0xFE);
  EXPECT_EQ(b[7], 0xFF);
  EXPECT_EQ(b[8], 0x02);
  EXPECT_EQ(b[9], 0x01);
  EXPECT_EQ(GetF32(b + 10), 0.05f);
  EXPECT_EQ(GetF32(b + 14), 0.25f);
  EXPECT_EQ(GetF32(b + 18), 0.001f);
  EXPECT_EQ(GetF32(b + 22), -12.5f);
  EXPECT_EQ(GetF32(b + 26), 3.0f);
  EXPECT_EQ(GetF32(b + 30), 999.0f);
  for (int i = 34; i < 55; ++i) EXPECT_EQ(b[i], 0) << i;
  // Both strings are a length byte followed by a fixed field: 8 characters at 56 to 63 for the
  // label, 63 characters at 65 to 127 for the name, which ends the header at 128 bytes.
  EXPECT_EQ(b[55], 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 56), 3), "LBL");
  for (int i = 59; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[64], 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 65), 6), "DEFREL");
  for (int i = 71; i < 128; ++i) EXPECT_EQ(b[i], 0) << i;
}

// Random bytes also produce NaN floats, length bytes larger than their fields and non-zero
// reserved bytes. Decoding must therefore keep raw values and leave repairs to RepairReliefHeader.
TEST(ReliefHeaderLayout, DecodeEncodeKeepsEveryByte) {
  uint8_t in[128], out[128];
  uint32_t s = 12345;
  for (int round = 0; round < 50; ++round) {
    // A linear congruential generator with a fixed seed, so a failing round can be repeated. The
    // shift takes bits 16 to 23 because the low bits of such a generator repeat after short
    // periods.
    for (uint8_t& c : in) c = uint8_t((s = s * 1103515245u + 12345u) >> 16);
    ReliefHeader h;
    DecodeReliefHeader(in, h);
    EncodeReliefHeader(h, out);
    ASSERT_EQ(std::memcmp(in, out, 128), 0) << round;
  }
}

TEST(ReliefHeaderLayout, StringsAreCutAndClamped) {
  ReliefHeader h;
  SetReliefLabel(h, "ABCDEFGHIJK");
  SetReliefName(h, std::string(100, 'N'));
  EXPECT_EQ(ReliefLabel(h), "ABCDEFGH");
  EXPECT_EQ(ReliefName(h), std::string(63, 'N'));
  h.label[0] = 200;  // hostile length byte: only the field is read
  h.name[0] = 255;
  EXPECT_EQ(ReliefLabel(h).size(), 8u);
  EXPECT_EQ(ReliefName(h).size(), 63u);
}

TEST(RepairReliefHeader, OriginsAndSteps) {
  ResultState = 0;
  // The limits are inclusive, 10000 either way for X and Y and 1000 for Z, and one bad origin
  // resets all three. Floats near 10000 lie about 0.00098 apart, so 10000.001f is the very next
  // value above the limit. NaN compares false with everything, so the range check must treat it as
  // outside.
  struct Case {
    float x, y, z;
    bool reset;
  } cases[] = {
      {10000, -10000, 1000, false}, {0, 0, 1000.5f, true}, {10000.001f, 0, 0, true},
      {0, -10000.001f, 0, true},    {1, 2, -1000, false},  {NAN, 0, 0, true},
  };
  for (const Case& c : cases) {
    ReliefHeader h;
    h.xOrigin = c.x;
    h.yOrigin = c.y;
    h.zOrigin = c.z;
    h.xStep = 0.5f;
    RepairReliefHeader(h);
    if (c.reset) {
      EXPECT_EQ(h.xOrigin, 0);
      EXPECT_EQ(h.yOrigin, 0);
      EXPECT_EQ(h.zOrigin, 0);
    } else {
      EXPECT_EQ(h.xOrigin, c.x);
      EXPECT_EQ(h.yOrigin, c.y);
      EXPECT_EQ(h.zOrigin, c.z);
    }
    EXPECT_EQ(h.xStep, 0.5f);  // a non-zero step stays
    EXPECT_EQ(h.yStep, 1.0f);
    EXPECT_EQ(h.zStep, 1.0f);
    EXPECT_EQ(ResultState, 0);
  }
}

// The limit of 16384 holds for each count separately, not for the product: 16384 x 16384 passes
// while 16385 x 1 fails. Silent mode suppresses only the box; the state is still set to 1.
TEST(RepairReliefHeader, TooLargeSetsStateAndShowsMessage65UnlessSilent) {
  std::vector<std::string> boxes;
  SetMessageBoxRecorder([&](const std::string&, const std::string& text, uint32_t) {
    boxes.push_back(text);
    return IdOk;
  });
  struct Case {
    uint16_t cols, rows;
    bool silent;
    int16_t state;
    size_t shown;
  } cases[] = {
      {16384, 16384, false, 0, 0},
      {16385, 1, false, 1, 1},
      {1, 16385, true, 1, 0},
      {65535, 65535, true, 1, 0},
  };
  for (const Case& c : cases) {
    boxes.clear();
    ResultState = 0;
    SilentMode = c.silent;
    ReliefHeader h;
    h.columnCount = c.cols;
    h.rowCount = c.rows;
    RepairReliefHeader(h);
    EXPECT_EQ(ResultState, c.state) << c.cols << "x" << c.rows;
    EXPECT_EQ(boxes.size(), c.shown);
    EXPECT_EQ(h.columnCount, c.cols);  // counts are not changed
  }
  // The recorder holds a reference to the local boxes, so it must be removed before the test
  // returns. The globals outlive the test too and are put back for the tests that follow.
  SetMessageBoxRecorder({});
  SilentMode = true;
  ResultState = 0;
}

TEST(ReliefWorldBox, TrueExtentAndWidening) {
  ReliefHeader h;
  h.columnCount = 101;
  h.rowCount = 51;
  h.xStep = 0.1f;
  h.yStep = 0.2f;
  h.zStep = 0.01f;
  h.xOrigin = 5;
  h.yOrigin = -3;
  h.zOrigin = 2;
  h.lowestHeight = -100;
  h.highestHeight = 300;
  ReliefBox box;
  box.upper.code = 77;
  ReliefWorldBox(h, box, true);
  // Code 10 stands for a box with no widened axis; the cases below get 0.
  EXPECT_EQ(box.lower.code, 10);
  EXPECT_EQ(box.upper.code, 77);  // never written
  EXPECT_EQ(box.lower.x, 5.0f);
  EXPECT_EQ(box.lower.y, -3.0f);
  // The expected values repeat the long double arithmetic and round to float once, since the
  // comparison is exact. 101 columns span 100 steps, so X ends at about 5 + 0.1 * 100 = 15.
  EXPECT_EQ(box.lower.z, float(-100 * (long double)0.01f + 2));
  EXPECT_EQ(box.upper.x, float(5 + (long double)0.1f * 100));
  EXPECT_EQ(box.upper.y, float(-3 + (long double)0.2f * 50));
  EXPECT_EQ(box.upper.z, float(300 * (long double)0.01f + 2));
  // The last argument decides whether zOrigin is added: the lower Z is about 1 with it and -1
  // without.
  ReliefWorldBox(h, box, false);
  EXPECT_EQ(box.lower.z, float(-100 * (long double)0.01f));

  // One column at X step 0.05: the X extent is widened to 0.5 and the code says so.
  h.columnCount = 1;
  h.xStep = 0.05f;
  ReliefWorldBox(h, box, true);
  EXPECT_EQ(box.lower.code, 0);
  EXPECT_EQ(box.upper.x, 5.5f);
  // Widening works per axis, so Y keeps its true extent.
  EXPECT_EQ(box.upper.y, float(-3 + (long double)0.2f * 50));

  // No rows and a flat relief: Y from the origin, Z widened by the extended 0.01.
  h.columnCount = 101;
  h.rowCount = 0;
  h.lowestHeight = h.highestHeight = 4;
  ReliefWorldBox(h, box, false);
  EXPECT_EQ(box.lower.code, 0);
  EXPECT_EQ(box.upper.y, float(-3 + (long double)0.5f));
  // The 0.01 is added to the lower Z after that was rounded to float; starting from the unrounded
  // product could differ in the last bit.
  EXPECT_EQ(box.upper.z, float((long double)box.lower.z + 0.01L));
}

using ReliefFileAccess = ScratchDirTest;

TEST_F(ReliefFileAccess, ExistenceNeedsMoreThanTheHeader) {
  EXPECT_FALSE(ReliefExists("RELAR0.TMR"));
  // Exactly 128 bytes is a header without cells and doesn't count as a relief; one byte more is
  // enough, whatever the header's counts say.
  WriteBytes("RELAR0.TMR", std::vector<uint8_t>(128, 0));
  EXPECT_FALSE(ReliefExists("RELAR0.TMR"));
  WriteBytes("RELAR0.TMR", std::vector<uint8_t>(129, 0));
  EXPECT_TRUE(ReliefExists("relar0.tmr"));  // names resolve case-insensitively
  EXPECT_EQ(ResultState, 0);
}

TEST_F(ReliefFileAccess, ReadOfMissingFileIsAllZeroAndUnrepaired) {
  ReliefHeader h;
  // The preset 3 shows that the header is overwritten even when the file is missing. A step of 0
  // rather than 1 shows that no repair ran.
  h.xStep = 3;
  ReadReliefHeader("MISSING.TMR", h);
  EXPECT_EQ(h.xStep, 0.0f);
  EXPECT_EQ(h.zStep, 0.0f);
  EXPECT_EQ(h.columnCount, 0);
  ReadWorkReliefHeader(h);
  EXPECT_EQ(h.yStep, 0.0f);
}

TEST_F(ReliefFileAccess, ReadRepairsInMemoryAndWriteRewritesOnlyTheHeader) {
  ReliefHeader h;
  h.columnCount = 2;
  h.rowCount = 2;
  h.xStep = 0;  // repaired to 1 on reading
  h.yStep = 0.5f;
  h.zStep = 0.25f;
  h.zOrigin = 2000;  // out of range: all origins reset on reading
  h.xOrigin = 7;
  h.reserved51 = {9, 8, 7, 6};
  uint8_t b[128];
  EncodeReliefHeader(h, b);
  std::vector<uint8_t> file(b, b + 128);
  // Eight bytes are the 2 x 2 cells of 16 bits each.
  for (uint8_t v : {1, 2, 3, 4, 5, 6, 7, 8}) file.push_back(v);
  WriteBytes(ReliefWorkFile, file);

  ReliefHeader r;
  ReadWorkReliefHeader(r);
  EXPECT_EQ(r.xStep, 1.0f);
  EXPECT_EQ(r.xOrigin, 0.0f);
  EXPECT_EQ(r.zOrigin, 0.0f);
  EXPECT_EQ(r.reserved51[0], 9);
  EXPECT_EQ(ReadBytes(ReliefWorkFile), file);  // the file keeps its values

  // Writing r stores the repaired step and origins along with this change, so the file's header
  // differs from the original in more than the height.
  r.highestHeight = 42;
  WriteReliefHeader(ReliefWorkFile, r);
  std::vector<uint8_t> after = ReadBytes(ReliefWorkFile);
  // The size must match before the comparisons below read past the header.
  ASSERT_EQ(after.size(), file.size());
  uint8_t expect[128];
  EncodeReliefHeader(r, expect);
  EXPECT_EQ(std::memcmp(after.data(), expect, 128), 0);
  EXPECT_TRUE(std::equal(after.begin() + 128, after.end(), file.begin() + 128));

  WriteReliefHeader("NOFILE.TMR", r);  // a missing file is not created
  EXPECT_FALSE(fs::exists("NOFILE.TMR"));
  EXPECT_EQ(ResultState, 0);

  ReliefBox box;
  WorkReliefWorldBox(box, false);
  EXPECT_EQ(box.upper.x, 1.0f);  // 2 columns at the repaired step 1
}

}  // namespace
}  // namespace rg
