// Row filters: smoothing kernels and files, refinement, spike removal, median filter, and the
// refusals that leave the relief work file as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "display/display.h"
#include "files/messages.h"
#include "ops/edit.h"
#include "ops/row_filters.h"
#include "ops/simd.h"
#include "ops_test_util.h"

namespace rg {
namespace {

using namespace opstest;
constexpr int16_t E = EmptyCell;

class RowFilters : public OpsDir {};

// A single raised cell in a zero plane comes out as the weight table: the height is the
// divisor in thousandths, so each cell receives 1000 * its weight.
TEST_F(RowFilters, ImpulseReproducesTheWeightTables) {
  struct Case {
    uint8_t window;
    int16_t height;
    std::vector<std::vector<int>> weights;  // by |dy|, |dx|; -1 where the window does not reach
  };
  const Case cases[] = {
      {5, 7188, {{1000, 700, 213}, {700, 487, 70}, {213, 70, 7}}},
      {7,
       12960,
       {{1000, 815, 443, 123}, {815, 668, 282, 88}, {443, 282, 167, 17}, {123, 88, 17, 0}}},
  };
  for (const Case& c : cases) {
    const int n = 13, mid = 6, h = c.window / 2;
    std::vector<int16_t> cells(size_t(n) * n, 0);
    cells[size_t(mid) * n + mid] = c.height;
    WriteRelief(ReliefWorkFile, MakeHeader(n, n), cells);
    ResultState = 0;
    SmoothRelief(c.window);
    ASSERT_EQ(ResultState, 0);
    const Relief out = ReadRelief(ReliefWorkFile);
    ASSERT_EQ(out.cells.size(), cells.size());
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const int dx = std::abs(x - mid), dy = std::abs(y - mid);
        const bool border = x < h || x >= n - h || y < h || y >= n - h;
        const int want =
            border ? cells[size_t(y) * n + x] : (dx <= h && dy <= h ? c.weights[dy][dx] : 0);
        EXPECT_EQ(out.At(x, y), want) << int(c.window) << " at " << x << "," << y;
      }
    EXPECT_EQ(out.header.lowestHeight, 0);
    EXPECT_EQ(out.header.highestHeight, 1000);
  }
}

// The vectorised kernel against the direct extended-precision sum, on random windows with
// exact halves among them and heights at both 16-bit extremes.
// Both vector paths (SSE2 and, where the processor has it, AVX2) are checked.
TEST(SmoothKernel, MatchesTheDirectSumIncludingExactHalves) {
  std::mt19937 rng(7);
  for (int level : {0, 1}) {
    if (level == 1 && !__builtin_cpu_supports("avx2")) continue;
    VectorLevel = level;
    for (int window : {5, 7}) {
      const int h = window / 2;
      long ties = 0;
      const int64_t directBefore = SmoothDirectCells.load();
      for (int trial = 0; trial < 600; ++trial) {
        // Rows are taken in chunks of a few hundred cells: widths with a last chunk of a few
        // cells and of several chunks too.
        const int cols = trial % 8 == 1   ? 2 * h + 515
                         : trial % 8 == 2 ? 2 * h + 1030 + trial % 9
                                          : 200;
        std::vector<std::vector<int16_t>> rows;
        const int range = trial % 3 == 0 ? 32767 : 40;
        for (int k = 0; k < window; ++k) {
          rows.push_back(RandomCells(rng, cols, -range, range));
          if (trial % 5 == 0) rows.back()[size_t(k * 7 % cols)] = (k % 2) ? 32767 : -32768;
        }
        const int16_t* ptr[7];
        for (int k = 0; k < window; ++k) ptr[k] = rows[size_t(k)].data();
        std::vector<int16_t> out(cols);
        SmoothRowKernel(window, ptr, cols, out.data());
        for (int i = h; i < cols - h; ++i) {
          long s = 0;
          static const int W5[3][3] = {{1000, 700, 213}, {700, 487, 70}, {213, 70, 7}};
          static const int W7[4][4] = {
              {1000, 815, 443, 123}, {815, 668, 282, 88}, {443, 282, 167, 17}, {123, 88, 17, 0}};
          for (int dy = -h; dy <= h; ++dy)
            for (int dx = -h; dx <= h; ++dx)
              s += long(window == 7 ? W7[std::abs(dy)][std::abs(dx)]
                                    : W5[std::abs(dy)][std::abs(dx)]) *
                   ptr[h + dy][i + dx];
          const long d = window == 7 ? SmoothDivisor7 : SmoothDivisor5;
          ties += (std::labs(s % d) * 2 == d);
          ASSERT_EQ(out[size_t(i)], SmoothCellDirect(window, ptr, i)) << window << " cell " << i;
        }
        for (int i = 0; i < h; ++i) {
          EXPECT_EQ(out[size_t(i)], ptr[h][i]);
          EXPECT_EQ(out[size_t(cols - 1 - i)], ptr[h][cols - 1 - i]);
        }
      }
      EXPECT_GT(ties, 5) << "no exact halves were exercised for window " << window;
      // The direct sum ran for the exact halves and nowhere else.
      EXPECT_EQ(SmoothDirectCells.load() - directBefore, ties) << "window " << window;
    }
  }
  VectorLevel = -1;
}

// Without the direct sum at exact halves the kernel's own quotient (one of the two neighbours)
// stands, and some halves come out differently from the extended-precision sum: the fallback
// is needed.
TEST(SmoothKernel, ExactHalvesNeedTheDirectSum) {
  std::mt19937 rng(9);
  for (int window : {5, 7}) {
    const int h = window / 2, cols = 64;
    int differ = 0;
    for (int trial = 0; trial < 2000 && differ == 0; ++trial) {
      std::vector<std::vector<int16_t>> rows;
      for (int k = 0; k < window; ++k) rows.push_back(RandomCells(rng, cols, -3, 3));
      const int16_t* ptr[7];
      for (int k = 0; k < window; ++k) ptr[k] = rows[size_t(k)].data();
      std::vector<int16_t> out(cols);
      SmoothTieFallback = false;
      SmoothRowKernel(window, ptr, cols, out.data());
      SmoothTieFallback = true;
      for (int i = h; i < cols - h; ++i)
        differ += out[size_t(i)] != SmoothCellDirect(window, ptr, i);
    }
    EXPECT_GT(differ, 0) << "window " << window;
  }
}

// The vectorised median and spike rows against the cell-by-cell rules, both vector paths, on
// rows of every width around the vector blocks, with both 16-bit extremes and empty cells.
TEST(ThreeRowKernels, MatchTheCellByCellRules) {
  auto med = [](int x, int y, int z) {
    return std::max(std::min(x, y), std::min(std::max(x, y), z));
  };
  std::mt19937 rng(21);
  for (int level : {0, 1}) {
    if (level == 1 && !__builtin_cpu_supports("avx2")) continue;
    VectorLevel = level;
    for (int trial = 0; trial < 1500; ++trial) {
      const int cols = 1 + trial % 90;
      const int spread = trial % 3 == 0 ? 32767 : 60;
      std::vector<int16_t> a = RandomCells(rng, size_t(cols), -spread, spread);
      std::vector<int16_t> c = RandomCells(rng, size_t(cols), -spread, spread);
      std::vector<int16_t> b = RandomCells(rng, size_t(cols), -spread, spread);
      for (auto* row : {&a, &c, &b})
        for (auto& v : *row) {
          const unsigned k = rng() % 20;
          if (k == 0) v = 32767;
          if (k == 1) v = -32768;
          if (k == 2) v = E;
        }
      // Median: horizontal and full rows, and their counts.
      std::vector<int16_t> wantH(c), wantF(c), got(c);
      int32_t countH = 0, countF = 0;
      for (int i = 0; i < cols; ++i) {
        if (i == 0 || i == cols - 1) {
          wantF[size_t(i)] = int16_t(med(a[size_t(i)], c[size_t(i)], b[size_t(i)]));
          countF += wantF[size_t(i)] != c[size_t(i)];
          continue;
        }
        const int hm = med(c[size_t(i - 1)], c[size_t(i)], c[size_t(i + 1)]);
        wantH[size_t(i)] = int16_t(hm);
        countH += hm != c[size_t(i)];
        const int vm = med(a[size_t(i)], c[size_t(i)], b[size_t(i)]);
        if (hm != c[size_t(i)] && vm != c[size_t(i)]) {
          wantF[size_t(i)] = int16_t((hm + vm) / 2);
          ++countF;
        }
      }
      ASSERT_EQ(MedianRowHorizontal(c.data(), cols, got.data()), countH) << trial;
      ASSERT_EQ(got, wantH) << trial;
      ASSERT_EQ(MedianRowFull(a.data(), c.data(), b.data(), cols, got.data()), countF) << trial;
      ASSERT_EQ(got, wantF) << trial;
      // Spikes: in place, left to right, the test against the row as processed so far.
      // Thresholds at and beyond the 16-bit lanes' reach too.
      const int32_t t = trial % 7 == 0 ? 32767 : trial % 11 == 0 ? SpikeNever : int32_t(rng() % 50);
      std::vector<int16_t> want(c);
      std::vector<int32_t> wantSpikes, spikes;
      for (int i = 1; i + 1 < cols; ++i) {
        const int64_t d2 = 2 * int64_t(want[size_t(i)]);
        auto far = [&](int x, int y) { return std::llabs(d2 - x - y) > 2 * t; };
        if (far(want[size_t(i - 1)], want[size_t(i + 1)]) && far(a[size_t(i)], b[size_t(i)]) &&
            far(a[size_t(i - 1)], b[size_t(i + 1)]) && far(a[size_t(i + 1)], b[size_t(i - 1)])) {
          const int sum = a[size_t(i - 1)] + a[size_t(i)] + a[size_t(i + 1)] + want[size_t(i - 1)] +
                          want[size_t(i + 1)] + b[size_t(i - 1)] + b[size_t(i)] + b[size_t(i + 1)];
          want[size_t(i)] = int16_t(std::nearbyint(sum / 8.0));
          wantSpikes.push_back(i);
        }
      }
      got = c;
      ASSERT_EQ(RemoveSpikesRow(a.data(), got.data(), b.data(), cols, t, &spikes),
                int32_t(wantSpikes.size()))
          << trial;
      ASSERT_EQ(got, want) << trial;
      ASSERT_EQ(spikes, wantSpikes) << trial;
    }
  }
  VectorLevel = -1;
}

// Rows taken 16 at a time in the skewed vector layout give what the row-by-row pass gives:
// every row, every spike count, on widths around the vector blocks and the ramps of the skew
// (the first and last 30 steps of a group), on rough reliefs where most cells are spikes,
// with both 16-bit ends and empty cells, and thresholds from 0 to far beyond 16 bits.
TEST(SpikeGroups, MatchTheRowByRowPass) {
  std::mt19937 rng(24);
  const int32_t thresholds[] = {0,     1,     2,     7,     100,   999,       16383,
                                32766, 32767, 65534, 65535, 65536, SpikeNever};
  for (int trial = 0; trial < 700; ++trial) {
    const int cols = trial < 200      ? 3 + trial % 70
                     : trial % 5 == 0 ? 200 + int(rng() % 900)
                                      : 3 + int(rng() % 160);
    const int n = trial % 9 == 0 ? 1 + int(rng() % 40) : 16 * (1 + int(rng() % 2));
    const int kind = trial % 4;
    // 0: rough noise; 1: the whole 16-bit range; 2: small plateaus (means at halves); 3: a
    // slope with single spikes.
    auto cell = [&](int x, int y) -> int16_t {
      const unsigned k = rng() % 23;
      if (kind != 2 && k == 0) return 32767;
      if (kind != 2 && k == 1) return -32768;
      if (k == 2) return E;
      switch (kind) {
        case 0: return int16_t(4 * (x + y) + int(rng() % 2001) - 1000);
        case 1: return int16_t(int(rng() % 65536) - 32768);
        case 2: return int16_t(rng() % 3);
        default: return int16_t(rng() % 40 == 0 ? int(rng() % 20001) - 10000 : 3 * x - 2 * y);
      }
    };
    std::vector<int16_t> above(static_cast<size_t>(cols)), src(size_t(n + 1) * cols);
    for (int x = 0; x < cols; ++x) above[size_t(x)] = cell(x, 0);
    for (int y = 0; y <= n; ++y)
      for (int x = 0; x < cols; ++x) src[size_t(y) * cols + x] = cell(x, y + 1);
    const int32_t t = trial % 3 == 0 ? thresholds[size_t(trial / 3) % std::size(thresholds)]
                                     : int32_t(rng() % (kind == 1 ? 40000 : 1200));
    // The reference: row after row in place against the processed row above.
    std::vector<int16_t> want(size_t(n) * cols);
    int32_t wantCount = 0;
    for (int y = 0; y < n; ++y) {
      int16_t* row = want.data() + size_t(y) * cols;
      std::memcpy(row, src.data() + size_t(y) * cols, size_t(cols) * 2);
      wantCount += RemoveSpikesRow(y == 0 ? above.data() : row - cols, row,
                                   src.data() + size_t(y + 1) * cols, cols, t);
    }
    // Cell by cell in pieces, in vectors wherever 16 rows fit, and as chosen by the density;
    // and cell by cell with the SSE2 blocks.
    for (int mode : {0, 2, 1, -1}) {
      VectorLevel = mode < 0 ? 0 : -1;
      SpikeGroupMode = std::max(mode, 0);
      std::vector<int16_t> got(size_t(n) * cols, 12345);
      const int32_t count = RemoveSpikesRows(above.data(), src.data(), n, cols, t, got.data());
      ASSERT_EQ(count, wantCount) << "trial " << trial << " cols " << cols << " rows " << n;
      ASSERT_EQ(got, want) << "trial " << trial << " cols " << cols << " rows " << n << " t " << t
                           << " mode " << mode;
    }
  }
  SpikeGroupMode = 1;
  VectorLevel = -1;
}

// Window 5 on 5 rows: rows 0, 1, 3, 4 are copies, row 2 is smoothed; window 7 on 9 rows: the
// outer three rows on each side are copies. The backup keeps the relief as it was.
TEST_F(RowFilters, OuterRowsAndCellsAreCopies) {
  std::mt19937 rng(3);
  for (int window : {5, 7}) {
    const int h = window / 2, cols = 12, rows = window == 5 ? 5 : 9;
    const std::vector<int16_t> cells = RandomCells(rng, size_t(cols) * rows, -500, 500);
    WriteRelief(ReliefWorkFile, MakeHeader(cols, uint16_t(rows)), cells);
    const std::vector<uint8_t> before = ReadBytes(ReliefWorkFile);
    ResultState = 0;
    SmoothRelief(uint8_t(window));
    ASSERT_EQ(ResultState, 0);
    EXPECT_EQ(ReadBytes(ReliefBackupFile), before);
    const Relief out = ReadRelief(ReliefWorkFile);
    ASSERT_EQ(out.cells.size(), cells.size());
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        int16_t want = cells[size_t(y) * cols + x];
        if (y >= h && y < rows - h && x >= h && x < cols - h) {
          const int16_t* ptr[7];
          for (int k = 0; k < window; ++k) ptr[k] = cells.data() + size_t(y - h + k) * cols;
          want = SmoothCellDirect(window, ptr, x);
        }
        EXPECT_EQ(out.At(x, y), want) << window << " at " << x << "," << y;
      }
    const auto [lo, hi] = std::minmax_element(out.cells.begin(), out.cells.end());
    EXPECT_EQ(out.header.lowestHeight, *lo);
    EXPECT_EQ(out.header.highestHeight, *hi);
  }
}

// Every filter leaves a flat relief flat (refinement doubles it).
TEST_F(RowFilters, FlatStaysFlat) {
  for (uint8_t op : {1, 2, 3, 4, 5}) {
    WriteRelief(ReliefWorkFile, MakeHeader(9, 9), std::vector<int16_t>(81, 123));
    ResultState = 0;
    ApplyEditOperation(op, EditParameters{});
    ASSERT_EQ(ResultState, 0) << int(op);
    const Relief out = ReadRelief(ReliefWorkFile);
    EXPECT_EQ(out.cells, std::vector<int16_t>(op == 3 ? 18 * 18 : 81, 123)) << int(op);
    EXPECT_EQ(out.header.lowestHeight, 123);
    EXPECT_EQ(out.header.highestHeight, 123);
  }
}

// Reliefs a filter cannot serve are refused with 909, and the relief work file keeps its bytes.
TEST_F(RowFilters, RefusedReliefsKeepTheirBytes) {
  struct Case {
    uint8_t op;
    uint16_t columns, rows;
    uint32_t rowsInFile;
    const char* what;
  };
  const Case cases[] = {
      {1, 8, 4, 4, "4 rows under window 5"},
      {2, 8, 6, 6, "6 rows under window 7"},
      {4, 8, 4, 4, "4 rows, spike removal"},
      {5, 8, 4, 4, "4 rows, median filter"},
      {1, 1, 8, 8, "1 column under window 5"},
      {2, 2, 9, 9, "2 columns under window 7"},
      {3, 2, 2, 2, "refined 4 rows under window 7"},
      {3, 8193, 5, 5, "too wide to refine"},
      {1, 6, 10, 3, "file ends before the window is full"},
      {5, 0, 8, 8, "no columns"},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> cells(size_t(c.columns) * c.rowsInFile, 7);
    if (cells.empty()) cells.assign(16, 1);  // data the header does not describe
    WriteRelief(ReliefWorkFile, MakeHeader(c.columns, c.rows), cells);
    const std::vector<uint8_t> before = ReadBytes(ReliefWorkFile);
    ResultState = 0;
    ApplyEditOperation(c.op, EditParameters{});
    EXPECT_EQ(ResultState, 909) << c.what;
    EXPECT_EQ(ReadBytes(ReliefWorkFile), before) << c.what;
  }
}

// Narrow reliefs the border copies can serve come out as copies.
TEST_F(RowFilters, NarrowReliefIsCopied) {
  std::mt19937 rng(9);
  const std::vector<int16_t> cells = RandomCells(rng, 2 * 7, -100, 100);
  WriteRelief(ReliefWorkFile, MakeHeader(2, 7), cells);
  SmoothRelief(5);
  ASSERT_EQ(ResultState, 0);
  EXPECT_EQ(ReadRelief(ReliefWorkFile).cells, cells);
}

// T = |0.1 / Z step| rounded: 100 at Z step 0.001, 0 at Z step 0.3. A spike above T is replaced
// by the mean of its neighbours; a ridge two cells wide along the row stays.
TEST_F(RowFilters, SpikeThresholdFollowsTheZStep) {
  EXPECT_EQ(SpikeThreshold(0.1f, 0.001f), 100);
  EXPECT_EQ(SpikeThreshold(0.1f, 0.3f), 0);
  EXPECT_EQ(SpikeThreshold(0.1f, std::nanf("")), SpikeNever);
  EXPECT_EQ(SpikeThreshold(0.1f, 1e-12f), SpikeNever);
  struct Case {
    float zStep;
    std::vector<std::pair<int, int>> raised;  // columns of row 2 raised by `by`
    int by;
    bool removed;
  };
  const Case cases[] = {
      {0.001f, {{2, 2}}, 101, true},
      {0.001f, {{2, 2}}, 100, false},
      {0.3f, {{2, 2}}, 1, true},
      {0.001f, {{2, 2}, {3, 2}}, 200, false},  // ridge: horizontal test fails
  };
  for (const Case& c : cases) {
    // Large enough (over 256 bytes) for the height rescan to run.
    std::vector<int16_t> cells(12 * 8, 50);
    for (auto [x, y] : c.raised) cells[size_t(y) * 12 + x] = int16_t(50 + c.by);
    WriteRelief(ReliefWorkFile, MakeHeader(12, 8, 0.1f, 0.1f, c.zStep), cells);
    ResultState = 0;
    RemoveSpikes(0.1f);
    ASSERT_EQ(ResultState, 0);
    const Relief out = ReadRelief(ReliefWorkFile);
    std::vector<int16_t> want = c.removed ? std::vector<int16_t>(96, 50) : cells;
    EXPECT_EQ(out.cells, want) << c.zStep << " by " << c.by;
    EXPECT_EQ(out.header.highestHeight, *std::max_element(want.begin(), want.end()));
  }
}

// Spikes are replaced in place: the next cell's test sees the replaced value on its left.
TEST(SpikeKernel, WorksOnTheFilteredRow) {
  const int16_t a[5] = {0, 0, 0, 0, 0}, b[5] = {0, 0, 0, 0, 0};
  int16_t c[5] = {0, 80, 80, 80, 0};
  // T 30: cell 1 becomes 80 / 8 = 10. Cell 2 is no spike against the row as read
  // (|160 - 160| = 0) but is one against the replaced 10 on its left: 90 / 8 -> 11; cell 3
  // then 11 / 8 -> 1.
  EXPECT_EQ(RemoveSpikesRow(a, c, b, 5, 30), 3);
  EXPECT_EQ(std::vector<int16_t>(c, c + 5), (std::vector<int16_t>{0, 10, 11, 1, 0}));
}

// Median: the hm / vm rule with div 2 truncating toward zero, the first and last cell by the
// vertical median, and the horizontal median of the first and last row.
TEST(MedianKernel, RowRules) {
  struct Case {
    std::vector<int16_t> a, c, b, want;
    int count;
  };
  const Case cases[] = {
      {{0, 0, 0}, {0, 9, 0}, {0, 0, 0}, {0, 0, 0}, 1},        // outlier -> surroundings
      {{5, 5, 5}, {1, 2, 3}, {5, 5, 5}, {5, 2, 5}, 2},        // median of the row: stays
      {{0, 2, 0}, {9, 3, 9}, {0, 4, 0}, {0, 3, 0}, 2},        // median of the column: stays
      {{0, -4, 0}, {-1, -9, -5}, {0, -2, 0}, {0, -4, 0}, 3},  // hm -5, vm -4: -9 div 2 = -4
  };
  for (const Case& c : cases) {
    std::vector<int16_t> out(3);
    EXPECT_EQ(MedianRowFull(c.a.data(), c.c.data(), c.b.data(), 3, out.data()), c.count);
    EXPECT_EQ(out, c.want);
  }
  const std::vector<int16_t> row = {3, 9, 1, 1, 4};
  std::vector<int16_t> out(5);
  EXPECT_EQ(MedianRowHorizontal(row.data(), 5, out.data()), 1);
  EXPECT_EQ(out, (std::vector<int16_t>{3, 3, 1, 1, 4}));
}

// A ramp along the rows stays (every cell is its row neighbours' median); an outlier becomes
// the mean of its row and column medians, (30 + 40) div 2. The heights are rescanned.
TEST_F(RowFilters, MedianFilterKeepsARampAndReplacesAnOutlier) {
  const int cols = 12, rows = 8;
  std::vector<int16_t> cells(size_t(cols) * rows);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) cells[size_t(y) * cols + x] = int16_t(10 * x);
  std::vector<int16_t> want = cells;
  cells[3 * cols + 4] = -3000;
  want[3 * cols + 4] = 35;
  WriteRelief(ReliefWorkFile, MakeHeader(cols, rows), cells);
  MedianFilterRelief();
  ASSERT_EQ(ResultState, 0);
  const Relief out = ReadRelief(ReliefWorkFile);
  EXPECT_EQ(out.cells, want);
  EXPECT_EQ(out.header.lowestHeight, 0);
  EXPECT_EQ(out.header.highestHeight, 110);
}

// 10 20 / 30 40 refines to four rows of four cells; steps halve, counts double.
TEST_F(RowFilters, RefinementOfTwoByTwo) {
  ReliefHeader h = MakeHeader(2, 2, 0.5f, 0.25f);
  WriteRelief("SRC.TMR", h, {10, 20, 30, 40});
  RefineRelief("SRC.TMR", "DST.TMR");
  ASSERT_EQ(ResultState, 0);
  const Relief out = ReadRelief("DST.TMR");
  EXPECT_EQ(out.cells,
            (std::vector<int16_t>{10, 10, 15, 20, 10, 10, 15, 20, 20, 20, 25, 30, 30, 30, 35, 40}));
  EXPECT_EQ(out.header.columnCount, 4);
  EXPECT_EQ(out.header.rowCount, 4);
  EXPECT_EQ(out.header.xStep, 0.25f);
  EXPECT_EQ(out.header.yStep, 0.125f);
  EXPECT_EQ(out.header.xOrigin, h.xOrigin);
  EXPECT_EQ(ReliefName(out.header), "DEFREL");
}

// Empty source cells break the cells between them; an in-between cell whose vertical pair is
// broken is filled from a complete diagonal pair, else it is empty.
TEST(RefineKernel, EmptyCells) {
  const int16_t a[3] = {10, E, 30};
  int16_t d[6];
  RefineDoubleRow(a, 3, d);
  EXPECT_EQ(std::vector<int16_t>(d, d + 6), (std::vector<int16_t>{10, 10, E, E, E, 30}));

  int16_t p1[4] = {10, 20, 30, 40};
  const int16_t d1[4] = {10, E, 30, 40};
  RefineBetweenRow(p1, d1, 4);
  EXPECT_EQ(std::vector<int16_t>(p1, p1 + 4), (std::vector<int16_t>{10, 20, 30, 40}));

  int16_t p2[4] = {10, 20, E, 40};
  const int16_t d2[4] = {10, E, E, 40};
  RefineBetweenRow(p2, d2, 4);
  // m 1: P[2] empty; P[0] (10) and D[2] empty -> empty. m 2: P[3] 40, D[1] empty; P[1] empty.
  EXPECT_EQ(std::vector<int16_t>(p2, p2 + 4), (std::vector<int16_t>{10, E, E, 40}));

  int16_t p3[3] = {E, 8, 8};
  const int16_t d3[3] = {4, 4, 4};
  RefineBetweenRow(p3, d3, 3);  // an empty first cell stays empty
  EXPECT_EQ(std::vector<int16_t>(p3, p3 + 3), (std::vector<int16_t>{E, 6, 6}));
}

// Operation 3: the relief is refined and smoothed; the backup holds the refined, unsmoothed grid.
TEST_F(RowFilters, RefineAndSmoothLeavesTheRefinedGridInTheBackup) {
  std::mt19937 rng(4);
  const std::vector<int16_t> cells = RandomCells(rng, 5 * 4, 0, 300);
  WriteRelief(ReliefWorkFile, MakeHeader(5, 4), cells);
  RefineRelief(ReliefWorkFile, "REF.TMR");
  ApplyEditOperation(3, EditParameters{});
  ASSERT_EQ(ResultState, 0);
  EXPECT_EQ(ReadBytes(ReliefBackupFile), ReadBytes("REF.TMR"));
  SmoothReliefFile("REF.TMR", "SM.TMR", 7);
  EXPECT_EQ(ReadBytes(ReliefWorkFile), ReadBytes("SM.TMR"));
  EXPECT_EQ(ReadRelief(ReliefWorkFile).header.rowCount, 8);
}

}  // namespace
}  // namespace rg

namespace rg {
namespace {

using namespace opstest;

class FilterCounts : public OpsDir {
 protected:
  void TearDown() override {
    SetProgressObserver({});
    OpsDir::TearDown();
  }
};

// Spike removal and the median filter show how many cells they changed: the count, a blank and
// message 476; a source that cannot be opened keeps the channel services' code.
TEST_F(FilterCounts, ChangedCellsAreShownAndOpenFailuresKeepTheirCode) {
  std::vector<std::string> texts;
  SetProgressObserver([&](const ProgressEvent& e) {
    if (e.kind == ProgressEvent::StatusText) texts.push_back(e.text);
  });
  std::vector<int16_t> cells(12 * 8, 50);
  cells[2 * 12 + 3] = 900;
  cells[5 * 12 + 8] = -900;
  WriteRelief(ReliefWorkFile, MakeHeader(12, 8), cells);
  RemoveSpikes(0.1f);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("2 ", 0), 0u) << texts[0];
  EXPECT_EQ(texts[0].substr(2), FetchMessage(476, 39));

  cells[0] = 7;  // first row, first cell: vertical median 50 differs -> not counted (first row
                 // is filtered horizontally, where the first cell is copied)
  WriteRelief(ReliefWorkFile, MakeHeader(12, 8), cells);
  texts.clear();
  MedianFilterRelief();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("2 ", 0), 0u) << texts[0];

  SetProgressObserver({});
  ResultState = 0;
  SmoothReliefFile("NONE.TMR", "OUT.TMR", 5);
  EXPECT_EQ(ResultState, 1);
  EXPECT_FALSE(Exists("OUT.TMR"));
}

}  // namespace
}  // namespace rg
