// Gap closing over "RELAR1.TMR" and "RELAR1.BAK" left from before (a killed run, a caller's
// files): after a complete run neither exists, in memory and step by step alike; a run that
// stops early leaves them as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/converter.h"
#include "../common/files.h"
#include "files/workfiles.h"
#include "ops/gap_closing.h"
#include "ops_test_util.h"

namespace rg {
namespace {

using namespace opstest;

class GapStaleFiles : public OpsDir {
 protected:
  void TearDown() override {
    GapClosingInMemory = true;
    OpsDir::TearDown();
  }
};

const std::vector<uint8_t> StaleWork(300, 0x11), StaleBackup(77, 0x22);

void LeaveStaleFiles() {
  WriteBytes(SecondReliefFile, StaleWork);
  WriteBytes(SecondReliefBackup, StaleBackup);
}

TEST_F(GapStaleFiles, GoneAfterACompleteRun) {
  std::vector<int16_t> cells(12 * 10, 50);
  cells[4 * 12 + 5] = 0;
  for (bool inMemory : {true, false}) {
    SCOPED_TRACE(inMemory ? "in memory" : "step by step");
    GapClosingInMemory = inMemory;
    WriteRelief(ReliefWorkFile, MakeHeader(12, 10), cells);
    LeaveStaleFiles();
    ResultState = 0;
    CloseGaps(0.15f);
    ASSERT_EQ(ResultState, 0);
    EXPECT_EQ(ReadRelief(ReliefWorkFile).cells, std::vector<int16_t>(cells.size(), 0));
    EXPECT_FALSE(Exists(SecondReliefFile));
    EXPECT_FALSE(Exists(SecondReliefBackup));
  }
}

TEST_F(GapStaleFiles, KeptByARunThatStops) {
  const uint16_t cols = 16380;  // with its margin wider than a relief row
  WriteRelief(ReliefWorkFile, MakeHeader(cols, 2), std::vector<int16_t>(size_t(cols) * 2, 3));
  LeaveStaleFiles();
  CloseGaps(0.5f);
  EXPECT_EQ(ResultState, 10);
  EXPECT_EQ(ReadBytes(SecondReliefFile), StaleWork);
  EXPECT_EQ(ReadBytes(SecondReliefBackup), StaleBackup);
}

// The whole job: code 0, and neither file is left.
TEST(GapStaleFilesJob, GoneAfterAJobWithCode0) {
  rgtest::TempDir d;
  ASSERT_FALSE(d.path.empty());
  std::vector<int16_t> cells(12 * 10, 50);
  cells[37] = 0;
  ReliefHeader h = MakeHeader(12, 10);
  h.lowestHeight = 0;
  h.highestHeight = 50;
  WriteBytes(d.path / ReliefWorkFile, ReliefFileBytes(h, cells));
  WriteBytes(d.path / SecondReliefFile, StaleWork);
  WriteBytes(d.path / SecondReliefBackup, StaleBackup);
  rgtest::WriteText(d.path / "MorvexDa.TXT", "EDITOP=6\r\nLUECKENTOL=0.3\r\n");
  ASSERT_EQ(rgtest::RunConverter(d.path), 0);
  EXPECT_EQ(rgtest::ResultLine(rgtest::ReadText(d.path / "MorvexDa.TXT")), "FEHLER=0\r\n");
  EXPECT_FALSE(fs::exists(d.path / SecondReliefFile));
  EXPECT_FALSE(fs::exists(d.path / SecondReliefBackup));
}

}  // namespace
}  // namespace rg
