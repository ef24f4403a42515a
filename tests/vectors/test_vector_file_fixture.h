/*
 * Gives the vector tests direct access to files, bypassing the channel layer under test. Byte
 * readers and writers form the base; on top of them, vector records are packed in 13-byte units
 * and stored reliefs are decoded into a header and rows.
 */
#pragma once
// Shared helpers of the vector tests: small file readers and writers (the scratch directory
// is the common fixture).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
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

namespace rgtest {

// A file that cannot be opened gives an empty vector, just like an empty file.
inline std::vector<uint8_t> ReadBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline void WriteVectors(const std::string& name, const std::vector<rg::VectorRecord>& records) {
  std::string bytes(records.size() * 13, '\0');
  for (size_t i = 0; i < records.size(); ++i)
    rg::PackVectorRecord(records[i], reinterpret_cast<uint8_t*>(&bytes[i * 13]));
  WriteBytes(name, bytes);
}

inline std::vector<rg::VectorRecord> ReadVectors(const std::string& name) {
  std::vector<uint8_t> bytes = ReadBytes(name);
  std::vector<rg::VectorRecord> out;
  // The bound admits whole records only, so a trailing fragment is dropped.
  for (size_t i = 0; i + 13 <= bytes.size(); i += 13)
    out.push_back(rg::UnpackVectorRecord(&bytes[i]));
  return out;
}

// A relief file as stored: header and rows in file order (row 0 = highest Y).
struct StoredRelief {
  rg::ReliefHeader header;
  std::vector<std::vector<int16_t>> rows;
  // Indices are not checked, so tests assert the header's counts before reading cells.
  int16_t At(int column, int fileRow) const { return rows[size_t(fileRow)][size_t(column)]; }
};

inline StoredRelief ReadStoredRelief(const std::string& name) {
  StoredRelief r;
  std::vector<uint8_t> bytes = ReadBytes(name);
  // Too short for a header: the result keeps a default header and no rows.
  if (bytes.size() < 128) return r;
  rg::DecodeReliefHeader(bytes.data(), r.header);
  size_t at = 128;
  for (int j = 0; j < r.header.rowCount; ++j) {
    std::vector<int16_t> row(r.header.columnCount);
    for (auto& cell : row) {
      // A truncated file ends the read here. The incomplete row is discarded, leaving fewer rows
      // than the header announces.
      if (at + 2 > bytes.size()) return r;
      // Cells are little-endian; going through uint16_t restores the sign, so fe ff becomes -2.
      cell = int16_t(uint16_t(bytes[at] | bytes[at + 1] << 8));
      at += 2;
    }
    r.rows.push_back(std::move(row));
  }
  return r;
}

}  // namespace rgtest
