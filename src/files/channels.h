#pragma once
// Numbered file channels over record files and RAM files, and the guarded file operations that
// turn I/O failures into ResultState codes and journal lines.
#include <cstdint>
#include <memory>
#include <string>

#include "files/ramfile.h"
#include "platform/globals.h"
#include "platform/platform.h"

namespace rg {

using FileChannel = uint16_t;  // 1..8 disk, 9..16 RAM, 0 none

constexpr int DiskChannelCount = 8;
constexpr int RamChannelCount = 8;
constexpr FileChannel FirstRamChannel = 9;
constexpr FileChannel LastChannel = 16;

// Open types.
constexpr uint8_t ChannelInvalid = 0;
constexpr uint8_t ChannelReadVector = 1;  // 13-byte records, or the RAM file of that name
constexpr uint8_t ChannelWriteVector = 2;
constexpr uint8_t ChannelReadPlanar = 3;  // 9-byte records
constexpr uint8_t ChannelWritePlanar = 4;
constexpr uint8_t ChannelReadBytes = 5;  // 1-byte records, no block transfers
constexpr uint8_t ChannelWriteBytes = 6;
constexpr uint8_t ChannelBindOnly = 7;  // 7 and 8: name bound, not opened
constexpr uint8_t ChannelBindOnly2 = 8;
constexpr uint8_t ChannelReadRelief = 9;    // 9 and 11: 2-byte records, relief row buffer
constexpr uint8_t ChannelWriteRelief = 10;  // 10 and 12
constexpr uint8_t ChannelReadRelief2 = 11;
constexpr uint8_t ChannelWriteRelief2 = 12;
constexpr uint8_t ChannelNewRamFile = 13;

struct DiskChannelSlot {
  FileRecord file;
  uint8_t type = 0;  // 0: free
};
struct RamChannelSlot {
  RamFile* file = nullptr;  // absent when free
  std::string name;         // at most 80 characters, empty when free
};

extern DiskChannelSlot DiskChannels[DiskChannelCount];  // channel n is DiskChannels[n - 1]
extern RamChannelSlot RamChannels[RamChannelCount];     // channel n is RamChannels[n - 9]

// The platform file record of disk channel 1..8 (seek, size, header reads in place).
// Any other number gives a closed scratch record.
FileRecord& ChannelFile(FileChannel channel);
uint8_t ChannelType(FileChannel channel);      // 0 for a free or invalid channel
RamFile* ChannelRamFile(FileChannel channel);  // RAM channel 9..16, else null
void ResetFileChannels();  // closes every disk channel and forgets the RAM slots (tests, start-up)

// Shared record buffers. The vector and planar buffers are allocated by SetRecordBuffer (or by the
// caller); the relief row buffer is pointed by each user at its own 32768-byte row array.
constexpr int32_t VectorRecordBytes = 13;
constexpr int32_t PlanarRecordBytes = 9;
constexpr int32_t RecordBufferRecords = 5001;
constexpr int32_t RecordBlockRecords = 5000;  // records per block transfer
constexpr int32_t MaxReliefRow = 16384;       // heights in the longest row
constexpr int32_t ReliefRowBytes = 32768;
extern uint8_t* VectorRecordBuffer;  // 5001 x 13 bytes
extern uint8_t* PlanarRecordBuffer;  // 5001 x 9 bytes
extern int16_t* ReliefRowBuffer;     // not owned here

// Points the relief row buffer at a zeroed row of MaxReliefRow heights of its own for the life
// of one import, export or operation, and back at what it pointed at before.
struct RowBufferScope {
  std::unique_ptr<int16_t[]> cells{new int16_t[MaxReliefRow]()};
  int16_t* previous = ReliefRowBuffer;
  RowBufferScope() { ReliefRowBuffer = cells.get(); }
  ~RowBufferScope() { ReliefRowBuffer = previous; }
  RowBufferScope(const RowBufferScope&) = delete;
  RowBufferScope& operator=(const RowBufferScope&) = delete;
};

// Guarded file operations.
uint16_t CheckIoError();  // pending code, now cleared; non-zero: journal "IOResult " + code
void BindFile(FileRecord& file, const std::string& name);
void OpenRecordFile(FileRecord& file, int16_t recordSize, uint8_t accessMode);
void CreateRecordFile(FileRecord& file, int16_t recordSize);
bool OpenTextFile(TextFile& file);  // read-only
uint16_t CloseFileRecord(FileRecord& file);
void EraseNamedFile(FileRecord& file);
void RenameNamedFile(FileRecord& file, const std::string& newName);
void ReadTextLine(TextFile& file, std::string& line, int maxLength);
void ReadRawLine(TextFile& file, std::string& line, int maxLength);
int16_t ReadRecords(FileRecord& file, void* buffer, int16_t count);
int32_t ReadRecordsLong(FileRecord& file, void* buffer, int32_t count);
int16_t WriteRecords(FileRecord& file, const void* buffer, int16_t count);
int32_t WriteRecordsLong(FileRecord& file, const void* buffer, int32_t count);
int32_t FileSizeInRecords(FileRecord& file);
int32_t FilePositionInRecords(FileRecord& file);

// Channel operations.
void OpenChannel(const std::string& name, uint8_t type, FileChannel& channel, uint8_t accessMode);
void CloseChannel(FileChannel channel);
void ReadChannelBlock(FileChannel channel, uint16_t count, uint16_t& countRead);
void WriteChannelBlock(FileChannel channel, uint16_t count, uint16_t& countWritten);
void SetRecordBuffer(uint8_t type, bool allocate);
uint8_t ChannelTypeForName(const std::string& name);
void CreateEmptyFile(const std::string& name);

}  // namespace rg
