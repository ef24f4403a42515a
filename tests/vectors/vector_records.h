#pragma once
// Vector records as the vector tests see them: 13-byte records (code, x, y, z) decoded into
// plain values and back, and one comparison that names the record that differs.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/little_endian.h"

namespace rgtest {

struct Rec {
  uint8_t code;
  float x, y, z;
};

inline std::vector<Rec> Decode(const std::vector<uint8_t>& bytes) {
  std::vector<Rec> out;
  for (size_t k = 0; k + 13 <= bytes.size(); k += 13)
    out.push_back({bytes[k], rg::GetF32(&bytes[k + 1]), rg::GetF32(&bytes[k + 5]),
                   rg::GetF32(&bytes[k + 9])});
  return out;
}

inline std::vector<uint8_t> Encode(const std::vector<Rec>& records) {
  std::vector<uint8_t> out(records.size() * 13);
  for (size_t k = 0; k < records.size(); ++k) {
    out[k * 13] = records[k].code;
    rg::PutF32(&out[k * 13 + 1], records[k].x);
    rg::PutF32(&out[k * 13 + 5], records[k].y);
    rg::PutF32(&out[k * 13 + 9], records[k].z);
  }
  return out;
}

inline void ExpectRecords(const std::vector<Rec>& got, const std::vector<Rec>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].code, want[k].code) << "record " << k;
    EXPECT_FLOAT_EQ(got[k].x, want[k].x) << "record " << k;
    EXPECT_FLOAT_EQ(got[k].y, want[k].y) << "record " << k;
    EXPECT_FLOAT_EQ(got[k].z, want[k].z) << "record " << k;
  }
}

}  // namespace rgtest
