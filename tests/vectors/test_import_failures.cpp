// NC program and point list imports whose files fail: a full disk or a read error is a failed
// job (code 1), never "the program drew nothing" (11) or "the list held no point" (12), and
// never a relief drawn from part of the source.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../common/converter.h"
#include "../common/files.h"
#include "../common/scratch_dir.h"
#include "display/display.h"
#include "files/workfiles.h"
#include "relief/relief_file.h"
#include "vectors/ascii_points.h"
#include "vectors/din_iso.h"

namespace {

namespace fs = std::filesystem;
using namespace rgtest;

const char* const IsoProgram = "G0 X0 Y0\r\nG1 Z-1\r\nG1 X1 Y0.4\r\nG1 X0.3 Y1\r\nM30\r\n";
const char* const PointList = "0 0 1\r\n1 0 2\r\n1 1 3\r\n0 1 1.5\r\n";

// The disk is full at the Nth write, for every N the job makes: the code is 1, or there is no
// result line when the fault hit the result line itself; the relief found stays.
TEST(ImportOnFullDisk, IsAFailureNotAnEmptySource) {
  const struct {
    const char* source;
    const char* text;
  } cases[] = {{"A.ISO", IsoProgram}, {"A.ASC", PointList}};
  const Bytes relief(128 + 2 * 6, 1);  // a relief of 3 x 2 cells of 257
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    TempDir d;
    const std::string job = std::string("QUELLE=") + c.source +
                            "\r\nRASTAUFLX=0.1\r\nRASTAUFLY=0.1\r\nZIEL=OUT.QRL\r\n";
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 200);
      for (const auto& e : fs::directory_iterator(d.path)) fs::remove_all(e.path());
      WriteText(d.path / c.source, c.text);
      WriteBytes(d.path / "RELAR0.TMR", relief);
      WriteText(d.path / "MorvexDa.TXT", job);
      ASSERT_EQ(RunConverter(d.path, "RG_FAULT_WRITE=" + std::to_string(n) + " "), 0);
      const std::string line = ResultLine(ReadText(d.path / "MorvexDa.TXT"));
      if (line == "FEHLER=0\r\n") break;
      EXPECT_TRUE(line == "FEHLER=1\r\n" || line.empty()) << n << ": " << line;
      EXPECT_EQ(ReadBytes(d.path / "RELAR0.TMR"), relief) << n;
    }
  }
}

// A read error in the middle of the source (the platform's pending read error, as a failing read
// leaves it, set while the first block is being taken apart): the import fails with the file
// services' transfer failure and draws nothing.
class ImportReadError : public ScratchDirTest {
 protected:
  void TearDown() override {
    rg::SetProgressObserver({});
    ScratchDirTest::TearDown();
  }
  void FailTheNextRead() {
    bool set = false;
    rg::SetProgressObserver([set](const rg::ProgressEvent& ev) mutable {
      if (ev.kind == rg::ProgressEvent::Progress && !set) {
        rg::SetIoResult(100);
        set = true;
      }
    });
  }
};

TEST_F(ImportReadError, NcProgram) {
  // More than one block of text, and fewer records in the first block than a flush holds.
  std::string program = "G0 X0 Y0\r\nG1 Z-1\r\n";
  for (int i = 0; program.size() < 200000; ++i)
    program += "G1 X" + std::to_string(i % 50) + " Y" + std::to_string(i % 37) +
               " (a comment that makes the line long enough)\r\n";
  WriteText(dir_ / "A.ISO", program);
  FailTheNextRead();
  rg::ImportDinIsoProgram("A.ISO", 0.1f, 0.1f);
  EXPECT_EQ(rg::ResultState, rg::StateTransferFailed);
  EXPECT_FALSE(rg::ReliefExists(rg::ReliefWorkFile));
}

TEST_F(ImportReadError, PointList) {
  std::string points;
  for (int i = 0; points.size() < 200000; ++i)
    points += std::to_string(i % 50) + " " + std::to_string(i % 37) + " 1.5\r\n";
  WriteText(dir_ / "A.ASC", points);
  FailTheNextRead();
  rg::ImportAsciiPoints("A.ASC", 0.1f, 0.1f, 1.0f);
  EXPECT_EQ(rg::ResultState, rg::StateTransferFailed);
  EXPECT_FALSE(rg::ReliefExists(rg::ReliefWorkFile));
}

}  // namespace
