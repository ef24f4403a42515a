#pragma once
// Relief files as bytes: the 128-byte header followed by the cells, little-endian, in file order
// (top row first).
#include <cstdint>
#include <vector>

#include "../common/files.h"
#include "relief/relief_file.h"

namespace rgtest {

// A relief header of the given size and steps (format byte 1); every other field is zero.
inline rg::ReliefHeader ReliefHeaderOfSize(uint16_t columns, uint16_t rows, float xStep,
                                           float yStep, float zStep) {
  rg::ReliefHeader h;
  h.formatByte = 1;
  h.columnCount = columns;
  h.rowCount = rows;
  h.xStep = xStep;
  h.yStep = yStep;
  h.zStep = zStep;
  return h;
}

inline Bytes ReliefFileBytes(const rg::ReliefHeader& h, const std::vector<int16_t>& cells) {
  Bytes b(rg::ReliefHeaderBytes);
  rg::EncodeReliefHeader(h, b.data());
  b.reserve(b.size() + 2 * cells.size());
  for (int16_t v : cells) Append16(b, uint16_t(v));
  return b;
}
inline rg::ReliefHeader ReliefHeaderOf(const Bytes& file) {
  rg::ReliefHeader h;
  if (file.size() >= size_t(rg::ReliefHeaderBytes)) rg::DecodeReliefHeader(file.data(), h);
  return h;
}
inline std::vector<int16_t> ReliefCellsOf(const Bytes& file) {
  std::vector<int16_t> cells;
  for (size_t i = rg::ReliefHeaderBytes; i + 1 < file.size(); i += 2)
    cells.push_back(int16_t(Get16(file.data() + i)));
  return cells;
}

}  // namespace rgtest
