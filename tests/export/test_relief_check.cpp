// The relief checks before an export read the folder: a folder read that fails -- the driver's
// check or the exporter's own -- ends the export with code 1, never with 0 and no target nor
// with "no relief" (9).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../common/relief_bytes.h"
#include "../common/scratch_dir.h"
#include "display/notes.h"
#include "job/job.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using namespace rgtest;

class ReliefCheck : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    rg::SetExportPauseHeld(false);
  }
  void TearDown() override {
    rg::SetDirectoryReadHook({});
    rg::SetExportPauseHeld(true);
    ScratchDirTest::TearDown();
  }
};

// For every target kind, the Nth folder read fails, for every N the export makes.
TEST_F(ReliefCheck, FailedFolderReadIsAFailure) {
  rg::ReliefHeader h = ReliefHeaderOfSize(14, 9, 0.1f, 0.1f, 0.01f);
  std::vector<int16_t> cells;
  for (int i = 0; i < 14 * 9; ++i) cells.push_back(int16_t((i * 37) % 300));
  h.highestHeight = 299;
  const Bytes relief = ReliefFileBytes(h, cells);
  for (const char* ext : {".STL", ".DXF", ".VDA", ".VBI", ".QRL", ".QRP", ".PCX", ".BMP"}) {
    SCOPED_TRACE(ext);
    const std::string target = std::string("OUT") + ext;
    int n = 1;
    for (;; ++n) {
      ASSERT_LT(n, 100);
      fs::remove(target);
      WriteBytes(rg::ReliefWorkFile, relief);
      int reads = 0;
      rg::SetDirectoryReadHook([&reads, n](const std::string&) { return ++reads == n; });
      rg::ResultState = 0;
      rg::ExportTarget(target, 0.1f);
      rg::SetDirectoryReadHook({});
      rg::IoResult();
      if (reads < n) {  // no read failed: the export ran as it always does
        EXPECT_EQ(rg::ResultState, 0);
        EXPECT_TRUE(fs::exists(target));
        break;
      }
      EXPECT_EQ(rg::ResultCodeFor(rg::ResultState), 1) << "read " << n << " failed";
    }
    EXPECT_GT(n, 1) << "the export read no folder";
  }
}

}  // namespace
