/*
 * Moves 13-byte vector records between work files and memory in chunks of 5000, and measures the
 * extent of a drawing. A read pass is begun, stepped chunk by chunk and ended; a writer is begun,
 * appended to and ended, and ending it writes the staged remainder. Both stage records in the
 * shared VectorRecordBuffer unless the writer brings its own buffer. XYWindow is global state that
 * stays as set until the next change.
 */
#include "vectors/vector_file.h"

#include <algorithm>
#include <cstring>

#include "display/display.h"
#include "files/channels.h"
#include "files/workfiles.h"
#include "platform/little_endian.h"

namespace rg {

VectorWindow XYWindow;

// The four z bytes are taken as raw bits and never pass through a float, which would round
// integers beyond 2^24.
int32_t VectorRecordIntZ(const uint8_t* in13) { return int32_t(GetU32(in13 + 9)); }

void SetVectorRecordIntZ(uint8_t* out13, int32_t value) { PutU32(out13 + 9, uint32_t(value)); }

void SetXYWindow(float lowX, float lowY, float highX, float highY) {
  // The codes are set along with the coordinates, so a packed window has 1 at byte 0 and 5 at byte
  // 9.
  XYWindow.low = VectorRecord2D{ExtentLow, lowX, lowY};
  XYWindow.high = VectorRecord2D{ExtentHigh, highX, highY};
}

void PackXYWindow(const VectorWindow& window, uint8_t* out18) {
  PackVectorRecord2D(window.low, out18);
  PackVectorRecord2D(window.high, out18 + VectorRecord2DSize);
}

// ---- read pass ---------------------------------------------------------------------------

bool BeginVectorRead(VectorReadPass& pass, const std::string& name, uint8_t accessMode) {
  // The reset forgets a channel still held in pass, so end a pass before reusing it. The buffer is
  // taken before the open, so EndVectorRead is due even when this returns false.
  pass = VectorReadPass{};
  SetRecordBuffer(ChannelReadVector, true);
  pass.bufferTaken = true;
  OpenChannel(name, ChannelReadVector, pass.channel, accessMode);
  return pass.channel != 0;
}

bool NextVectorChunk(VectorReadPass& pass) {
  if (pass.channel == 0 || pass.atEnd) return false;
  uint16_t n = 0;
  ReadChannelBlock(pass.channel, VectorChunkRecords, n);
  if (n > VectorChunkRecords) n = 0;  // never more than asked for
  pass.count = n;
  pass.recordsRead += n;
  // A short chunk marks the end: 12000 records come as 5000, 5000 and 2000, then the next call
  // answers false. A count zeroed above ends the pass too.
  pass.atEnd = n < VectorChunkRecords;
  return true;
}

// The index is not checked and must stay below pass.count. The pointer leads into the shared
// buffer, so the next chunk overwrites what it shows.
const uint8_t* VectorChunkRecordBytes(const VectorReadPass&, uint16_t index) {
  return VectorRecordBuffer + size_t(index) * VectorRecordSize;
}

VectorRecord VectorChunkRecord(const VectorReadPass& pass, uint16_t index) {
  return UnpackVectorRecord(VectorChunkRecordBytes(pass, index));
}

int32_t VectorPassRecordCount(const VectorReadPass& pass) {
  if (pass.channel == 0) return 0;
  // Channel numbers up to DiskChannelCount are disk files; higher ones are looked up as RAM files.
  if (pass.channel <= DiskChannelCount) return FileSizeInRecords(ChannelFile(pass.channel));
  if (RamFile* ram = ChannelRamFile(pass.channel)) return ram->size;
  return 0;
}

// A second call does nothing, since the channel and the flag are cleared here.
void EndVectorRead(VectorReadPass& pass) {
  if (pass.channel != 0) CloseChannel(pass.channel);
  pass.channel = 0;
  if (pass.bufferTaken) SetRecordBuffer(ChannelReadVector, false);
  pass.bufferTaken = false;
  pass.count = 0;
}

int32_t VectorFileRecordCount(const std::string& name) {
  // Integer division drops an incomplete last record: 30 bytes count as 2.
  int32_t bytes = FileByteSize(name);
  return bytes > 0 ? bytes / VectorRecordSize : 0;
}

// ---- buffered writer ---------------------------------------------------------------------

bool BeginVectorWrite(VectorWriter& writer, const std::string& name, bool ownBuffer) {
  writer.channel = 0;
  writer.buffered = 0;
  writer.totalWritten = 0;
  writer.ownBuffer = ownBuffer;
  if (ownBuffer)
    writer.own.assign(size_t(VectorBufferRecords) * VectorRecordSize, 0);
  else
    SetRecordBuffer(ChannelWriteVector, true);
  // Set even if the open below fails, so that EndVectorWrite still releases the buffer.
  writer.open = true;
  OpenChannel(name, ChannelWriteVector, writer.channel, 0);
  return writer.channel != 0;
}

static uint8_t* WriterSlot(VectorWriter& writer, uint16_t index) {
  uint8_t* base = writer.ownBuffer ? writer.own.data() : VectorRecordBuffer;
  return base + size_t(index) * VectorRecordSize;
}

void AppendVectorRecordBytes(VectorWriter& writer, const uint8_t* record13) {
  if (!writer.open) return;
  // The flush comes before the append that needs room, so a full 5000 stays staged until the next
  // append, flush or end.
  if (writer.buffered >= VectorChunkRecords) FlushVectorWriter(writer);
  std::memcpy(WriterSlot(writer, writer.buffered), record13, VectorRecordSize);
  ++writer.buffered;
}

void AppendVectorRecordBlock(VectorWriter& writer, const uint8_t* records, int64_t count) {
  if (!writer.open) return;
  // With 1000 records staged and 12000 passed in, 4000 fill the buffer, the next turn flushes it
  // and writes 5000 directly, and the last 3000 stay staged.
  while (count > 0) {
    if (writer.buffered >= VectorChunkRecords) FlushVectorWriter(writer);
    // Nothing staged: whole blocks are written from the caller's memory, as a flush of
    // the staging buffer would write them (disk channels only; a write channel is one).
    if (writer.buffered == 0 && count >= VectorChunkRecords && writer.channel != 0 &&
        writer.channel <= DiskChannelCount && ChannelType(writer.channel) != 0) {
      // At most 200 blocks go in one call, so want never exceeds 1000000 records.
      const int64_t blocks = std::min<int64_t>(count / VectorChunkRecords, 200);
      const int32_t want = int32_t(blocks * VectorChunkRecords);
      int32_t n = WriteRecordsLong(ChannelFile(writer.channel), records, want);
      if (n < 0 || n > want) n = 0;
      writer.totalWritten += n;
      // The source advances by want, not n: a short write is not retried and shows only in the
      // total.
      records += size_t(want) * VectorRecordSize;
      count -= want;
      continue;
    }
    const int64_t take = std::min<int64_t>(count, VectorChunkRecords - writer.buffered);
    std::memcpy(WriterSlot(writer, writer.buffered), records, size_t(take) * VectorRecordSize);
    writer.buffered = uint16_t(writer.buffered + take);
    records += size_t(take) * VectorRecordSize;
    count -= take;
  }
}

void AppendVectorRecord(VectorWriter& writer, const VectorRecord& record) {
  if (!writer.open) return;
  if (writer.buffered >= VectorChunkRecords) FlushVectorWriter(writer);
  PackVectorRecord(record, WriterSlot(writer, writer.buffered));
  ++writer.buffered;
}

void FlushVectorWriter(VectorWriter& writer) {
  if (!writer.open) return;
  uint16_t n = 0;
  if (writer.buffered > 0 && writer.channel != 0) {
    if (writer.ownBuffer) {
      // Disk channel: write straight from our own buffer, the shared one may hold a chunk
      // of a read pass.
      if (writer.channel <= DiskChannelCount && ChannelType(writer.channel) != 0)
        n = uint16_t(
            WriteRecords(ChannelFile(writer.channel), writer.own.data(), int16_t(writer.buffered)));
    } else {
      WriteChannelBlock(writer.channel, writer.buffered, n);
    }
  }
  // A negative result would have become a large unsigned number, so it also counts as nothing
  // written.
  if (n > writer.buffered) n = 0;
  writer.totalWritten += n;
  // The staging buffer is emptied whatever was written; without a channel its records are dropped.
  writer.buffered = 0;
}

int32_t EndVectorWrite(VectorWriter& writer) {
  if (!writer.open) return writer.totalWritten;
  FlushVectorWriter(writer);
  if (writer.channel != 0) CloseChannel(writer.channel);
  writer.channel = 0;
  if (writer.ownBuffer) {
    writer.own.clear();
    writer.own.shrink_to_fit();
  } else {
    SetRecordBuffer(ChannelWriteVector, false);
  }
  writer.open = false;
  return writer.totalWritten;
}

// ---- extent ------------------------------------------------------------------------------

void ScanVectorExtent(const std::string& name, VectorRecord& lowest, VectorRecord& highest) {
  // A move to (0, 0), a ToolDepth with y = 2 and a DrawTo2D to (30, 40) give lowest (0, 0, 10000)
  // and highest (30, 40, 2). A NaN coordinate fails each comparison and changes nothing.
  lowest = VectorRecord{ExtentLow, 10000.0f, 10000.0f, 10000.0f};
  highest = VectorRecord{ExtentHigh, -10000.0f, -10000.0f, -10000.0f};
  VectorReadPass pass;
  if (BeginVectorRead(pass, name, 0)) {
    StartProgress(VectorPassRecordCount(pass));
    while (NextVectorChunk(pass)) {
      ReportProgress(pass.recordsRead);
      for (uint16_t i = 0; i < pass.count; ++i) {
        const uint8_t* raw = VectorChunkRecordBytes(pass, i);
        uint8_t code = raw[0];
        if (code == DrawTo2D || code == MoveTo || code == DrawTo3D) {
          float x = GetF32(raw + 1), y = GetF32(raw + 5);
          if (x < lowest.x) lowest.x = x;
          if (x > highest.x) highest.x = x;
          if (y < lowest.y) lowest.y = y;
          if (y > highest.y) highest.y = y;
          if (code == DrawTo3D) {
            float z = GetF32(raw + 9);
            if (z < lowest.z) lowest.z = z;
            if (z > highest.z) highest.z = z;
          }
        } else if (code == ToolDepth) {
          float y = GetF32(raw + 5);
          if (y > highest.z) highest.z = y;
        }
      }
    }
  }
  EndVectorRead(pass);
}

}  // namespace rg
