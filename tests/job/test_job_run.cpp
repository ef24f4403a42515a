// End-to-end jobs: the built converter runs in a fresh directory with a job file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "relief/native_files.h"
#include "relief/relief_file.h"

#include "../common/converter.h"
#include "../common/relief_bytes.h"

namespace rg {
namespace {

namespace fs = std::filesystem;
using rgtest::Bytes;
using rgtest::ReadBytes;
using rgtest::ReadText;
using rgtest::WriteBytes;
using rgtest::WriteText;

// A small relief with varied rows, as a .QRL file.
Bytes SampleRelief(int cols, int rows, unsigned seed) {
  ReliefHeader h = rgtest::ReliefHeaderOfSize(uint16_t(cols), uint16_t(rows), 0.05f, 0.05f, 0.002f);
  h.xOrigin = -4;
  h.yOrigin = 12.5f;
  h.lowestHeight = -3000;
  h.highestHeight = 3000;
  SetReliefName(h, "SAMPLE");
  std::vector<int16_t> cells;
  std::mt19937 rng(seed);
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < cols; ++i) {
      int v = (i * 5 + j * 3) % 200 - 100;
      if ((i + j) % 17 == 0) v += 2000;
      if (rng() % 11 == 0) v += int(rng() % 50);
      cells.push_back(int16_t(v));
    }
  return rgtest::ReliefFileBytes(h, cells);
}

class Job : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  pid_t Start() { return rgtest::StartConverter(dir_); }
  static int Wait(pid_t pid) { return rgtest::WaitConverter(pid); }
  // Runs the converter on a job text; returns its exit code.
  int Run(const std::string& job) {
    WriteText(dir_ / "MorvexDa.TXT", job);
    return Wait(Start());
  }
  std::string JobFile() { return ReadText(dir_ / "MorvexDa.TXT"); }
  // The code of the result line at the end of the job file, -1 if there is none.
  int Code() {
    std::string t = JobFile();
    size_t p = t.rfind("FEHLER=");
    if (p == std::string::npos || t.size() < 2 || t.compare(t.size() - 2, 2, "\r\n") != 0)
      return -1;
    return std::stoi(t.substr(p + 7));
  }
  rgtest::TempDir scratch_;
  const fs::path dir_ = scratch_.path;
};

TEST_F(Job, ResultLineIsAppendedOrRewritten) {
  struct Case {
    std::string job, after;
  } cases[] = {
      {"ZIEL=X.QRL\r\n", "ZIEL=X.QRL\r\n\r\nFEHLER=9\r\n"},
      {"", "\r\nFEHLER=0\r\n"},
      {"QUELLE=NONE.QRL\r\nFEHLER=12\r\nZIEL=X.QRL\r\n", "QUELLE=NONE.QRL\r\nFEHLER=3\r\n"},
      {"; an old fehler= note\r\nQUELLE=NONE.QRL\r\n", "; an old fehler=3\r\n"},
      {"QUELLE=NONE.QRL\r\nFehler=0", "QUELLE=NONE.QRL\r\nFehler=3\r\n"},
      {"ZIEL=X.QRL", "ZIEL=X.QRL\r\nFEHLER=9\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.job), 0);
    EXPECT_EQ(JobFile(), c.after) << c.job;
  }
  // A long job file, the old result key lying across a 4096-byte boundary.
  const std::string head = "QUELLE=NONE.QRL\r\n;" + std::string(4073, 'x') + "\r\nFEHLER=";
  ASSERT_EQ(head.size(), 4100u);
  EXPECT_EQ(Run(head + "1\r\nZIEL=X.QRL\r\n" + std::string(9000, 'y')), 0);
  EXPECT_EQ(JobFile(), head + "3\r\n");
}

TEST_F(Job, MissingJobFileCreatesNothing) {
  WriteBytes(dir_ / "RELAR0.BAK", Bytes(10, 1));
  WriteText(dir_ / "MENUREC.TXT", "");
  EXPECT_EQ(Wait(Start()), 0);
  EXPECT_FALSE(fs::exists(dir_ / "MorvexDa.TXT"));
  EXPECT_FALSE(fs::exists(dir_ / "RELAR0.BAK"));  // the backup goes at the end of every run
  EXPECT_NE(ReadText(dir_ / "MENUREC.TXT").find("IOResult"), std::string::npos);
}

TEST_F(Job, SuccessfulJobLeavesNoFailureBehind) {
  // With a journal present, a good job writes no journal line and reports 0.
  WriteBytes(dir_ / "A.QRL", SampleRelief(30, 7, 8));
  WriteText(dir_ / "MENUREC.TXT", "");
  EXPECT_EQ(Run("QUELLE=A.QRL\r\nZIEL=B.QRP\r\n"), 0);
  EXPECT_EQ(Code(), 0);
  EXPECT_EQ(Run("QUELLE=B.QRP\r\nZIEL=C.QRL\r\n"), 0);
  EXPECT_EQ(Code(), 0);
  EXPECT_EQ(ReadText(dir_ / "MENUREC.TXT"), "");
  // A failed write is no success: the journal has its line and the code is 1.
  EXPECT_EQ(Run("ZIEL=NODIR/D.QRP\r\n"), 0);
  EXPECT_EQ(Code(), 1);
  EXPECT_NE(ReadText(dir_ / "MENUREC.TXT"), "");
}

TEST_F(Job, CodesOfTheImportAndExportChecks) {
  const Bytes relief = SampleRelief(20, 10, 1);
  ReliefHeader h;
  DecodeReliefHeader(relief.data(), h);
  Bytes project = EncodeProjectHeader(h);
  for (int r = 0; r < 10; ++r) {
    std::vector<int16_t> row(20);
    for (int i = 0; i < 20; ++i)
      row[size_t(i)] =
          int16_t(relief[size_t(128 + 40 * r + 2 * i)] | relief[size_t(129 + 40 * r + 2 * i)] << 8);
    Bytes code = EncodeProjectRow(row.data(), 20);
    project.insert(project.end(), code.begin(), code.end());
  }
  struct Case {
    const char* what;
    std::string job;
    int code;
  } cases[] = {
      {"missing source", "QUELLE=NONE.QRL\r\n", 3},
      {"unknown source kind", "QUELLE=NOTE.TXT\r\n", 3},
      {"path cut at a blank", "QUELLE=MY FILES.QRL\r\n", 3},
      {"mesh source, step 0", "QUELLE=MESH.STL\r\nRASTAUFLX=0\r\n", 2},
      {"mesh source, step 10.5", "QUELLE=MESH.STL\r\nRASTAUFLY=10.5\r\n", 2},
      {"points, step too fine", "QUELLE=PTS.ASC\r\nRASTAUFLX=0.0009\r\n", 2},
      {"NC program, step 0", "QUELLE=PROG.ISO\r\nRASTAUFLX=0\r\n", 2},
      {"drawing, negative step", "QUELLE=DRAW.DXF\r\nRASTAUFLY=-1\r\n", 2},
      {"project source ignores steps", "QUELLE=IN.QRP\r\nRASTAUFLX=0\r\n", 0},
      {"relief source ignores steps", "QUELLE=IN.QRL\r\nRASTAUFLX=0\r\n", 0},
      {"unknown target kind", "QUELLE=IN.QRL\r\nZIEL=OUT.XYZ\r\n", 7},
      {"target without extension", "QUELLE=IN.QRL\r\nZIEL=OUT\r\n", 7},
      {"mesh tolerance 0", "QUELLE=IN.QRL\r\nZIEL=OUT.STL\r\nEXPORTTOLERANZ=0\r\n", 8},
      {"patch tolerance 11", "QUELLE=IN.QRL\r\nZIEL=OUT.VDA\r\nEXPORTTOLERANZ=11\r\n", 8},
      {"binary patches tolerance 0", "QUELLE=IN.QRL\r\nZIEL=OUT.VBI\r\nEXPORTTOLERANZ=0\r\n", 8},
      {"dxf tolerance 0", "QUELLE=IN.QRL\r\nZIEL=OUT.DXF\r\nEXPORTTOLERANZ=0\r\n", 8},
      {"mesh tolerance 0.001", "QUELLE=IN.QRL\r\nZIEL=OUT.STL\r\nEXPORTTOLERANZ=0,001\r\n", 0},
      {"patch tolerance 10", "QUELLE=IN.QRL\r\nZIEL=OUT.VBI\r\nEXPORTTOLERANZ=10\r\n", 0},
      {"project tolerance 0", "QUELLE=IN.QRL\r\nZIEL=OUT.QRP\r\nEXPORTTOLERANZ=0\r\n", 0},
      {"no relief to export", "ZIEL=OUT.QRL\r\n", 9},
      {"header-only relief", "QUELLE=HEAD.QRL\r\nZIEL=OUT.QRL\r\n", 9},
      {"ten-byte relief", "QUELLE=TEN.QRL\r\nZIEL=OUT.QRP\r\n", 9},
      {"target folder missing", "QUELLE=IN.QRL\r\nZIEL=NODIR\\OUT.QRL\r\n", 1},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    WriteBytes(dir_ / "IN.QRL", relief);
    WriteBytes(dir_ / "HEAD.QRL", Bytes(relief.begin(), relief.begin() + 128));
    WriteBytes(dir_ / "TEN.QRL", Bytes(10, 3));
    WriteText(dir_ / "NOTE.TXT", "x");
    WriteText(dir_ / "MESH.STL", "solid x\nendsolid x\n");
    WriteText(dir_ / "PTS.ASC", "1 2 3\n");
    WriteText(dir_ / "PROG.ISO", "G1 X1 Y1 Z-1\n");
    WriteText(dir_ / "DRAW.DXF", "0\nEOF\n");
    WriteBytes(dir_ / "IN.QRP", project);
    EXPECT_EQ(Run(c.job), 0) << c.what;
    EXPECT_EQ(Code(), c.code) << c.what;
  }
}

TEST_F(Job, NativeRoundTripsAreByteExact) {
  const Bytes relief = SampleRelief(257, 31, 2);
  WriteBytes(dir_ / "a.qrl", relief);  // job names are upper case; the file is found anyway
  EXPECT_EQ(Run("[JOB]\r\nQUELLE=A.QRL\r\nZIEL=B.QRP\r\n"), 0);
  EXPECT_EQ(Code(), 0);
  EXPECT_EQ(ReadBytes(dir_ / "RELAR0.TMR"), relief);
  const Bytes project = ReadBytes(dir_ / "B.QRP");
  ASSERT_FALSE(project.empty());
  EXPECT_LT(project.size(), relief.size());

  EXPECT_EQ(Run("QUELLE=B.QRP\r\nZIEL=C.QRL\r\n"), 0);
  EXPECT_EQ(Code(), 0);
  EXPECT_EQ(ReadBytes(dir_ / "C.QRL"), relief);
  EXPECT_EQ(ReadBytes(dir_ / "RELAR0.TMR"), relief);

  // A job without a source exports the relief the previous run left.
  EXPECT_EQ(Run("ZIEL=sub/D.QRP\r\n"), 0);
  EXPECT_EQ(Code(), 1);  // the folder does not exist
  fs::create_directory(dir_ / "SUB");
  EXPECT_EQ(Run("ZIEL=sub/D.QRP\r\n"), 0);
  EXPECT_EQ(Code(), 0);
  EXPECT_EQ(ReadBytes(dir_ / "SUB" / "D.QRP"), project);
}

TEST_F(Job, WorkFilesAtStartAndEnd) {
  const Bytes relief = SampleRelief(5, 5, 3);
  WriteBytes(dir_ / "RELAR0.TMR", relief);
  WriteBytes(dir_ / "ROSICH.TMR", Bytes(200, 1));
  WriteBytes(dir_ / "ARO.TMR", Bytes(200, 1));
  WriteBytes(dir_ / "RELAR0.BAK", Bytes(200, 1));
  EXPECT_EQ(Run("ZIEL=OUT.QRL\r\n"), 0);
  EXPECT_EQ(Code(), 0);
  EXPECT_TRUE(fs::exists(dir_ / "RELAR0.TMR"));
  EXPECT_FALSE(fs::exists(dir_ / "ROSICH.TMR"));
  EXPECT_FALSE(fs::exists(dir_ / "ARO.TMR"));
  EXPECT_FALSE(fs::exists(dir_ / "RELAR0.BAK"));
  EXPECT_EQ(ReadBytes(dir_ / "OUT.QRL"), relief);
}

TEST_F(Job, LineEndsCtrlZAndLongLines) {
  const Bytes relief = SampleRelief(8, 4, 4);
  WriteBytes(dir_ / "A.QRL", relief);
  // Line feeds alone do not end a line: the source path runs on into the next "line".
  EXPECT_EQ(Run("QUELLE=A.QRL\nZIEL=B.QRL\n"), 0);
  EXPECT_EQ(Code(), 3);
  // Ctrl-Z ends the file: the target after it is never read.
  EXPECT_EQ(Run("QUELLE=A.QRL\r\n\x1aZIEL=B.QRL\r\n"), 0);
  EXPECT_EQ(Code(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "B.QRL"));
  // A line is cut to 255 characters: the name is found only when the cut is made.
  const std::string name = std::string(244, 'N') + ".QRL";
  WriteBytes(dir_ / name, relief);
  EXPECT_EQ(Run("QUELLE=" + name + "XYZ\r\nZIEL=C.QRL\r\n"), 0);
  EXPECT_EQ(Code(), 0);
  EXPECT_EQ(ReadBytes(dir_ / "C.QRL"), relief);
}

TEST_F(Job, BadProjectFilesEndWithAResultLine) {
  const Bytes relief = SampleRelief(300, 20, 5);
  WriteBytes(dir_ / "GOOD.QRL", relief);
  ASSERT_EQ(Run("QUELLE=GOOD.QRL\r\nZIEL=GOOD.QRP\r\n"), 0);
  const Bytes good = ReadBytes(dir_ / "GOOD.QRP");

  std::mt19937 rng(9);
  Bytes random(5000);
  for (uint8_t& b : random) b = uint8_t(rng());
  ReliefHeader huge;
  huge.columnCount = 65535;
  huge.rowCount = 65535;
  Bytes hugeFile = EncodeProjectHeader(huge);
  for (int i = 0; i < 1000; ++i) hugeFile.insert(hugeFile.end(), {0, 1, 0, 191});
  ReliefHeader tall;  // counts within reach of the row buffer, far more rows than the file holds
  tall.columnCount = 16384;
  tall.rowCount = 16384;
  Bytes tallFile = EncodeProjectHeader(tall);
  tallFile.insert(tallFile.end(), {0, 1, 0, 191});

  struct Case {
    const char* what;
    Bytes file;
    int code;  // -2: any code
  } cases[] = {
      {"truncated", Bytes(good.begin(), good.begin() + long(good.size() / 2)), 0},
      {"random", random, -2},
      {"huge counts", hugeFile, 1},
      {"many rows claimed", tallFile, 0},
      {"no header end", Bytes(3000, 4), -2},
      {"header section only", Bytes(2, 60), 9},
  };
  for (const Case& c : cases) {
    WriteBytes(dir_ / "BAD.QRP", c.file);
    EXPECT_EQ(Run("QUELLE=BAD.QRP\r\nZIEL=OUT.QRP\r\n"), 0) << c.what;
    int code = Code();
    EXPECT_GE(code, 0) << c.what;
    if (c.code != -2) {
      EXPECT_EQ(code, c.code) << c.what;
    }
  }
  // The huge header is refused, and the relief found stays.
  WriteBytes(dir_ / "RELAR0.TMR", SampleRelief(6, 5, 2));
  WriteBytes(dir_ / "BAD.QRP", hugeFile);
  Run("QUELLE=BAD.QRP\r\n");
  EXPECT_EQ(Code(), 1);
  EXPECT_EQ(ReadBytes(dir_ / "RELAR0.TMR"), SampleRelief(6, 5, 2));
}

TEST_F(Job, HugeReliefHeaderIsRefusedWithoutAllocating) {
  ReliefHeader h;
  h.columnCount = 65535;
  h.rowCount = 65535;
  uint8_t b[128];
  EncodeReliefHeader(h, b);
  Bytes file(b, b + 128);
  file.resize(128 + 4000, 7);
  WriteBytes(dir_ / "HUGE.QRL", file);
  fs::remove(dir_ / "OUT.QRP");
  EXPECT_EQ(Run("QUELLE=HUGE.QRL\r\nZIEL=OUT.QRP\r\n"), 0);
  EXPECT_EQ(Code(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "OUT.QRP"));
  // The plain copy does not look at the header.
  EXPECT_EQ(Run("QUELLE=HUGE.QRL\r\nZIEL=OUT.QRL\r\n"), 0);
  EXPECT_EQ(Code(), 0);
  EXPECT_EQ(ReadBytes(dir_ / "OUT.QRL"), file);
}

TEST_F(Job, EditStepRoundsAndPassesItsParameters) {
  const Bytes relief = SampleRelief(40, 30, 6);
  struct Case {
    const char* job;
    int code;
    bool changed;
  } cases[] = {
      {"EDITOP=0.5", 0, false},  // rounds to 0: no operation
      {"EDITOP=-3", 0, false},
      {"EDITOP=1.5", 0, true},  // operation 2
      {"EDITOP=257", 0, true},  // low 8 bits: operation 1
      {"EDITOP=256", 4, false},
      {"EDITOP=9", 4, false},
      {"EDITOP=8\r\nNULLPUNKTX=10000", 10, false},
  };
  for (const Case& c : cases) {
    WriteBytes(dir_ / "RELAR0.TMR", relief);
    EXPECT_EQ(Run(std::string(c.job) + "\r\n"), 0) << c.job;
    EXPECT_EQ(Code(), c.code) << c.job;
    EXPECT_EQ(ReadBytes(dir_ / "RELAR0.TMR") != relief, c.changed) << c.job;
  }

  // The parameters arrive in their order: zero point X, Y, Z for operation 8.
  WriteBytes(dir_ / "RELAR0.TMR", relief);
  EXPECT_EQ(Run("EDITOP=8\r\nNULLPUNKTX=5\r\nNULLPUNKTY=-6\r\nNULLPUNKTZ=0,5\r\nZIEL=OUT.QRL\r\n"),
            0);
  EXPECT_EQ(Code(), 0);
  ReliefHeader h;
  Bytes out = ReadBytes(dir_ / "OUT.QRL");
  ASSERT_GE(out.size(), 128u);
  DecodeReliefHeader(out.data(), h);
  EXPECT_EQ(h.xOrigin, 5.0f);
  EXPECT_EQ(h.yOrigin, -6.0f);
  EXPECT_EQ(h.zOrigin, 0.5f);
  EXPECT_TRUE(std::equal(out.begin() + 128, out.end(), relief.begin() + 128));

  // An operation without a relief to work on.
  fs::remove(dir_ / "RELAR0.TMR");
  EXPECT_EQ(Run("EDITOP=1\r\n"), 0);
  EXPECT_EQ(Code(), 9);
}

// A quit at the Nth cancel poll of a project import (the first, one in the middle, the last)
// ends the process with 255, writes no result line and leaves the relief of the run before.
TEST_F(Job, QuitDuringTheImportEndsWithoutResultLine) {
  // Rows of one value, enough of them for many polls.
  ReliefHeader h;
  h.columnCount = 2048;
  h.rowCount = 600;
  h.xStep = h.yStep = h.zStep = 1;
  Bytes file = EncodeProjectHeader(h);
  Bytes row = {0, 1, 0};
  for (int i = 0; i < 2047 / 64; ++i) row.push_back(191);
  row.push_back(uint8_t(128 + 2047 % 64 - 1));
  for (int r = 0; r < h.rowCount; ++r) file.insert(file.end(), row.begin(), row.end());
  WriteBytes(dir_ / "BIG.QRP", file);
  const Bytes before = SampleRelief(30, 20, 4);
  const std::string job = "QUELLE=BIG.QRP\r\n";
  auto runWith = [&](const std::string& setting) {
    WriteBytes(dir_ / "RELAR0.TMR", before);
    WriteText(dir_ / "MorvexDa.TXT", job);
    return Wait(rgtest::StartConverter(dir_, {}, {}, {setting}));
  };
  const fs::path counts = dir_ / "COUNTS.TXT";
  ASSERT_EQ(runWith("RG_FAULT_COUNTS=" + counts.string()), 0);
  ASSERT_EQ(Code(), 0);
  long long n[4] = {0, 0, 0, 0};
  std::ifstream(counts) >> n[0] >> n[1] >> n[2] >> n[3];
  const long long polls = n[3];
  ASSERT_GE(polls, 3) << "the import should poll for a quit as it goes";
  for (long long at : {1LL, polls / 2, polls}) {
    EXPECT_EQ(runWith("RG_FAULT_POLL=" + std::to_string(at)), 255) << "poll " << at;
    EXPECT_EQ(JobFile(), job) << "poll " << at;
    EXPECT_EQ(ReadBytes(dir_ / "RELAR0.TMR"), before) << "poll " << at;
  }
}

}  // namespace
}  // namespace rg
