#pragma once
// RAM-backed vector files: growable arrays of 13-byte records served as channels 9..16.
#include <array>
#include <cstdint>
#include <memory>

namespace rg {

constexpr int32_t RamRecordSize = 13;
constexpr int32_t RamBlockRecords = 1024;                           // records per block
constexpr int32_t RamBlockBytes = RamRecordSize * RamBlockRecords;  // 13312
constexpr int32_t RamBlockLimit = 256;                              // at most 262144 records

struct RamFile {
  int32_t size = 0;      // high-water mark of all writes and seeks
  int32_t position = 0;  // next record, 0-based
  std::array<std::unique_ptr<uint8_t[]>, RamBlockLimit> blocks;  // absent until first written
  int16_t error = 0;  // 0 good; -1 logical, -2 no memory, -3 block beyond the limit (sticky)
};

// A new RAM file (size 0, no blocks). RAM files live until the process ends; this layer owns them.
RamFile* CreateRamFile();
void SeekRamFile(RamFile& file, int32_t record);
void WriteRamFile(RamFile& file, const void* records, uint16_t count, uint16_t& written);
void ReadRamFile(RamFile& file, void* records, uint16_t count, uint16_t& read);

}  // namespace rg
