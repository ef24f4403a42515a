// The relief operations on the worker threads: the pieces the workers compute against the
// one-row-at-a-time kernels, and whole operations at several worker counts against one worker
// and against the step-by-step gap closing through files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "display/display.h"
#include "ops/edit.h"
#include "ops/gap_closing.h"
#include "ops/row_filters.h"
#include "ops/row_stream.h"
#include "ops_test_util.h"
#include "platform/workers.h"

namespace rg {
namespace {

using namespace opstest;

// The dilation in pieces of rows and columns, each source row's table taken into the rows it
// reaches, is the row-by-row dilation.
TEST(DilationPieces, MatchTheRowByRowDilation) {
  std::mt19937 rng(3);
  const float steps[] = {0.05f, 0.1f, 0.07f};
  for (int trial = 0; trial < 200; ++trial) {
    HeightGrid g;
    g.rows = 1 + int(rng() % 50);
    g.columns = 1 + int(rng() % 70);
    g.cells = RandomCells(rng, size_t(g.rows) * g.columns, -300, 300);
    for (auto& c : g.cells)
      if (rng() % 30 == 0) c = int16_t(rng() % 2 ? 32767 : -32768);
    const float xs = steps[rng() % 3], ys = steps[rng() % 3];
    const float r = 0.05f * float(rng() % 30);
    HeightGrid want;
    DilateGridFast(g, r, xs, ys, want);
    const std::vector<int32_t> runs = DilationRuns(g.rows, g.columns, r, xs, ys);
    std::vector<int16_t> got(g.cells.size());
    auto rowAt = [&](int32_t i) { return g.Row(i); };
    // Pieces of a few rows, each split into column ranges of random widths.
    for (int32_t first = 0; first < g.rows;) {
      const int32_t last = std::min(g.rows, first + 1 + int32_t(rng() % 9));
      for (int32_t c0 = 0; c0 < g.columns;) {
        const int32_t c1 =
            trial % 2 ? g.columns : std::min(g.columns, c0 + 1 + int32_t(rng() % 25));
        DilateRowRange(runs, g.rows, g.columns, rowAt, first, last,
                       got.data() + size_t(first) * g.columns + size_t(c0), c0, c1,
                       size_t(g.columns));
        c0 = c1;
      }
      first = last;
    }
    ASSERT_EQ(got, want.cells) << "trial " << trial;
  }
}

// Small bands and waves, so that small reliefs run through many of them. The settings the
// tests change are put back as they were found, whatever a test left.
class ThreadedOps : public OpsDir {
 protected:
  void SetUp() override {
    OpsDir::SetUp();
    savedBandBytes = RowStreamBandBytes;
    savedWaveBytes = GapWaveBytes;
    savedInMemory = GapClosingInMemory;
    RowStreamBandBytes = 200;
    GapWaveBytes = 64;
  }
  void TearDown() override {
    SetWorkerCount(0);  // the process's own count again
    GapClosingInMemory = savedInMemory;
    RowStreamBandBytes = savedBandBytes;
    GapWaveBytes = savedWaveBytes;
    OpsDir::TearDown();
  }
  size_t savedBandBytes = 0, savedWaveBytes = 0;
  bool savedInMemory = true;
};

// A relief with noise, spikes, empty cells and both extremes; `extra` cells of another row
// after the header's rows, or a file cut inside a row.
std::vector<uint8_t> TestRelief(std::mt19937& rng, uint16_t cols, uint16_t rows, int tail,
                                float xOrigin = 3) {
  std::vector<int16_t> cells = RandomCells(rng, size_t(cols) * rows, -400, 400);
  for (auto& c : cells) {
    const unsigned k = rng() % 50;
    if (k == 0) c = EmptyCell;
    if (k == 1) c = 30000;
    if (k == 2) c = -32768;
  }
  ReliefHeader h = MakeHeader(cols, rows, 0.1f, 0.13f, 0.01f);
  h.xOrigin = xOrigin;
  h.lowestHeight = -32768;
  h.highestHeight = 30000;
  std::vector<uint8_t> bytes = rgtest::ReliefFileBytes(h, cells);
  if (tail > 0)
    for (int k = 0; k < tail; ++k) bytes.push_back(uint8_t(rng()));
  if (tail < 0) bytes.resize(bytes.size() - size_t(-tail));
  return bytes;
}

struct Outcome {
  std::vector<uint8_t> relief, backup;
  int16_t state = 0;
  bool operator==(const Outcome& o) const {
    return relief == o.relief && backup == o.backup && state == o.state;
  }
};

Outcome RunOperation(const std::vector<uint8_t>& input, uint8_t op, float tol) {
  for (const char* f : {"RELAR0.BAK", "RELAR1.TMR", "RELAR1.BAK"}) fs::remove(f);
  WriteBytes(ReliefWorkFile, input);
  ResultState = 0;
  ApplyEditOperation(op, EditParameters{tol, 50, 50, 5, 0, 0, 0});
  Outcome o;
  if (Exists(ReliefWorkFile)) o.relief = ReadBytes(ReliefWorkFile);
  if (Exists("RELAR0.BAK")) o.backup = ReadBytes("RELAR0.BAK");
  o.state = ResultState;
  EXPECT_FALSE(Exists("RELAR1.TMR"));
  EXPECT_FALSE(Exists("RELAR1.BAK"));
  return o;
}

// What one worker leaves, checked on its own: the result state of the row, and after success
// the operation's shape of files. A filter reads every whole row of the file and moves the source
// to the backup; the refinement doubles the grid and keeps the refined, unsmoothed grid in the
// backup; the gap closing writes the rows of the header. A refused operation leaves the relief.
void CheckOneWorker(const Outcome& one, const std::vector<uint8_t>& input, uint8_t op,
                    uint16_t cols, uint16_t rows, int16_t state, bool copied,
                    const std::string& what) {
  ASSERT_EQ(one.state, state) << what;
  if (state != 0) {
    EXPECT_EQ(one.relief, input) << what;
    EXPECT_TRUE(one.backup.empty()) << what;
    return;
  }
  const size_t wholeRows = (input.size() - ReliefHeaderBytes) / (2 * size_t(cols));
  const ReliefHeader h = rgtest::ReliefHeaderOf(one.relief);
  const int grow = op == EditRefine ? 2 : 1;
  EXPECT_EQ(h.columnCount, grow * cols) << what;
  EXPECT_EQ(h.rowCount, grow * rows) << what;
  const size_t outRows = op == EditCloseGaps ? rows : grow * wholeRows;
  EXPECT_EQ(one.relief.size(), ReliefHeaderBytes + 2 * size_t(h.columnCount) * outRows) << what;
  if (op == EditRefine)
    EXPECT_EQ(one.backup.size(), one.relief.size()) << what;
  else
    EXPECT_EQ(one.backup, input) << what;
  EXPECT_EQ(one.relief == input, copied) << what;
}

// Every filter and the gap closing give the same files at 2, 3 and 8 workers as with one, on
// sizes around the band boundaries, a file longer than its header and one cut inside a row.
// The bands are small; one worker is also checked against a single band.
TEST_F(ThreadedOps, EveryOperationGivesTheSameFilesAtEveryWorkerCount) {
  std::mt19937 rng(17);
  const uint8_t ops[] = {EditSmooth5, EditSmooth7, EditRefine,
                         EditDespike, EditMedian,  EditCloseGaps};
  struct Case {
    uint16_t cols, rows;
    int tail;
    int16_t states[6];       // per operation of `ops`
    bool copiedBySmoothing;  // too narrow for the smoothing windows: copied as it is
  } cases[] = {
      {64, 70, 0, {0, 0, 0, 0, 0, 0}, false},
      {7, 300, 0, {0, 0, 0, 0, 0, 0}, false},
      {300, 9, 0, {0, 0, 0, 0, 0, 0}, false},
      {129, 97, 500, {0, 0, 0, 0, 0, 0}, false},
      // The gap closing refuses a file shorter than its header says.
      {40, 60, -3, {0, 0, 0, 0, 0, StateDilationFailed}, false},
      {3, 40, 0, {0, 0, 0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> input = TestRelief(rng, c.cols, c.rows, c.tail);
    for (size_t k = 0; k < std::size(ops); ++k) {
      const uint8_t op = ops[k];
      const std::string what = "op " + std::to_string(op) + " " + std::to_string(c.cols) + "x" +
                               std::to_string(c.rows) + " tail " + std::to_string(c.tail);
      SetWorkerCount(1);
      const Outcome one = RunOperation(input, op, 0.6f);
      const bool copied = c.copiedBySmoothing && (op == EditSmooth5 || op == EditSmooth7);
      CheckOneWorker(one, input, op, c.cols, c.rows, c.states[k], copied, what);
      RowStreamBandBytes = size_t(1) << 20;
      EXPECT_TRUE(RunOperation(input, op, 0.6f) == one) << what << " in one band";
      RowStreamBandBytes = 200;
      for (int workers : {2, 3, 8}) {
        SetWorkerCount(workers);
        EXPECT_TRUE(RunOperation(input, op, 0.6f) == one) << what << " workers " << workers;
      }
    }
  }
}

// The spike removal's bands wait on the band above as far as its last row is final: in vectors,
// cell by cell in pieces and as the density chooses, at several worker counts, the files are
// those of one worker, on a rough relief (most cells spikes) and a smooth one with a few.
TEST_F(ThreadedOps, SpikeBandsGiveTheSameFilesAtEveryWorkerCount) {
  std::mt19937 rng(31);
  for (int rough : {1, 0}) {
    const uint16_t cols = 700, rows = 150;
    std::vector<int16_t> cells(size_t(cols) * rows);
    for (uint16_t y = 0; y < rows; ++y)
      for (uint16_t x = 0; x < cols; ++x)
        cells[size_t(y) * cols + x] = int16_t(rough ? int(rng() % 2001) - 1000 + 3 * x
                                                    : (rng() % 300 == 0 ? 5000 : 2 * x - y));
    const std::vector<uint8_t> input =
        rgtest::ReliefFileBytes(MakeHeader(cols, rows, 0.1f, 0.1f, 0.001f), cells);
    // The count of spikes replaced is shown: the same too.
    std::vector<std::string> shown;
    SetProgressObserver([&](const ProgressEvent& e) {
      if (e.kind == ProgressEvent::StatusText) shown.push_back(e.text);
    });
    SpikeGroupMode = 0;
    SetWorkerCount(1);
    const Outcome one = RunOperation(input, EditDespike, 0.6f);
    ASSERT_EQ(one.state, 0);
    ASSERT_NE(one.relief, input);
    ASSERT_EQ(shown.size(), 1u);
    const std::string count = shown[0];
    for (int mode : {0, 1, 2}) {
      SpikeGroupMode = mode;
      for (int workers : {1, 2, 5}) {
        SetWorkerCount(workers);
        shown.clear();
        const std::string what = "rough " + std::to_string(rough) + " mode " +
                                 std::to_string(mode) + " workers " + std::to_string(workers);
        EXPECT_TRUE(RunOperation(input, EditDespike, 0.6f) == one) << what;
        EXPECT_EQ(shown, std::vector<std::string>{count}) << what;
      }
    }
    SetProgressObserver({});
  }
  SpikeGroupMode = 1;
}

// The gap closing in memory leaves the files of the step-by-step chain: radii from none to
// wider than the relief, an origin the widened header moves out of range, a relief too wide
// for its margin, a short file.
TEST_F(ThreadedOps, GapClosingInMemoryMatchesTheFileChain) {
  std::mt19937 rng(23);
  struct Case {
    uint16_t cols, rows;
    int tail;
    float xOrigin;
  } cases[] = {{50, 40, 0, 3},        {1, 1, 0, 3},     {2, 30, 0, 3},   {33, 1, 0, 3},
               {80, 61, 0, -9999.9f}, {16380, 2, 0, 3}, {30, 20, -7, 3}, {41, 43, 99, 3}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> input = TestRelief(rng, c.cols, c.rows, c.tail, c.xOrigin);
    for (float tol : {0.1f, 0.35f, 1.0f, 2.6f, 9.0f}) {
      GapClosingInMemory = false;
      SetWorkerCount(1);
      const Outcome chain = RunOperation(input, 6, tol);
      GapClosingInMemory = true;
      for (int workers : {1, 3, 8}) {
        SetWorkerCount(workers);
        EXPECT_TRUE(RunOperation(input, 6, tol) == chain)
            << c.cols << "x" << c.rows << " tail " << c.tail << " tol " << tol << " workers "
            << workers;
      }
    }
  }
}

}  // namespace
}  // namespace rg
