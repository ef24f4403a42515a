/*
 * Tests the 13-byte vector record and the code that moves such records to and from disk. Writers
 * collect records, singly or in blocks, and EndVectorWrite returns the total; a read pass hands
 * the file back in chunks of up to 5000 records. The tests compare the chunk sizes, the raw file
 * bytes and the decoded records. The last test covers the scan that derives a file's extent from
 * its records.
 */
#include <gtest/gtest.h>

#include <vector>

#include "files/channels.h"
#include "test_vector_file_fixture.h"
#include "vectors/vector_file.h"

using namespace rg;
using rgtest::ReadBytes;
using rgtest::ReadVectors;
using rgtest::WriteVectors;

namespace {

class VectorFileTest : public rgtest::ScratchDirTest {};

// Collects the count of each chunk in one pass. A missing file gives an empty list, whereas an
// existing empty file gives one chunk of 0. EndVectorRead is called in both cases.
std::vector<uint16_t> ChunkSizes(const std::string& name) {
  std::vector<uint16_t> sizes;
  VectorReadPass pass;
  if (BeginVectorRead(pass, name))
    while (NextVectorChunk(pass)) sizes.push_back(pass.count);
  EndVectorRead(pass);
  return sizes;
}

// Stores the record's index in x, which lets a reader verify order after chunking. The result is
// the total reported by EndVectorWrite.
int32_t WriteNumbered(const std::string& name, int n) {
  VectorWriter w;
  BeginVectorWrite(w, name);
  for (int i = 0; i < n; ++i) AppendVectorRecord(w, VectorRecord{DrawTo3D, float(i), 0.5f, -1.0f});
  return EndVectorWrite(w);
}

}  // namespace

TEST(VectorRecordLayout, FieldsAtTheirOffsetsLittleEndian) {
  uint8_t bytes[13];
  PackVectorRecord(VectorRecord{DrawTo3D, 1.0f, -2.0f, 0.5f}, bytes);
  // The code byte comes first, then x, y and z at offsets 1, 5 and 9. 1.0f is 0x3f800000, so its
  // bytes appear as 00 00 80 3f.
  const uint8_t expected[13] = {12,   0x00, 0x00, 0x80, 0x3f, 0x00, 0x00,
                                0x00, 0xc0, 0x00, 0x00, 0x00, 0x3f};
  EXPECT_EQ(0, std::memcmp(bytes, expected, 13));
  VectorRecord back = UnpackVectorRecord(bytes);
  EXPECT_EQ(back.code, DrawTo3D);
  EXPECT_EQ(back.y, -2.0f);

  // The integer form reuses the four z bytes: -2 is stored as fe ff ff ff from offset 9 to 12.
  SetVectorRecordIntZ(bytes, -2);
  EXPECT_EQ(bytes[9], 0xfe);
  EXPECT_EQ(bytes[12], 0xff);
  EXPECT_EQ(VectorRecordIntZ(bytes), -2);

  SetXYWindow(1.0f, 2.0f, 3.0f, 4.0f);
  // Two 9-byte entries, each a code byte with x and y but no z. The high corner therefore starts
  // at 9, and its y lies 5 bytes further on.
  uint8_t window[18];
  PackXYWindow(XYWindow, window);
  EXPECT_EQ(window[0], ExtentLow);
  EXPECT_EQ(window[9], ExtentHigh);
  EXPECT_EQ(GetF32(window + 9 + 5), 4.0f);  // y of the high corner
}

TEST_F(VectorFileTest, WriterAndReadPassMoveBlocksOf5000) {
  struct Case {
    int records;
    std::vector<uint16_t> chunks;
  };
  // A chunk shorter than 5000 ends the pass. After exactly 5000 records the reader cannot know
  // that the file is finished, so an extra chunk of 0 follows.
  const Case cases[] = {
      {0, {0}}, {1, {1}}, {5000, {5000, 0}}, {5001, {5000, 1}}, {12345, {5000, 5000, 2345}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    EXPECT_EQ(WriteNumbered("VekAR2.TMP", c.records), c.records);
    EXPECT_EQ(ReadBytes("VekAR2.TMP").size(), size_t(c.records) * 13);
    EXPECT_EQ(ChunkSizes("VekAR2.TMP"), c.chunks);
  }
  // Order and content survive the chunking.
  std::vector<VectorRecord> back = ReadVectors("VekAR2.TMP");
  ASSERT_EQ(back.size(), 12345u);
  // Record 5000 is the first of the second chunk, where a lost or repeated record would show.
  EXPECT_EQ(back[5000].x, 5000.0f);
  EXPECT_EQ(back[12344].x, 12344.0f);
  EXPECT_EQ(ResultState, 0);
}

TEST_F(VectorFileTest, BlockAppendsWriteWhatSingleAppendsWrite) {
  // Mixed single records and blocks, staged and straight, in both writer kinds: the file and
  // the total are those of the records appended one by one.
  std::vector<uint8_t> packed(size_t(40000) * 13);
  for (size_t i = 0; i < 40000; ++i)
    PackVectorRecord(VectorRecord{DrawTo3D, float(i), 1.5f, -2.0f}, &packed[i * 13]);
  // Even positions are appended singly and odd ones as blocks. The first block ends exactly at
  // record 5000, the block of 3 starts at 17000, and the last one starts at 22003 and crosses
  // several multiples of 5000.
  const std::vector<int> pieces = {1, 4999, 12000, 3, 5000, 17997};  // 40000 in all
  for (bool own : {false, true}) {
    SCOPED_TRACE(own);
    VectorWriter w;
    ASSERT_TRUE(BeginVectorWrite(w, "VekAR2.TMP", own));
    size_t at = 0;
    for (size_t p = 0; p < pieces.size(); ++p) {
      if (p % 2 == 0)
        for (int i = 0; i < pieces[p]; ++i) AppendVectorRecordBytes(w, &packed[(at + i) * 13]);
      else
        AppendVectorRecordBlock(w, &packed[at * 13], pieces[p]);
      at += size_t(pieces[p]);
    }
    EXPECT_EQ(EndVectorWrite(w), 40000);
    const std::vector<uint8_t> bytes = ReadBytes("VekAR2.TMP");
    EXPECT_TRUE(bytes == packed);
    EXPECT_EQ(ResultState, 0);
  }
}

TEST_F(VectorFileTest, MissingFileGivesNoPassAndFailsLikeAChannel) {
  EXPECT_TRUE(ChunkSizes("NONE.TMP").empty());
  EXPECT_EQ(ResultState, 1);
}

// A writer with its own buffer copies a file while the read pass holds the shared buffer.
TEST_F(VectorFileTest, OwnBufferWriterRunsBesideAReadPass) {
  // 7003 records make one full chunk and a partial one of 2003, so the copy has to handle both.
  WriteNumbered("VekAR2.TMP", 7003);
  VectorReadPass pass;
  VectorWriter w;
  ASSERT_TRUE(BeginVectorRead(pass, "VekAR2.TMP"));
  ASSERT_TRUE(BeginVectorWrite(w, "VekAR1.TMP", true));
  while (NextVectorChunk(pass))
    for (uint16_t i = 0; i < pass.count; ++i)
      AppendVectorRecordBytes(w, VectorChunkRecordBytes(pass, i));
  // The writer is finished before the files are compared, since records may still be waiting in
  // its buffer.
  EXPECT_EQ(EndVectorWrite(w), 7003);
  EndVectorRead(pass);
  EXPECT_EQ(ReadBytes("VekAR1.TMP"), ReadBytes("VekAR2.TMP"));
}

TEST_F(VectorFileTest, ExtentFollowsCodesAndStrictInequalities) {
  struct Case {
    const char* what;
    std::vector<VectorRecord> records;
    VectorRecord low, high;
  };
  // Limits start inverted at 10000 and -10000 and move only on a strict inequality. For the far
  // point, x = 20000 is not below 10000, so the lowest x stays there while the highest becomes
  // 20000; y = -20000 does the reverse. The tool depth record affects z but not x: its 50 leaves
  // the highest x at 1.
  const Case cases[] = {
      {"empty file", {}, {1, 10000, 10000, 10000}, {5, -10000, -10000, -10000}},
      {"2D and moves keep Z inverted",
       {{MoveTo, 1, 2, 7}, {DrawTo2D, -3, 5, 9}},
       {1, -3, 2, 10000},
       {5, 1, 5, -10000}},
      {"tool depth 0 after negative z raises only highest z",
       {{DrawTo3D, 0, 0, -2}, {DrawTo3D, 1, 1, -1}, {ToolDepth, 50, 0, 0}},
       {1, 0, 0, -2},
       {5, 1, 1, 0}},
      {"other codes are ignored, far points count",
       {{ExtentLow, -99999, -99999, -99999},
        {Arc, 5, 1, 1},
        {22, 9, 9, 9},
        {DrawTo3D, 20000, -20000, 3}},
       {1, 10000, -20000, 3},
       {5, 20000, -10000, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteVectors("V.TMP", c.records);
    VectorRecord low, high;
    ScanVectorExtent("V.TMP", low, high);
    EXPECT_EQ(low.code, 1);
    EXPECT_EQ(high.code, 5);
    EXPECT_EQ(low.x, c.low.x);
    EXPECT_EQ(low.y, c.low.y);
    EXPECT_EQ(low.z, c.low.z);
    EXPECT_EQ(high.x, c.high.x);
    EXPECT_EQ(high.y, c.high.y);
    EXPECT_EQ(high.z, c.high.z);
  }
}
