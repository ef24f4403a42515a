#pragma once
// Vector work files: flat files of 13-byte records (code byte, x, y, z as little-endian floats),
// read in chunks of 5000 through the shared vector record buffer and written through a
// buffered writer that flushes every 5000 records.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/little_endian.h"

namespace rg {

// Record codes.
constexpr uint8_t ExtentLow = 1;    // lowest corner; first record of a tool block
constexpr uint8_t ExtentHigh = 5;   // highest corner; second record of a tool block
constexpr uint8_t BlockEnd = 9;     // closes a tool block
constexpr uint8_t DrawTo2D = 10;    // line to (x, y) at the depth of the last ToolDepth
constexpr uint8_t MoveTo = 11;      // pen up, pen to (x, y); starts a polyline
constexpr uint8_t DrawTo3D = 12;    // line to (x, y, z)
constexpr uint8_t Arc = 13;         // x radius, y start angle, z sweep (radians)
constexpr uint8_t PenChange = 128;  // x pen number
constexpr uint8_t ToolDepth = 156;  // y sets the depth of following DrawTo2D records

constexpr int VectorRecordSize = 13;
constexpr int VectorRecord2DSize = 9;
constexpr uint16_t VectorChunkRecords = 5000;  // records per block transfer
constexpr int VectorBufferRecords = 5001;      // the buffers hold one record more

struct VectorRecord {
  uint8_t code = 0;
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

struct VectorRecord2D {
  uint8_t code = 0;
  float x = 0.0f;
  float y = 0.0f;
};

// Byte layout: code at 0, x at 1, y at 5, z at 9 (planar records stop after y). Inline: the
// readers decode every record of a drawing through these.
inline void PackVectorRecord2D(const VectorRecord2D& record, uint8_t* out9) {
  out9[0] = record.code;
  PutF32(out9 + 1, record.x);
  PutF32(out9 + 5, record.y);
}
inline void PackVectorRecord(const VectorRecord& record, uint8_t* out13) {
  PackVectorRecord2D(VectorRecord2D{record.code, record.x, record.y}, out13);
  PutF32(out13 + 9, record.z);
}
inline VectorRecord UnpackVectorRecord(const uint8_t* in13) {
  return VectorRecord{in13[0], GetF32(in13 + 1), GetF32(in13 + 5), GetF32(in13 + 9)};
}
// Tool records 7 and 151 carry a signed 32-bit integer in place of z.
int32_t VectorRecordIntZ(const uint8_t* in13);
void SetVectorRecordIntZ(uint8_t* out13, int32_t value);

// The X/Y extent of the drawing being turned into a relief (lower corner code 1, upper code 5).
struct VectorWindow {
  VectorRecord2D low{ExtentLow, 0.0f, 0.0f};
  VectorRecord2D high{ExtentHigh, 0.0f, 0.0f};
};
extern VectorWindow XYWindow;
void SetXYWindow(float lowX, float lowY, float highX, float highY);
// The 18-byte stored form: the two planar records one after the other.
void PackXYWindow(const VectorWindow& window, uint8_t* out18);

// Read pass: BeginVectorRead allocates the vector record buffer and opens the file (channel
// type 1); NextVectorChunk reads up to 5000 records and answers false once the previous chunk
// came up short (so a file of k * 5000 records ends with one chunk of 0 records);
// EndVectorRead closes the channel and frees the buffer.
//
//   VectorReadPass pass;
//   if (BeginVectorRead(pass, name)) {
//       while (NextVectorChunk(pass))
//           for (uint16_t i = 0; i < pass.count; ++i) { VectorRecord r = VectorChunkRecord(pass,
//           i); ... }
//   }
//   EndVectorRead(pass);
struct VectorReadPass {
  uint16_t channel = 0;     // 0: the file did not open
  uint16_t count = 0;       // records in the current chunk
  int32_t recordsRead = 0;  // running total, for ReportProgress
  bool atEnd = false;
  bool bufferTaken = false;
};
bool BeginVectorRead(VectorReadPass& pass, const std::string& name, uint8_t accessMode = 0);
bool NextVectorChunk(VectorReadPass& pass);
const uint8_t* VectorChunkRecordBytes(const VectorReadPass& pass, uint16_t index);
VectorRecord VectorChunkRecord(const VectorReadPass& pass, uint16_t index);
// The records of the file the pass reads, disk or RAM file (for the progress display).
int32_t VectorPassRecordCount(const VectorReadPass& pass);
void EndVectorRead(VectorReadPass& pass);
// Number of 13-byte records of a vector work file (its size / 13); 0 if it cannot be measured.
int32_t VectorFileRecordCount(const std::string& name);

// Buffered writer: appends go to a staging buffer that is flushed in one block when it
// holds 5000 records. By default the staging buffer is the shared vector record buffer; a
// writer that runs while a read pass holds that buffer passes ownBuffer = true.
struct VectorWriter {
  uint16_t channel = 0;
  uint16_t buffered = 0;
  int32_t totalWritten = 0;  // records the file actually took
  bool open = false;
  bool ownBuffer = false;
  std::vector<uint8_t> own;
};
// Allocates the buffer and opens the file for rewriting (channel type 2). False when no
// channel was returned; appends then go nowhere and the total stays 0.
bool BeginVectorWrite(VectorWriter& writer, const std::string& name, bool ownBuffer = false);
void AppendVectorRecord(VectorWriter& writer, const VectorRecord& record);
void AppendVectorRecordBytes(VectorWriter& writer, const uint8_t* record13);
// count packed 13-byte records, the same file as appending them one by one; runs of whole
// blocks go to the file straight from records.
void AppendVectorRecordBlock(VectorWriter& writer, const uint8_t* records, int64_t count);
void FlushVectorWriter(VectorWriter& writer);
// Flushes, closes, frees; returns the total written.
int32_t EndVectorWrite(VectorWriter& writer);

// Measures codes 10, 11, 12 (x, y; 12 also z) and 156 (y raises highest z). Starts from
// lowest (1, 10000, 10000, 10000) and highest (5, -10000, -10000, -10000); replaces only on a
// strict inequality, so a file without points gives an inverted extent.
void ScanVectorExtent(const std::string& name, VectorRecord& lowest, VectorRecord& highest);

}  // namespace rg
