#pragma once
// Relief work file "RELAR0.TMR" and the 128-byte relief header shared by every relief file
// (.QRL, RELAR0.BAK, RELAR1.TMR, ROSICH.TMR ...).
//
// File layout: 2-byte little-endian records; records 0..63 are the header, then row count rows
// of column count signed 16-bit heights, top row (highest Y) first. Row j starts at record
// 64 + j * column count.
#include <array>
#include <cstdint>
#include <string>

#include "files/workfiles.h"

namespace rg {

inline constexpr int ReliefHeaderBytes = 128;
inline constexpr int ReliefHeaderRecords = 64;  // 2-byte records
inline constexpr int MaxReliefCount = 16384;    // longest row the relief row buffer holds

// Header fields at their byte offsets. Every byte of the 128 is represented, so a header that
// is decoded and encoded again keeps all its bytes (reserved areas and string tails included).
struct ReliefHeader {
  uint8_t formatByte = 0;     // 0   1 relief definition/BMP, 0 PCX, 255 gap closing; not tested
  uint8_t secondByte = 0;     // 1
  uint16_t rowCount = 0;      // 2
  uint16_t columnCount = 0;   // 4
  int16_t lowestHeight = 0;   // 6
  int16_t highestHeight = 0;  // 8
  float xStep = 0;            // 10
  float yStep = 0;            // 14
  float zStep = 0;            // 18
  float xOrigin = 0;          // 22  X of column 0
  float yOrigin = 0;          // 26  Y of the last row (lowest Y)
  float zOrigin = 0;          // 30  Z of height 0
  std::array<uint8_t, 17> reserved{};   // 34
  std::array<uint8_t, 4> reserved51{};  // 51  whatever a previous writer left (row table reference)
  std::array<uint8_t, 9> label{};       // 55  length-prefixed, at most 8 characters
  std::array<uint8_t, 64> name{};       // 64  length-prefixed, at most 63 characters
};

// Byte layout of the header (little-endian, field by field).
void DecodeReliefHeader(const uint8_t* bytes, ReliefHeader& header);  // bytes: 128
void EncodeReliefHeader(const ReliefHeader& header, uint8_t* bytes);  // bytes: 128

// The two strings. The getters clamp a length byte beyond the field; the setters cut the text
// to 8 / 63 characters and zero the rest of the field.
std::string ReliefLabel(const ReliefHeader& header);
std::string ReliefName(const ReliefHeader& header);
void SetReliefLabel(ReliefHeader& header, const std::string& text);
void SetReliefName(ReliefHeader& header, const std::string& text);

// Position and size in 2-byte records.
inline uint32_t ReliefRowRecord(const ReliefHeader& header, uint32_t row) {
  return ReliefHeaderRecords + row * uint32_t(header.columnCount);
}

// True if the file is larger than 128 bytes: a header-only or missing file is no relief.
bool ReliefExists(const std::string& name);

// Clears the header; if the file exists reads its 64 header records (channel type 11,
// read-only) and repairs them. A missing or unopenable file leaves an all-zero header.
void ReadReliefHeader(const std::string& name, ReliefHeader& header);
void ReadWorkReliefHeader(ReliefHeader& header);

// Rewrites the 64 header records of an existing file in place; the rows stay untouched and a
// missing file is not created.
void WriteReliefHeader(const std::string& name, const ReliefHeader& header);

// Out-of-range origins -> all three 0; zero steps -> 1; more than 16384 columns or rows ->
// message 65 and ResultState 1 (the counts stay).
void RepairReliefHeader(ReliefHeader& header);

// A corner of the world box, laid out like a 13-byte vector record.
struct BoxCorner {
  uint8_t code = 0;
  float x = 0, y = 0, z = 0;
};
struct ReliefBox {
  BoxCorner lower;  // code 10: true extent; 0: the box was widened to its minimum extents
  BoxCorner upper;  // code byte never written by ReliefWorldBox
};

void ReliefWorldBox(const ReliefHeader& header, ReliefBox& box, bool withZOrigin);

// Rows of the last PCX, BMP or relief project import: those its source declared and those it
// stored (the relief's row count). stored < declared: the source ended early (a front end may say
// "source ended after <stored> of <declared> rows"). Both 0 before such an import and when it
// refused the source before reading rows.
struct ImportedRows {
  uint32_t declared = 0;
  uint32_t stored = 0;
};
extern ImportedRows LastImportRows;
void WorkReliefWorldBox(ReliefBox& box, bool withZOrigin);

}  // namespace rg
