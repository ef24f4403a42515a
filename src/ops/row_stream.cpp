// Row-window filters on the worker threads: source rows read ahead in bands on the main thread.
#include "ops/row_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "platform/workers.h"
#include "relief/relief_channel.h"

namespace rg {

namespace {

// Fills the slot of band b: the span - 1 rows it shares with band b - 1, then band new rows.
void ReadBand(RowStream& s, int64_t b) {
  const size_t slot = size_t(b % s.slots);
  int16_t* in = s.input[slot].get();
  const int32_t overlap = s.span - 1;
  int32_t have = 0;
  if (b == 0) {
    have = 0;
  } else {
    const size_t prev = size_t((b - 1) % s.slots);
    // The previous band's rows from `band` on are this band's first rows.
    const int32_t carried = std::max(0, s.inputRows[prev] - s.band);
    have = std::min(carried, overlap);
    if (have > 0)
      std::memmove(in, s.input[prev].get() + size_t(s.band) * s.cols,
                   size_t(have) * s.cols * sizeof(int16_t));
  }
  const int32_t want = (b == 0 ? s.band + overlap : s.band);
  int32_t got = 0;
  // Only a band that continues without a gap reads on: after a short read nothing follows.
  if (!s.ended && (b == 0 || have == overlap) && s.cols > 0) {
    const uint32_t count = uint32_t(want) * s.cols;
    const uint32_t n = ReadReliefCells(s.source, in + size_t(have) * s.cols, count);
    got = int32_t(n / s.cols);
    if (n < count) s.ended = true;
  }
  s.inputRows[slot] = have + got;
}

}  // namespace

void OpenRowStream(RowStream& s, FileChannel source, uint32_t cols, int32_t span,
                   uint32_t outCells) {
  s.source = source;
  s.cols = cols;
  s.span = std::max(1, span);
  s.outCells = outCells;
  s.ended = false;
  const size_t rowBytes = std::max<size_t>(1, size_t(cols) * sizeof(int16_t));
  // Bands of about 256 KB of source rows (read straight into the slot); at least 4 passes.
  s.band = s.fixedBand > 0
               ? s.fixedBand
               : int32_t(std::max<size_t>(4, (RowStreamBandBytes + rowBytes - 1) / rowBytes));
  const int workers = WorkerCount();
  // Slots (the window of ParallelOrdered): the band the main thread writes, one band for each of
  // the W workers, and two more. With W + 1 a worker that finishes before the band the main
  // thread waits for has nothing to take; the bands cost about the same, so the two spare slots
  // let the workers run on while the writer catches up. Each slot holds a band of source and
  // output rows. One worker: one slot, the bands one after another.
  s.slots = workers <= 1 ? 1 : workers + 3;
  // Rows the file can still hold; a size that cannot be had leaves the longest relief's bound.
  FileRecord& f = ChannelFile(source);
  int64_t rows = 2 * int64_t(MaxReliefRow) + 2;
  if (cols > 0 && IsFileOpen(f)) {
    const int64_t size = FileSizeRecords(f);
    const int64_t at = FilePosRecords(f);
    if (PendingIoResult() == 0)
      rows = std::max<int64_t>(0, (size - at) / int64_t(cols));
    else
      IoResult();
  }
  const int64_t passes = std::max<int64_t>(0, rows - s.span + 1);
  // One band more for the pass that finds the short read.
  s.bands = passes / s.band + 2;
  s.slots = int32_t(std::min<int64_t>(s.slots, s.bands));
  s.input.clear();
  s.output.clear();
  for (int32_t k = 0; k < s.slots; ++k) {
    s.input.emplace_back(new int16_t[size_t(s.band + s.span - 1) * cols + 1]);
    s.output.emplace_back(new int16_t[size_t(s.band) * outCells + 1]);
  }
  s.inputRows.assign(size_t(s.slots), 0);
  for (int64_t b = 0; b < s.slots; ++b) ReadBand(s, b);
}

void RunRowStream(RowStream& s, const std::function<void(int64_t)>& compute,
                  const std::function<bool(int64_t)>& consume) {
  bool done = false;
  ParallelOrdered(
      s.bands, s.slots,
      [&](int64_t b) {
        // A band after the end holds no rows: nothing to compute.
        if (s.Passes(b) > 0) compute(b);
      },
      [&](int64_t b) {
        if (done) return;
        if (!consume(b)) {
          done = true;
          return;
        }
        // The slot is free again: it takes the band `slots` places on.
        if (b + s.slots < s.bands) ReadBand(s, b + s.slots);
      });
}

}  // namespace rg
