/*
 * Converts the 128-byte relief header between its packed bytes and ReliefHeader, and derives the
 * world box from its fields. Reading by file name goes through a channel, decodes the bytes and
 * then repairs the values, so a file that opens yields non-zero steps and origins in range.
 * Writing encodes the fields as they are over the first records of an existing file. Counts above
 * the limit are kept and signalled through the shared ResultState, so a caller must look there
 * after a read.
 */
#include "relief/relief_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "files/channels.h"
#include "files/messages.h"
#include "files/workfiles.h"
#include "platform/globals.h"
#include "platform/little_endian.h"

namespace rg {

ImportedRows LastImportRows;

namespace {

template <size_t N>
std::string GetPascal(const std::array<uint8_t, N>& field) {
  // Byte 0 holds the length. A stored length of 200 in the 9-byte label gives 8 characters, so a
  // damaged length never reads past the array.
  size_t n = std::min<size_t>(field[0], N - 1);
  return std::string(reinterpret_cast<const char*>(field.data() + 1), n);
}
template <size_t N>
void SetPascal(std::array<uint8_t, N>& field, const std::string& text) {
  // Cleared first so that a shorter text leaves no tail of the previous one in the file.
  field.fill(0);
  size_t n = std::min(text.size(), N - 1);
  field[0] = uint8_t(n);
  std::memcpy(field.data() + 1, text.data(), n);
}

void ReportReliefTooLarge() {
  std::string text;
  FetchMessage(65, -35, text);
  ShowMessageText(text);
}

// Written as a negated in-range test because comparisons with NaN are false; testing v < -limit ||
// v > limit would let NaN through.
bool OriginOutside(float v, float limit) { return !(v >= -limit && v <= limit); }

}  // namespace

// Fields are read one by one because the file has no padding: xStep sits at offset 10, where a
// struct copy would not find it.
void DecodeReliefHeader(const uint8_t* b, ReliefHeader& h) {
  h.formatByte = b[0];
  h.secondByte = b[1];
  h.rowCount = GetU16(b + 2);
  h.columnCount = GetU16(b + 4);
  h.lowestHeight = int16_t(GetU16(b + 6));
  h.highestHeight = int16_t(GetU16(b + 8));
  h.xStep = GetF32(b + 10);
  h.yStep = GetF32(b + 14);
  h.zStep = GetF32(b + 18);
  h.xOrigin = GetF32(b + 22);
  h.yOrigin = GetF32(b + 26);
  h.zOrigin = GetF32(b + 30);
  std::memcpy(h.reserved.data(), b + 34, 17);
  std::memcpy(h.reserved51.data(), b + 51, 4);
  std::memcpy(h.label.data(), b + 55, 9);
  std::memcpy(h.name.data(), b + 64, 64);
}

// The offsets must mirror DecodeReliefHeader. The four copies cover bytes 34 to 127 without a gap:
// 34 + 17 = 51, + 4 = 55, + 9 = 64, + 64 = 128.
void EncodeReliefHeader(const ReliefHeader& h, uint8_t* b) {
  b[0] = h.formatByte;
  b[1] = h.secondByte;
  PutU16(b + 2, h.rowCount);
  PutU16(b + 4, h.columnCount);
  PutU16(b + 6, uint16_t(h.lowestHeight));
  PutU16(b + 8, uint16_t(h.highestHeight));
  PutF32(b + 10, h.xStep);
  PutF32(b + 14, h.yStep);
  PutF32(b + 18, h.zStep);
  PutF32(b + 22, h.xOrigin);
  PutF32(b + 26, h.yOrigin);
  PutF32(b + 30, h.zOrigin);
  std::memcpy(b + 34, h.reserved.data(), 17);
  std::memcpy(b + 51, h.reserved51.data(), 4);
  std::memcpy(b + 55, h.label.data(), 9);
  std::memcpy(b + 64, h.name.data(), 64);
}

std::string ReliefLabel(const ReliefHeader& h) { return GetPascal(h.label); }
std::string ReliefName(const ReliefHeader& h) { return GetPascal(h.name); }
void SetReliefLabel(ReliefHeader& h, const std::string& text) { SetPascal(h.label, text); }
void SetReliefName(ReliefHeader& h, const std::string& text) { SetPascal(h.name, text); }

void RepairReliefHeader(ReliefHeader& h) {
  // A NaN origin counts as out of range.
  if (OriginOutside(h.xOrigin, 10000.0f) || OriginOutside(h.yOrigin, 10000.0f) ||
      OriginOutside(h.zOrigin, 1000.0f)) {
    h.xOrigin = 0;
    h.yOrigin = 0;
    h.zOrigin = 0;
  }
  if (h.xStep == 0) h.xStep = 1.0f;
  if (h.yStep == 0) h.yStep = 1.0f;
  if (h.zStep == 0) h.zStep = 1.0f;
  // Exactly 16384 still passes.
  if (h.columnCount > MaxReliefCount || h.rowCount > MaxReliefCount) {
    ReportReliefTooLarge();
    ResultState = StateAborted;
  }
}

void ReliefWorldBox(const ReliefHeader& h, ReliefBox& box, bool withZOrigin) {
  long double zo = withZOrigin ? (long double)h.zOrigin : 0.0L;
  box.lower.code = 10;
  box.lower.x = h.xOrigin;
  box.lower.y = h.yOrigin;
  box.lower.z = float((long double)h.lowestHeight * h.zStep + zo);

  // Cells are points, so n columns span n - 1 steps: 5 columns 0.5 apart are 2 wide. A count of 0
  // is treated like 1, since 0 - 1 would give a negative extent.
  long double cols = h.columnCount == 0 ? 0 : h.columnCount - 1;
  long double rows = h.rowCount == 0 ? 0 : h.rowCount - 1;
  box.upper.x = float((long double)h.xOrigin + (long double)h.xStep * cols);
  box.upper.y = float((long double)h.yOrigin + (long double)h.yStep * rows);
  box.upper.z = float((long double)h.highestHeight * h.zStep + zo);

  // Minimum extents: 0.5 in X and Y (single constant), 0.01 in Z (extended constant).
  if ((long double)box.upper.x - box.lower.x < (long double)0.5f) {
    // A single column at X 3 gets the upper edge 3.5. A negative step, which puts the upper edge
    // below the lower one, is widened the same way.
    box.upper.x = float((long double)box.lower.x + (long double)0.5f);
    box.lower.code = 0;
  }
  if ((long double)box.upper.y - box.lower.y < (long double)0.5f) {
    box.upper.y = float((long double)box.lower.y + (long double)0.5f);
    box.lower.code = 0;
  }
  if ((long double)box.upper.z - box.lower.z < 0.01L) {
    box.upper.z = float((long double)box.lower.z + 0.01L);
    box.lower.code = 0;
  }
}

bool ReliefExists(const std::string& name) { return FileByteSize(name) > ReliefHeaderBytes; }

void ReadReliefHeader(const std::string& name, ReliefHeader& header) {
  header = ReliefHeader{};
  if (!WorkFileExists(name)) return;
  FileChannel channel = 0;
  OpenChannel(name, ChannelReadRelief2, channel, 0);
  if (channel == 0) return;
  // Zeroed so that a file shorter than the header leaves its missing fields 0; the repair then
  // turns missing steps into 1.
  uint8_t b[ReliefHeaderBytes] = {};
  ReadRecords(ChannelFile(channel), b, ReliefHeaderRecords);
  CloseChannel(channel);
  DecodeReliefHeader(b, header);
  RepairReliefHeader(header);
}

void WriteReliefHeader(const std::string& name, const ReliefHeader& header) {
  if (!WorkFileExists(name)) return;
  FileChannel channel = 0;
  // Mode 2 opens the reading type for update, so the rows behind the header survive.
  OpenChannel(name, ChannelReadRelief2, channel, 2);
  if (channel == 0) return;
  uint8_t b[ReliefHeaderBytes];
  EncodeReliefHeader(header, b);
  WriteRecords(ChannelFile(channel), b, ReliefHeaderRecords);
  CloseChannel(channel);
}

void ReadWorkReliefHeader(ReliefHeader& header) { ReadReliefHeader(ReliefWorkFile, header); }

void WorkReliefWorldBox(ReliefBox& box, bool withZOrigin) {
  ReliefHeader h;
  ReadWorkReliefHeader(h);
  ReliefWorldBox(h, box, withZOrigin);
}

}  // namespace rg
