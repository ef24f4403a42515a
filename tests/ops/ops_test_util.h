#pragma once
// Shared helpers of the relief operation tests: a scratch directory per test and relief files
// written and read byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "files/channels.h"
#include "platform/globals.h"
#include "relief/memory_relief.h"
#include "relief/relief_file.h"

#include "../common/relief_bytes.h"
#include "../common/scratch_dir.h"

namespace rg {
namespace opstest {

namespace fs = std::filesystem;

using OpsDir = rgtest::ScratchDirTest;
using rgtest::ReadBytes;
using rgtest::ReliefFileBytes;
using rgtest::WriteBytes;

inline bool Exists(const std::string& name) { return fs::exists(name); }

inline ReliefHeader MakeHeader(uint16_t columns, uint16_t rows, float xStep = 0.1f,
                               float yStep = 0.1f, float zStep = 0.01f) {
  ReliefHeader h = rgtest::ReliefHeaderOfSize(columns, rows, xStep, yStep, zStep);
  h.xOrigin = 3;
  h.yOrigin = 10;
  SetReliefName(h, "DEFREL");
  return h;
}

struct Relief {
  ReliefHeader header;
  std::vector<int16_t> cells;  // file order, top row first
  int16_t At(int column, int row) const { return cells[size_t(row) * header.columnCount + column]; }
};

// Writes a relief whose header lowest/highest are those of its cells.
inline void WriteRelief(const std::string& name, ReliefHeader h, const std::vector<int16_t>& cells,
                        bool setRange = true) {
  if (setRange && !cells.empty()) {
    h.lowestHeight = *std::min_element(cells.begin(), cells.end());
    h.highestHeight = *std::max_element(cells.begin(), cells.end());
  }
  WriteBytes(name, ReliefFileBytes(h, cells));
}
inline Relief ReadRelief(const std::string& name) {
  const std::vector<uint8_t> b = ReadBytes(name);
  return Relief{rgtest::ReliefHeaderOf(b), rgtest::ReliefCellsOf(b)};
}

inline std::vector<int16_t> RandomCells(std::mt19937& rng, size_t n, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int16_t> v(n);
  for (auto& c : v) c = int16_t(d(rng));
  return v;
}

}  // namespace opstest
}  // namespace rg
