// Row filters: smoothing, refinement, spike removal, median filter.
#include "ops/row_filters.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "display/display.h"
#include "display/text.h"
#include "files/messages.h"
#include "ops/row_stream.h"
#include "platform/globals.h"
#include "relief/memory_relief.h"
#include "relief/relief_channel.h"

namespace rg {

namespace {

enum class FilterOutcome {
  Done,     // the target was written
  Refused,  // the relief cannot be served by the filter; nothing was created
  Failed,   // the source could not be opened or the target not created (ResultState says why)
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

struct TargetWriter {
  FileChannel channel = 0;
  int32_t lowest = 32767, highest = -32767;
  void Write(const int16_t* cells, uint32_t cols) {
    WriteReliefCells(channel, cells, cols);
    RowMinMax(cells, int(cols), lowest, highest);
  }
  // A row whose lowest and highest cell are known.
  void Write(const int16_t* cells, uint32_t cols, int32_t low, int32_t high) {
    WriteReliefCells(channel, cells, cols);
    if (cols > 0) {
      lowest = std::min(lowest, low);
      highest = std::max(highest, high);
    }
  }
};

// Lowest and highest cell of every output row of the bands in flight, measured by the worker
// that computed the row.
struct PassRanges {
  const RowStream& rows;
  std::vector<int32_t> range;  // per slot and pass: lowest, highest
  explicit PassRanges(const RowStream& r)
      : rows(r), range(size_t(r.slots) * size_t(r.band) * 2, 0) {}
  size_t At(int64_t b, int32_t j) const {
    return (size_t(b % rows.slots) * size_t(rows.band) + size_t(j)) * 2;
  }
  void Measure(int64_t b, int32_t j, const int16_t* cells, uint32_t cols) {
    int32_t lo = 32767, hi = -32768;
    RowMinMax(cells, int(cols), lo, hi);
    range[At(b, j)] = lo;
    range[At(b, j) + 1] = hi;
  }
  int32_t Low(int64_t b, int32_t j) const { return range[At(b, j)]; }
  int32_t High(int64_t b, int32_t j) const { return range[At(b, j) + 1]; }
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
  // Pass p smooths source row h + p from the rows p .. p + w - 1.
  RowStream rows;
  OpenRowStream(rows, start.source, cols, w, cols);
  if (rows.inputRows[0] < w) {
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
  for (int k = 0; k < h; ++k) target.Write(rows.Row(0, k), cols);

  PassRanges ranges(rows);
  auto compute = [&](int64_t b) {
    const int32_t n = rows.Passes(b);
    for (int32_t j = 0; j < n; ++j) {
      const int16_t* window[7];
      for (int k = 0; k < w; ++k) window[k] = rows.Row(b, j + k);
      int16_t* out = rows.Out(b, j);
      SmoothRowKernel(w, window, int(cols), out);
      ranges.Measure(b, j, out, cols);
    }
  };
  auto consume = [&](int64_t b) {
    for (int32_t j = 0; j < rows.band; ++j) {
      const int64_t pass = b * rows.band + j;
      const bool whole = j < rows.Passes(b);
      if (whole) target.Write(rows.Out(b, j), cols, ranges.Low(b, j), ranges.High(b, j));
      if (pass == 0) continue;  // the first centre row comes with the start
      ReportProgress(int32_t(pass));
      if (PollAbort()) ResultState = StateAborted;
      if (whole && ResultState <= 0) continue;
      // The last h source rows read whole: after a short read they sit one place above the end
      // of the window (its last row is the broken one), after a cancel at its end.
      const int first = whole ? h + 1 : h;
      for (int k = first; k < first + h; ++k) target.Write(rows.Row(b, j + k), cols);
      return false;
    }
    return true;
  };
  RunRowStream(rows, compute, consume);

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

  // Source row 0 is doubled on its own (its in-between row is made from itself); pass q then
  // sees the rows q and q + 1 and gives the in-between and the doubled row of source row q + 1.
  RowStream rows;
  OpenRowStream(rows, start.source, cols, 2, 2 * cols2);
  bool cancel = false;
  int32_t done = 0;
  if (rows.inputRows[0] >= 1) {
    std::vector<int16_t> p(cols2), d(cols2);
    RefineDoubleRow(rows.Row(0, 0), int(cols), d.data());
    p = d;
    RefineBetweenRow(p.data(), d.data(), int(cols2));
    WriteReliefCells(target, p.data(), cols2);
    WriteReliefCells(target, d.data(), cols2);
    ReportProgress(++done);
    cancel = PollAbort();
    auto compute = [&](int64_t b) {
      const int32_t n = rows.Passes(b);
      for (int32_t j = 0; j < n; ++j) {
        int16_t* between = rows.Out(b, j);
        int16_t* doubled = between + cols2;
        RefineDoubleRow(rows.Row(b, j), int(cols), between);  // the previous doubled row
        RefineDoubleRow(rows.Row(b, j + 1), int(cols), doubled);
        RefineBetweenRow(between, doubled, int(cols2));
      }
    };
    auto consume = [&](int64_t b) {
      for (int32_t j = 0; j < rows.band; ++j) {
        if (cancel || j >= rows.Passes(b)) return false;
        const int16_t* between = rows.Out(b, j);
        WriteReliefCells(target, between, cols2);
        WriteReliefCells(target, between + cols2, cols2);
        ReportProgress(++done);
        cancel = PollAbort();
      }
      return true;
    };
    if (!cancel) RunRowStream(rows, compute, consume);
  }
  CloseReliefChannel(start.source);
  CloseReliefChannel(target);
  return FilterOutcome::Done;
}

void ShowCount(int32_t count) {
  ShowStatusText(1, 2, FormatFixed(0, 3, float(count)) + " " + FetchMessage(476, 39), false,
                 StatusTextColour, StatusCountBackColour);
}

// What the three-row filters leave for the rescan of the target: the lowest and highest cell of
// the rows the rescan reads (the header's row count of them), and whether every write went
// through, so that the file holds exactly what was written.
struct WrittenRange {
  uint32_t rowLimit = 0;
  uint32_t rows = 0;
  int32_t lowest = 32767, highest = -32768;
  bool intact = true;
  void Add(uint32_t written, uint32_t cols, int32_t low, int32_t high) {
    if (written != cols) intact = false;
    if (rows < rowLimit) {
      lowest = std::min(lowest, low);
      highest = std::max(highest, high);
    }
    ++rows;
  }
};

// Spike removal and median filter share their frame: window 3, rows read until a short read,
// the first and last row written by edgeRow, the others by the kernels, the count shown.
// Pass t sees the source rows t, t + 1, t + 2 and gives row t + 1.
struct ThreeRowKernels {
  // Computes the output of pass (b, j) from the window; returns the cells it counts.
  std::function<int32_t(const int16_t* const* window, int cols, int16_t* out, int64_t b, int32_t j)>
      centre;
  // The main thread's turn at the pass, in order, before the row is written: may change the row
  // and its count (true when the row changed).
  std::function<bool(const int16_t* const* window, int cols, int16_t* out, int32_t& count,
                     int64_t b, int32_t j)>
      settle;
  std::function<int32_t(const int16_t* row, int cols, int16_t* out)> edge;
  std::function<void(const ReliefHeader&)> onHeader;
  std::function<void(const RowStream&)> onStream;
  // Instead of centre: computes the n passes of band b at once (counts: one a pass), in bands of
  // `band` passes (0: the stream's own).
  std::function<void(RowStream& rows, int64_t b, int32_t n, int32_t* counts)> whole;
  int32_t band = 0;
};

FilterOutcome ThreeRowFilter(const ThreeRowKernels& k, WrittenRange& range) {
  FilterStart start;
  FilterOutcome outcome = OpenFilterSource(ReliefBackupFile, 5, 1, start);
  if (outcome != FilterOutcome::Done) return outcome;
  const uint32_t cols = start.header.columnCount;
  k.onHeader(start.header);
  RowStream rows;
  rows.fixedBand = k.band;
  OpenRowStream(rows, start.source, cols, 3, cols);
  if (rows.inputRows[0] < 3) {
    CloseReliefChannel(start.source);
    return FilterOutcome::Refused;
  }
  if (k.onStream) k.onStream(rows);
  FileChannel target = CreateReliefChannel(ReliefWorkFile);
  if (target == 0) {
    CloseReliefChannel(start.source);
    return FilterOutcome::Failed;
  }
  WriteReliefHeaderChannel(target, start.header);
  StartProgress(start.header.rowCount);
  range.rowLimit = start.header.rowCount;
  PassRanges ranges(rows);
  std::vector<int32_t> counts(size_t(rows.slots) * size_t(rows.band), 0);
  auto countAt = [&](int64_t b, int32_t j) -> int32_t& {
    return counts[size_t(b % rows.slots) * size_t(rows.band) + size_t(j)];
  };
  std::vector<int16_t> out(MaxReliefCount, 0);
  auto put = [&](const int16_t* cells, int32_t low, int32_t high) {
    range.Add(WriteReliefCells(target, cells, cols), cols, low, high);
  };
  auto putMeasured = [&](const int16_t* cells) {
    int32_t lo = 32767, hi = -32768;
    RowMinMax(cells, int(cols), lo, hi);
    put(cells, lo, hi);
  };
  int32_t count = k.edge(rows.Row(0, 0), int(cols), out.data());
  putMeasured(out.data());

  auto compute = [&](int64_t b) {
    const int32_t n = rows.Passes(b);
    if (k.whole) k.whole(rows, b, n, &countAt(b, 0));
    for (int32_t j = 0; j < n; ++j) {
      int16_t* o = rows.Out(b, j);
      if (!k.whole) {
        const int16_t* window[3] = {rows.Row(b, j), rows.Row(b, j + 1), rows.Row(b, j + 2)};
        countAt(b, j) = k.centre(window, int(cols), o, b, j);
      }
      ranges.Measure(b, j, o, cols);
    }
  };
  auto consume = [&](int64_t b) {
    for (int32_t j = 0; j < rows.band; ++j) {
      const int64_t pass = b * rows.band + j;
      const bool whole = j < rows.Passes(b);
      if (whole) {
        int16_t* o = rows.Out(b, j);
        int32_t n = countAt(b, j);
        if (k.settle) {
          const int16_t* window[3] = {rows.Row(b, j), rows.Row(b, j + 1), rows.Row(b, j + 2)};
          if (k.settle(window, int(cols), o, n, b, j)) ranges.Measure(b, j, o, cols);
        }
        count += n;
        put(o, ranges.Low(b, j), ranges.High(b, j));
      }
      if (pass == 0) continue;  // the second row comes with the start
      ReportProgress(int32_t(pass));
      if (whole) continue;
      // The last row: the one after the last centre row.
      count += k.edge(rows.Row(b, j + 1), int(cols), out.data());
      putMeasured(out.data());
      return false;
    }
    return true;
  };
  RunRowStream(rows, compute, consume);
  CloseReliefChannel(target);
  ShowCount(count);
  CloseReliefChannel(start.source);
  return FilterOutcome::Done;
}

// The rescan of the target after a three-row filter, without reading the rows back: they are
// the ones just written. Anything short of a whole, intact target is rescanned from the file.
void RescanFilteredRelief(const WrittenRange& range) {
  if (!range.intact || PendingIoResult() != 0) {
    RescanReliefHeights(ReliefWorkFile);
    return;
  }
  FileChannel ch = OpenReliefChannel(ReliefWorkFile, true);
  if (ch == 0) return;
  if (FileSizeInRecords(ChannelFile(ch)) > 2 * ReliefHeaderRecords) {
    ReliefHeader h;
    SeekReliefRecord(ch, 0);
    ReadReliefHeaderChannel(ch, h);
    RepairReliefHeader(h);
    if (h.columnCount <= MaxReliefCount) {
      h.lowestHeight = int16_t(range.lowest);
      h.highestHeight = int16_t(range.highest);
      SeekReliefRecord(ch, 0);
      WriteReliefHeaderChannel(ch, h);
    }
  }
  CloseReliefChannel(ch);
}

void FinishThreeRowFilter(FilterOutcome outcome, const WrittenRange& range) {
  if (outcome != FilterOutcome::Done) {
    FilterNotRun(outcome, true);
    return;
  }
  RescanFilteredRelief(range);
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
  const FilterOutcome outcome = SmoothFile(ReliefBackupFile, ReliefWorkFile, window);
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
  const FilterOutcome refined = RefineFile(name, ReliefBackupFile);
  if (refined != FilterOutcome::Done) {
    FilterNotRun(refined, false);
    return;
  }
  if (ResultState != 0) return;  // the refined grid could not be written whole
  const FilterOutcome smoothed = SmoothFile(ReliefBackupFile, name, window);
  if (smoothed != FilterOutcome::Done) FilterNotRun(smoothed, false);
}

void RemoveSpikes(float threshold) {
  MoveReliefToBackup();
  int32_t t = 0;
  // Bands of 16 rows, each processed in order in place against the processed last row of the band
  // before, and only as far as that row is final: every band publishes how far its last row is,
  // so that the bands run on the workers one a little behind the other.
  std::unique_ptr<std::atomic<int32_t>[]> done;  // per band: columns of its last row final
  std::vector<int16_t> previous;                 // one slot: the last row of the band before
  int32_t slots = 1;
  ThreeRowKernels k;
  k.band = SpikeBandRows;
  k.onHeader = [&](const ReliefHeader& header) { t = SpikeThreshold(threshold, header.zStep); };
  k.onStream = [&](const RowStream& rows) {
    done.reset(new std::atomic<int32_t>[size_t(rows.bands)]);
    for (int64_t b = 0; b < rows.bands; ++b) done[size_t(b)].store(0, std::memory_order_relaxed);
    slots = rows.slots;
    if (slots == 1) previous.assign(rows.cols, 0);
  };
  k.whole = [&](RowStream& rows, int64_t b, int32_t n, int32_t* counts) {
    const int cols = int(rows.cols);
    // The band before is in another slot, or (one slot) done and kept in `previous`.
    const int16_t* above = b == 0       ? rows.Row(0, 0)
                           : slots == 1 ? previous.data()
                                        : rows.Out(b - 1, rows.band - 1);
    SpikeProgress p;
    p.above = b == 0 ? nullptr : &done[size_t(b - 1)];
    p.own = &done[size_t(b)];
    counts[0] = RemoveSpikesRows(above, rows.Row(b, 1), n, cols, t, rows.Out(b, 0), p);
    for (int32_t j = 1; j < n; ++j) counts[j] = 0;
    if (slots == 1)
      std::memcpy(previous.data(), rows.Out(b, n - 1), size_t(cols) * sizeof(int16_t));
  };
  k.edge = [](const int16_t* row, int cols, int16_t* out) {
    std::memcpy(out, row, size_t(cols) * sizeof(int16_t));
    return int32_t(0);
  };
  WrittenRange range;
  const FilterOutcome outcome = ThreeRowFilter(k, range);
  FinishThreeRowFilter(outcome, range);
}

void MedianFilterRelief() {
  MoveReliefToBackup();
  ThreeRowKernels k;
  k.onHeader = [](const ReliefHeader&) {};
  k.centre = [](const int16_t* const* rows, int cols, int16_t* out, int64_t, int32_t) {
    return MedianRowFull(rows[0], rows[1], rows[2], cols, out);
  };
  k.edge = [](const int16_t* row, int cols, int16_t* out) {
    return MedianRowHorizontal(row, cols, out);
  };
  WrittenRange range;
  const FilterOutcome outcome = ThreeRowFilter(k, range);
  FinishThreeRowFilter(outcome, range);
}

}  // namespace rg
