// Native relief files: byte copy and the relief project coding, both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "files/channels.h"
#include "platform/globals.h"
#include "platform/platform.h"
#include "relief/native_files.h"
#include "relief/relief_file.h"

#include "../common/relief_bytes.h"
#include "../common/scratch_dir.h"

namespace rg {
namespace {

namespace fs = std::filesystem;
using rgtest::Append16;
using rgtest::Bytes;
using rgtest::ReadBytes;
using rgtest::ReliefFileBytes;
using rgtest::ScratchDirTest;
using rgtest::WriteBytes;

ReliefHeader MakeHeader(int cols, int rows) {
  ReliefHeader h = rgtest::ReliefHeaderOfSize(uint16_t(cols), uint16_t(rows), 0.05f, 0.1f, 0.001f);
  h.xOrigin = 10;
  h.yOrigin = -20;
  h.zOrigin = 0.5f;
  h.lowestHeight = -32766;
  h.highestHeight = 32767;
  SetReliefName(h, "Import ASCII PART.ASC");
  return h;
}

class NativeFiles : public ScratchDirTest {};

TEST(ProjectRowCoding, WorkedRows) {
  struct Case {
    const char* what;
    std::vector<int16_t> row;
    Bytes code;
  } cases[] = {
      {"flat 100", std::vector<int16_t>(100, 5), {0, 5, 0, 191, 162}},
      {"steps 1000",
       {0, 1000, 2000, 3000},
       {0, 0, 0, 63, 0xE8, 0x03, 63, 0xD0, 0x07, 63, 0xB8, 0x0B}},
      {"0 1 2 2 2 3", {0, 1, 2, 2, 2, 3}, {0, 0, 0, 65, 1, 1, 129, 64, 1}},
      {"0 1 1 2", {0, 1, 1, 2}, {0, 0, 0, 66, 1, 0, 1}},
      {"single cell", {-2}, {0, 0xFE, 0xFF}},
      {"step limits", {0, 127, 0, -128, 0}, {0, 0, 0, 65, 127, 0x81, 63, 0x80, 0xFF, 63, 0, 0}},
      {"equal then change", {7, 7, 7, 9}, {0, 7, 0, 129, 64, 2}},
      {"trailing equal step", {0, 1, 1}, {0, 0, 0, 65, 1, 0}},
      {"extremes", {-32766, 32767}, {0, 0x02, 0x80, 63, 0xFF, 0x7F}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EncodeProjectRow(c.row.data(), int(c.row.size())), c.code) << c.what;

  // A delta run holds at most 64 cells.
  std::vector<int16_t> ramp(130);
  for (int i = 0; i < 130; ++i) ramp[size_t(i)] = int16_t(i);
  Bytes code = EncodeProjectRow(ramp.data(), 130);
  ASSERT_EQ(code.size(), 3u + 65 + 65 + 2);
  EXPECT_EQ(code[3], 127);
  EXPECT_EQ(code[3 + 65], 127);
  EXPECT_EQ(code[3 + 130], 64);
}

// The scan exactly as the format describes it, step by step, as a reference for the writer.
Bytes ReferenceRow(const std::vector<int16_t>& c) {
  const int m = int(c.size());
  Bytes out = {0, uint8_t(c[0] & 0xFF), uint8_t((c[0] >> 8) & 0xFF)};
  int i = 1;
  while (i < m) {
    int k = i, count = 0, z = 0;
    bool delta = false;
    while (k < m && count < 64) {
      int d = c[size_t(k)] - c[size_t(k - 1)];
      if (d > 127 || d < -127) break;
      if (d == 0) {
        if (delta && z > 0) {
          count -= z;
          break;
        }
        ++z;
      } else {
        if (!delta && count > 0) break;
        delta = true;
        z = 0;
      }
      ++k;
      ++count;
    }
    if (count == 0) {
      out.insert(out.end(),
                 {63, uint8_t(c[size_t(i)] & 0xFF), uint8_t((c[size_t(i)] >> 8) & 0xFF)});
      i += 1;
    } else if (!delta) {
      out.push_back(uint8_t(128 + count - 1));
      i += count;
    } else {
      out.push_back(uint8_t(64 + count - 1));
      for (int j = i; j < i + count; ++j)
        out.push_back(uint8_t(int8_t(c[size_t(j)] - c[size_t(j - 1)])));
      i += count;
    }
  }
  return out;
}

TEST(ProjectRowCoding, AgreesWithTheStepwiseScanOnRandomRows) {
  std::mt19937 rng(5);
  const int steps[] = {0, 0, 0, 1, -1, 2, 127, -127, 128, -128, 1000};
  for (int round = 0; round < 2000; ++round) {
    std::vector<int16_t> row(1 + rng() % 300);
    int v = int(rng() % 2000) - 1000;
    for (int16_t& cell : row) {
      v += steps[rng() % 11] * (round % 3 == 0 ? 1 : int(rng() % 2));
      v = std::max(-32766, std::min(32767, v));
      cell = int16_t(v);
    }
    ASSERT_EQ(EncodeProjectRow(row.data(), int(row.size())), ReferenceRow(row)) << round;
  }
}

TEST(ProjectHeaderCoding, TagsInTableOrderAndOptionalItemsLeftOut) {
  ReliefHeader h;
  h.rowCount = 0x0203;
  h.columnCount = 4;
  h.highestHeight = -1;
  h.xStep = 1.0f;  // 00 00 80 3F
  h.yStep = 2.0f;  // 00 00 00 40
  h.zStep = 0.5f;  // 00 00 00 3F
  Bytes plain = {3,    3, 2, 4, 4, 0,    6, 0xFF, 0xFF, 7, 0,    0, 0x80,
                 0x3F, 8, 0, 0, 0, 0x40, 9, 0,    0,    0, 0x3F, 60};
  EXPECT_EQ(EncodeProjectHeader(h), plain);

  // Tags 1 and 2 carry byte pairs 0,1 and 1,2 of the header; then every optional item.
  h.formatByte = 255;
  h.secondByte = 9;
  h.lowestHeight = -300;
  h.xOrigin = 1.0f;
  h.yOrigin = 2.0f;
  h.zOrigin = 0.5f;
  SetReliefLabel(h, "AB");
  SetReliefName(h, "XYZ");
  Bytes full = {1, 255,  9,    2,  9, 3,   3,    3,    2,  4,   4,   0,   5,    0xD4, 0xFE,
                6, 0xFF, 0xFF, 7,  0, 0,   0x80, 0x3F, 8,  0,   0,   0,   0x40, 9,    0,
                0, 0,    0x3F, 10, 0, 0,   0x80, 0x3F, 11, 0,   0,   0,   0x40, 12,   0,
                0, 0,    0x3F, 13, 2, 'A', 'B',  14,   3,  'X', 'Y', 'Z', 60};
  EXPECT_EQ(EncodeProjectHeader(h), full);
}

TEST_F(NativeFiles, CopyIsByteExactAcrossBlocks) {
  Bytes data(250001);
  std::mt19937 rng(3);
  for (uint8_t& b : data) b = uint8_t(rng());
  WriteBytes("SRC.QRL", data);
  WriteBytes("DST.QRL", Bytes(300000, 1));  // an existing target is emptied first
  CopyReliefFile("SRC.QRL", "DST.QRL");
  EXPECT_EQ(ReadBytes("DST.QRL"), data);
  WriteBytes("TEN.QRL", Bytes(10, 7));  // not a relief: copied all the same
  CopyReliefFile("TEN.QRL", "RELAR0.TMR");
  EXPECT_EQ(ReadBytes("RELAR0.TMR"), Bytes(10, 7));
  EXPECT_EQ(ResultState, 0);
}

TEST_F(NativeFiles, CopyIntoMissingFolderFails) {
  WriteBytes("SRC.QRL", Bytes(200, 1));
  CopyReliefFile("SRC.QRL", "NOWHERE/DST.QRL");
  EXPECT_NE(ResultState, 0);
  EXPECT_FALSE(fs::exists("NOWHERE"));
}

// Reliefs that come back byte for byte through the project file.
TEST_F(NativeFiles, ProjectRoundTripIsByteExact) {
  std::mt19937 rng(11);
  struct Case {
    int cols, rows;
    int kind;  // 0 smooth with sharp steps, 1 random full range, 2 flat
  } cases[] = {{300, 40, 0}, {97, 33, 1}, {1, 25, 0}, {16384, 2, 1}, {64, 3, 2}};
  for (const Case& c : cases) {
    ReliefHeader h = MakeHeader(c.cols, c.rows);
    std::vector<int16_t> cells(size_t(c.cols) * size_t(c.rows));
    for (int j = 0; j < c.rows; ++j)
      for (int i = 0; i < c.cols; ++i) {
        int v = 0;
        if (c.kind == 0) v = (i * 3 + j) % 50 - (((i / 7 + j) % 5 == 0) ? 900 : 0) + int(rng() % 3);
        if (c.kind == 1) v = int(rng() % 65534) - 32766;
        if (c.kind == 2) v = -32767;
        cells[size_t(j) * size_t(c.cols) + size_t(i)] = int16_t(v);
      }
    Bytes relief = ReliefFileBytes(h, cells);
    WriteBytes("IN.TMR", relief);
    ExportReliefProject("IN.TMR", "OUT.QRP");
    ASSERT_EQ(ResultState, 0);

    // The file is the header section followed by the coded rows, whatever the buffer splits.
    Bytes expect = EncodeProjectHeader(h);
    for (int j = 0; j < c.rows; ++j) {
      Bytes row = EncodeProjectRow(cells.data() + size_t(j) * size_t(c.cols), c.cols);
      expect.insert(expect.end(), row.begin(), row.end());
    }
    EXPECT_EQ(ReadBytes("OUT.QRP"), expect) << c.cols << "x" << c.rows;

    ImportReliefProject("OUT.QRP", "BACK.TMR");
    EXPECT_EQ(ResultState, 0);
    EXPECT_TRUE(ReadBytes("BACK.TMR") == relief) << c.cols << "x" << c.rows;
  }
}

// A relief of rows without columns holds no cell: its project has no coded rows, and reading it
// back must keep the rows the header declares, so that a second round trip changes nothing.
TEST_F(NativeFiles, RowsWithoutColumnsSurviveRoundTrips) {
  ReliefHeader h = MakeHeader(0, 31);
  WriteBytes("IN.TMR", ReliefFileBytes(h, {}));
  ExportReliefProject("IN.TMR", "ONE.QRP");
  ImportReliefProject("ONE.QRP", "ONE.TMR");
  ExportReliefProject("ONE.TMR", "TWO.QRP");
  ImportReliefProject("TWO.QRP", "TWO.TMR");
  EXPECT_EQ(ReadBytes("ONE.QRP"), ReadBytes("TWO.QRP"));
  EXPECT_EQ(ReadBytes("ONE.TMR"), ReadBytes("TWO.TMR"));
  ReliefHeader back;
  DecodeReliefHeader(ReadBytes("TWO.TMR").data(), back);
  EXPECT_EQ(back.rowCount, 31);
  EXPECT_EQ(back.columnCount, 0);
}

TEST_F(NativeFiles, ExportRefusesHeaderlessAndTooWideReliefs) {
  WriteBytes("SHORT.TMR", Bytes(100, 0));
  ExportReliefProject("SHORT.TMR", "A.QRP");
  EXPECT_FALSE(fs::exists("A.QRP"));
  EXPECT_EQ(ResultState, 0);

  ReliefHeader h = MakeHeader(65535, 65535);
  WriteBytes("HUGE.TMR", ReliefFileBytes(h, std::vector<int16_t>(40, 1)));
  ExportReliefProject("HUGE.TMR", "B.QRP");
  EXPECT_FALSE(fs::exists("B.QRP"));
  EXPECT_EQ(ResultState, 1);
}

TEST_F(NativeFiles, ExportStreamsOnlyTheRowsTheFileHolds) {
  // Many more rows claimed than present, a short last row, and a relief without columns.
  ReliefHeader h = MakeHeader(4, 16000);
  WriteBytes("R.TMR", ReliefFileBytes(h, {1, 2, 3, 4, 5, 5, 5, 5, 9, 9}));
  ExportReliefProject("R.TMR", "R.QRP");
  Bytes expect = EncodeProjectHeader(h);
  for (int v : {0, 1, 0, 66, 1, 1, 1, 0, 5, 0, 130}) expect.push_back(uint8_t(v));
  EXPECT_EQ(ReadBytes("R.QRP"), expect);

  ReliefHeader none = MakeHeader(0, 5);
  WriteBytes("Z.TMR", ReliefFileBytes(none, {1, 2, 3}));
  ExportReliefProject("Z.TMR", "Z.QRP");
  EXPECT_EQ(ReadBytes("Z.QRP"), EncodeProjectHeader(none));
}

TEST_F(NativeFiles, ImportOfHeaderOnlyOrTinyProject) {
  ReliefHeader h;  // origins 0, empty strings: tags 10 to 14 absent, read back as 0 / empty
  h.columnCount = 3;
  h.rowCount = 2;
  h.xStep = 0.5f;
  h.yStep = 0.5f;
  h.zStep = 0.5f;
  WriteBytes("H.QRP", EncodeProjectHeader(h));
  ImportReliefProject("H.QRP", "RELAR0.TMR");
  uint8_t b[128];
  h.rowCount = 0;  // no row came: the header says so
  EncodeReliefHeader(h, b);
  EXPECT_EQ(ReadBytes("RELAR0.TMR"), Bytes(b, b + 128));
  EXPECT_FALSE(ReliefExists("RELAR0.TMR"));

  // One byte or less: the relief file stays as it was.
  WriteBytes("RELAR0.TMR", Bytes(300, 4));
  WriteBytes("ONE.QRP", Bytes{3});
  ImportReliefProject("ONE.QRP", "RELAR0.TMR");
  EXPECT_EQ(ReadBytes("RELAR0.TMR"), Bytes(300, 4));
  EXPECT_EQ(ResultState, 0);
}

// Project files that are not what the writer makes.
TEST_F(NativeFiles, ImportDecodesOddAndDamagedRows) {
  ReliefHeader h;
  h.columnCount = 3;
  h.rowCount = 9;
  h.xStep = h.yStep = h.zStep = 1;
  const Bytes head = EncodeProjectHeader(h);
  struct Case {
    const char* what;
    Bytes rows;
    std::vector<int16_t> cells;
  } cases[] = {
      // literal codes 1..62 read like 63; 192..255 are skipped; a run past the row end stops.
      {"codes 1 and 200", {0, 5, 0, 200, 1, 9, 0, 129}, {5, 9, 9}},
      {"delta run wraps in 16 bits", {0, 0xFF, 0x7F, 65, 1, 1}, {32767, -32768, -32767}},
      {"run longer than the row", {0, 1, 0, 191, 0, 2, 0, 130}, {1, 1, 1, 2, 2, 2}},
      // An incomplete last row is completed with empty cells.
      {"truncated in a delta run", {0, 1, 0, 66, 1}, {1, 2, -32767}},
      {"truncated inside a row start value",
       {0, 1, 0, 129, 0, 7},
       {1, 1, 1, -32767, -32767, -32767}},
      {"codes before the first row start", {63, 4, 0, 0, 2, 0, 129}, {2, 2, 2}},
  };
  for (const Case& c : cases) {
    Bytes file = head;
    file.insert(file.end(), c.rows.begin(), c.rows.end());
    WriteBytes("D.QRP", file);
    ImportReliefProject("D.QRP", "D.TMR");
    Bytes got = ReadBytes("D.TMR");
    ASSERT_GE(got.size(), 128u) << c.what;
    std::vector<int16_t> cells;
    for (size_t i = 128; i + 1 < got.size(); i += 2)
      cells.push_back(int16_t(got[i] | got[i + 1] << 8));
    EXPECT_EQ(cells, c.cells) << c.what;
  }
}

TEST_F(NativeFiles, IncompleteRowEndsTheImportWithFehler) {
  std::vector<std::string> boxes;
  SetMessageBoxRecorder([&](const std::string&, const std::string& text, uint32_t) {
    boxes.push_back(text);
    return IdOk;
  });
  ReliefHeader h;
  h.columnCount = 3;
  h.xStep = h.yStep = h.zStep = 1;
  Bytes file = EncodeProjectHeader(h);
  for (int v : {0, 1, 0, 129, 0, 2, 0, 0, 3, 0, 129}) file.push_back(uint8_t(v));  // row 2 is short
  WriteBytes("F.QRP", file);
  for (bool silent : {true, false}) {
    boxes.clear();
    SilentMode = silent;
    ImportReliefProject("F.QRP", "F.TMR");
    Bytes got = ReadBytes("F.TMR");
    Bytes expect = Bytes(got.begin(), got.begin() + 128);
    // The incomplete row is kept, its missing cells empty.
    for (int v : {1, 1, 1, 2, -32767, -32767}) Append16(expect, uint16_t(v));
    EXPECT_EQ(got, expect);
    EXPECT_EQ(boxes.size(), silent ? 0u : 1u);
    if (!silent) {
      EXPECT_EQ(boxes[0], "Fehler!");
    }
  }
  SilentMode = true;
}

TEST_F(NativeFiles, ImportHeaderRules) {
  // Tag 0 ends the header unconsumed (it starts the first row); strings are cut to their fields.
  Bytes file = {4, 2, 0, 14, 70};
  for (int i = 0; i < 70; ++i) file.push_back('N');
  file.insert(file.end(), {13, 10});
  for (int i = 0; i < 10; ++i) file.push_back('L');
  file.insert(file.end(), {0, 1, 0, 64, 1});
  WriteBytes("T.QRP", file);
  ImportReliefProject("T.QRP", "T.TMR");
  Bytes got = ReadBytes("T.TMR");
  ASSERT_EQ(got.size(), 132u);
  ReliefHeader h;
  DecodeReliefHeader(got.data(), h);
  EXPECT_EQ(h.columnCount, 2);
  EXPECT_EQ(h.rowCount, 0);
  EXPECT_EQ(ReliefName(h), std::string(63, 'N'));
  EXPECT_EQ(ReliefLabel(h), std::string(8, 'L'));
  EXPECT_EQ(h.xStep, 1.0f);  // absent steps read as 0 and are repaired
  EXPECT_EQ(got[128], 1);
  EXPECT_EQ(got[130], 2);

  // Only the first 1000 bytes are looked at for the header; an item cut by their end is
  // dropped and decoding goes on with the bytes after them.
  Bytes longHead;
  for (int i = 0; i < 332; ++i) longHead.insert(longHead.end(), {4, 1, 0});
  longHead.insert(longHead.end(), {7, 0, 0, 0x80, 0x3F, 0, 9, 0});
  ASSERT_EQ(longHead.size(), 1004u);
  WriteBytes("L.QRP", longHead);
  ImportReliefProject("L.QRP", "L.TMR");
  got = ReadBytes("L.TMR");
  ASSERT_EQ(got.size(), 130u);
  DecodeReliefHeader(got.data(), h);
  EXPECT_EQ(h.columnCount, 1);
  EXPECT_EQ(h.xStep, 1.0f);
}

TEST_F(NativeFiles, TooWideProjectLeavesHeaderWithoutRows) {
  ReliefHeader h;
  h.columnCount = 65535;
  h.rowCount = 65535;
  h.xStep = h.yStep = h.zStep = 1;
  Bytes file = EncodeProjectHeader(h);
  for (int r = 0; r < 50; ++r) file.insert(file.end(), {0, 1, 0, 191, 191});
  WriteBytes("W.QRP", file);
  ImportReliefProject("W.QRP", "W.TMR");
  EXPECT_EQ(ReadBytes("W.TMR").size(), 128u);
  EXPECT_EQ(ResultState, 1);
}

}  // namespace
}  // namespace rg
