// The triangle mesh export on the worker threads: the same file, the same face count and the
// same progress and status calls in the same order at every worker count, with blocks whose
// faces do not all fit a worker's share of memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../common/scratch_dir.h"
#include "display/display.h"
#include "export/triangle_mesh.h"
#include "files/channels.h"
#include "platform/globals.h"
#include "platform/workers.h"
#include "relief/memory_relief.h"
#include "relief/relief_file.h"

namespace rg {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadAll(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Rough noise (single-cell pieces) in one quarter, a smooth slope with grooves elsewhere.
void WriteTestRelief(const std::string& name, uint16_t cols, uint16_t rows) {
  ReliefHeader h;
  h.formatByte = 1;
  h.columnCount = cols;
  h.rowCount = rows;
  h.xStep = h.yStep = 0.05f;
  h.zStep = 0.001f;
  SetReliefName(h, "THREADS");
  std::vector<uint8_t> b(ReliefHeaderBytes);
  EncodeReliefHeader(h, b.data());
  std::mt19937 rng(9);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      int v = (c < cols / 2 && r < rows / 2) ? int(rng() % 2001) - 1000
                                             : 3 * r - 2 * c + ((c / 17) % 5 == 0 ? -400 : 0);
      const uint16_t u = uint16_t(int16_t(v));
      b.push_back(uint8_t(u & 0xFF));
      b.push_back(uint8_t(u >> 8));
    }
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

struct Export {
  std::vector<uint8_t> bytes;
  std::vector<std::string> events;
};

Export RunExport(uint8_t format, int workers) {
  SetWorkerCount(workers);
  Export e;
  SetProgressObserver([&](const ProgressEvent& ev) {
    e.events.push_back(std::to_string(int(ev.kind)) + " " + std::to_string(ev.done) + " " +
                       ev.text);
  });
  const char* out = format == MeshFormatStl ? "OUT.STL" : "OUT.DXF";
  ResultState = 0;
  EXPECT_TRUE(WriteTriangleMeshFile("RELAR0.TMR", out, 6, 0.01f, format));
  SetProgressObserver({});
  e.bytes = ReadAll(out);
  if (format == MeshFormatDxf) {
    // The second comment carries the date and time: left out.
    std::string text(e.bytes.begin(), e.bytes.end());
    size_t at = 0;
    for (int line = 0; line < 3; ++line) at = text.find('\n', at) + 1;
    text.erase(at, text.find('\n', at) + 1 - at);
    e.bytes.assign(text.begin(), text.end());
  }
  fs::remove(out);
  return e;
}

// The worker count, the block face buffer and the progress observer go back to what they were
// in TearDown, whatever assertion ended the test.
class MeshThreads : public rgtest::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    savedFaceBytes = MeshBlockFaceBytes;
  }
  void TearDown() override {
    SetWorkerCount(0);  // the process's own count again
    SetProgressObserver({});
    MeshBlockFaceBytes = savedFaceBytes;
    ScratchDirTest::TearDown();
  }
  size_t savedFaceBytes = 0;
};

TEST_F(MeshThreads, SameFileAndCallsAtEveryWorkerCount) {
  // Blocks of 64 x 64 cells; a worker keeps 16 KB of a block's faces, far less than a rough
  // block has.
  WriteTestRelief("RELAR0.TMR", 400, 384);
  MeshBlockFaceBytes = size_t(16) << 10;
  for (uint8_t format : {MeshFormatStl, MeshFormatDxf}) {
    const Export one = RunExport(format, 1);
    ASSERT_GT(one.bytes.size(), size_t(256) << 10);
    if (format == MeshFormatStl) {
      // Every piece of the one-thread tessellation, two facets each, in the file.
      MemoryRelief relief;
      LoadWholeRelief("RELAR0.TMR", relief);
      uint32_t pieces = 0;
      TessellateRelief(relief, 6, 0.01f / 0.001f,
                       [&](uint16_t, uint16_t, uint16_t, uint16_t) { ++pieces; });
      const uint32_t facets = uint32_t(one.bytes[80]) | uint32_t(one.bytes[81]) << 8 |
                              uint32_t(one.bytes[82]) << 16 | uint32_t(one.bytes[83]) << 24;
      EXPECT_EQ(facets, 2 * pieces);
      EXPECT_EQ(one.bytes.size(), 84 + 50 * size_t(facets));
    }
    for (int workers : {2, 3, 8}) {
      const Export many = RunExport(format, workers);
      EXPECT_TRUE(many.bytes == one.bytes) << "format " << int(format) << " workers " << workers;
      EXPECT_EQ(many.events, one.events) << "format " << int(format) << " workers " << workers;
    }
  }
}

}  // namespace
}  // namespace rg
