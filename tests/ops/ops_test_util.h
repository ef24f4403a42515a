#pragma once
// Shared helpers of the relief operation tests: a scratch directory per test and relief files
// written and read byte by byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "files/channels.h"
#include "platform/globals.h"
#include "relief/memory_relief.h"
#include "relief/relief_file.h"

namespace rg {
namespace opstest {

namespace fs = std::filesystem;

class OpsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    char tmpl[] = "/tmp/rg_ops_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    ResultState = 0;
    SilentMode = true;
  }
  void TearDown() override {
    ResetFileChannels();
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_, dir_;
};

inline std::vector<uint8_t> ReadAll(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
inline void WriteAll(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream f(name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
inline bool Exists(const std::string& name) { return fs::exists(name); }

inline ReliefHeader MakeHeader(uint16_t columns, uint16_t rows, float xStep = 0.1f,
                               float yStep = 0.1f, float zStep = 0.01f) {
  ReliefHeader h;
  h.formatByte = 1;
  h.columnCount = columns;
  h.rowCount = rows;
  h.xStep = xStep;
  h.yStep = yStep;
  h.zStep = zStep;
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

inline std::vector<uint8_t> ReliefBytes(const ReliefHeader& h, const std::vector<int16_t>& cells) {
  std::vector<uint8_t> b(ReliefHeaderBytes);
  EncodeReliefHeader(h, b.data());
  for (int16_t v : cells) {
    b.push_back(uint8_t(uint16_t(v) & 0xFF));
    b.push_back(uint8_t(uint16_t(v) >> 8));
  }
  return b;
}
// Writes a relief whose header lowest/highest are those of its cells.
inline void WriteRelief(const std::string& name, ReliefHeader h, const std::vector<int16_t>& cells,
                        bool setRange = true) {
  if (setRange && !cells.empty()) {
    h.lowestHeight = *std::min_element(cells.begin(), cells.end());
    h.highestHeight = *std::max_element(cells.begin(), cells.end());
  }
  WriteAll(name, ReliefBytes(h, cells));
}
inline Relief ReadRelief(const std::string& name) {
  const std::vector<uint8_t> b = ReadAll(name);
  Relief r;
  if (b.size() >= size_t(ReliefHeaderBytes)) DecodeReliefHeader(b.data(), r.header);
  for (size_t i = ReliefHeaderBytes; i + 1 < b.size(); i += 2)
    r.cells.push_back(int16_t(uint16_t(b[i] | (b[i + 1] << 8))));
  return r;
}

inline std::vector<int16_t> RandomCells(std::mt19937& rng, size_t n, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int16_t> v(n);
  for (auto& c : v) c = int16_t(d(rng));
  return v;
}

}  // namespace opstest
}  // namespace rg
