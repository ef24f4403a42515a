// The store with its rescan folded in must leave exactly the files that the store followed by a
// rescan leaves: headers that the rescan repairs, cells of the file beyond the relief's columns,
// the empty marker in the file, a truncated file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/globals.h"
#include "relief/memory_relief.h"

#include "../common/relief_bytes.h"
#include "../common/scratch_dir.h"

namespace rg {
namespace {

using rgtest::ReadBytes;
using rgtest::WriteBytes;
constexpr int16_t E = EmptyCell;

class StoreRescanDir : public rgtest::ScratchDirTest {};

struct StoreCase {
  const char* what;
  ReliefHeader header;              // of the work file
  std::vector<int16_t> fileCells;   // file order
  uint16_t columns, rows;           // of the built relief
  std::vector<int16_t> builtCells;  // built order
};

MemoryRelief BuiltRelief(const StoreCase& c) {
  MemoryRelief m;
  m.header = c.header;
  m.columns = c.columns;
  m.rows = c.rows;
  m.cells = std::make_unique<int16_t[]>(c.builtCells.size());
  for (size_t i = 0; i < c.builtCells.size(); ++i) m.cells[i] = c.builtCells[i];
  return m;
}

ReliefHeader Header(uint16_t columns, uint16_t rows, float xStep, float xOrigin) {
  ReliefHeader h = rgtest::ReliefHeaderOfSize(columns, rows, xStep, 0.5f, 0.01f);
  h.xOrigin = xOrigin;
  return h;
}

}  // namespace

// Cells of a file or a built relief: a pattern over the whole range with every third cell
// empty in the built relief, and a few extremes.
std::vector<int16_t> Pattern(size_t n, int seed, bool withEmpty) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = int16_t((int(i) * 37 + seed * 101) % 2001 - 1000);
    if (withEmpty && (i + size_t(seed)) % 3 == 0) v[i] = E;
  }
  return v;
}

TEST_F(StoreRescanDir, SameFilesAsStoreThenRescan) {
  std::vector<int16_t> wideFile = Pattern(12 * 10, 1, false);
  for (size_t k = 0; k < 10; ++k)
    wideFile[k * 12 + 11] = int16_t(-3000 - int(k));  // beyond the relief
  std::vector<int16_t> markedFile = Pattern(9 * 12, 2, false);
  markedFile[40] = E;
  std::vector<int16_t> truncatedFile = Pattern(10 * 14 - 5, 3, false);
  const StoreCase cases[] = {
      {"repaired header, file wider than the relief", Header(12, 10, 0.0f, 20000.0f), wideFile, 9,
       10, Pattern(9 * 10, 4, true)},
      {"relief wider and taller than the file, empty marker in the file",
       Header(9, 12, 0.25f, 1.0f), markedFile, 11, 14, Pattern(11 * 14, 5, true)},
      {"truncated file", Header(10, 15, 0.0f, 1.0f), truncatedFile, 10, 15,
       Pattern(10 * 15, 6, true)},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.what);
    const rgtest::Bytes file = rgtest::ReliefFileBytes(c.header, c.fileCells);

    WriteBytes(ReliefWorkFile, file);
    ResultState = 0;
    MemoryRelief a = BuiltRelief(c);
    StoreMemoryRelief(a, 0);
    RescanReliefHeights(ReliefWorkFile);
    const int16_t stateA = ResultState;
    const rgtest::Bytes workA = ReadBytes(ReliefWorkFile), undoA = ReadBytes(UndoReliefFile);

    WriteBytes(ReliefWorkFile, file);
    ResultState = 0;
    MemoryRelief b = BuiltRelief(c);
    StoreMemoryReliefAndRescan(b, 0);
    EXPECT_EQ(ResultState, stateA);
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(ReadBytes(ReliefWorkFile), workA);
    EXPECT_EQ(ReadBytes(UndoReliefFile), undoA);
  }
}

}  // namespace rg
