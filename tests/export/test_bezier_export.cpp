// The patch export on files: the relief work file in a scratch directory, the target written
// through the file layer, and whole jobs with the built converter.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "../common/converter.h"
#include "../common/scratch_dir.h"
#include "display/display.h"
#include "export/bezier_patches.h"
#include "export/patch_files.h"
#include "export/vda_number.h"
#include "platform/globals.h"
#include "platform/workers.h"
#include "relief/memory_relief.h"
#include "relief/relief_file.h"

namespace rg {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
void WriteBytes(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

struct TestRelief {
  ReliefHeader header;
  std::vector<int16_t> cells;  // file order, top row first
  TestRelief(int cols, int rows) : cells(size_t(cols) * rows, 0) {
    header.formatByte = 1;
    header.columnCount = uint16_t(cols);
    header.rowCount = uint16_t(rows);
    header.xStep = 0.05f;
    header.yStep = 0.04f;
    header.zStep = 0.001f;
    header.xOrigin = -3.0f;
    header.yOrigin = 7.5f;
    header.zOrigin = 0.25f;
    SetReliefName(header, "TEST");
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        double v = 1500 * std::sin(0.11 * c) * std::cos(0.07 * r) + 8.0 * c;
        if ((c / 9 + r / 7) % 5 == 0) v -= 400;  // steps that force halving
        cells[size_t(r) * cols + c] = int16_t(std::lround(v));
      }
  }
  Bytes File() const {
    Bytes b(128);
    EncodeReliefHeader(header, b.data());
    for (int16_t v : cells) {
      b.push_back(uint8_t(v & 0xFF));
      b.push_back(uint8_t((uint16_t(v) >> 8) & 0xFF));
    }
    return b;
  }
  // The same relief written by the kernel into memory.
  Bytes Expected(uint8_t format, float tolerance) const {
    std::vector<const int16_t*> rows;
    for (int r = 0; r < header.rowCount; ++r)
      rows.push_back(cells.data() + size_t(r) * header.columnCount);
    PatchRelief rel;
    rel.rows = rows.data();
    rel.columns = header.columnCount;
    rel.rowCount = rel.yRows = header.rowCount;
    rel.xStep = header.xStep;
    rel.yStep = header.yStep;
    rel.zStep = header.zStep;
    rel.xOrigin = header.xOrigin;
    rel.yOrigin = header.yOrigin;
    rel.zOrigin = header.zOrigin;
    PatchOutput out;
    out.format = format;
    WritePatchFile(rel, tolerance, out, 6);
    return out.bytes;
  }
};

using BezierExport = rgtest::ScratchDirTest;

TEST_F(BezierExport, FilesMatchTheKernelOutput) {
  // Large enough for several flush blocks of the text file; record 0 of the binary file is
  // patched in place at the end.
  TestRelief relief(130, 97);
  WriteBytes("RELAR0.TMR", relief.File());
  ExportBezierPatches("RELAR0.TMR", "OUT.VDA", 6, 0.05f, 2, 0);
  ExportBezierPatches("RELAR0.TMR", "OUT.VBI", 6, 0.05f, 4, 0);
  EXPECT_EQ(ResultState, 0);
  const Bytes vda = ReadBytes("OUT.VDA"), vbi = ReadBytes("OUT.VBI");
  EXPECT_EQ(vda, relief.Expected(2, 0.05f));
  EXPECT_EQ(vbi, relief.Expected(4, 0.05f));
  ASSERT_GT(vda.size(), size_t(1 << 17));
  ASSERT_GE(vbi.size(), 16u);
  float first;
  std::memcpy(&first, vbi.data(), 4);
  EXPECT_EQ(double(first), double((vbi.size() - 16) / 208 + 1));
}

// The export reads the relief it is given, not the work file of that name.
TEST_F(BezierExport, ReadsTheReliefItIsGiven) {
  TestRelief relief(40, 31);
  WriteBytes("OTHER.TMR", relief.File());
  ExportBezierPatches("OTHER.TMR", "OUT.VBI", 6, 0.05f, 4, 0);
  EXPECT_EQ(ReadBytes("OUT.VBI"), relief.Expected(4, 0.05f));
  EXPECT_GT(ReadBytes("OUT.VBI").size(), 16u + 208u);
}

TEST_F(BezierExport, MissingOrTooSmallRelief) {
  // No relief work file: no target, ResultState unchanged.
  ExportBezierPatches("RELAR0.TMR", "NONE.VDA", 6, 0.1f, 2, 0);
  EXPECT_FALSE(fs::exists("NONE.VDA"));
  EXPECT_EQ(ResultState, 0);
  // 200 bytes is a relief for the existence test but too small to load: an empty file of its
  // kind (header and end line; record 0 alone, holding 1).
  TestRelief relief(30, 30);
  Bytes small = relief.File();
  small.resize(200);
  WriteBytes("RELAR0.TMR", small);
  ExportBezierPatches("RELAR0.TMR", "E.VDA", 6, 0.1f, 2, 0);
  ExportBezierPatches("RELAR0.TMR", "E.VBI", 6, 0.1f, 4, 0);
  const Bytes vda = ReadBytes("E.VDA"), vbi = ReadBytes("E.VBI");
  ASSERT_EQ(vda.size(), 5u * 82u);
  EXPECT_EQ(std::string(vda.begin() + 4 * 82, vda.begin() + 4 * 82 + 15), "VDADAT    = END");
  ASSERT_EQ(vbi.size(), 16u);
  float v[4];
  std::memcpy(v, vbi.data(), 16);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1] + v[2] + v[3], 0.0f);
}

// A target that cannot be created: the file services record the failure, the export runs
// through and leaves no file.
TEST_F(BezierExport, UncreatableTargetIsRecorded) {
  TestRelief relief(40, 30);
  WriteBytes("RELAR0.TMR", relief.File());
  ExportBezierPatches("RELAR0.TMR", "NO_SUCH_DIR/OUT.VBI", 6, 0.1f, 4, 0);
  EXPECT_GE(ResultState, 1001);
  EXPECT_LE(ResultState, 1011);
  EXPECT_FALSE(fs::exists("NO_SUCH_DIR"));
}

// Headers copied unchecked can hold zero or non-finite steps and origins: the files keep to
// finite numbers and the export ends.
TEST_F(BezierExport, BrokenStepsGiveFiniteNumbers) {
  const float inf = std::numeric_limits<float>::infinity(),
              nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float xs, ys, zs, xo, zo;
  } cases[] = {
      {0.0f, 0.0f, 0.0f, 0.0f, 0.0f},  {nan, 0.1f, 0.01f, 0.0f, 0.0f},
      {0.1f, inf, -inf, 0.0f, 0.0f},   {0.1f, 0.1f, 0.01f, nan, 0.0f},
      {0.1f, 0.1f, 0.01f, 0.0f, -inf}, {1e30f, 1e30f, 1e35f, 3e38f, 0.0f},
  };
  bool first = true;
  for (const Case& c : cases) {
    TestRelief relief(40, 33);
    relief.header.xStep = c.xs;
    relief.header.yStep = c.ys;
    relief.header.zStep = c.zs;
    relief.header.xOrigin = c.xo;
    relief.header.zOrigin = c.zo;
    WriteBytes("RELAR0.TMR", relief.File());
    Bytes vbi, vda;
    if (first) {  // once through the whole export, the rest through the loaded relief
      ExportBezierPatches("RELAR0.TMR", "B.VBI", 6, 0.1f, 4, 0);
      ExportBezierPatches("RELAR0.TMR", "B.VDA", 6, 0.1f, 2, 0);
      vbi = ReadBytes("B.VBI");
      vda = ReadBytes("B.VDA");
      first = false;
    } else {
      MemoryRelief loaded;
      LoadWholeRelief("RELAR0.TMR", loaded);
      std::vector<const int16_t*> rows;
      for (uint8_t format : {4, 2}) {
        PatchOutput out;
        out.format = format;
        WritePatchFile(PatchReliefFromMemory(loaded, rows), 0.1f, out, 6);
        (format == 4 ? vbi : vda) = out.bytes;
      }
      FreeMemoryRelief(loaded);
    }
    ASSERT_GT(vbi.size(), 16u);
    for (size_t at = 0; at + 4 <= vbi.size(); at += 4) {
      float v;
      std::memcpy(&v, &vbi[at], 4);
      ASSERT_TRUE(std::isfinite(v)) << "offset " << at << " step " << c.xs;
    }
    // Zero and non-finite steps are taken as 1, a non-finite origin sets all three to 0.
    TestRelief same = relief;
    for (float* step : {&same.header.xStep, &same.header.yStep, &same.header.zStep})
      if (*step == 0.0f || !std::isfinite(*step)) *step = 1.0f;
    if (!std::isfinite(c.xo) || !std::isfinite(c.zo))
      same.header.xOrigin = same.header.yOrigin = same.header.zOrigin = 0.0f;
    if (c.xs != 1e30f) {
      EXPECT_EQ(vbi, same.Expected(4, 0.1f)) << c.xs << " " << c.ys << " " << c.zs;
      EXPECT_EQ(vda, same.Expected(2, 0.1f));
    }
    const std::string text(vda.begin(), vda.end());
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);
    EXPECT_EQ(vda.size() % 82, 0u);
  }
}

// Whole jobs: a .QRL source exported to both patch formats.
TEST_F(BezierExport, JobsWriteBothFormats) {
  TestRelief relief(61, 61);
  for (int16_t& v : relief.cells) v = 5;  // flat: 36 patches
  WriteBytes("IN.QRL", relief.File());
  for (const char* target : {"OUT.VDA", "OUT.VBI"}) {
    const std::string job =
        std::string("QUELLE=IN.QRL\r\nZIEL=") + target + "\r\nEXPORTTOLERANZ=0.1\r\n";
    WriteBytes("MorvexDa.TXT", Bytes(job.begin(), job.end()));
    EXPECT_EQ(rgtest::RunConverter("."), 0);
    const Bytes jobAfter = ReadBytes("MorvexDa.TXT");
    EXPECT_NE(std::string(jobAfter.begin(), jobAfter.end()).find("FEHLER=0\r\n"),
              std::string::npos);
  }
  EXPECT_EQ(ReadBytes("OUT.VDA").size(), 473u * 82u);
  const Bytes vbi = ReadBytes("OUT.VBI");
  ASSERT_EQ(vbi.size(), 7504u);
  float first;
  std::memcpy(&first, vbi.data(), 4);
  EXPECT_EQ(first, 37.0f);
}

// The blocks are fitted on worker threads: bytes, status texts and progress reports are the
// same, in the same order, at every worker count.
TEST_F(BezierExport, SameBytesAndReportsAtEveryWorkerCount) {
  TestRelief relief(450, 333);  // 6 x 6 blocks of 75 x 56, most of them halved
  std::vector<const int16_t*> rows;
  for (int r = 0; r < relief.header.rowCount; ++r)
    rows.push_back(relief.cells.data() + size_t(r) * relief.header.columnCount);
  PatchRelief rel;
  rel.rows = rows.data();
  rel.columns = relief.header.columnCount;
  rel.rowCount = rel.yRows = relief.header.rowCount;
  rel.xStep = relief.header.xStep;
  rel.yStep = relief.header.yStep;
  rel.zStep = relief.header.zStep;
  for (uint8_t format : {2, 4}) {
    Bytes first;
    std::vector<std::string> firstEvents;
    for (int workers : {1, 2, 3, 8, 15}) {
      SetWorkerCount(workers);
      std::vector<std::string> events;
      SetProgressObserver([&](const ProgressEvent& e) {
        events.push_back(std::to_string(e.kind) + " " + std::to_string(e.done) + " " + e.text);
      });
      PatchOutput out;
      out.format = format;
      WritePatchFile(rel, 0.02f, out, 6);
      SetProgressObserver({});
      SetWorkerCount(0);
      if (workers == 1) {
        first = out.bytes;
        firstEvents = events;
        EXPECT_GT(out.patchCount, 36 * 4);
        EXPECT_EQ(events.size(), 1u + 2u * 36u);  // start, then text and progress per block
      } else {
        EXPECT_EQ(out.bytes, first) << workers << " workers, format " << int(format);
        EXPECT_EQ(events, firstEvents) << workers << " workers";
      }
    }
  }
}

// A quit at the Nth cancel poll while the workers fit blocks (the first block, one in the
// middle, the last but one) ends the process with 255 and no result line; the relief stays as
// it was, and what reached the target is the start of the file an undisturbed run writes.
TEST_F(BezierExport, QuitDuringTheFitEndsWithoutResultLine) {
  TestRelief relief(600, 480);
  for (size_t k = 0; k < relief.cells.size(); ++k)
    relief.cells[k] = int16_t((k * 2654435761u >> 7) % 3000);
  const Bytes before = relief.File();
  const std::string job = "ZIEL=OUT.VDA\r\nEXPORTTOLERANZ=0.01\r\n";
  auto runWith = [&](const std::string& setting) {
    WriteBytes("RELAR0.TMR", before);
    WriteBytes("MorvexDa.TXT", Bytes(job.begin(), job.end()));
    fs::remove("OUT.VDA");
    return rgtest::WaitConverter(rgtest::StartConverter(".", {}, {}, {"RG_THREADS=4", setting}));
  };
  const fs::path counts = fs::absolute("COUNTS.TXT");
  ASSERT_EQ(runWith("RG_FAULT_COUNTS=" + counts.string()), 0);
  const Bytes whole = ReadBytes("OUT.VDA");
  long long n[4] = {0, 0, 0, 0};
  std::ifstream(counts) >> n[0] >> n[1] >> n[2] >> n[3];
  const long long polls = n[3];
  ASSERT_GE(polls, 36) << "a poll after every block written";
  for (long long at : {1LL, polls / 2, polls - 1}) {
    EXPECT_EQ(runWith("RG_FAULT_POLL=" + std::to_string(at)), 255) << "poll " << at;
    const Bytes after = ReadBytes("MorvexDa.TXT");
    EXPECT_EQ(std::string(after.begin(), after.end()), job) << "poll " << at;
    EXPECT_EQ(ReadBytes("RELAR0.TMR"), before) << "poll " << at;
    const Bytes target = ReadBytes("OUT.VDA");
    EXPECT_LT(target.size(), whole.size()) << "poll " << at;
    EXPECT_TRUE(std::equal(target.begin(), target.end(), whole.begin())) << "poll " << at;
  }
}

}  // namespace
}  // namespace rg
