#include "vectors/relief_definition.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "display/display.h"
#include "display/notes.h"
#include "files/channels.h"
#include "files/messages.h"
#include "files/workfiles.h"
#include "platform/globals.h"
#include "vectors/vector_file.h"

namespace rg {

namespace {

// Truncation toward zero of an extended value; a value beyond the 64-bit range (or NaN) gives
// the integer-indefinite value.
int64_t TruncToInt64(long double v) {
  long double t = std::trunc(v);
  if (!(t >= -9223372036854775808.0L && t < 9223372036854775808.0L)) return INT64_MIN;
  return int64_t(t);
}

void RefuseGrid() {
  // Same report as a relief too large for the row buffer.
  ShowMessageText(FetchMessage(65, -35));
  ResultState = StateAborted;
}

}  // namespace

float ChooseZStep(float v) {
  if (v <= 3.0f) return 0.0001f;
  if (v <= 6.0f) return 0.0002f;
  if (v <= 15.0f) return 0.0005f;
  if (v <= 30.0f) return 0.001f;
  if (v <= 60.0f) return 0.002f;
  if (v <= 150.0f) return 0.005f;
  if (v <= 300.0f) return 0.01f;
  if (v <= 600.0f) return 0.02f;
  if (v <= 1500.0f) return 0.05f;
  return 0.1f;
}

void DefineReliefFromExtent(float lowestZ, float zRange, float stepX, float stepY) {
  const float originX = XYWindow.low.x;
  const float originY = XYWindow.low.y;
  const float width = float((long double)XYWindow.high.x - XYWindow.low.x);
  const float depth = float((long double)XYWindow.high.y - XYWindow.low.y);

  // A grid the relief cannot hold is refused before anything is written: nothing may turn a
  // hostile extent into a gigabyte of zeros, and the caller still has its backup.
  if (!std::isfinite(originX) || !std::isfinite(originY) || !std::isfinite(width) ||
      !std::isfinite(depth) || !std::isfinite(lowestZ) || !std::isfinite(zRange) ||
      !std::isfinite(stepX) || !std::isfinite(stepY) || !(stepX > 0.0f) || !(stepY > 0.0f) ||
      width < 0.0f || depth < 0.0f) {
    RefuseGrid();
    return;
  }
  const int64_t columns = TruncToInt64((long double)width / stepX) + 1;
  const int64_t rows = TruncToInt64((long double)depth / stepY) + 1;
  if (columns < 1 || columns > 65535 || rows < 1 || rows > MaxReliefCount) {
    SetImportNote(GridTooLargeNote(width, depth, stepX, stepY, columns, rows));
    RefuseGrid();
    return;
  }

  const float stepZ = ChooseZStep(float((long double)zRange * 2.0L));
  // Stored in 16 bits: a Z range beyond 32767 steps wraps (the step stays 0.1 above v = 1500).
  const int16_t highestHeight = int16_t(uint16_t(TruncToInt64((long double)zRange / stepZ)));

  ReliefHeader header;
  BuildReliefHeader(header, uint16_t(rows), uint16_t(columns), 0, highestHeight, stepX, stepY,
                    stepZ, originX, originY, lowestZ, "DEFREL");
  WriteEmptyRelief(header, 0);
}

void BuildReliefHeader(ReliefHeader& header, uint16_t rowCount, uint16_t columnCount,
                       int16_t lowestHeight, int16_t highestHeight, float stepX, float stepY,
                       float stepZ, float originX, float originY, float originZ,
                       const std::string& name) {
  if (columnCount > 16383) {
    // Keep the overall width with 16383 columns.
    stepX = float((long double)stepX / 16383.0L * columnCount);
    columnCount = 16383;
  }
  header = ReliefHeader{};
  header.formatByte = 1;
  header.secondByte = 0;
  header.rowCount = rowCount;
  header.columnCount = columnCount;
  header.lowestHeight = lowestHeight;
  header.highestHeight = highestHeight;
  header.xStep = stepX;
  header.yStep = stepY;
  header.zStep = stepZ;
  header.xOrigin = originX;
  header.yOrigin = originY;
  header.zOrigin = originZ;
  SetReliefName(header, name);
}

void WriteEmptyRelief(const ReliefHeader& header, int16_t fillValue) {
  // One row must fit the 32768-byte row buffer.
  if (header.columnCount > MaxReliefRow) {
    RefuseGrid();
    return;
  }
  RowBufferScope scope;
  int16_t* row = scope.cells.get();
  FileChannel channel = 0;
  OpenChannel(ReliefWorkFile, ChannelWriteRelief2, channel, 0);
  if (channel != 0) {
    uint8_t bytes[ReliefHeaderBytes];
    EncodeReliefHeader(header, bytes);
    std::memcpy(row, bytes, ReliefHeaderBytes);
    uint16_t written = 0;
    WriteChannelBlock(channel, ReliefHeaderRecords, written);
    const bool progress = header.rowCount > 1000;
    if (progress) StartProgress(header.rowCount);
    // The rows are all alike: written from a block of whole rows (about 1 MB) filled once,
    // large enough to go to the file without a copy. The progress still counts every row.
    const uint32_t columns = header.columnCount;
    const uint32_t perBlock = columns == 0 ? 1 : std::max<uint32_t>(1, (1u << 19) / columns);
    std::vector<int16_t> block(size_t(columns) * std::min<uint32_t>(perBlock, header.rowCount),
                               fillValue);
    for (uint32_t j = 0; j < header.rowCount; j += perBlock) {
      const uint32_t n = std::min<uint32_t>(perBlock, header.rowCount - j);
      if (progress)
        for (uint32_t i = 0; i < n; ++i) ReportProgress(int32_t(j + i));
      WriteRecordsLong(ChannelFile(channel), block.data(), int32_t(n * columns));
    }
    CloseChannel(channel);
  }
}

}  // namespace rg
