#pragma once
// Row-window filters on the worker threads. A filter's passes run in file order: pass p sees the
// source rows p .. p + span - 1 and produces its output rows. The main thread reads the source
// ahead in bands of passes, the workers compute whole bands, and the main thread takes each band
// in order (writes, progress, polls) before it reads the band that will reuse the slot.
//
// Rows are read until the first read that comes up short, as the one-row-at-a-time loops do.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "files/channels.h"

namespace rg {

// Source bytes per band (tests make it small to have many bands in small reliefs).
inline size_t RowStreamBandBytes = size_t(256) << 10;

struct RowStream {
  FileChannel source = 0;
  uint32_t cols = 0;      // cells per source row
  int32_t span = 1;       // source rows a pass sees
  int32_t band = 1;       // passes per band
  int32_t fixedBand = 0;  // set before OpenRowStream: passes per band, else from the band bytes
  int32_t slots = 1;      // bands in flight
  int64_t bands = 0;      // bands the source can fill at most (from its size)
  uint32_t outCells = 0;  // output cells per pass
  bool ended = false;     // a read came up short: no row after it is read
  // Per slot: band + span - 1 source rows, and band passes of outCells output cells (left
  // uninitialised: only rows read or computed are ever used).
  std::vector<std::unique_ptr<int16_t[]>> input;
  std::vector<int32_t> inputRows;  // whole rows held by each slot
  std::vector<std::unique_ptr<int16_t[]>> output;

  // Source row firstRow + k of band b's slot (k < inputRows).
  const int16_t* Row(int64_t b, int32_t k) const {
    return input[size_t(b % slots)].get() + size_t(k) * cols;
  }
  int16_t* Out(int64_t b, int32_t j) {
    return output[size_t(b % slots)].get() + size_t(j) * outCells;
  }
  // Whole windows in band b: passes b * band .. b * band + Passes(b) - 1 can be computed.
  int32_t Passes(int64_t b) const {
    const int32_t n = inputRows[size_t(b % slots)] - span + 1;
    return n < 0 ? 0 : (n > band ? band : n);
  }
};

// Sets up the stream on an open source positioned at its first row and reads the first bands
// (the file's size bounds how many bands there can be).
void OpenRowStream(RowStream& s, FileChannel source, uint32_t cols, int32_t span,
                   uint32_t outCells);

// Runs every band: compute(band) on the workers (it may use the band's slot: Row, Out), then
// consume(band) on the calling thread in increasing order. consume returns false once the filter
// is done; later bands are neither read nor handed to consume.
void RunRowStream(RowStream& s, const std::function<void(int64_t)>& compute,
                  const std::function<bool(int64_t)>& consume);

}  // namespace rg
