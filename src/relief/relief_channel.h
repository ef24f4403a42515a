#pragma once
// Relief files on channels, for the relief operations and the in-memory reliefs: type 11 to read
// (or update), type 12 to create, 2-byte records. Rows move straight between the file and the
// caller's row arrays with the guarded record transfers.
#include <cstdint>
#include <string>

#include "files/channels.h"
#include "relief/relief_file.h"

namespace rg {

inline FileChannel OpenReliefChannel(const std::string& name, bool readWrite) {
  FileChannel ch = 0;
  OpenChannel(name, ChannelReadRelief2, ch, readWrite ? 2 : 0);
  return ch;
}

// A failed create keeps its channel (1008); it is closed here and counts as not created.
inline FileChannel CreateReliefChannel(const std::string& name) {
  FileChannel ch = 0;
  OpenChannel(name, ChannelWriteRelief2, ch, 0);
  if (ch != 0 && !IsFileOpen(ChannelFile(ch))) {
    CloseChannel(ch);
    ch = 0;
  }
  return ch;
}

inline void CloseReliefChannel(FileChannel& ch) {
  if (ch != 0) CloseChannel(ch);
  ch = 0;
}

// Cells are little-endian 16-bit; this host is little-endian, so they move as they are.
inline uint32_t ReadReliefCells(FileChannel ch, int16_t* cells, uint32_t count) {
  if (ch == 0 || count == 0) return 0;
  return uint32_t(ReadRecordsLong(ChannelFile(ch), cells, int32_t(count)));
}
inline uint32_t WriteReliefCells(FileChannel ch, const int16_t* cells, uint32_t count) {
  if (ch == 0 || count == 0) return 0;
  return uint32_t(WriteRecordsLong(ChannelFile(ch), cells, int32_t(count)));
}

// The 64 header records at the current position; true if all of them arrived.
inline bool ReadReliefHeaderChannel(FileChannel ch, ReliefHeader& header) {
  uint8_t b[ReliefHeaderBytes] = {};
  const int32_t n = ch ? ReadRecordsLong(ChannelFile(ch), b, ReliefHeaderRecords) : 0;
  DecodeReliefHeader(b, header);
  return n == ReliefHeaderRecords;
}
// The 128 header bytes as they stand, at the current position.
inline bool WriteReliefHeaderBytesChannel(FileChannel ch, const uint8_t* bytes) {
  return ch && WriteRecordsLong(ChannelFile(ch), bytes, ReliefHeaderRecords) == ReliefHeaderRecords;
}
inline bool WriteReliefHeaderChannel(FileChannel ch, const ReliefHeader& header) {
  uint8_t b[ReliefHeaderBytes];
  EncodeReliefHeader(header, b);
  return WriteReliefHeaderBytesChannel(ch, b);
}
inline void SeekReliefRecord(FileChannel ch, int64_t record) {
  if (ch != 0) SeekFile(ChannelFile(ch), record);
}
// The file's size in 2-byte records (0 without a channel).
inline int64_t ReliefChannelRecords(FileChannel ch) {
  return ch ? FileSizeInRecords(ChannelFile(ch)) : 0;
}

}  // namespace rg
