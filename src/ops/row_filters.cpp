// Row filters: smoothing, refinement, spike removal, median filter.
#include "ops/row_filters.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "display/display.h"
#include "display/text.h"
#include "files/messages.h"
#include "relief/relief_channel.h"
#include "platform/globals.h"
#include "relief/memory_relief.h"

namespace rg {

namespace {

enum class FilterOutcome {
  Done,     // the target was written
  Refused,  // the relief cannot be served by the filter; nothing was created
  Failed,   // the source could not be opened or the target not created (ResultState says why)
};

// The row window: buffers of the longest row, moved down one place by rotating their pointers.
struct RowWindow {
  std::vector<std::vector<int16_t>> store;
  std::vector<int16_t*> rows;
  explicit RowWindow(int n) : store(size_t(n), std::vector<int16_t>(MaxReliefCount, 0)) {
    for (auto& r : store) rows.push_back(r.data());
  }
  void MoveDown() { std::rotate(rows.begin(), rows.begin() + 1, rows.end()); }
};

// Common start of the streaming filters: source opened and its header read and checked, the
// first `window` rows read. The target is created by the caller once the start succeeded.
struct FilterStart {
  FileChannel source = 0;
  ReliefHeader header;
};

FilterOutcome OpenFilterSource(const std::string& sourceName, uint32_t minRows, int minColumns,
                               FilterStart& start) {
  start.source = OpenReliefChannel(sourceName, false);
  if (start.source == 0) return FilterOutcome::Failed;
  const bool whole = ReadReliefHeaderChannel(start.source, start.header);
  if (!whole || start.header.rowCount < minRows) {
    CloseReliefChannel(start.source);
    return FilterOutcome::Refused;
  }
  RepairReliefHeader(start.header);
  // More than 16384 rows or columns: the repair's message and code 1.
  if (start.header.rowCount > MaxReliefCount || start.header.columnCount > MaxReliefCount) {
    CloseReliefChannel(start.source);
    return FilterOutcome::Failed;
  }
  if (start.header.columnCount < minColumns) {
    CloseReliefChannel(start.source);
    return FilterOutcome::Refused;
  }
  return FilterOutcome::Done;
}

// Reads the first n rows of the window; a relief that does not hold them is refused.
bool ReadStartRows(FileChannel source, RowWindow& window, int n, uint32_t cols) {
  for (int k = 0; k < n; ++k)
    if (ReadReliefCells(source, window.rows[size_t(k)], cols) != cols) return false;
  return true;
}

struct TargetWriter {
  FileChannel channel = 0;
  int32_t lowest = 32767, highest = -32767;
  void Write(const int16_t* cells, uint32_t cols) {
    WriteReliefCells(channel, cells, cols);
    RowMinMax(cells, int(cols), lowest, highest);
  }
};

// What the operation that moved the relief work file aside does when the filter did not run:
// message 8, the relief put back as it was, and a refused relief reported as 909.
void FilterNotRun(FilterOutcome outcome, bool moved) {
  ShowMessageNumber(8);
  const int16_t code = ResultState;
  if (moved) RestoreRelief();
  ResultState = (outcome == FilterOutcome::Refused || code == 0) ? StateNoRelief : code;
}

// A target whose writing failed (disk full) is no relief: the one before the operation is put
// back, the failure code stays.
void PutBackAfterWriteFailure() {
  if (ResultState >= StateOpenFailed && ResultState <= StateTransferFailed) {
    const int16_t code = ResultState;
    RestoreRelief();
    ResultState = code;
  }
}

FilterOutcome SmoothFile(const std::string& sourceName, const std::string& targetName,
                         uint8_t windowSize) {
  const int w = windowSize == 7 ? 7 : 5;
  const int h = w / 2;
  FilterStart start;
  FilterOutcome outcome = OpenFilterSource(sourceName, w == 7 ? 7 : 5, h, start);
  if (outcome != FilterOutcome::Done) return outcome;
  const ReliefHeader& header = start.header;
  const uint32_t cols = header.columnCount;
  RowWindow window(w);
  if (!ReadStartRows(start.source, window, w, cols)) {
    CloseReliefChannel(start.source);
    return FilterOutcome::Refused;
  }
  TargetWriter target;
  target.channel = CreateReliefChannel(targetName);
  if (target.channel == 0) {
    CloseReliefChannel(start.source);
    return FilterOutcome::Failed;
  }
  WriteReliefHeaderChannel(target.channel, header);
  StartProgress(header.rowCount);

  std::vector<int16_t> out(MaxReliefCount, 0);
  for (int k = 0; k < h; ++k) target.Write(window.rows[size_t(k)], cols);
  SmoothRowKernel(w, window.rows.data(), int(cols), out.data());
  target.Write(out.data(), cols);

  int32_t passes = 0;
  bool whole = true;
  do {
    window.MoveDown();
    whole = ReadReliefCells(start.source, window.rows[size_t(w - 1)], cols) == cols;
    if (whole) {
      SmoothRowKernel(w, window.rows.data(), int(cols), out.data());
      target.Write(out.data(), cols);
    }
    ReportProgress(++passes);
    if (PollAbort()) ResultState = StateAborted;
  } while (whole && ResultState <= 0);

  // The last h source rows read whole: after a short read they sit one place above the end of
  // the window (its last buffer holds the broken row), after a cancel at its end.
  const int first = whole ? h + 1 : h;
  for (int k = first; k < first + h; ++k) target.Write(window.rows[size_t(k)], cols);

  ReliefHeader written = header;
  written.lowestHeight = int16_t(target.lowest);
  written.highestHeight = int16_t(target.highest);
  SeekReliefRecord(target.channel, 0);
  WriteReliefHeaderChannel(target.channel, written);
  CloseReliefChannel(start.source);
  CloseReliefChannel(target.channel);
  return FilterOutcome::Done;
}

// Refinement: at most 8192 rows and columns, so the doubled relief fits the row buffer and the
// header repair; at least one column (a row of no cells would never end the row loop).
FilterOutcome RefineFile(const std::string& sourceName, const std::string& targetName) {
  FilterStart start;
  FilterOutcome outcome = OpenFilterSource(sourceName, 0, 1, start);
  if (outcome != FilterOutcome::Done) return outcome;
  const ReliefHeader& header = start.header;
  if (header.columnCount > MaxReliefCount / 2 || header.rowCount > MaxReliefCount / 2) {
    CloseReliefChannel(start.source);
    return FilterOutcome::Refused;
  }
  const uint32_t cols = header.columnCount;
  const uint32_t cols2 = 2 * cols;
  ReliefHeader refined = header;
  refined.rowCount = uint16_t(2 * header.rowCount);
  refined.columnCount = uint16_t(cols2);
  refined.xStep = header.xStep / 2;
  refined.yStep = header.yStep / 2;
  FileChannel target = CreateReliefChannel(targetName);
  if (target == 0) {
    CloseReliefChannel(start.source);
    return FilterOutcome::Failed;
  }
  WriteReliefHeaderChannel(target, refined);
  StartProgress(header.rowCount);

  std::vector<int16_t> a(MaxReliefCount, 0), d(MaxReliefCount, 0), p(MaxReliefCount, 0);
  bool first = true, cancel = false;
  int32_t done = 0;
  while (!cancel && ReadReliefCells(start.source, a.data(), cols) == cols) {
    RefineDoubleRow(a.data(), int(cols), d.data());
    if (first) std::copy(d.begin(), d.begin() + cols2, p.begin());
    first = false;
    RefineBetweenRow(p.data(), d.data(), int(cols2));
    WriteReliefCells(target, p.data(), cols2);
    WriteReliefCells(target, d.data(), cols2);
    std::swap(p, d);  // the previous doubled row becomes this one
    ReportProgress(++done);
    cancel = PollAbort();
  }
  CloseReliefChannel(start.source);
  CloseReliefChannel(target);
  return FilterOutcome::Done;
}

void ShowCount(int32_t count) {
  ShowStatusText(1, 2, FormatFixed(0, 3, float(count)) + " " + FetchMessage(476, 39), false, 274,
                 261);
}

// Spike removal and median filter share their frame: window 3, rows read until a short read,
// the first and last row written by edgeRow, the others by centreRow, the count shown.
template <class CentreRow, class EdgeRow, class OnHeader>
FilterOutcome ThreeRowFilter(CentreRow centreRow, EdgeRow edgeRow, OnHeader onHeader) {
  FilterStart start;
  FilterOutcome outcome = OpenFilterSource(ReliefBackupName, 5, 1, start);
  if (outcome != FilterOutcome::Done) return outcome;
  const uint32_t cols = start.header.columnCount;
  onHeader(start.header);
  RowWindow window(3);
  if (!ReadStartRows(start.source, window, 3, cols)) {
    CloseReliefChannel(start.source);
    return FilterOutcome::Refused;
  }
  FileChannel target = CreateReliefChannel(ReliefWorkFileName);
  if (target == 0) {
    CloseReliefChannel(start.source);
    return FilterOutcome::Failed;
  }
  WriteReliefHeaderChannel(target, start.header);
  StartProgress(start.header.rowCount);
  std::vector<int16_t> out(MaxReliefCount, 0);
  int32_t count = 0;
  count += edgeRow(window.rows[0], int(cols), out.data());
  WriteReliefCells(target, out.data(), cols);
  count += centreRow(window.rows.data(), int(cols), out.data());
  WriteReliefCells(target, out.data(), cols);
  int32_t passes = 0;
  for (;;) {
    window.MoveDown();
    const bool whole = ReadReliefCells(start.source, window.rows[2], cols) == cols;
    if (whole) {
      count += centreRow(window.rows.data(), int(cols), out.data());
      WriteReliefCells(target, out.data(), cols);
    }
    ReportProgress(++passes);
    if (!whole) break;
  }
  count += edgeRow(window.rows[1], int(cols), out.data());
  WriteReliefCells(target, out.data(), cols);
  CloseReliefChannel(target);
  ShowCount(count);
  CloseReliefChannel(start.source);
  return FilterOutcome::Done;
}

void FinishThreeRowFilter(FilterOutcome outcome) {
  if (outcome != FilterOutcome::Done) {
    FilterNotRun(outcome, true);
    return;
  }
  RescanReliefHeights(ReliefWorkFileName);
  RedrawDisplay("", 7);
  PutBackAfterWriteFailure();
}

}  // namespace

void SmoothReliefFile(const std::string& sourceName, const std::string& targetName,
                      uint8_t window) {
  const FilterOutcome outcome = SmoothFile(sourceName, targetName, window);
  if (outcome != FilterOutcome::Done) FilterNotRun(outcome, false);
}

void SmoothRelief(uint8_t window) {
  MoveReliefToBackup();
  const FilterOutcome outcome = SmoothFile(ReliefBackupName, ReliefWorkFileName, window);
  if (outcome != FilterOutcome::Done)
    FilterNotRun(outcome, true);
  else
    PutBackAfterWriteFailure();
  RedrawDisplay("", 7);
}

void RefineRelief(const std::string& sourceName, const std::string& targetName) {
  const FilterOutcome outcome = RefineFile(sourceName, targetName);
  if (outcome != FilterOutcome::Done) FilterNotRun(outcome, false);
}

void RefineAndSmoothRelief(const std::string& name, uint8_t window) {
  // No backup move: the refined grid replaces "RELAR0.BAK". A refusal at either step leaves
  // the relief work file as it was.
  const FilterOutcome refined = RefineFile(name, ReliefBackupName);
  if (refined != FilterOutcome::Done) {
    FilterNotRun(refined, false);
    return;
  }
  if (ResultState != 0) return;  // the refined grid could not be written whole
  const FilterOutcome smoothed = SmoothFile(ReliefBackupName, name, window);
  if (smoothed != FilterOutcome::Done) FilterNotRun(smoothed, false);
}

void RemoveSpikes(float threshold) {
  MoveReliefToBackup();
  int32_t t = 0;
  auto centre = [&](int16_t* const* rows, int cols, int16_t* out) {
    const int32_t n = RemoveSpikesRow(rows[0], rows[1], rows[2], cols, t);
    std::memcpy(out, rows[1], size_t(cols) * sizeof(int16_t));
    return n;
  };
  auto edge = [](const int16_t* row, int cols, int16_t* out) {
    std::memcpy(out, row, size_t(cols) * sizeof(int16_t));
    return int32_t(0);
  };
  // T from the Z step of the repaired header.
  auto onHeader = [&](const ReliefHeader& header) { t = SpikeThreshold(threshold, header.zStep); };
  FinishThreeRowFilter(ThreeRowFilter(centre, edge, onHeader));
}

void MedianFilterRelief() {
  MoveReliefToBackup();
  auto centre = [](int16_t* const* rows, int cols, int16_t* out) {
    return MedianRowFull(rows[0], rows[1], rows[2], cols, out);
  };
  auto edge = [](const int16_t* row, int cols, int16_t* out) {
    return MedianRowHorizontal(row, cols, out);
  };
  FinishThreeRowFilter(ThreeRowFilter(centre, edge, [](const ReliefHeader&) {}));
}

}  // namespace rg
