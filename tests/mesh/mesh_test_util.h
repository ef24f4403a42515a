#pragma once
// Helpers of the mesh tests: a scratch directory as the current directory, file contents,
// binary STL and DXF text builders, and readers of the work files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/scratch_dir.h"
#include "files/channels.h"
#include "platform/globals.h"
#include "relief/relief_file.h"
#include "vectors/vector_file.h"

namespace rg::meshtest {

// Runs a test in a fresh directory (removed afterwards) with a clean process state.
using ScratchDir = rgtest::ScratchDirTest;

inline void WriteFile(const std::string& name, const std::string& bytes) {
  std::ofstream f(name, std::ios::binary);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& name) { return std::filesystem::exists(name); }

struct Tri {
  float v[3][3];
};

inline void PutFloat(std::string& s, float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  for (int i = 0; i < 4; ++i) s.push_back(char((b >> (8 * i)) & 0xFF));
}

// Binary STL: header text, a facet count (-1: the real count), the facets.
inline std::string BinaryStl(const std::vector<Tri>& tris, int64_t count = -1,
                             const std::string& header = "binary") {
  std::string s(80, '\0');
  std::memcpy(s.data(), header.data(), std::min<size_t>(80, header.size()));
  uint32_t n = count < 0 ? uint32_t(tris.size()) : uint32_t(count);
  for (int i = 0; i < 4; ++i) s.push_back(char((n >> (8 * i)) & 0xFF));
  for (const Tri& t : tris) {
    for (int i = 0; i < 3; ++i) PutFloat(s, 0.0f);
    for (const auto& v : t.v)
      for (float c : v) PutFloat(s, c);
    s.push_back('\0');
    s.push_back('\0');
  }
  return s;
}

inline std::vector<VectorRecord> ReadVectorFile(const std::string& name) {
  std::string bytes = ReadFile(name);
  std::vector<VectorRecord> out;
  for (size_t i = 0; i + 13 <= bytes.size(); i += 13)
    out.push_back(UnpackVectorRecord(reinterpret_cast<const uint8_t*>(bytes.data()) + i));
  return out;
}

// A relief file: header and the rows in file order (top row first).
struct ReliefFile {
  ReliefHeader header;
  std::vector<std::vector<int16_t>> rows;
  bool ok = false;
};

inline ReliefFile ReadRelief(const std::string& name) {
  ReliefFile r;
  std::string bytes = ReadFile(name);
  if (bytes.size() < 128) return r;
  DecodeReliefHeader(reinterpret_cast<const uint8_t*>(bytes.data()), r.header);
  size_t cols = r.header.columnCount, rows = r.header.rowCount;
  if (bytes.size() < 128 + 2 * cols * rows) return r;
  for (size_t j = 0; j < rows; ++j) {
    std::vector<int16_t> row(cols);
    for (size_t i = 0; i < cols; ++i) {
      size_t o = 128 + 2 * (j * cols + i);
      row[i] = int16_t(uint16_t(uint8_t(bytes[o])) | uint16_t(uint8_t(bytes[o + 1])) << 8);
    }
    r.rows.push_back(std::move(row));
  }
  r.ok = true;
  return r;
}

}  // namespace rg::meshtest
