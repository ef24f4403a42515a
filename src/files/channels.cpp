/*
 * Gives files small channel numbers and moves blocks of records between them and shared global
 * buffers. OpenChannel claims a slot and opens the file according to its type; ReadChannelBlock
 * and WriteChannelBlock later use that stored type to pick the buffer, and CloseChannel frees a
 * disk slot. The vector and planar buffers must have been allocated through SetRecordBuffer before
 * a transfer. Failures arrive as a pending IoResult code, which the guarded operations turn into a
 * ResultState. Success never resets ResultState, so an earlier failure stays visible until the
 * caller clears it.
 */
#include "files/channels.h"

#include <bit>
#include <cstring>

#include "display/display.h"
#include "files/messages.h"

namespace rg {

static_assert(std::endian::native == std::endian::little,
              "2-byte relief records are moved straight into the int16 row buffer");

// Slot i belongs to channel i + 1, because channel 0 means "no channel". A type of 0 marks the
// slot as free.
DiskChannelSlot DiskChannels[DiskChannelCount];
// Here an empty name, not a type, marks a free slot.
RamChannelSlot RamChannels[RamChannelCount];

uint8_t* VectorRecordBuffer = nullptr;
uint8_t* PlanarRecordBuffer = nullptr;
// Neither allocated nor freed by this code. While it is null, relief transfers fail with
// StateTransferFailed; when set, it must hold MaxReliefRow values, the limit ChannelTransfer cuts
// to.
int16_t* ReliefRowBuffer = nullptr;

namespace {

bool IsDiskChannel(FileChannel ch) { return ch >= 1 && ch <= DiskChannelCount; }
bool IsRamChannel(FileChannel ch) { return ch >= FirstRamChannel && ch <= LastChannel; }

std::string Decimal(long v) { return std::to_string(v); }

// Frees the record buffers at process end so that leak checkers see a clean exit.
struct BufferOwner {
  ~BufferOwner() {
    delete[] VectorRecordBuffer;
    VectorRecordBuffer = nullptr;
    delete[] PlanarRecordBuffer;
    PlanarRecordBuffer = nullptr;
  }
} TheBufferOwner;

}  // namespace

// Every channel number that is not a disk channel shares one static scratch record. Each such call
// closes it and clears its name, so a reference from an earlier call must not be relied on
// afterwards.
FileRecord& ChannelFile(FileChannel channel) {
  if (IsDiskChannel(channel)) return DiskChannels[channel - 1].file;
  static FileRecord scratch;
  if (IsFileOpen(scratch)) CloseFile(scratch);
  scratch.name.clear();
  return scratch;
}

uint8_t ChannelType(FileChannel channel) {
  return IsDiskChannel(channel) ? DiskChannels[channel - 1].type : 0;
}

RamFile* ChannelRamFile(FileChannel channel) {
  return IsRamChannel(channel) ? RamChannels[channel - FirstRamChannel].file : nullptr;
}

void ResetFileChannels() {
  for (DiskChannelSlot& s : DiskChannels) {
    if (IsFileOpen(s.file)) {
      // IoResult hands over the pending code and clears it. The code is saved here, the close's
      // own result is discarded, and the saved code is put back, so a reset does not hide an error
      // the caller has yet to query.
      uint16_t keep = IoResult();
      CloseFile(s.file);
      IoResult();
      SetIoResult(keep);
    }
    s.file.name.clear();
    s.type = 0;
  }
  for (RamChannelSlot& s : RamChannels) {
    s.file = nullptr;
    s.name.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Guarded file operations

uint16_t CheckIoError() {
  // Reading the code also clears it, so it is kept in a local for the display, the journal and the
  // return value. A second call right after would not report the same error again.
  uint16_t code = IoResult();
  if (code != 0) {
    ShowStatusText(1, 2, "IOResult:" + Decimal(code), false, StatusTextColour, StatusBackColour);
    AppendJournal(0, "IOResult " + Decimal(code));
  }
  return code;
}

void BindFile(FileRecord& file, const std::string& name) {
  // Reports an error still pending from earlier work, so that it is not blamed on this file.
  CheckIoError();
  AssignFile(file, name);
  if (name.empty()) ResultState = StateNameOrLineFailed;
}

void OpenRecordFile(FileRecord& file, int16_t recordSize, uint8_t accessMode) {
  // Drops any stale code first, since the test after ResetFile must see only this open's result. A
  // failure gets one retry after a short pause, and only the second failure sets ResultState.
  IoResult();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) Pause(10);
    FileMode = accessMode;
    // A negative size would wrap to a huge unsigned number, so anything not positive is passed as
    // 0.
    ResetFile(file, recordSize > 0 ? static_cast<uint32_t>(recordSize) : 0u);
    // FileMode is global and affects later opens too, so it goes back to 2 after each attempt,
    // whether or not the open worked.
    FileMode = 2;
    if (IoResult() == 0) return;
  }
  ResultState = StateOpenFailed;
}

void CreateRecordFile(FileRecord& file, int16_t recordSize) {
  IoResult();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) Pause(10);
    RewriteFile(file, recordSize > 0 ? static_cast<uint32_t>(recordSize) : 0u);
    if (IoResult() == 0) return;
  }
  ResultState = StateCreateFailed;
}

bool OpenTextFile(TextFile& file) {
  IoResult();
  FileMode = 0;
  ResetFile(file, 1);
  FileMode = 2;
  if (IoResult() != 0) {
    ResultState = StateOpenTextFailed;
    return false;
  }
  return true;
}

uint16_t CloseFileRecord(FileRecord& file) {
  IoResult();
  CloseFile(file);
  uint16_t code = CheckIoError();
  if (code > 0) ResultState = StateCloseFailed;
  return code;
}

void EraseNamedFile(FileRecord& file) {
  IoResult();
  EraseFile(file);
  if (CheckIoError() > 0) ResultState = StateEraseFailed;
}

void RenameNamedFile(FileRecord& file, const std::string& newName) {
  IoResult();
  RenameFile(file, newName);
  if (CheckIoError() > 0) ResultState = StateRenameFailed;
}

void ReadTextLine(TextFile& file, std::string& line, int maxLength) {
  IoResult();
  ReadTextLn(file, line, maxLength > 255 ? 255 : maxLength);
  if (CheckIoError() > 0) ResultState = StateNameOrLineFailed;
}

void ReadRawLine(TextFile& file, std::string& line, int maxLength) {
  // Any line end: LF ends the line, CR is dropped wherever it stands. At most 255 characters are
  // taken per call; with a smaller maximum the surplus up to the LF is read and dropped.
  ReadRawTextLine(file, line, maxLength > 255 ? 255 : maxLength);
}

int32_t ReadRecordsLong(FileRecord& file, void* buffer, int32_t count) {
  int32_t n = BlockRead(file, buffer, count);
  // On an error the count is reported as 0 even if some records were moved, so a caller cannot
  // tell a failed transfer from end of file by the count alone; ResultState makes the difference.
  if (CheckIoError() != 0) {
    ResultState = StateTransferFailed;
    return 0;
  }
  return n;
}

int16_t ReadRecords(FileRecord& file, void* buffer, int16_t count) {
  return static_cast<int16_t>(ReadRecordsLong(file, buffer, count));
}

int32_t WriteRecordsLong(FileRecord& file, const void* buffer, int32_t count) {
  int32_t n = BlockWrite(file, buffer, count);
  if (CheckIoError() != 0) {
    ResultState = StateTransferFailed;
    return 0;
  }
  return n;
}

int16_t WriteRecords(FileRecord& file, const void* buffer, int16_t count) {
  return static_cast<int16_t>(WriteRecordsLong(file, buffer, count));
}

namespace {

// A record count just queried: 0 and state 1010 when the query failed, else cut to 32 bits.
int32_t QueriedRecordCount(int64_t n) {
  // The size or position query ran while the argument was evaluated, so the pending code here is
  // that query's result.
  if (IoResult() != 0) {
    ResultState = StateQueryFailed;
    return 0;
  }
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

}  // namespace

int32_t FileSizeInRecords(FileRecord& file) { return QueriedRecordCount(FileSizeRecords(file)); }

int32_t FilePositionInRecords(FileRecord& file) { return QueriedRecordCount(FilePosRecords(file)); }

// ---------------------------------------------------------------------------------------------
// Channels

void OpenChannel(const std::string& name, uint8_t type, FileChannel& channel, uint8_t accessMode) {
  // Stays 0 on every path that yields no channel, so callers can test it after the call.
  channel = 0;
  if (type == ChannelInvalid) {
    ShowMessageNumber(3);
    return;
  }
  if (type == ChannelReadVector) {
    for (int i = 0; i < RamChannelCount; ++i) {
      // The check for an empty name keeps a request with an empty name from matching a free slot,
      // which has no file behind it.
      if (!RamChannels[i].name.empty() && RamChannels[i].name == name) {
        channel = static_cast<FileChannel>(FirstRamChannel + i);
        break;
      }
    }
  }
  // Reached by disk types, and by a vector read whose name matched no RAM file: RAM files take
  // precedence over disk files of the same name.
  if (type != ChannelNewRamFile && channel == 0) {
    for (int i = 0; i < DiskChannelCount; ++i) {
      if (DiskChannels[i].type == 0) {
        channel = static_cast<FileChannel>(i + 1);
        break;
      }
    }
    if (channel == 0) return;  // all eight in use: no message
    DiskChannels[channel - 1].type = type;
    BindFile(DiskChannels[channel - 1].file, name);
  }

  bool openedForReading = false;
  FileRecord* file = IsDiskChannel(channel) ? &DiskChannels[channel - 1].file : nullptr;
  switch (type) {
    case ChannelReadVector:
      if (IsRamChannel(channel)) {
        // Rewinds, so that each opening of an existing RAM file reads from its first record.
        SeekRamFile(*RamChannels[channel - FirstRamChannel].file, 0);
      } else {
        // The record size fixes the unit of all later counts: 13 bytes for vector, 9 for planar, 2
        // for relief and 1 for byte files.
        OpenRecordFile(*file, 13, accessMode);
        openedForReading = true;
      }
      break;
    case ChannelWriteVector: CreateRecordFile(*file, 13); break;
    case ChannelReadPlanar:
      OpenRecordFile(*file, 9, accessMode);
      openedForReading = true;
      break;
    case ChannelWritePlanar: CreateRecordFile(*file, 9); break;
    case ChannelReadBytes:
      OpenRecordFile(*file, 1, accessMode);
      openedForReading = true;
      break;
    case ChannelWriteBytes: CreateRecordFile(*file, 1); break;
    case ChannelReadRelief:
    case ChannelReadRelief2:
      OpenRecordFile(*file, 2, accessMode);
      openedForReading = true;
      break;
    case ChannelWriteRelief:
    case ChannelWriteRelief2: CreateRecordFile(*file, 2); break;
    case ChannelNewRamFile: {
      for (int i = 0; i < RamChannelCount; ++i) {
        if (RamChannels[i].name.empty()) {
          RamChannels[i].file = CreateRamFile();
          RamChannels[i].name = name.size() > 80 ? name.substr(0, 80) : name;
          channel = static_cast<FileChannel>(FirstRamChannel + i);
          return;
        }
      }
      return;
    }
    default: break;  // 7, 8 and unknown types: name bound only
  }

  // A failed open for reading gives the slot back. The file's own state decides, so that a 1001
  // left over from an earlier journal attempt does not count as this open's failure.
  if (openedForReading && ResultState == StateOpenFailed && !IsFileOpen(*file)) {
    ShowMessageNumber(10000 + StateOpenFailed);
    DiskChannels[channel - 1].type = 0;
    channel = 0;
    AppendJournal(0, "IOFehler " + Decimal(StateOpenFailed));
    ResultState = StateAborted;
  }
}

void CloseChannel(FileChannel channel) {
  if (IsDiskChannel(channel) && DiskChannels[channel - 1].type != 0) {
    DiskChannelSlot& slot = DiskChannels[channel - 1];
    // A channel that was only bound may never have been opened, so it is closed only if its file
    // is open. Other types always go through CloseFileRecord, which reports a failing close.
    if (IsFileOpen(slot.file) || (slot.type != ChannelBindOnly && slot.type != ChannelBindOnly2))
      CloseFileRecord(slot.file);
    slot.type = 0;
    return;
  }
  AppendJournal(0, "Fehler CloseFile " + Decimal(channel));
}

namespace {

// Shared body of the two block transfers. Counts beyond the buffer that belongs to the type are
// cut to its capacity, and a transfer through an absent buffer fails like a failed transfer.
void ChannelTransfer(FileChannel channel, uint16_t count, uint16_t& n, bool write) {
  // The count n is left untouched for channel 0 and for types without a buffer, such as byte
  // files, so callers should initialise it.
  if (channel == 0) return;
  if (IsDiskChannel(channel)) {
    DiskChannelSlot& slot = DiskChannels[channel - 1];
    void* buffer = nullptr;
    int32_t capacity = 0;
    switch (slot.type) {
      case 0: n = 0; return;
      case ChannelReadVector:
      case ChannelWriteVector:
        buffer = VectorRecordBuffer;
        capacity = RecordBufferRecords;
        break;
      case ChannelReadPlanar:
      case ChannelWritePlanar:
        buffer = PlanarRecordBuffer;
        capacity = RecordBufferRecords;
        break;
      case ChannelReadRelief:
      case ChannelWriteRelief:
      case ChannelReadRelief2:
      case ChannelWriteRelief2:
        // Records are 2 bytes here, so one record is one int16 value and the count is a number of
        // grid values, not of rows.
        buffer = ReliefRowBuffer;
        capacity = MaxReliefRow;
        break;
      default: return;
    }
    if (buffer == nullptr) {
      n = 0;
      ResultState = StateTransferFailed;
      return;
    }
    int32_t want = count > capacity ? capacity : count;
    int32_t moved = write ? WriteRecordsLong(slot.file, buffer, want)
                          : ReadRecordsLong(slot.file, buffer, want);
    // The cast loses nothing: the request came from a 16-bit count and was only ever cut down.
    n = static_cast<uint16_t>(moved);
    return;
  }
  if (IsRamChannel(channel) && RamChannels[channel - FirstRamChannel].file) {
    RamFile& ram = *RamChannels[channel - FirstRamChannel].file;
    if (VectorRecordBuffer == nullptr) {
      n = 0;
      return;
    }
    uint16_t want =
        count > RecordBufferRecords ? static_cast<uint16_t>(RecordBufferRecords) : count;
    if (write)
      WriteRamFile(ram, VectorRecordBuffer, want, n);
    else
      ReadRamFile(ram, VectorRecordBuffer, want, n);
    return;
  }
  n = 0;
}

}  // namespace

// The data lands in the global buffer of the channel's type. Channels of the same kind share it,
// so a block must be used before the next read on any of them.
void ReadChannelBlock(FileChannel channel, uint16_t count, uint16_t& countRead) {
  ChannelTransfer(channel, count, countRead, false);
}

void WriteChannelBlock(FileChannel channel, uint16_t count, uint16_t& countWritten) {
  ChannelTransfer(channel, count, countWritten, true);
}

// Reading and writing types of one kind share a single buffer, and no users are counted: one
// release frees it for all. Allocating again keeps the existing buffer with its contents, while a
// new one starts zeroed.
void SetRecordBuffer(uint8_t type, bool allocate) {
  uint8_t** buffer = nullptr;
  size_t bytes = 0;
  if (type == ChannelReadVector || type == ChannelWriteVector) {
    buffer = &VectorRecordBuffer;
    bytes = static_cast<size_t>(RecordBufferRecords) * VectorRecordBytes;
  } else if (type == ChannelReadPlanar || type == ChannelWritePlanar) {
    buffer = &PlanarRecordBuffer;
    bytes = static_cast<size_t>(RecordBufferRecords) * PlanarRecordBytes;
  } else {
    return;
  }
  if (allocate) {
    if (*buffer == nullptr) *buffer = new uint8_t[bytes]();
  } else {
    delete[] * buffer;
    *buffer = nullptr;
  }
}

uint8_t ChannelTypeForName(const std::string& name) {
  static const struct {
    const char* text;
    uint8_t type;
  } table[] = {{".LG1", 1}, {".Q2R", 3}, {".TMP", 1}, {".RLF", 9}, {".QRL", 11},
               {".TMR", 9}, {".SLD", 5}, {".PLI", 3}, {".lg1", 1}};
  // The text may stand anywhere in the name, and the first matching row wins: "A.TMP.RLF" gives 1,
  // because .TMP comes before .RLF. Case matters, and only .LG1 is also listed in lower case.
  for (const auto& row : table)
    if (name.find(row.text) != std::string::npos) return row.type;
  ShowMessageNumber(1);
  return 0;
}

void CreateEmptyFile(const std::string& name) {
  FileRecord file;
  BindFile(file, name);
  CreateRecordFile(file, 1);
  // After a failed create there is nothing to close, and skipping the close leaves
  // StateCreateFailed in place for the caller.
  if (IsFileOpen(file)) CloseFileRecord(file);
}

}  // namespace rg
