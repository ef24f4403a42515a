// Gap closing: margin, two dilations between inversions, cut-out.
#include "ops/gap_closing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "display/display.h"
#include "files/messages.h"
#include "files/workfiles.h"
#include "platform/globals.h"
#include "relief/memory_relief.h"
#include "relief/relief_channel.h"

namespace rg {

namespace {

void ShowMarginTooWide() { ShowMessageText(FetchMessage(65, -35)); }

}  // namespace

ReliefHeader WidenedHeader(const ReliefHeader& h, int32_t m) {
  ReliefHeader widened = h;
  widened.xOrigin =
      float(static_cast<long double>(h.xOrigin) - static_cast<long double>(m) * h.xStep);
  widened.yOrigin =
      float(static_cast<long double>(h.yOrigin) - static_cast<long double>(m) * h.yStep);
  widened.rowCount = uint16_t(h.rowCount + 2 * m);  // at most 16384 + 2 * 8191
  widened.columnCount = uint16_t(h.columnCount + 2 * m);
  return widened;
}

int16_t MarginHeight(const ReliefHeader& h, float lowestZ) {
  const long double v = (static_cast<long double>(lowestZ) - h.zOrigin) / h.zStep;
  if (std::isnan(v)) return h.lowestHeight;
  return int16_t(std::clamp<long double>(std::nearbyint(v), -32768.0L, 32767.0L));
}

void AddReliefMargin(const std::string& sourceName, const std::string& targetName, float r,
                     float lowestZ) {
  FileChannel source = OpenReliefChannel(sourceName, false);
  if (source == 0) return;  // the channel services reported it
  ReliefHeader h;
  ReadReliefHeaderChannel(source, h);
  RepairReliefHeader(h);
  if (h.rowCount > MaxReliefCount || h.columnCount > MaxReliefCount) {
    // More than 16384 rows or columns: the repair's message and code 1; nothing is written.
    CloseReliefChannel(source);
    return;
  }
  const int32_t m = MarginWidth(r, h.xStep);
  // The widened relief must fit a relief in both directions: too many rows are refused as too
  // many columns are (the inversion and the cut-out could not take them).
  if (m < 0 || int32_t(h.columnCount) + 2 * m > MaxReliefCount ||
      int32_t(h.rowCount) + 2 * m > MaxReliefCount) {
    ShowMarginTooWide();
    ResultState = StateDilationFailed;
    CloseReliefChannel(source);
    return;
  }
  // The margin lies at the relief's lowest Z (a Z step that gives no number: its lowest height).
  const int16_t fill = MarginHeight(h, lowestZ);
  const ReliefHeader widened = WidenedHeader(h, m);
  StartProgress(h.rowCount);
  FileChannel target = CreateReliefChannel(targetName);
  if (target == 0) {
    CloseReliefChannel(source);
    return;
  }
  WriteReliefHeaderChannel(target, widened);
  const uint32_t cols = h.columnCount, wide = widened.columnCount;
  std::vector<int16_t> fillRow(wide, fill), row(wide, fill);
  for (int32_t k = 0; k < m; ++k) WriteReliefCells(target, fillRow.data(), wide);
  // The rows of the header's count: data beyond them is no part of the relief.
  int32_t done = 0;
  for (uint32_t j = 0; j < h.rowCount; ++j) {
    if (ReadReliefCells(source, row.data() + m, cols) != cols) break;
    WriteReliefCells(target, row.data(), wide);
    ReportProgress(++done);
  }
  for (int32_t k = 0; k < m; ++k) WriteReliefCells(target, fillRow.data(), wide);
  CloseReliefChannel(target);
  CloseReliefChannel(source);
}

void DilateRelief(const std::string& sourceName, const std::string& targetName, float r) {
  ResultState = 0;
  int error = 0;
  FileRecord source, target;
  bool opened = false;
  if (!WorkFileExists(sourceName)) {
    error = 1;
  } else {
    BindFile(source, sourceName);
    OpenRecordFile(source, 1, 0);
    if (ResultState > 0) {
      error = 1;
    } else {
      BindFile(target, targetName);
      CreateRecordFile(target, 1);
      if (ResultState > 0) {
        error = 1;
        CloseFileRecord(source);
      } else {
        opened = true;
      }
    }
  }
  if (opened) {
    // Header: as read, format byte 255; lowest and highest stay those of the source.
    uint8_t bytes[ReliefHeaderBytes] = {};
    if (ReadRecordsLong(source, bytes, ReliefHeaderBytes) != ReliefHeaderBytes) error = 1;
    bytes[0] = 255;
    if (WriteRecordsLong(target, bytes, ReliefHeaderBytes) != ReliefHeaderBytes) error = 1;
    ReliefHeader h;
    DecodeReliefHeader(bytes, h);

    HeightGrid grid;
    grid.rows = h.rowCount;
    grid.columns = h.columnCount;
    const int64_t need = int64_t(ReliefHeaderBytes) + 2 * int64_t(grid.rows) * grid.columns;
    // The whole relief must be there: a short file cannot be dilated (and its header does not
    // decide how much memory is taken).
    if (error == 0 && FileSizeInRecords(source) < need) error = 1;
    if (error == 0 && grid.columns > MaxReliefCount) error = 1;
    if (error == 0) {
      grid.cells.resize(size_t(grid.rows) * size_t(grid.columns));
      for (int32_t i = 0; i < grid.rows && error == 0; ++i) {
        const int32_t bytesRow = 2 * grid.columns;
        if (bytesRow > 0 &&
            ReadRecordsLong(source, grid.cells.data() + size_t(i) * size_t(grid.columns),
                            bytesRow) != bytesRow)
          error = 1;
      }
    }
    if (error == 0) {
      FastDilation fast;
      PrepareFastDilation(fast, grid, r, h.xStep, h.yStep);
      if (PollAbort()) error = 4;
      // One output row of the widened relief's column count.
      std::vector<int16_t> out(size_t(std::max<int32_t>(grid.columns, 1)));
      const uint32_t start = TickCount();
      int32_t lastPercent = 0;
      StartProgress(grid.rows);
      for (int32_t i = 0; i < grid.rows && error == 0; ++i) {
        ReportProgressWithRemainingTime(i + 1, grid.rows, start, lastPercent);
        FastDilationRow(fast, i, out.data());
        if (PollAbort()) {
          error = 4;
          break;
        }
        const int32_t bytesRow = 2 * grid.columns;
        if (bytesRow > 0 && WriteRecordsLong(target, out.data(), bytesRow) != bytesRow) error = 1;
      }
    }
    ShowStatusText(1, 2, std::string(17, ' '), false, StatusTextColour, StatusBackColour);
    CloseFileRecord(target);
    CloseFileRecord(source);
    if (ResultState == StateCloseFailed) error = 1;
    if (error != 0) EraseNamedFile(target);
  }
  if (error != 0) {
    if (error == 1) ShowMessageNumber(28);
    ResultState = StateDilationFailed;
  }
}

void InvertRelief(const std::string& sourceName, const std::string& targetName) {
  bool failure = false;
  FileChannel source = OpenReliefChannel(sourceName, false);
  if (source != 0) {
    ReliefHeader h;
    failure = !ReadReliefHeaderChannel(source, h);
    if (!failure) RepairReliefHeader(h);
    // A row longer than the row buffer cannot be read: such a header is a failure too.
    if (h.columnCount > MaxReliefCount) failure = true;
    FileChannel target = failure ? 0 : CreateReliefChannel(targetName);
    if (!failure && target == 0) failure = true;
    if (!failure) {
      WriteReliefHeaderChannel(target, h);
      StartProgress(int32_t(h.rowCount) - 1);
      const int32_t range = int32_t(h.highestHeight) - int32_t(h.lowestHeight);
      const int32_t t = range < 32768 ? h.highestHeight : 0;
      const uint32_t cols = h.columnCount;
      std::vector<int16_t> row(MaxReliefCount, 0);
      for (uint32_t j = 0; j < h.rowCount && !failure; ++j) {
        if (ReadReliefCells(source, row.data(), cols) == cols) {
          // T - h in 16 bits: it wraps, so that two inversions give every cell back exactly.
          for (uint32_t i = 0; i < cols; ++i) row[i] = int16_t(uint16_t(t - int32_t(row[i])));
          if (WriteReliefCells(target, row.data(), cols) != cols) failure = true;
        }
        ReportProgress(int32_t(j));
      }
    }
    CloseReliefChannel(target);
    CloseReliefChannel(source);
  }
  if (failure) {
    ShowMessageNumber(8);
    ResultState = StateInversionFailed;
  }
  RescanReliefHeights(ReliefWorkFile);
}

bool CutOutRelief(const std::string& sourceName, const std::string& targetName, uint16_t c0,
                  uint32_t r0, uint16_t columns, uint16_t rows) {
  std::vector<int16_t> row(MaxReliefCount, 0);
  int32_t lowest = 32767, highest = -32768;
  // Phase 1: the area into "RELAR1.BAK", with the lowest and highest valid height.
  FileChannel source = OpenReliefChannel(sourceName, false);
  if (source == 0) return false;
  ReliefHeader h;
  if (!ReadReliefHeaderChannel(source, h)) {
    CloseReliefChannel(source);
    return false;
  }
  RepairReliefHeader(h);
  const uint32_t p = h.rowCount, w = h.columnCount;
  // An empty area, or one that does not lie inside the source, is not cut out.
  if (uint32_t(columns) * uint32_t(rows) < 1 || w > MaxReliefCount || c0 + uint32_t(columns) > w ||
      r0 + rows > p) {
    CloseReliefChannel(source);
    return false;
  }
  ReliefHeader cut = h;
  cut.columnCount = columns;
  cut.rowCount = rows;
  FileChannel bak = CreateReliefChannel(SecondReliefBackup);
  StartProgress(rows);
  WriteReliefHeaderChannel(bak, cut);
  SeekReliefRecord(source, int64_t(ReliefHeaderRecords) + int64_t(r0) * w);
  for (uint32_t k = 0; k < rows; ++k) {
    ReportProgress(int32_t(k + 1));
    ReadReliefCells(source, row.data(), w);
    const int16_t* area = row.data() + c0;
    for (uint32_t i = 0; i < columns; ++i)
      if (IsValidHeight(area[i])) {
        lowest = std::min<int32_t>(lowest, area[i]);
        highest = std::max<int32_t>(highest, area[i]);
      }
    WriteReliefCells(bak, area, columns);
  }
  cut.lowestHeight = int16_t(std::clamp<int32_t>(lowest, -32768, 32767));
  cut.highestHeight = int16_t(highest);
  SeekReliefRecord(bak, 0);
  WriteReliefHeaderChannel(bak, cut);
  CloseReliefChannel(bak);
  CloseReliefChannel(source);

  // Phase 2: "RELAR1.BAK" into the target, heights shifted so that the lowest becomes 0.
  FileChannel in = OpenReliefChannel(SecondReliefBackup, false);
  if (in == 0) return true;
  ReliefHeader g;
  if (!ReadReliefHeaderChannel(in, g)) {
    CloseReliefChannel(in);
    return true;
  }
  // An area without a valid cell comes out all 0. h - lowest is clamped to 32767 (a relief
  // spanning nearly the whole 16-bit range would otherwise wrap).
  const bool anyValid = lowest <= highest;
  const int32_t shift = anyValid ? lowest : 0;
  g.highestHeight =
      int16_t(anyValid ? std::min<int32_t>(int32_t(g.highestHeight) - g.lowestHeight, 32767) : 0);
  g.lowestHeight = 0;
  g.xOrigin = float(static_cast<long double>(g.xOrigin) + static_cast<long double>(c0) * g.xStep);
  g.yOrigin = float(static_cast<long double>(g.yOrigin) +
                    static_cast<long double>(int64_t(p) - int64_t(r0 + rows)) * g.yStep);
  FileChannel target = CreateReliefChannel(targetName);
  WriteReliefHeaderChannel(target, g);
  StartProgress(rows);
  for (uint32_t k = 0; k < rows; ++k) {
    ReportProgress(int32_t(k));
    ReadReliefCells(in, row.data(), columns);
    for (uint32_t i = 0; i < columns; ++i)
      row[i] = IsValidHeight(row[i]) ? int16_t(std::min<int32_t>(int32_t(row[i]) - shift, 32767))
                                     : int16_t(0);
    WriteReliefCells(target, row.data(), columns);
  }
  CloseReliefChannel(target);
  CloseReliefChannel(in);
  return true;
}

void CloseGaps(float r) {
  RestoreMenuBar();
  ReliefHeader h;
  ReadWorkReliefHeader(h);
  const uint16_t columns = h.columnCount, rows = h.rowCount;
  const float lowestZ = float(static_cast<long double>(h.lowestHeight) * h.zStep);
  // A relief without cells has no area to cut out again: it is refused before anything moves.
  if (columns == 0 || rows == 0) {
    if (ResultState == 0) ResultState = StateNoRelief;
    return;
  }
  BackupRelief();
  CleanUpWorkFiles();
  // Every early stop puts the relief work file back as it was before the operation.
  auto stop = [] {
    const int16_t code = ResultState;
    RestoreRelief();
    ResultState = code;
  };
  // Every relief that fits in memory with its margin is closed there; the files between the
  // steps are not observable after the operation.
  if (GapClosingInMemory && CloseGapsInMemory(r, lowestZ, columns, rows)) {
    if (ResultState > 0) return stop();
    // After a complete run neither file of the step-by-step operation exists, also where an
    // earlier run (one that was killed, say) left them.
    DeleteWorkFile(SecondReliefFile);
    DeleteWorkFile(SecondReliefBackup);
    if (ResultState > 0) stop();
    return;
  }
  AddReliefMargin(ReliefBackupFile, ReliefWorkFile, r, lowestZ);
  if (ResultState > 0) return stop();
  DilateRelief(ReliefWorkFile, SecondReliefFile, r);
  if (ResultState > 0) return stop();
  MoveWorkFile(SecondReliefFile, SecondReliefBackup);
  InvertRelief(SecondReliefBackup, SecondReliefFile);
  DilateRelief(SecondReliefFile, SecondReliefBackup, r);
  if (ResultState > 0) return stop();
  DeleteWorkFile(SecondReliefFile);
  InvertRelief(SecondReliefBackup, SecondReliefFile);
  // The second inversion left no whole relief.
  if (ResultState == StateInversionFailed) return stop();
  const int32_t m = MarginWidth(r, h.xStep);
  const bool cut =
      CutOutRelief(SecondReliefFile, ReliefWorkFile, uint16_t(m), uint32_t(m), columns, rows);
  if (cut) RedrawDisplay("", 7);
  DeleteWorkFile(SecondReliefFile);
  DeleteWorkFile(SecondReliefBackup);
  if (!cut) {
    // Nothing was cut out: the widened relief is no result.
    if (ResultState == 0) ResultState = StateNoRelief;
    stop();
  }
}

}  // namespace rg
