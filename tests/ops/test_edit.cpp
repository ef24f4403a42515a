// Edit dispatcher codes, scale and zero point, and the edit step of whole jobs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <random>

#include "ops/edit.h"
#include "ops/gap_closing.h"
#include "ops/row_filters.h"
#include "ops_test_util.h"

#include "../common/converter.h"

namespace rg {
namespace {

using namespace opstest;

class Edit : public OpsDir {};

const float NaN = std::nanf("");

// Every code of the dispatcher; on every error the relief work file keeps its bytes.
TEST_F(Edit, DispatcherCodes) {
  struct Case {
    int relief;  // 0 none, 1 header only, 2 relief
    uint8_t op;
    float tol, sx, sy, sz, zx, zy, zz;
    int16_t code;
  };
  const Case cases[] = {
      {0, 1, 1, 50, 50, 5, 0, 0, 0, 909},
      {0, 0, 1, 50, 50, 5, 0, 0, 0, 909},  // the relief is tested first
      {0, 9, 1, 50, 50, 5, 0, 0, 0, 909},
      {1, 5, 1, 50, 50, 5, 0, 0, 0, 909},  // 128 bytes: no relief
      {2, 0, 1, 50, 50, 5, 0, 0, 0, 904},
      {2, 9, 1, 50, 50, 5, 0, 0, 0, 904},
      {2, 255, 1, 50, 50, 5, 0, 0, 0, 904},
      {2, 6, 0, 50, 50, 5, 0, 0, 0, 905},
      {2, 6, 10, 50, 50, 5, 0, 0, 0, 905},
      {2, 6, -1, 50, 50, 5, 0, 0, 0, 905},
      {2, 6, NaN, 50, 50, 5, 0, 0, 0, 905},
      {2, 7, 1, 1, 50, 5, 0, 0, 0, 906},
      {2, 7, 1, 50, 10000, 5, 0, 0, 0, 906},
      {2, 7, 1, 50, 50, 1000, 0, 0, 0, 906},
      {2, 7, 1, 50, 50, 0.0009f, 0, 0, 0, 906},
      {2, 7, 1, NaN, 50, 5, 0, 0, 0, 906},
      {2, 7, 1, 50, 50, 0.001f, 0, 0, 0, 0},  // 0.001f lies just above 0.001
      {2, 8, 1, 50, 50, 5, 10000, 0, 0, 910},
      {2, 8, 1, 50, 50, 5, 0, -10000, 0, 910},
      {2, 8, 1, 50, 50, 5, 0, 0, NaN, 910},
      {2, 8, 1, 50, 50, 5, 9999, -9999, 5000, 0},
  };
  for (const Case& c : cases) {
    fs::remove(ReliefWorkFile);
    if (c.relief == 1) WriteBytes(ReliefWorkFile, std::vector<uint8_t>(128, 0));
    if (c.relief == 2) WriteRelief(ReliefWorkFile, MakeHeader(6, 6), std::vector<int16_t>(36, 4));
    const std::vector<uint8_t> before = ReadBytes(ReliefWorkFile);
    ResultState = 0;
    ApplyEditOperation(c.op, EditParameters{c.tol, c.sx, c.sy, c.sz, c.zx, c.zy, c.zz});
    EXPECT_EQ(ResultState, c.code) << "op " << int(c.op) << " relief " << c.relief;
    if (c.code != 0) {
      EXPECT_EQ(ReadBytes(ReliefWorkFile), before) << "op " << int(c.op);
    }
  }
}

// Z divisor: the height range minus one (0..100 -> 5 / 99), at least 1; X and Y over count - 1,
// 1 for a single column or row. Only the header changes.
TEST_F(Edit, ScaleDivisors) {
  struct Case {
    uint16_t cols, rows;
    int16_t lo, hi;
    float xStep, yStep, zStep;
  };
  const Case cases[] = {
      {11, 21, 0, 100, float(50.0L / 10), float(40.0L / 20), float(5.0L / 99)},
      {1, 1, 7, 7, 50, 40, 5},    // one column, one row, flat
      {3, 2, -4, -3, 25, 40, 5},  // range 1
      {2, 5, -32767, 32767, 50, 10, float(5.0L / 65533)},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> cells(size_t(c.cols) * c.rows, c.lo);
    cells.back() = c.hi;
    WriteRelief(ReliefWorkFile, MakeHeader(c.cols, c.rows), cells);
    ResultState = 0;
    ApplyEditOperation(7, EditParameters{1, 50, 40, 5, 0, 0, 0});
    ASSERT_EQ(ResultState, 0);
    const Relief out = ReadRelief(ReliefWorkFile);
    EXPECT_EQ(out.header.xStep, c.xStep) << c.cols;
    EXPECT_EQ(out.header.yStep, c.yStep) << c.rows;
    EXPECT_EQ(out.header.zStep, c.zStep) << c.hi - c.lo;
    EXPECT_EQ(out.cells, cells);
    EXPECT_EQ(out.header.xOrigin, 3.0f);
  }
}

// Both header operations write back the repaired header: origins out of range come back as 0,
// a zero step as 1; a Z origin of 5000 is stored as given.
TEST_F(Edit, HeaderOperationsWriteTheRepairedHeader) {
  ReliefHeader h = MakeHeader(4, 4);
  h.zOrigin = 1000.5f;
  WriteRelief(ReliefWorkFile, h, std::vector<int16_t>(16, 2));
  ScaleRelief(30, 30, 3);
  Relief out = ReadRelief(ReliefWorkFile);
  EXPECT_EQ(out.header.xOrigin, 0.0f);
  EXPECT_EQ(out.header.zOrigin, 0.0f);
  EXPECT_EQ(out.header.xStep, 10.0f);

  h = MakeHeader(4, 4);
  h.yStep = 0;
  WriteRelief(ReliefWorkFile, h, std::vector<int16_t>(16, 2));
  const std::vector<uint8_t> before = ReadBytes(ReliefWorkFile);
  ApplyEditOperation(8, EditParameters{0, 0, 0, 0, -12.5f, 7, 5000});
  out = ReadRelief(ReliefWorkFile);
  EXPECT_EQ(out.header.xOrigin, -12.5f);
  EXPECT_EQ(out.header.yOrigin, 7.0f);
  EXPECT_EQ(out.header.zOrigin, 5000.0f);
  EXPECT_EQ(out.header.yStep, 1.0f);
  const std::vector<uint8_t> after = ReadBytes(ReliefWorkFile);
  EXPECT_TRUE(std::equal(before.begin() + 128, before.end(), after.begin() + 128));
}

// Operation 6 hands on half the tolerance: with 3, R = 1.5 and a margin of 15 cells at X step
// 0.1, so 16354 columns still fit and 16355 do not. A relief of one row is closed too.
TEST_F(Edit, GapToleranceIsHalved) {
  for (uint16_t cols : {uint16_t(16354), uint16_t(16355)}) {
    WriteRelief(ReliefWorkFile, MakeHeader(cols, 1), std::vector<int16_t>(cols, 9));
    const std::vector<uint8_t> before = ReadBytes(ReliefWorkFile);
    ResultState = 0;
    ApplyEditOperation(6, EditParameters{3, 0, 0, 0, 0, 0, 0});
    if (cols == 16354) {
      EXPECT_EQ(ResultState, 0);
      const Relief out = ReadRelief(ReliefWorkFile);
      EXPECT_EQ(out.header.columnCount, cols);
      EXPECT_EQ(out.cells, std::vector<int16_t>(cols, 0));
    } else {
      EXPECT_EQ(ResultState, 10);
      EXPECT_EQ(ReadBytes(ReliefWorkFile), before);
    }
  }
}

// ---- whole jobs ----------------------------------------------------------------------------

class EditJob : public OpsDir {
 protected:
  int RunJob(const std::string& editop) {
    WriteBytes("MorvexDa.TXT", Text("[JOB]\r\nEDITOP=" + editop + "\r\n"));
    return rgtest::WaitConverter(rgtest::StartConverter(dir_));
  }
  static std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }
  std::string Result() {
    const std::vector<uint8_t> b = ReadBytes("MorvexDa.TXT");
    const std::string t(b.begin(), b.end());
    const size_t p = t.rfind("FEHLER=");
    return p == std::string::npos ? "" : t.substr(p + 7);
  }
};

// EDITOP rounds halves to even and passes its low 8 bits; a refused relief reports 9 and keeps
// its bytes; the job's end deletes the backup.
TEST_F(EditJob, EditStep) {
  std::mt19937 rng(1);
  const std::vector<int16_t> cells = RandomCells(rng, 10 * 9, 0, 400);
  struct Case {
    const char* editop;
    uint16_t rows;
    int expectWindow;  // 0: relief unchanged
    const char* result;
  };
  const Case cases[] = {
      {"1.5", 9, 7, "0\r\n"},                        // 2: window 7
      {"257", 9, 5, "0\r\n"},                        // 1: window 5
      {"0.5", 9, 0, "0\r\n"},                        // rounds to 0: nothing runs
      {"256", 9, 0, "4\r\n"}, {"4", 4, 0, "9\r\n"},  // spike removal on 4 rows: refused
  };
  for (const Case& c : cases) {
    const std::vector<int16_t> part(cells.begin(), cells.begin() + 10 * c.rows);
    WriteRelief(ReliefWorkFile, MakeHeader(10, c.rows), part);
    const std::vector<uint8_t> before = ReadBytes(ReliefWorkFile);
    std::vector<uint8_t> want = before;
    if (c.expectWindow) {
      WriteBytes("X.TMR", before);
      SmoothReliefFile("X.TMR", "Y.TMR", uint8_t(c.expectWindow));
      want = ReadBytes("Y.TMR");
    }
    ASSERT_EQ(RunJob(c.editop), 0);
    EXPECT_EQ(Result(), c.result) << c.editop;
    EXPECT_EQ(ReadBytes(ReliefWorkFile), want) << c.editop;
    EXPECT_FALSE(Exists(ReliefBackupFile));
  }
}

}  // namespace
}  // namespace rg
