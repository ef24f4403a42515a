// In-memory reliefs: tidying kernels, store with merge and undo copy, whole-relief load,
// working copies and the row-window frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/channels.h"
#include "platform/globals.h"
#include "platform/platform.h"
#include "platform/workers.h"
#include "relief/memory_relief.h"

#include "../common/relief_bytes.h"
#include "../common/scratch_dir.h"

namespace rg {
namespace {

namespace fs = std::filesystem;
using rgtest::ReadBytes;
using rgtest::ReliefCellsOf;
using rgtest::ReliefFileBytes;
using rgtest::ReliefHeaderOf;
using rgtest::ScratchDirTest;
using rgtest::WriteBytes;
constexpr int16_t E = EmptyCell;

class MemoryReliefDir : public ScratchDirTest {};

ReliefHeader MakeHeader(uint16_t columns, uint16_t rows) {
  ReliefHeader h = rgtest::ReliefHeaderOfSize(columns, rows, 0.5f, 0.25f, 0.01f);
  h.xOrigin = 3;
  h.yOrigin = 10;
  SetReliefName(h, "DEFREL");
  return h;
}

// A built relief in memory without touching files: rows given bottom-up (built order).
MemoryRelief Built(uint16_t columns, const std::vector<std::vector<int16_t>>& rows) {
  MemoryRelief m;
  m.header = MakeHeader(columns, uint16_t(rows.size()));
  m.columns = columns;
  m.rows = uint16_t(rows.size());
  m.cells = std::make_unique<int16_t[]>(size_t(columns) * rows.size());
  for (size_t k = 0; k < rows.size(); ++k)
    for (size_t c = 0; c < columns; ++c) m.At(uint32_t(c), uint32_t(k)) = rows[k][c];
  return m;
}
std::vector<int16_t> RowOf(const MemoryRelief& m, uint32_t k) {
  return std::vector<int16_t>(m.Row(k), m.Row(k) + m.columns);
}
std::vector<int16_t> ColumnOf(const MemoryRelief& m, uint32_t c) {
  std::vector<int16_t> v;
  for (uint32_t k = 0; k < m.rows; ++k) v.push_back(m.At(c, k));
  return v;
}

// ---- gap closing, single gaps, median ------------------------------------------------------

struct GapCase {
  std::vector<int16_t> line;
  int32_t d;
  std::vector<int16_t> expected;
};

const std::vector<GapCase> kGapCases = {
    {{10, E, E, 40}, 3, {10, 20, 30, 40}},
    {{10, E, E, E, 50}, 3, {10, E, E, E, 50}},  // distance 4 > 3
    {{10, E, E, E, 50}, 4, {10, 20, 30, 40, 50}},
    {{E, E, 5, E, 7, E, E}, 3, {E, E, 5, 6, 7, E, E}},  // leading/trailing empties stay
    {{0, E, 1}, 3, {0, 0, 1}},                          // 0.5 rounds to even 0
    {{1, E, 2}, 3, {1, 2, 2}},                          // 1.5 rounds to even 2
    {{100, E, E, -100}, 3, {100, 33, -33, -100}},       // r held as single: -66.666664
    {{-32766, E, 32767}, 3, {-32766, 0, 32767}},        // extremes: 0.5 rounds to 0
    {{5, E, 9, E, E, E, E, 1, E, 3}, 3, {5, 7, 9, E, E, E, E, 1, 2, 3}},
};

TEST(MemoryReliefGaps, RowAndColumnGapsBridgeShortRunsOnly) {
  for (const GapCase& g : kGapCases) {
    SCOPED_TRACE(::testing::PrintToString(g.line));
    ResultState = 0;
    MemoryRelief row = Built(uint16_t(g.line.size()), {g.line});
    CloseRowGaps(row, g.d);
    EXPECT_EQ(RowOf(row, 0), g.expected);

    // The same line as a column, scanned from built row 0 upwards.
    std::vector<std::vector<int16_t>> rows;
    for (int16_t v : g.line) rows.push_back({7, v});
    MemoryRelief col = Built(2, rows);
    CloseColumnGaps(col, g.d);
    EXPECT_EQ(ColumnOf(col, 1), g.expected);
    EXPECT_EQ(ColumnOf(col, 0), std::vector<int16_t>(g.line.size(), 7));
  }
}

TEST(MemoryReliefGaps, ColumnGapsDoNotLeakBetweenColumns) {
  // Column 0 has a gap opened at row 0; column 1 a gap closed at row 2 whose start lies in row 1.
  MemoryRelief m = Built(3, {{10, E, 1}, {E, 20, E}, {E, E, 3}, {40, 30, E}});
  CloseColumnGaps(m, 3);
  EXPECT_EQ(ColumnOf(m, 0), (std::vector<int16_t>{10, 20, 30, 40}));
  EXPECT_EQ(ColumnOf(m, 1), (std::vector<int16_t>{E, 20, 25, 30}));
  EXPECT_EQ(ColumnOf(m, 2), (std::vector<int16_t>{1, 2, 3, E}));
}

TEST(MemoryReliefGaps, KernelsDoNothingWhileResultStateIsSet) {
  MemoryRelief m = Built(3, {{10, E, 30}, {E, E, E}, {10, E, 30}});
  ResultState = 1;
  CloseRowGaps(m, 3);
  CloseColumnGaps(m, 3);
  FillSingleGaps(m);
  MedianSmooth(m);
  EXPECT_EQ(RowOf(m, 1), (std::vector<int16_t>{E, E, E}));
  EXPECT_EQ(RowOf(m, 0), (std::vector<int16_t>{10, E, 30}));
  ResultState = 0;
}

TEST(MemoryReliefGaps, FillSingleGapsUsesBelowAndAboveInnerColumnsOnly) {
  // Built order: row 0 is "below" row 1, row 2 "above" it.
  MemoryRelief m = Built(4, {{21, 21, 21, 5}, {E, E, E, E}, {10, 10, E, 5}});
  FillSingleGaps(m);
  // Column 0 and 3 are border columns; column 1: (21 + 10) / 2 = 15.5 -> 16; column 2: above empty.
  EXPECT_EQ(RowOf(m, 1), (std::vector<int16_t>{E, 16, E, E}));

  MemoryRelief two = Built(3, {{1, 1, 1}, {E, E, E}});
  FillSingleGaps(two);  // fewer than 3 rows
  EXPECT_EQ(RowOf(two, 1), (std::vector<int16_t>{E, E, E}));
}

TEST(MemoryReliefMedian, SmoothsRowsThenAcrossRowsWithSmoothedPreviousRow) {
  // Row 1's cell 1: horizontal median of (0, 50, 0) = 0, then median of (row 0 smoothed, 0,
  // row 2 unsmoothed) = median(4, 0, 9) = 4. The first and last column never change.
  MemoryRelief m = Built(3, {{4, 90, 4}, {0, 50, 0}, {9, 9, 9}});
  MedianSmooth(m);
  EXPECT_EQ(RowOf(m, 0), (std::vector<int16_t>{4, 4, 4}));
  EXPECT_EQ(RowOf(m, 1), (std::vector<int16_t>{0, 4, 0}));
  EXPECT_EQ(RowOf(m, 2), (std::vector<int16_t>{9, 9, 9}));

  MemoryRelief narrow = Built(2, {{1, 9}, {9, 1}, {1, 9}});
  MedianSmooth(narrow);
  EXPECT_EQ(RowOf(narrow, 1), (std::vector<int16_t>{9, 1}));

  MemoryRelief single = Built(5, {{0, 0, 9, 0, 0}});
  MedianSmooth(single);
  EXPECT_EQ(RowOf(single, 0), (std::vector<int16_t>{0, 0, 0, 0, 0}));

  // Empty cells are ordinary values for the median.
  MemoryRelief empties = Built(3, {{E, 7, E}});
  MedianSmooth(empties);
  EXPECT_EQ(RowOf(empties, 0), (std::vector<int16_t>{E, E, E}));
}

// The tidying kernels split the relief between the workers (bands of rows, bands of columns for
// the median): any worker count gives the cells of the plain row-order algorithm.
// The worker count a test sets goes back to the process's own in TearDown, whatever assertion
// ended the test.
class MemoryReliefWorkers : public ::testing::Test {
 protected:
  void TearDown() override { SetWorkerCount(0); }
};

TEST_F(MemoryReliefWorkers, TidyingGivesTheRowOrderCellsAtAnyWorkerCount) {
  const uint16_t cols = 1201, rows = 240;
  auto pattern = [&](uint32_t seed) {
    std::vector<std::vector<int16_t>> r(rows, std::vector<int16_t>(cols));
    uint32_t x = seed;
    for (auto& row : r)
      for (int16_t& v : row) {
        x = x * 1103515245u + 12345u;
        const uint32_t k = (x >> 16) % 10;
        v = k < 4 ? E : int16_t(int((x >> 8) % 2001) - 1000 + (k == 9 ? 30000 : 0));
      }
    return r;
  };
  // Row order as the kernels are described: FillSingleGaps rows 1 .. rows - 2 in turn; the
  // median along row 0, then each row from its original cells, the smoothed row below and the
  // original row above, then the last row.
  auto med = [](int a, int b, int c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
  };
  auto reference = [&](std::vector<std::vector<int16_t>> r) {
    for (uint32_t k = 1; k + 1 < rows; ++k)
      for (uint32_t c = 1; c + 1 < cols; ++c)
        if (r[k][c] == E && r[k - 1][c] != E && r[k + 1][c] != E)
          r[k][c] = int16_t(std::nearbyint((r[k - 1][c] + r[k + 1][c]) / 2.0));
    for (uint32_t k = 0; k < rows; ++k) {
      const std::vector<int16_t> s = r[k];
      for (uint32_t c = 1; c + 1 < cols; ++c) {
        const int m = med(s[c - 1], s[c], s[c + 1]);
        r[k][c] = int16_t(k == 0 || k + 1 == rows ? m : med(r[k - 1][c], m, r[k + 1][c]));
      }
    }
    return r;
  };
  for (uint32_t seed : {1u, 2u}) {
    const std::vector<std::vector<int16_t>> cells = pattern(seed);
    const std::vector<std::vector<int16_t>> want = reference(cells);
    std::vector<int16_t> closedOne;
    for (int workers : {1, 2, 3, 8}) {
      SCOPED_TRACE(workers);
      SetWorkerCount(workers);
      ResultState = 0;
      MemoryRelief m = Built(cols, cells);
      FillSingleGaps(m);
      MedianSmooth(m);
      for (uint32_t k = 0; k < rows; ++k) ASSERT_EQ(RowOf(m, k), want[k]) << "row " << k;
      // Row gaps against one worker.
      MemoryRelief g = Built(cols, cells);
      CloseRowGaps(g, 3);
      std::vector<int16_t> closed(g.cells.get(), g.cells.get() + size_t(cols) * rows);
      if (workers == 1) closedOne = closed;
      EXPECT_TRUE(closed == closedOne);
    }
  }
}

TEST(MemoryReliefRows, SelectRowAndSnapRoundHalvesToEvenAndClamp) {
  ReliefHeader h = MakeHeader(2, 4);  // Y origin 10, step 0.25
  struct Case {
    float y;
    uint16_t row;
  } cases[] = {{10.0f, 0}, {10.125f, 0}, {10.375f, 2}, {10.3f, 1},
               {10.5f, 2}, {-1e9f, 0},   {1e9f, 3},    {std::nanf(""), 0}};
  MemoryRelief m = Built(2, {{0, 0}, {1, 1}, {2, 2}, {3, 3}});
  m.header = h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    uint16_t k = 99;
    SelectRowForY(m, c.y, k);
    EXPECT_EQ(k, c.row);
    EXPECT_EQ(m.currentRow, m.Row(c.row));
    EXPECT_EQ(SnapYToGrid(h, c.y), 10.0f + 0.25f * c.row);
  }
}

// ---- store, undo copy, load --------------------------------------------------------------

TEST_F(MemoryReliefDir, CreateDrawStoreMergesIntoFileRowsAndWritesUndoCopy) {
  ReliefHeader h = MakeHeader(4, 3);
  h.reserved51 = {0xDE, 0xAD, 0xBE, 0xEF};
  h.xStep = 0;  // repaired to 1 in memory, kept 0 in the work file
  // File rows, top first.
  WriteBytes("RELAR0.TMR", ReliefFileBytes(h, {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));

  MemoryRelief m;
  int16_t undo = -5;
  CreateEmptyMemoryRelief(m, undo);
  ASSERT_EQ(ResultState, 0);
  EXPECT_EQ(undo, 0);
  ASSERT_EQ(m.rows, 3);
  ASSERT_EQ(m.columns, 4);
  EXPECT_EQ(m.currentRow, m.Row(0));
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(RowOf(m, k), std::vector<int16_t>(4, E));
  EXPECT_EQ(m.header.xStep, 1.0f);

  // Draw a line into built row 0 (lowest Y) and one cell into the top row.
  uint16_t k;
  SelectRowForY(m, 10.0f, k);
  ASSERT_EQ(k, 0);
  for (int c = 0; c < 4; ++c) m.currentRow[c] = int16_t(-500 + c);
  SelectRowForY(m, 10.5f, k);
  m.currentRow[2] = 700;
  StoreMemoryRelief(m, undo);
  EXPECT_TRUE(m.Empty());
  EXPECT_EQ(ResultState, 0);

  std::vector<uint8_t> work = ReadBytes("RELAR0.TMR");
  EXPECT_EQ(ReliefCellsOf(work),
            (std::vector<int16_t>{1, 1, 700, 1, 2, 2, 2, 2, -500, -499, -498, -497}));
  ReliefHeader wh = ReliefHeaderOf(work);
  EXPECT_EQ(wh.lowestHeight, -500);
  EXPECT_EQ(wh.highestHeight, 700);
  EXPECT_EQ(wh.xStep, 0.0f);  // merge reads the header without repair
  EXPECT_EQ(wh.reserved51, h.reserved51);

  // Undo copy: the in-memory header (bytes 51..54 zero), rows in built order.
  std::vector<uint8_t> undoFile = ReadBytes("ROSICH.TMR");
  ASSERT_EQ(undoFile.size(), 128u + 24u);
  ReliefHeader uh = ReliefHeaderOf(undoFile);
  EXPECT_EQ(uh.reserved51, (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(uh.xStep, 1.0f);
  EXPECT_EQ(uh.lowestHeight, h.lowestHeight);  // the header as read, not the merged one
  EXPECT_EQ(ReliefCellsOf(undoFile),
            (std::vector<int16_t>{-500, -499, -498, -497, E, E, E, E, E, E, 700, E}));
}

TEST_F(MemoryReliefDir, StoreChangesNoFileWhenResultStateIsSetOrUndoFlagNegative) {
  ReliefHeader h = MakeHeader(2, 2);
  std::vector<uint8_t> original = ReliefFileBytes(h, {1, 2, 3, 4});
  WriteBytes("RELAR0.TMR", original);
  MemoryRelief m;
  int16_t undo;
  CreateEmptyMemoryRelief(m, undo);
  m.At(0, 0) = 99;
  ResultState = 1;
  StoreMemoryRelief(m, undo);
  EXPECT_TRUE(m.Empty());
  EXPECT_EQ(ReadBytes("RELAR0.TMR"), original);
  EXPECT_FALSE(fs::exists("ROSICH.TMR"));

  ResultState = 0;
  CreateEmptyMemoryRelief(m, undo);
  m.At(0, 0) = 99;
  StoreMemoryRelief(m, -1);
  EXPECT_EQ(ReliefCellsOf(ReadBytes("RELAR0.TMR")), (std::vector<int16_t>{1, 2, 99, 4}));
  EXPECT_FALSE(fs::exists("ROSICH.TMR"));
}

TEST_F(MemoryReliefDir, CreateRefusesTooLargeHeaderWithoutAllocating) {
  WriteBytes("RELAR0.TMR", ReliefFileBytes(MakeHeader(16385, 2), {0, 0}));
  MemoryRelief m;
  int16_t undo;
  CreateEmptyMemoryRelief(m, undo);
  EXPECT_EQ(ResultState, 1);
  EXPECT_TRUE(m.Empty());
  StoreMemoryRelief(m, undo);  // frees only
  EXPECT_FALSE(fs::exists("ROSICH.TMR"));
  ResultState = 0;
}

TEST_F(MemoryReliefDir, LoadWholeReliefKeepsFileOrderAndStoredHeader) {
  // 128 + 2*66 = 260 bytes: more than 256, loadable.
  std::vector<int16_t> cells(66);
  ReliefHeader h = MakeHeader(3, 22);
  h.zStep = 0;  // as stored: no repair
  for (size_t i = 0; i < cells.size(); ++i) cells[i] = int16_t(i * 3 - 40);
  WriteBytes("A.TMR", ReliefFileBytes(h, cells));
  MemoryRelief m;
  LoadWholeRelief("A.TMR", m);
  ASSERT_EQ(m.rows, 22);
  ASSERT_EQ(m.columns, 3);
  EXPECT_EQ(m.header.zStep, 0.0f);
  EXPECT_EQ(RowOf(m, 0), (std::vector<int16_t>{-40, -37, -34}));
  EXPECT_EQ(RowOf(m, 21), (std::vector<int16_t>{149, 152, 155}));
  FreeMemoryRelief(m);
  EXPECT_TRUE(m.Empty());
}

TEST_F(MemoryReliefDir, LoadWholeReliefLeavesUnloadableFilesEmpty) {
  struct Case {
    const char* what;
    ReliefHeader header;
    size_t cells;
    uint16_t rows;  // expected loaded rows
  } cases[] = {
      {"200 bytes", MakeHeader(4, 9), 36, 0},
      {"256 bytes", MakeHeader(4, 16), 64, 0},
      {"258 bytes", MakeHeader(65, 1), 65, 1},
      {"truncated: complete rows only", MakeHeader(10, 50), 95, 9},
      {"65535 x 65535 claimed", MakeHeader(65535, 65535), 400, 0},
      {"16385 columns", MakeHeader(16385, 1), 400, 0},
      {"no columns", MakeHeader(0, 70), 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = ReliefFileBytes(c.header, std::vector<int16_t>(c.cells, 5));
    WriteBytes("B.TMR", bytes);
    MemoryRelief m;
    LoadWholeRelief("B.TMR", m);
    EXPECT_EQ(m.rows, c.rows);
    EXPECT_EQ(m.Empty(), c.rows == 0);
    if (c.rows > 0) {
      EXPECT_EQ(m.At(0, c.rows - 1), 5);
    }
  }
  MemoryRelief missing;
  LoadWholeRelief("NONE.TMR", missing);
  EXPECT_TRUE(missing.Empty());
  ResultState = 0;
}

// ---- working copies ------------------------------------------------------------------------

TEST_F(MemoryReliefDir, RescanTakesEveryWholeRowAndWritesRepairedHeader) {
  ReliefHeader h = MakeHeader(40, 4);
  h.yStep = 0;
  h.xOrigin = 20000;  // out of range: all origins become 0
  h.lowestHeight = 1;
  h.highestHeight = 1;
  // Four rows claimed, three and a half present: the half row is not taken.
  std::vector<int16_t> cells(140, 4);
  cells[7] = E;
  cells[45] = 100;
  cells[120] = -30000;
  cells[121] = 30000;
  std::vector<uint8_t> bytes = ReliefFileBytes(h, cells);
  WriteBytes("RELAR0.TMR", bytes);
  RescanReliefHeights("RELAR0.TMR");
  std::vector<uint8_t> after = ReadBytes("RELAR0.TMR");
  ReliefHeader r = ReliefHeaderOf(after);
  EXPECT_EQ(r.lowestHeight, E);
  EXPECT_EQ(r.highestHeight, 100);
  EXPECT_EQ(r.yStep, 1.0f);
  EXPECT_EQ(r.xOrigin, 0.0f);
  EXPECT_EQ(r.yOrigin, 0.0f);
  EXPECT_EQ(ReliefCellsOf(after), cells);

  // 256 bytes or less: untouched.
  std::vector<uint8_t> small = ReliefFileBytes(MakeHeader(2, 2), std::vector<int16_t>(64, 3));
  WriteBytes("S.TMR", small);
  RescanReliefHeights("S.TMR");
  EXPECT_EQ(ReadBytes("S.TMR"), small);
}

TEST_F(MemoryReliefDir, BackupMoveAndRestore) {
  std::vector<uint8_t> relief = ReliefFileBytes(MakeHeader(1, 1), {42});
  std::vector<uint8_t> older = ReliefFileBytes(MakeHeader(1, 1), {7});
  WriteBytes("RELAR0.TMR", relief);
  WriteBytes("RELAR0.BAK", older);
  BackupRelief();
  EXPECT_FALSE(fs::exists("RELAR0.TMR"));
  EXPECT_EQ(ReadBytes("RELAR0.BAK"), relief);
  EXPECT_EQ(ResultState, 0);

  BackupRelief();  // no work file: the backup is deleted, nothing renamed
  EXPECT_FALSE(fs::exists("RELAR0.BAK"));
  EXPECT_EQ(ResultState, 0);

  MoveReliefToBackup();  // no existence test: a rename failure
  EXPECT_EQ(ResultState, 1006);
  ResultState = 0;

  WriteBytes("RELAR0.BAK", relief);
  WriteBytes("RELAR0.TMR", older);
  RestoreRelief();
  EXPECT_EQ(ReadBytes("RELAR0.TMR"), relief);
  EXPECT_FALSE(fs::exists("RELAR0.BAK"));

  WriteBytes("RELAR0.BAK", std::vector<uint8_t>(128, 0));  // header only: no relief
  RestoreRelief();
  EXPECT_EQ(ReadBytes("RELAR0.TMR"), relief);
  EXPECT_TRUE(fs::exists("RELAR0.BAK"));
}

}  // namespace
}  // namespace rg
