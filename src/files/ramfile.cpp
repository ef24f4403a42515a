/*
 * Keeps vector records in memory as files of 13-byte records, split into blocks of 1024 that are
 * allocated when a write first reaches them. Reads and writes start at the position held in the
 * file and advance it; a seek sets it. The first error is stored in the file, and later transfers
 * then show it again and move nothing. The store owns the files, and callers hold plain pointers.
 */
#include "files/ramfile.h"

#include <cstring>
#include <new>
#include <vector>

#include "files/messages.h"
#include "platform/platform.h"

namespace rg {

namespace {

// RAM files are never freed by their users; the store keeps them until the process ends.
std::vector<std::unique_ptr<RamFile>>& Store() {
  // Holding the files through unique_ptr keeps the pointers handed out valid when the vector grows
  // and moves its elements.
  static std::vector<std::unique_ptr<RamFile>> store;
  return store;
}

void ShowRamError(int16_t error) {
  switch (error) {
    case -3: ShowErrorText("RamFile:Read RamBlk >= MaxBlk"); break;
    case -2: ShowErrorText("RamFile:Write kein Speicher"); break;
    default: ShowErrorText("RamFile:logischer Fehler"); break;
  }
}

bool AllocateBlock(RamFile& f, int32_t i) {
  // The limit has to be tested before the index is used on the block array.
  if (i >= RamBlockLimit) {
    f.error = -3;
    return false;
  }
  if (f.blocks[static_cast<size_t>(i)]) {
    f.error = -1;
    return false;
  }
  if (TotalPhysicalMemory() <= static_cast<uint64_t>(RamBlockBytes)) {
    f.error = -2;
    return false;
  }
  // The nothrow form turns a failed allocation into error -2 instead of an exception.
  uint8_t* block = new (std::nothrow) uint8_t[RamBlockBytes];
  if (!block) {
    f.error = -2;
    return false;
  }
  f.blocks[static_cast<size_t>(i)].reset(block);
  return true;
}

}  // namespace

RamFile* CreateRamFile() {
  Store().push_back(std::make_unique<RamFile>());
  return Store().back().get();
}

// Seeking past the end raises the size but allocates no block. A read that then lands in a block
// never written ends with error -1.
void SeekRamFile(RamFile& file, int32_t record) {
  file.position = record;
  if (record > file.size) file.size = record;
}

void WriteRamFile(RamFile& file, const void* records, uint16_t count, uint16_t& written) {
  // The error state is sticky: once set, nothing more is transferred.
  if (file.error < 0 || file.position < 0) {
    if (file.error == 0) file.error = -1;
    ShowRamError(file.error);
    written = 0;
    return;
  }
  const uint8_t* src = static_cast<const uint8_t*>(records);
  if (count > 0) {
    // Position 1030, for example, is slot 6 of block 1.
    int32_t i = file.position / RamBlockRecords;
    int32_t j = file.position % RamBlockRecords;
    bool ok =
        i < RamBlockLimit && file.blocks[static_cast<size_t>(i)] ? true : AllocateBlock(file, i);
    for (uint16_t k = 0; ok && k < count; ++k) {
      // The step to the next block waits until another record needs it, so a write that ends
      // exactly at record 1024 does not allocate block 1.
      if (j == RamBlockRecords) {
        ++i;
        j = 0;
        if (i >= RamBlockLimit || !file.blocks[static_cast<size_t>(i)]) {
          if (!AllocateBlock(file, i)) break;
        }
      }
      std::memcpy(file.blocks[static_cast<size_t>(i)].get() + j * RamRecordSize,
                  src + static_cast<size_t>(k) * RamRecordSize, RamRecordSize);
      ++file.position;
      ++j;
    }
  }
  if (file.position > file.size) file.size = file.position;
  written = count;
  if (file.error < 0) {
    ShowRamError(file.error);
    written = 0;
  }
}

void ReadRamFile(RamFile& file, void* records, uint16_t count, uint16_t& read) {
  if (file.error < 0) {
    ShowRamError(file.error);
    read = 0;
    return;
  }
  read = 0;
  // Reading at or behind the end is not an error; it returns zero records.
  if (count == 0 || file.position >= file.size) return;
  if (file.position < 0) {
    file.error = -1;
    ShowRamError(file.error);
    return;
  }
  uint8_t* dst = static_cast<uint8_t*>(records);
  int32_t i = file.position / RamBlockRecords;
  int32_t j = file.position % RamBlockRecords;
  if (i >= RamBlockLimit || !file.blocks[static_cast<size_t>(i)]) {
    file.error = -1;
  } else {
    for (;;) {
      if (j == RamBlockRecords) {
        ++i;
        j = 0;
        if (i >= RamBlockLimit || !file.blocks[static_cast<size_t>(i)]) {
          file.error = -1;
          break;
        }
      }
      std::memcpy(dst + static_cast<size_t>(read) * RamRecordSize,
                  file.blocks[static_cast<size_t>(i)].get() + j * RamRecordSize, RamRecordSize);
      ++file.position;
      ++read;
      // Tested before the next block is touched: with 1024 records in the file, block 1 may not
      // exist. With size 1026, position 1020 and count 10, the loop copies four records from block
      // 0 and two from block 1, then stops with read at 6.
      if (read == count || file.position >= file.size) break;
      ++j;
    }
  }
  if (file.error < 0) {
    ShowRamError(file.error);
    read = 0;
  }
}

}  // namespace rg
